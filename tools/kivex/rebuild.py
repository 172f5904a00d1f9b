"""Builds the launcher image for each ARCH from this checkout alone, and
writes it to its OUT:
  - in the build root that toolchain/build-root.lock pins, every package of
    it at its exact version (build_root.py: made once per lock and machine,
    checked against the lock once per run of this tool, before the first
    build), so that no package of the host can reach the bytes; the build
    sees the root read-only and cannot undo that, so no build changes what
    later ones use;
  - from a copy of the sources in a folder of its own, so that no build path
    of the usual tree can reach the bytes;
  - configured afresh, so that no cache of an earlier configuration can;
  - in an empty environment (PATH=/usr/bin:/bin of the build root), so that
    no CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, RCFLAGS, CMAKE_* variable,
    compiler launcher or search path exported by the caller can.
`make dist`, `*.image.reproducible` and `make verify-release` all build
through it. The images are built in the order given; an OUT is written only
once its image is built in full.

Status 2: the arguments are wrong; 3: the build root cannot be made, entered
or made read-only, a fault of the host and not of the sources
(verify-release says so as such); 1: any other failure. Ended by SIGINT,
SIGTERM or SIGHUP, it removes its work and ends with 128 and the signal's
number.

    tools/rebuild ARCH OUT [ARCH OUT]...     (ARCH: win32 or win64)
"""
import grp
import os
import pwd
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import traceback

from . import build_root, errors, facts, steps

USAGE = "usage: tools/rebuild ARCH OUT [ARCH OUT]..."
# The work folder as the build root sees it.
INSIDE = "/tmp"
# Work folders that a killed run left beside the root (SIGKILL: no cleanup
# ran), untouched for a day: no run takes that long.
STALE_SECONDS = 24 * 3600
# Where root's builds take the id they run as: above the ranges that
# systemd-nspawn and the usual /etc/subuid lines hand out, below the ids
# that some tools take for negative.
BUILD_IDS = range(0x71000000, 0x7E000000)
# Binds the root ($0) read-only onto itself and the work folder ($1) as its
# /tmp; expanded by the shell inside the new mount namespace.
MOUNTS = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && mount --bind "$1" "$0/tmp"'
PROBE = "touch /usr/kivex-write-probe 2>/dev/null && echo writable; echo entered"


class Failed(errors.Error):
    """A run that ends with STATUS and its one-line message, then the LOG
    file's whole text when it has one."""

    def __init__(self, message, status=None, log=None):
        super().__init__(f"rebuild: {message}", status)
        # Read now: the work folder that holds it is gone when it is said.
        self.logged = b""
        if log:
            with open(log, "rb") as text:
                self.logged = text.read()

    def say(self):
        super().say()
        sys.stderr.buffer.write(self.logged)
        sys.stderr.buffer.flush()


def dirname(path):
    """PATH's folder as dirname(1) gives it: trailing slashes are no part of
    a name, and a bare name's folder is '.'."""
    name = path.rstrip("/")
    if not name:
        return "/" if path else "."
    folder = name[:name.rfind("/") + 1].rstrip("/") if "/" in name else "."
    return folder or "/"


def writable_folder(folder):
    """Whether FOLDER is a folder (or a link to one) that this user may write
    to, as test -d and -w see it: with the effective ids."""
    effective = os.access in os.supports_effective_ids
    return os.path.isdir(folder) and os.access(folder, os.W_OK, effective_ids=effective)


def run(command, out):
    """COMMAND's status and, when OUT is subprocess.PIPE, all it said (its
    stderr with its stdout); else that goes to the file OUT. It runs as a
    process group of its own, ended whole when this run is interrupted, so
    that nothing of it still writes while the work is removed."""
    status, said, _ = steps.run_group(command, stdout=out, stderr=subprocess.STDOUT)
    return status, said


def copy(source, target):
    """SOURCE copied to TARGET as cp -r does: a folder with all it holds, a
    link as a link."""
    if os.path.isdir(source) and not os.path.islink(source):
        shutil.copytree(source, target, symlinks=True, copy_function=shutil.copy)
    else:
        shutil.copy(source, target, follow_symlinks=False)


def same_bytes(one, other):
    with open(one, "rb") as first, open(other, "rb") as second:
        while True:
            block = first.read(1 << 16)
            if block != second.read(1 << 16):
                return False
            if not block:
                return True


def write_image(built, out):
    """OUT holds BUILT's bytes, by way of OUT.partial, or is as it was: OUT
    appears only once it holds the whole image."""
    partial = out + ".partial"
    try:
        created = not os.path.exists(partial)
        shutil.copyfile(built, partial)
        if created:   # as cp makes a new file: the image's mode, less the umask
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(partial, stat.S_IMODE(os.stat(built).st_mode) & ~umask)
        written = same_bytes(built, partial)
        if written:
            os.replace(partial, out)
    except OSError as error:
        print(error, file=sys.stderr)
        written = False
    if not written:
        steps.remove(partial)
        raise Failed(f"cannot write {out}")


def taken_ids():
    """Every uid and gid that an account, a group, a subordinate range or a
    process of this machine has: (single ids, ranges)."""
    single = {user.pw_uid for user in pwd.getpwall()} | {group.gr_gid for group in grp.getgrall()}
    ranges = []
    for table in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(table, encoding="utf-8", errors="replace") as entries:
                for fields in (line.strip().split(":") for line in entries):
                    if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                        ranges.append(range(int(fields[1]), int(fields[1]) + int(fields[2])))
        except OSError:
            pass
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8", errors="replace") as status:
                for line in status:
                    if line.startswith(("Uid:", "Gid:")):
                        single.update(int(value) for value in line.split()[1:])
        except OSError:
            pass
    return single, ranges


def build_id():
    """An id for a build of root's: one that no account, group, subordinate
    range or process of the machine has, chosen afresh for each build. Only
    root can take such an id, so no other process can reach the build
    through /proc or its work folder, another build of root's included."""
    single, ranges = taken_ids()
    for _ in range(1000):
        candidate = BUILD_IDS[secrets.randbelow(len(BUILD_IDS))]
        if candidate not in single and not any(candidate in taken for taken in ranges):
            return candidate
    raise Failed("cannot find an id that no account or process of this machine has, to build as", errors.BUILD_ROOT)


def entry(root, work, build_as=None):
    """The command that runs what follows it in ROOT, seen read-only, with
    WORK as its /tmp; as root, as the uid and gid BUILD_AS."""
    if os.geteuid() == 0:
        # The build runs as an id of its own: it can write its work folder
        # alone, and can neither undo the read-only mount nor leave the chroot.
        return ["unshare", "--mount", "--", "/bin/sh", "-c",
                f'{MOUNTS} && shift && exec chroot --userspec={build_as}:{build_as} --groups={build_as} "$0" "$@"',
                root, work]
    # A user namespace in which this user is root, as the root's files are this
    # user's (build_root.py), and /dev/null bound in: no device files can be
    # made without privileges. The build runs in a user namespace nested in it,
    # which does not own the mounts, so it cannot undo the read-only one; and
    # once chrooted it gives up every capability there, so that it can no
    # more leave the chroot by chrooting again.
    return ["unshare", "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
            f'{MOUNTS} && mount --bind /dev/null "$0/dev/null" && shift && '
            'exec unshare --user --map-root-user -- chroot "$0" '
            '/usr/bin/setpriv --bounding-set=-all --inh-caps=-all --no-new-privs -- "$@"', root, work]


def build(arch, out, toolchain, root, works):
    """The image of ARCH, built with TOOLCHAIN (a path in the checkout) in
    ROOT, written to OUT; its work folder is added to WORKS."""
    # Outside the root, beside it, and bound in as its /tmp: the root itself is
    # seen read-only, so that no build can change the compilers that later
    # builds use.
    try:
        work = tempfile.mkdtemp(prefix=".rebuild.", dir=os.path.dirname(root))
    except OSError as error:
        print(error, file=sys.stderr)
        raise Failed(f"cannot make a work folder beside the build root {root}", errors.BUILD_ROOT) from None
    works.append(work)
    try:
        os.mkdir(os.path.join(work, "elsewhere"))
        for part in facts.COPIED_SOURCES:
            copy(os.path.join(facts.SOURCE_DIR, part), os.path.join(work, "elsewhere", part))
    except (OSError, shutil.Error) as error:
        print(error, file=sys.stderr)
        raise Failed(f"cannot copy the sources to {work}") from None
    build_as = build_id() if os.geteuid() == 0 else None
    if build_as is not None:
        try:
            for top, folders, names in os.walk(work):
                for name in [top] + [os.path.join(top, name) for name in folders + names]:
                    os.lchown(name, build_as, build_as)
        except OSError as error:
            print(error, file=sys.stderr)
            raise Failed(f"cannot give the work folder {work} to the build's user", errors.BUILD_ROOT) from None
    enter = entry(root, work, build_as)
    try:
        entered = run(enter + ["/bin/sh", "-c", PROBE], subprocess.PIPE)[1]
        entered = entered.decode("utf-8", "replace").rstrip("\n")
    except OSError as error:
        entered = str(error)
    if entered != "entered":
        if "writable" in entered:
            raise Failed(f"the build root {root} could not be made read-only for the build", errors.BUILD_ROOT)
        raise Failed(f"cannot enter the build root {root}: {entered.split(chr(10))[-1]}", errors.BUILD_ROOT)
    clean = enter + ["env", "-i", "PATH=/usr/bin:/bin", f"HOME={INSIDE}", "LANG=C.UTF-8"]
    for command, log, failure in (
            (["cmake", "-S", f"{INSIDE}/elsewhere", "-B", f"{INSIDE}/build", "-G", "Unix Makefiles",
              "--toolchain", f"{INSIDE}/elsewhere/{toolchain}", "-DCMAKE_BUILD_TYPE=MinSizeRel",
              "-DBUILD_TESTING=OFF"], "configure.log", f"cannot configure the {arch} build:"),
            (["cmake", "--build", f"{INSIDE}/build", "--target", "KivexUninstall"], "build.log",
             f"the {arch} build failed:")):
        log = os.path.join(work, log)
        with open(log, "wb") as said:
            status = run(clean + command, said)[0]
        if status != 0:
            raise Failed(failure, log=log)
    write_image(os.path.join(work, "build", "bin", facts.IMAGE_NAME), out)


def rebuild(pairs, works):
    # Every pair is checked before the first build: an OUT that cannot be
    # written would be found only after the images before it were built.
    toolchains, outs = [], []
    for arch, out in pairs:
        if arch not in facts.ARCHES:
            raise Failed(f"unknown architecture '{arch}'", errors.USAGE)
        try:
            toolchains.append(facts.toolchain_file(arch))
        except errors.Malformed as error:
            raise Failed(str(error)) from None
        folder = dirname(out)
        if not writable_folder(folder):
            raise Failed(f"cannot write {out}: {folder} is not a folder this user may write to")
        if any(os.path.realpath(seen) == os.path.realpath(out) for seen in outs):
            raise Failed(f"{out} is named twice")
        outs.append(out)
    try:
        root = build_root.path()
    except build_root.Refused as error:
        error.status = errors.BUILD_ROOT   # said as it stands: the host's fault, not the sources'
        raise
    except Exception:   # a fault of the root's making that it has no words for
        traceback.print_exc()
        return errors.BUILD_ROOT
    beside = os.path.dirname(root)
    try:
        stale = [os.path.join(beside, name) for name in os.listdir(beside) if name.startswith(".rebuild.")]
    except OSError:
        stale = []
    for path in stale:
        try:
            if time.time() - os.lstat(path).st_mtime > STALE_SECONDS:
                steps.remove(path)
        except OSError:
            pass
    for (arch, out), toolchain in zip(pairs, toolchains):
        build(arch, out, toolchain, root, works)
    return 0


def main(argv):
    return steps.run_main(command, argv)


def command(argv):
    if len(argv) < 2 or len(argv) % 2:
        raise errors.Usage(USAGE)
    # chroot lives in /usr/sbin, which an ordinary user's PATH lacks on Debian.
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    works = []
    try:
        return rebuild(list(zip(argv[0::2], argv[1::2])), works)
    finally:
        steps.remove(*works)
