"""Checks a Kivex release and its rebuilders' in-toto attestations on a copy
of your own, with in-toto-verify, and keeps that copy when it says yes.

    python3 -I /path/to/kivex-check-release.py RELEASE ATTESTATIONS OWNER_KEY OWNER_KEY_SHA256

RELEASE is the release folder (KivexUninstall-1.0.0), ATTESTATIONS its
attestations folder (KivexUninstall-1.0.0.attestations), OWNER_KEY the
project's public key (kivex-owner.pub) and OWNER_KEY_SHA256 the SHA-256 that
Kivex publishes for that key. Keep this program and the key in a folder of
your own, and name them by their full path.

Whoever owns those folders may have put anything there and may change it
while it is read, so nothing is verified or run where they are. The files
that the layout names (root.layout, the rebuilders' links and the release's
files) are copied into a new folder of yours in $TMPDIR (/tmp without it),
which must be yours and closed to others' writes, or root's with the sticky
bit: each a plain file, never through a link (on the way to it either), read
once, 256 KiB at the most for the attestations' and 16 MiB for the release's,
32 MiB for all of them.
A link, a FIFO, a device, a file too large, a file missing, or any name the
layout does not give is refused, by name, before anything is verified.
in-toto-verify then runs on that copy, in it. On its yes the copy is kept:
use those files, not the ones you checked.

Ends with 0 on yes; 1 on a refusal (one line) or in-toto-verify's own status
and words (their control characters shown escaped); 2 when the arguments are
wrong. Python 3.7 or later, and in-toto-verify 1.3 on PATH; nothing else.
On Windows a folder is not opened by a descriptor: a link or junction is
refused by its reparse point, a file replaced meanwhile by its file ID.
"""
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

MOST_RELEASE_FILE = 16 << 20   # the largest file of a release, a signed image, is a few KiB
MOST_METADATA = 256 << 10      # a layout or a link is a few KiB
MOST_COPIED = 32 << 20         # all files copied, together: a release's are about 40 KiB
MOST_NAMES = 64
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]{0,99}")   # one part of a path: no '..', no leading dot
MOST_PARTS = 4
SECONDS = 60   # in-toto-verify takes about half a second
POSIX = os.name == "posix"
FOLDER = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0)
FILE = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) \
    | getattr(os, "O_NOCTTY", 0)


class Refused(Exception):
    pass


def shown(text):
    """TEXT with its control characters escaped, so that nothing a folder
    holds moves the terminal's cursor."""
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


def size_of(most):
    return f"{most >> 20} MiB" if most >= 1 << 20 else f"{most >> 10} KiB"


def is_link(status):
    return stat.S_ISLNK(status.st_mode) or bool(getattr(status, "st_file_attributes", 0) & 0x400)


class Folder:
    """A folder of those checked, opened once (on POSIX by a descriptor, so
    that everything in it is reached from the very folder looked at)."""

    def __init__(self, path, parent=None, name=None):
        self.path = path
        if path is None:   # here(): no folder of its own, files named by their own paths
            self.path, self.fd = "", None
            return
        try:
            if POSIX:
                # A name that ends in '/' or '.' would have its link followed
                # (O_NOFOLLOW looks at the last name alone): the folder itself
                # is looked at, and must be the one opened.
                plain = (name or path).rstrip("/") or "/"
                if os.path.basename(plain) in (".", ".."):
                    raise Refused(f"{shown(path)}: name the folder itself, not '.' or '..'")
                status = os.stat(plain, dir_fd=parent.fd if parent else None, follow_symlinks=False)
                if stat.S_ISLNK(status.st_mode):
                    raise NotADirectoryError(path)
                self.fd = os.open(plain, FOLDER, dir_fd=parent.fd if parent else None)
                opened = os.fstat(self.fd)
                if (opened.st_dev, opened.st_ino) != (status.st_dev, status.st_ino):
                    raise Refused(f"{shown(path)} was replaced while it was read")
            else:
                self.fd = None
                if is_link(os.lstat(path)) or not os.path.isdir(path):
                    raise NotADirectoryError(path)
        except FileNotFoundError:
            raise Refused(f"{shown(path)} is missing") from None
        except OSError:
            raise Refused(f"{shown(path)} is a link, or not a folder") from None

    @classmethod
    def here(cls):
        return cls(None)

    def names(self):
        held = []
        with os.scandir(self.fd if POSIX else self.path) as entries:
            for entry in entries:
                held.append(entry.name)
                if len(held) > MOST_NAMES:
                    raise Refused(f"{shown(self.path)} holds more than {MOST_NAMES} entries")
        return sorted(held)

    def read(self, name, most):
        """NAME's bytes: a plain file, looked at and opened without following a
        link or waiting for a writer (on Linux never opened unless it is one),
        read once, at most MOST bytes."""
        path = os.path.join(self.path, name)
        try:
            return self._read(name, path, most)
        except OSError as error:
            raise Refused(f"{shown(path)} cannot be read ({error.strerror or error})") from None

    def _read(self, name, path, most):
        try:
            status = os.stat(name, dir_fd=self.fd, follow_symlinks=False) if POSIX else os.lstat(path)
        except FileNotFoundError:
            raise Refused(f"{shown(path)} is missing") from None
        if is_link(status):
            raise Refused(f"{shown(path)} is a link")
        if not stat.S_ISREG(status.st_mode):
            raise Refused(f"{shown(path)} is not a plain file (a folder, a FIFO or a device)")
        if status.st_size > most:
            raise Refused(f"{shown(path)} is larger than {size_of(most)}")
        replaced = Refused(f"{shown(path)} was replaced while it was read")
        if POSIX and hasattr(os, "O_PATH") and os.path.isdir("/proc/self/fd"):
            # Looked at through a descriptor that opens nothing, then opened
            # through it: the very file looked at, a plain one by then too.
            looked = os.open(name, os.O_PATH | os.O_NOFOLLOW, dir_fd=self.fd)
            try:
                seen = os.fstat(looked)
                if not stat.S_ISREG(seen.st_mode) or (seen.st_dev, seen.st_ino) != (status.st_dev, status.st_ino):
                    raise replaced
                fd = os.open(f"/proc/self/fd/{looked}", FILE & ~os.O_NOFOLLOW)
            finally:
                os.close(looked)
        else:
            fd = os.open(name, FILE, dir_fd=self.fd) if POSIX else os.open(path, FILE)
        try:
            opened = os.fstat(fd)
            if not stat.S_ISREG(opened.st_mode) or (opened.st_dev, opened.st_ino) != (status.st_dev, status.st_ino):
                raise replaced
            chunks, size = [], 0
            while size <= most:
                chunk = os.read(fd, most + 1 - size)
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
        finally:
            os.close(fd)
        if size > most:
            raise Refused(f"{shown(path)} is larger than {size_of(most)}")
        return b"".join(chunks)


class Copy:
    """A new folder of the customer's own, written through descriptors alone."""

    def __init__(self, path, fd=None):
        self.path, self.fd = path, fd

    @classmethod
    def new(cls):
        """kivex-checked.XXXXXXXX in $TMPDIR (/tmp without it; on Windows the
        user's own temporary folder), which no other user may change."""
        parent = os.path.realpath(os.environ.get("TMPDIR") or "/tmp") if POSIX else tempfile.gettempdir()
        if POSIX:
            above = parent
            while True:   # root's or yours, and others may replace nothing in it (but in root's sticky /tmp)
                status = os.lstat(above)
                sticky = status.st_uid == 0 and status.st_mode & stat.S_ISVTX
                if status.st_uid not in (0, os.geteuid()) or status.st_mode & 0o022 and not sticky:
                    raise Refused(f"TMPDIR {shown(parent)}: {shown(above)} is another user's, or others may write "
                                  "to it: set TMPDIR to a folder of your own")
                if above == "/":
                    break
                above = os.path.dirname(above)
        name = f"kivex-checked.{secrets.token_hex(4)}"
        if not POSIX:
            os.mkdir(os.path.join(parent, name))
            return cls(os.path.join(parent, name))
        fd = os.open(parent, FOLDER)
        try:
            os.mkdir(name, 0o700, dir_fd=fd)
            return cls(os.path.join(parent, name), os.open(name, FOLDER, dir_fd=fd))
        finally:
            os.close(fd)

    def folder(self, name):
        path = os.path.join(self.path, name)
        try:
            os.mkdir(name if POSIX else path, 0o700, **({"dir_fd": self.fd} if POSIX else {}))
            return Copy(path, os.open(name, FOLDER, dir_fd=self.fd) if POSIX else None)
        except OSError as error:
            raise Refused(f"cannot make {shown(path)} ({error.strerror or error})") from None

    copied = 0   # bytes written into copies, all of them

    def write(self, name, data):
        Copy.copied += len(data)
        if Copy.copied > MOST_COPIED:
            raise Refused(f"the files named hold more than {MOST_COPIED >> 20} MiB in all, more than a release")
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
        try:
            fd = os.open(name, flags, 0o600, dir_fd=self.fd) if POSIX else \
                os.open(os.path.join(self.path, name), flags)
            with os.fdopen(fd, "wb") as out:
                out.write(data)
        except OSError as error:
            raise Refused(f"cannot write {shown(os.path.join(self.path, name))} ({error.strerror or error})") \
                from None


def copy_folder(source, names, target, most, read_already=None):
    """The files NAMES (paths with '/') of the Folder SOURCE, copied into the
    Copy TARGET; SOURCE and the folders in it hold nothing else. READ_ALREADY:
    {name: bytes} of those read before, which are not read again."""
    here = sorted({name.split("/")[0] for name in names})
    for entry in source.names():
        if entry not in here:
            raise Refused(f"{shown(source.path)} holds {shown(entry)}, which the layout does not name")
    for entry in here:
        inner = [name.split("/", 1)[1] for name in names if name.startswith(entry + "/")]
        if inner:
            copy_folder(Folder(os.path.join(source.path, entry), source, entry), inner, target.folder(entry), most)
        else:
            target.write(entry, read_already[entry] if entry in (read_already or {}) else source.read(entry, most))


def named(layout):
    """(the release's files, the rebuilders' link files, k) that LAYOUT names."""
    try:
        signed = json.loads(layout.decode("utf-8"))["signed"]
        links = {f"{step['name']}.{key_id[:8]}.link" for step in signed["steps"] for key_id in step["pubkeys"]}
        threshold = min(int(step["threshold"]) for step in signed["steps"])
        files = {rule[1] for inspection in signed["inspect"] for rule in inspection["expected_materials"]
                 if rule[0] == "REQUIRE"}
    except (ValueError, KeyError, TypeError, IndexError, RecursionError):
        raise Refused("root.layout is not an in-toto layout") from None
    for name in links | files:
        parts = name.split("/") if isinstance(name, str) else [None]
        if len(parts) > MOST_PARTS or not all(isinstance(part, str) and NAME.fullmatch(part) for part in parts):
            raise Refused(f"root.layout names {shown(repr(name)[:200])}, which is no name of a release's file")
    if len(links | files) > MOST_NAMES:
        raise Refused(f"root.layout names more than {MOST_NAMES} files")
    return sorted(files), sorted(links), threshold


def record_of(copied):
    """The copy's BUILD-RECORD as text, or "" where it has none."""
    try:
        with open(os.path.join(copied.path, "BUILD-RECORD"), encoding="utf-8", errors="replace") as record:
            return record.read(1 << 16)
    except OSError:
        return ""


def check(release, attestations, owner_key, owner_sha256):
    key = Folder.here().read(owner_key, MOST_METADATA)
    if hashlib.sha256(key).hexdigest() != owner_sha256.replace(":", "").lower():
        raise Refused(f"{shown(owner_key)} has the SHA-256 {hashlib.sha256(key).hexdigest()}, not the one given")
    try:
        kind = "rsa" if key.lstrip().startswith(b"-----BEGIN") else json.loads(key.decode("utf-8"))["keytype"]
    except (ValueError, KeyError, TypeError, RecursionError):
        kind = None
    if kind not in ("rsa", "ed25519", "ecdsa"):
        raise Refused(f"{shown(owner_key)} is not an in-toto public key")
    links_folder, release_folder = Folder(attestations), Folder(release)
    layout = links_folder.read("root.layout", MOST_METADATA)
    files, links, threshold = named(layout)
    held = links_folder.names()
    held_links = [link for link in links if link in held]
    name = os.path.basename(os.path.abspath(release))
    copy, kept = Copy.new(), False
    try:
        copy_folder(links_folder, ["root.layout", *held_links],
                    copy.folder("attestations"), MOST_METADATA, {"root.layout": layout})
        copied = copy.folder(name if NAME.fullmatch(name) and name != "attestations" else "release")
        copy_folder(release_folder, files, copied, MOST_RELEASE_FILE)
        copy.write("owner.pub", key)
        # From inside the copy, so that no program is looked for where the folders were.
        if POSIX:
            os.fchdir(copied.fd)
        else:
            os.chdir(copied.path)
        verify = shutil.which("in-toto-verify")
        if not verify:
            raise Refused("in-toto-verify is not on PATH (Debian: apt-get install in-toto; pip install in-toto==1.3.1)")
        try:
            said = subprocess.run([verify, "--layout", "../attestations/root.layout", "--layout-keys",
                                   "../owner.pub", "--key-types", kind, "--link-dir", "../attestations"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=SECONDS)
        except subprocess.TimeoutExpired:
            raise Refused(f"in-toto-verify did not end within {SECONDS} s") from None
        # Its words as its own, each line after its name, control characters
        # shown escaped: they may quote what a layout nobody signed holds.
        words = said.stdout[:1 << 16].decode("utf-8", "replace").rstrip("\n")
        for line in words.split("\n")[:40] if words else []:
            print(f"in-toto-verify: {shown(line)}", file=sys.stderr)
        if said.returncode != 0:
            return said.returncode
        try:
            os.remove("receive.link")   # in-toto-verify's record, not the release's
        except FileNotFoundError:
            pass
        kept = True
        record = dict(re.findall(r"(?m)^(version|commit): +(\S+)$", record_of(copied)))
        print(f"OK: in-toto-verify says yes to {shown(release)} and its attestations, as copied into "
              f"{shown(copied.path)}: use that copy (version {shown(record.get('version', '?'))}, commit "
              f"{shown(record.get('commit', '?'))}, as its BUILD-RECORD says; at least {threshold} of the layout's "
              f"{len(links)} rebuilders agree, with {len(held_links)} of their links there; remove the copy when "
              "you are done with it)")
        return 0
    finally:
        if not kept:
            os.chdir("/" if POSIX else os.path.dirname(copy.path))
            shutil.rmtree(copy.path, ignore_errors=True)


def interrupted(number, _frame):
    raise KeyboardInterrupt(128 + number)


def main(arguments):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    # A closed terminal or a kill ends it as Ctrl-C does: its copy removed.
    for name in ("SIGHUP", "SIGTERM"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), interrupted)
    if len(arguments) != 4:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        return check(*arguments)
    except KeyboardInterrupt as ended:   # Ctrl-C, a closed terminal, a kill: nothing is kept
        print("refused: ended before in-toto-verify said yes; the copy is removed", file=sys.stderr)
        return ended.args[0] if ended.args else 130
    except Refused as refused:
        print(f"refused: {refused}", file=sys.stderr)
    except OSError as error:
        print(f"refused: {shown(str(error.filename or 'the copy'))}: {error.strerror or error}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
