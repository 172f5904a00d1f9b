"""Checks a Kivex release and its rebuilders' in-toto attestations on a copy
of your own, with in-toto-verify, and keeps that copy when it says yes.

    python3 -I kivex-check-release.py RELEASE ATTESTATIONS OWNER_KEY OWNER_KEY_SHA256

RELEASE is the release folder (KivexUninstall-1.0.0), ATTESTATIONS its
attestations folder (KivexUninstall-1.0.0.attestations), OWNER_KEY the
project's public key (kivex-owner.pub) and OWNER_KEY_SHA256 the SHA-256 that
Kivex publishes for that key.

Whoever owns those folders may have put anything there and may change it
while it is read, so nothing is verified or run where they are. The files
that the layout names (root.layout, the rebuilders' links and the release's
files) are copied into a new folder of yours: each a plain file, never
through a link, read once and at most 16 MiB. A link, a FIFO, a device, a
file too large, a file missing, or any name the layout does not give is
refused, by name, before anything is verified. in-toto-verify then runs on
that copy, in it. On its yes the copy is kept: use those files, not the ones
you checked.

Ends with 0 on yes; 1 on a refusal (one line) or in-toto-verify's own status
and words; 2 when the arguments are wrong. Python 3.7 or later, and
in-toto-verify 1.3 on PATH; nothing else.
"""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

MOST_FILE = 16 << 20   # the largest file of a release, a signed image, is a few KiB
MOST_NAMES = 64
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")   # one part of a path: no '..', no leading dot
SECONDS = 60   # in-toto-verify takes about half a second
FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) \
    | getattr(os, "O_NOCTTY", 0)


class Refused(Exception):
    pass


def looked_at(path):
    """PATH's status, not following a link; a link (a Windows junction too) refused."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        raise Refused(f"{path} is missing") from None
    if stat.S_ISLNK(status.st_mode) or getattr(status, "st_file_attributes", 0) & 0x400:
        raise Refused(f"{path} is a link")
    return status


def read(path):
    """PATH's bytes: a plain file, opened without following a link or waiting
    for a writer, read once, at most MOST_FILE bytes."""
    status = looked_at(path)
    if not stat.S_ISREG(status.st_mode):
        raise Refused(f"{path} is not a plain file (a folder, a FIFO or a device)")
    if status.st_size > MOST_FILE:
        raise Refused(f"{path} is larger than {MOST_FILE >> 20} MiB")
    fd = os.open(path, FLAGS)
    try:
        opened = os.fstat(fd)
        if not stat.S_ISREG(opened.st_mode) or (opened.st_dev, opened.st_ino) != (status.st_dev, status.st_ino):
            raise Refused(f"{path} was replaced while it was read")
        chunks, size = [], 0
        while size <= MOST_FILE:
            chunk = os.read(fd, MOST_FILE + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    finally:
        os.close(fd)
    if size > MOST_FILE:
        raise Refused(f"{path} is larger than {MOST_FILE >> 20} MiB")
    return b"".join(chunks)


def copy_folder(source, names, target, read_already=None):
    """The files NAMES (paths with '/') of the folder SOURCE, copied into
    TARGET; SOURCE and the folders in it hold nothing else. READ_ALREADY:
    {name: bytes} of those read before, which are not read again."""
    if not stat.S_ISDIR(looked_at(source).st_mode):
        raise Refused(f"{source} is not a folder")
    here, held = sorted({name.split("/")[0] for name in names}), []
    with os.scandir(source) as entries:
        for entry in entries:
            held.append(entry.name)
            if len(held) > MOST_NAMES:
                raise Refused(f"{source} holds more than {MOST_NAMES} entries")
    for entry in sorted(held):
        if entry not in here:
            raise Refused(f"{source} holds {entry}, which the layout does not name")
    os.mkdir(target, 0o700)
    for entry in here:
        inner = [name.split("/", 1)[1] for name in names if name.startswith(entry + "/")]
        if inner:
            copy_folder(os.path.join(source, entry), inner, os.path.join(target, entry))
        else:
            data = read_already[entry] if entry in (read_already or {}) else read(os.path.join(source, entry))
            with open(os.path.join(target, entry), "xb") as out:
                out.write(data)


def named(layout):
    """(the release's files, the rebuilders' link files) that LAYOUT names."""
    try:
        signed = json.loads(layout.decode("utf-8"))["signed"]
        links = {f"{step['name']}.{key_id[:8]}.link" for step in signed["steps"] for key_id in step["pubkeys"]}
        files = {rule[1] for inspection in signed["inspect"] for rule in inspection["expected_materials"]
                 if rule[0] == "REQUIRE"}
    except (ValueError, KeyError, TypeError, IndexError, RecursionError):
        raise Refused("root.layout is not an in-toto layout") from None
    for name in links | files:
        if not isinstance(name, str) or not all(NAME.fullmatch(part) for part in name.split("/")):
            raise Refused(f"root.layout names {name!r}, which is no name of a release's file")
    if len(links | files) > MOST_NAMES:
        raise Refused(f"root.layout names more than {MOST_NAMES} files")
    return sorted(files), sorted(links)


def check(release, attestations, owner_key, owner_sha256):
    key = read(owner_key)
    if hashlib.sha256(key).hexdigest() != owner_sha256.replace(":", "").lower():
        raise Refused(f"{owner_key} has the SHA-256 {hashlib.sha256(key).hexdigest()}, not the one given")
    try:
        kind = "rsa" if key.lstrip().startswith(b"-----BEGIN") else json.loads(key.decode("utf-8"))["keytype"]
    except (ValueError, KeyError, TypeError, RecursionError):
        kind = None
    if kind not in ("rsa", "ed25519", "ecdsa"):
        raise Refused(f"{owner_key} is not an in-toto public key")
    layout = read(os.path.join(attestations, "root.layout"))
    files, links = named(layout)
    work = tempfile.mkdtemp(prefix="kivex-checked.")
    try:
        present = [link for link in links if os.path.lexists(os.path.join(attestations, link))]
        copy_folder(attestations, ["root.layout", *present], os.path.join(work, "attestations"),
                    {"root.layout": layout})
        copy = os.path.join(work, os.path.basename(os.path.abspath(release)))
        copy_folder(release, files, copy)
        with open(os.path.join(work, "owner.pub"), "xb") as out:
            out.write(key)
        # From inside the copy, so that no program is looked for where the folders were.
        os.chdir(copy)
        verify = shutil.which("in-toto-verify")
        if not verify:
            raise Refused("in-toto-verify is not on PATH (Debian: apt-get install in-toto; pip install in-toto==1.3.1)")
        try:
            said = subprocess.run([verify, "--layout", "../attestations/root.layout", "--layout-keys",
                                   "../owner.pub", "--key-types", kind, "--link-dir", "../attestations"],
                                  stdin=subprocess.DEVNULL, timeout=SECONDS)
        except subprocess.TimeoutExpired:
            raise Refused(f"in-toto-verify did not end within {SECONDS} s") from None
        os.chdir(work)
        if said.returncode != 0:
            shutil.rmtree(work)
            return said.returncode
        if os.path.lexists(os.path.join(copy, "receive.link")):   # in-toto-verify's record, not the release's
            os.remove(os.path.join(copy, "receive.link"))
        print(f"OK: in-toto-verify says yes to {release} and its attestations, as copied into {copy}: use that copy")
        return 0
    except BaseException:
        os.chdir(os.path.dirname(work))
        shutil.rmtree(work, ignore_errors=True)
        raise


def main(arguments):
    if len(arguments) != 4:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        return check(*arguments)
    except Refused as refused:
        print(f"refused: {refused}", file=sys.stderr)
    except OSError as error:
        print(f"refused: {error.filename or ''}: {error.strerror or error}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
