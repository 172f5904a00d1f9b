"""`make kit`: the qualification kit, a zip that takes the end-to-end suite to
a Windows machine: unpack it there and run run-tests.cmd from an elevated
Command Prompt (kit/run-tests.cmd).

    tools/kit [--release FOLDER] [--images DIR] [--build BUILD] [--out ZIP]

The images under test are DIR/ARCH/KivexUninstall.exe (default: dist), or
with --release the signed ones of a release folder (tools/release), packed
as they are once the folder's files and checksums hold (whatever commit it
was built from, which the kit's manifest and this tool's last line name).
The test programs come from the build trees BUILD/win32 and BUILD/win64
(default: build): the end-to-end and unit tests of both architectures, the
stand-in uninstaller in its 32-bit and 64-bit builds, and kit-report.exe.
The zip (default: dist/KivexUninstall-VERSION-windows-tests.zip) holds one
folder, KivexUninstall-VERSION-windows-tests/, with run-tests.cmd,
README.txt, MANIFEST.txt (the SHA-256 of every file in the kit) and a folder
an architecture. Its entries are sorted and dated 1980-01-01, so the same
inputs give the same zip.
"""
import filecmp
import os
import shutil
import sys
import tempfile
import zipfile

from . import errors, facts, release_files, steps
from .facts import ARCHES, IMAGE_NAME
from .errors import Malformed

SOURCE = facts.SOURCE_DIR

USAGE = "usage: tools/kit [--release FOLDER] [--images DIR] [--build BUILD] [--out ZIP]"
PROGRAMS = ("launcher_test.exe", "run_and_wait_test.exe", "Dolvarkinetto.exe")


class Refused(errors.Error):
    """The kit cannot be made: str() says why, after the tool's name."""

    def __init__(self, why):
        super().__init__(f"kit: {why}")


def options(arguments):
    """{option: value}, or None when ARGUMENTS are not tools/kit's."""
    found = {}
    while arguments:
        if arguments[0] not in ("--release", "--images", "--build", "--out") or len(arguments) < 2:
            return None
        value = arguments[1]
        found[arguments[0]] = value if arguments[0] == "--out" or not value.endswith("/") else value[:-1]
        arguments = arguments[2:]
    return found


def add(kit, source, name):
    """SOURCE into the kit as NAME."""
    if not os.path.isfile(source):
        raise Refused(f"{source} is missing (make build, and for the images make dist or a release)")
    target = os.path.join(kit, name)
    try:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        if not filecmp.cmp(source, target, shallow=False):
            raise OSError("the copy differs")
    except OSError:
        raise Refused(f"cannot copy {source} into the kit") from None


def with_crlf(data):
    """DATA with a CR before every line end, and after an unended last line:
    cmd's labels need Windows line ends."""
    return data.replace(b"\n", b"\r\n") + (b"\r" if data and not data.endswith(b"\n") else b"")


def manifest(kit, heading):
    """MANIFEST.txt: HEADING, then the SHA-256 of every other file in the kit,
    sorted by name as bytes."""
    names = []
    for folder, _, files in os.walk(kit):
        names += [os.path.relpath(os.path.join(folder, name), kit) for name in files]
    return release_files.format_manifest(heading, [
        (name, release_files.sha256_of(os.path.join(kit, name)))
        for name in sorted((name for name in names if name != "MANIFEST.txt"), key=os.fsencode)])


def write_zip(root, name, out):
    """ROOT/NAME as the zip OUT: sorted entries dated 1980-01-01."""
    paths = []
    for folder, _, files in os.walk(os.path.join(root, name)):
        paths += [os.path.relpath(os.path.join(folder, file), root) for file in files]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in sorted(paths):
            entry = zipfile.ZipInfo(path.replace(os.sep, "/"), date_time=(1980, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            with open(os.path.join(root, path), "rb") as source:
                archive.writestr(entry, source.read())


def make(release, images, build, out, work):
    try:
        version = facts.version(SOURCE)
    except (Malformed, OSError):
        raise Refused("cannot read the version") from None
    name = facts.kit_name(version)
    out = out or os.path.join(SOURCE, "dist", f"{name}.zip")
    kit = os.path.join(work, name)

    # The images under test; a release's packed as it is, whatever build it
    # is of, once its files hold.
    if release:
        try:
            release_files.check_release(release)
            commit = release_files.read_record(os.path.join(release, "BUILD-RECORD"))["commit"]
        except (errors.Error, OSError, KeyError) as error:
            raise Refused(f"{release} is not a release whose files hold: {error}") from None
        origin = f"the signed images of the release {os.path.basename(release.rstrip('/'))}, built from commit {commit}"
        images = release
    else:
        origin = f"the images of {images}"
    # FOLDER/NAME as written, so that a FOLDER of "/" (a trailing slash
    # dropped) stays the root.
    for arch in ARCHES:
        image = f"{images}/{arch}/{IMAGE_NAME}"
        add(kit, image, f"{arch}/{IMAGE_NAME}")
        if release:   # a release's images are signed: the case for signed images runs on them
            add(kit, image, f"{arch}/signed/{IMAGE_NAME}")
        for program in PROGRAMS:
            add(kit, f"{build}/{arch}/bin/{program}", f"{arch}/{program}")
    add(kit, f"{build}/win32/bin/x64/Dolvarkinetto.exe", "win32/x64/Dolvarkinetto.exe")
    add(kit, f"{build}/win32/bin/kit-report.exe", "kit-report.exe")
    for text in ("run-tests.cmd", "README.txt"):
        try:
            with open(os.path.join(SOURCE, "kit", text), "rb") as source, \
                    open(os.path.join(kit, text), "wb") as target:
                target.write(with_crlf(source.read()))
        except OSError:
            raise Refused(f"cannot write {text}") from None
    listed = manifest(kit, f"Kivex uninstall launcher {version}, qualification kit: {origin}")
    try:
        # A path given in another encoding than UTF-8 is written back as its bytes.
        with open(os.path.join(kit, "MANIFEST.txt"), "w", encoding="utf-8", errors="surrogateescape",
                  newline="") as target:
            target.write(listed)
    except OSError:
        raise Refused("cannot write MANIFEST.txt") from None

    try:
        os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    except OSError:
        raise Refused(f"cannot make the folder for {out}") from None
    try:
        write_zip(work, name, out + ".partial")
        os.replace(out + ".partial", out)
    except OSError:
        raise Refused(f"cannot write {out}") from None
    print(f"kit: {out} ({os.path.getsize(out)} bytes): {origin}")
    for line in listed.splitlines():
        if IMAGE_NAME in line:
            print(f"  {line}")


def main(arguments):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    return steps.run_main(command, arguments)


def command(arguments):
    found = options(arguments)
    if found is None:
        raise errors.Usage(USAGE)
    with tempfile.TemporaryDirectory() as work:
        make(found.get("--release", ""), found.get("--images", os.path.join(SOURCE, "dist")),
             found.get("--build", os.path.join(SOURCE, "build")), found.get("--out", ""), work)
    return 0

