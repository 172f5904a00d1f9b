#!/usr/bin/python3 -B
"""The root the shipped images are built in: a Debian tree made by
mmdebstrap from exactly the packages that toolchain/build-root.lock names,
each at its version and with its .deb's SHA-256. So the images' bytes are a
function of the commit alone (the lock is part of it), whatever the host has
installed and whatever Linux it is.

The root is made once per lock and machine, and kept outside the checkout in
$KIVEX_BUILD_ROOTS (default: $XDG_CACHE_HOME/kivex/build-roots, or
~/.cache/kivex/build-roots), as a folder named for the lock's hash; it is
checked against the lock every time before it is used: its installed
packages, each at the lock's version and architecture and nothing else, and
each package's .deb, kept in the root, with the lock's hash. The packages
come from the lock's Debian mirror, or from $KIVEX_DEBIAN_MIRROR (an archive
that still serves the lock's versions, such as snapshot.debian.org).

    build_root.py path                 the checked root for the checkout's lock
                                       (made first if need be); prints its folder
    build_root.py check ROOT           ROOT against the checkout's lock
    build_root.py lock [MIRROR]        writes the lock anew from what MIRROR
                                       serves now (the lock's own by default),
                                       and says whether the images change
                                       with it
    build_root.py hash                 the lock's SHA-256

Each failure is one line on stderr and status 1.
"""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCK = os.path.join(SOURCE_DIR, "toolchain", "build-root.lock")
ARCHIVES = "var/cache/apt/archives"


class Refused(Exception):
    """The root cannot be made or used; str() says why, in one line."""


# What each field of the lock may be: Debian's own forms, so that nothing in
# the lock reaches mmdebstrap or apt as an option, a second package, or an
# apt source option such as [trusted=yes].
SUITE = r"[a-z][a-z0-9.-]*"
MIRROR = r"(?:https?|file)://[A-Za-z0-9._~:/?#@!$&'()*+;=%-]+"
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
ARCHITECTURES = ("amd64", "all")
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*"


def valid_mirror(mirror, where):
    if not re.fullmatch(MIRROR, mirror or ""):
        raise Refused(f"{where}: the mirror '{mirror}' is not an http://, https:// or file:// URL")
    return mirror


class Lock:
    def __init__(self, text, complete=True, path=LOCK):
        self.text = text
        self.suite, self.mirror, self.wanted, self.packages = None, None, [], {}
        if "\r" in text or not text.endswith("\n"):
            raise Refused(f"{path}: it must end its lines with LF alone, the last one too (its hash is the "
                          "file's, as sha256sum gives it)")
        for number, line in enumerate(text.split("\n")[:-1], 1):
            if not line or line.startswith("#"):
                continue
            fields = line.split(" ")
            if fields[0] == "suite" and len(fields) == 2 and re.fullmatch(SUITE, fields[1]) and not self.suite:
                self.suite = fields[1]
            elif fields[0] == "mirror" and len(fields) == 2 and not self.mirror:
                self.mirror = valid_mirror(fields[1], f"{path}: line {number}")
            elif fields[0] == "wants" and len(fields) >= 2 and all(re.fullmatch(PACKAGE, f) for f in fields[1:]):
                self.wanted += fields[1:]
            elif (fields[0] == "package" and len(fields) == 5 and re.fullmatch(PACKAGE, fields[1])
                  and fields[2] in ARCHITECTURES and re.fullmatch(VERSION, fields[3])
                  and re.fullmatch(r"[0-9a-f]{64}", fields[4])):
                if fields[1] in self.packages:
                    raise Refused(f"{path}: line {number} names {fields[1]} a second time")
                self.packages[fields[1]] = (fields[2], fields[3], fields[4])   # architecture, version, .deb hash
            else:
                raise Refused(f"{path}: line {number} is not a lock line: {line[:200]}")
        if not self.suite or not self.mirror or not self.wanted or (complete and not self.packages):
            raise Refused(f"{path}: it names no suite, mirror, wanted packages or packages")
        self.hash = hashlib.sha256(text.encode("utf-8")).hexdigest()


def read_lock(path=LOCK, complete=True):
    try:
        with open(path, encoding="utf-8", newline="") as source:
            return Lock(source.read(), complete, path)
    except (OSError, UnicodeDecodeError) as error:
        raise Refused(f"cannot read the build root's lock {path}: {getattr(error, 'strerror', None) or error}") \
            from None


def roots_folder():
    configured = os.environ.get("KIVEX_BUILD_ROOTS")
    if configured:
        return configured
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "kivex", "build-roots")


def installed(root):
    """{package: (architecture, version)} from the root's dpkg database."""
    packages, entry = {}, {}
    try:
        with open(os.path.join(root, "var/lib/dpkg/status"), encoding="utf-8") as status:
            text = status.read()
    except OSError:
        raise Refused(f"{root} holds no dpkg database: not a build root") from None
    for paragraph in text.split("\n\n"):
        entry = dict(re.findall(r"^(Package|Version|Architecture|Status): (.*)$", paragraph, re.M))
        state = entry.get("Status", "").split(" ")[-1]
        if "Package" in entry and state not in ("not-installed", "config-files"):
            # Anything else on disk counts: a package left half-installed is
            # no package of the lock's.
            packages[entry["Package"]] = (entry.get("Architecture"), entry.get("Version"),
                                          state if state != "installed" else None)
    return packages


def deb_name(package, architecture, version):
    """The name apt gives a downloaded .deb (an epoch's colon as %3a)."""
    return f"{package}_{version.replace(':', '%3a')}_{architecture}.deb"


def check(root, lock):
    """Refused unless ROOT holds exactly the lock's packages, and each one's
    .deb with the lock's hash."""
    remake = f" (remove {root} to have it made anew)"
    have = installed(root)
    for package, (architecture, version, _) in sorted(lock.packages.items()):
        if package not in have:
            raise Refused(f"the build root {root} lacks {package} {version}, which the lock names{remake}")
        if have[package][:2] != (architecture, version):
            raise Refused(f"the build root {root} holds {package} {have[package][1]} ({have[package][0]}), "
                          f"the lock {version} ({architecture}){remake}")
        if have[package][2]:
            raise Refused(f"the build root {root} holds {package} {version} {have[package][2]}, not installed"
                          f"{remake}")
    extra = sorted(set(have) - set(lock.packages))
    if extra:
        raise Refused(f"the build root {root} holds {', '.join(extra)}, which the lock does not name{remake}")
    for package, (architecture, version, digest) in sorted(lock.packages.items()):
        path = os.path.join(root, ARCHIVES, deb_name(package, architecture, version))
        try:
            with open(path, "rb") as deb:
                found = hashlib.sha256(deb.read()).hexdigest()
        except OSError:
            raise Refused(f"the build root {root} lacks the .deb of {package} {version}") from None
        if found != digest:
            raise Refused(f"the .deb of {package} {version} in the build root {root} has not the lock's SHA-256"
                          f"{remake}")
    # The installed files, against the checksums their packages carry: a
    # compiler changed in the root after it was made.
    verified = subprocess.run(["dpkg", f"--root={root}", "--verify"], capture_output=True, text=True)
    changed = [line.split(None, 2)[-1] for line in verified.stdout.splitlines() if line.strip()]
    if verified.returncode != 0 or changed:
        said = changed or (verified.stderr.strip().splitlines() or ["no output"])[-1:]
        raise Refused(f"the build root {root} has files that are not as its packages installed them: "
                      f"{', '.join(said[:3])}{' and more' if len(said) > 3 else ''}{remake}")


def one_line(text, most=300):
    text = " ".join(text.split())
    return text if len(text) <= most else text[:most] + "..."


def mirror_of(lock):
    configured = os.environ.get("KIVEX_DEBIAN_MIRROR")
    return valid_mirror(configured, "KIVEX_DEBIAN_MIRROR (MIRROR= for make)") if configured else lock.mirror


STALE_SECONDS = 24 * 3600


def remove_stale(folder):
    """Leftovers of runs that were killed while making a root here: folders
    .making.PID.* whose process is gone and that nothing has touched for a
    day (a run of another PID namespace, sharing the folder, may be at work
    in a younger one)."""
    for name in os.listdir(folder):
        found = re.fullmatch(r"\.making\.([0-9]+)\..*", name)
        path = os.path.join(folder, name)
        if found and not os.path.exists(f"/proc/{found.group(1)}") and \
                time.time() - os.lstat(path).st_mtime > STALE_SECONDS:
            subprocess.run(["rm", "-rf", "--one-file-system", path], capture_output=True)


def make(lock, target):
    """TARGET: a root made by mmdebstrap from exactly the lock's packages.

    As root, mmdebstrap writes the tree itself. As any other user it makes it
    in a user namespace and writes a tarball, which is unpacked here without
    its owners and device files: every file is then the user's, which is
    root inside the namespace that tools/rebuild enters (it binds /dev/null
    in)."""
    mirror = mirror_of(lock)
    if not shutil.which("mmdebstrap"):
        raise Refused("mmdebstrap is missing ('make deps' installs it)")
    includes = ",".join(f"{p}:{a}={v}" if a != "all" else f"{p}={v}"
                        for p, (a, v, _) in sorted(lock.packages.items()))
    as_root = os.geteuid() == 0
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    remove_stale(folder)
    # Beside the target, so that the finished root is renamed into place.
    work = tempfile.mkdtemp(prefix=f".making.{os.getpid()}.", dir=folder)
    try:
        root = os.path.join(work, "root")
        output = root if as_root else os.path.join(work, "root.tar")
        made = subprocess.run(["mmdebstrap", "--variant=custom", f"--mode={'root' if as_root else 'unshare'}",
                               "--architectures=amd64", "--skip=essential/unlink,cleanup/apt/cache",
                               f"--include={includes}", "--", lock.suite, output, f"deb {mirror} {lock.suite} main"],
                              capture_output=True, text=True,
                              # As root its own temporary tree goes beside the root too; in a user
                              # namespace its subordinate ids could not enter this user's folder.
                              env={**os.environ, "TMPDIR": work} if as_root else None)
        if made.returncode != 0:
            said = (made.stderr + made.stdout).splitlines()
            causes = [line[3:] for line in said if re.match(r"E: (Version .* was not found|Failed to fetch|"
                                                            r"Unable to locate|Unable to fetch)", line)]
            reason = (causes or [line[3:] for line in said if line.startswith("E: ")] or
                      [f"mmdebstrap ended with status {made.returncode}"])[0]
            hint = (" (offline, or a version it no longer serves: KIVEX_DEBIAN_MIRROR, or MIRROR= for make, names "
                    "a mirror that serves the lock's versions)") if causes else ""
            raise Refused(f"cannot make the build root of lock {lock.hash[:16]} from {mirror}: "
                          f"{one_line(reason)}{hint}")
        if not as_root:
            os.mkdir(root)
            unpacked = subprocess.run(["tar", "-C", root, "-xf", output, "--no-same-owner", "--preserve-permissions",
                                       "--exclude=./dev/*"], capture_output=True, text=True)
            if unpacked.returncode != 0:
                raise Refused(f"cannot unpack the build root made by mmdebstrap: "
                              f"{one_line((unpacked.stderr.strip().splitlines() or ['no output'])[-1])}")
            os.remove(output)
            open(os.path.join(root, "dev", "null"), "w").close()
        check(root, lock)
        os.chmod(root, 0o755)
        try:
            os.rename(root, target)
        except OSError:
            if not os.path.isdir(target) or os.path.islink(target):   # another run made it meanwhile: use that one
                raise
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work], capture_output=True)


def path(lock=None):
    """The checked build root of LOCK (the checkout's by default), made first
    when this machine has none."""
    lock = lock or read_lock()
    root = os.path.join(roots_folder(), lock.hash)
    if os.path.lexists(root) and (os.path.islink(root) or not os.path.isdir(root)):
        raise Refused(f"{root} is not a folder (a link, or a file): remove it to have the build root made anew")
    if not os.path.isdir(root):
        make(lock, root)
        return root
    check_owned(root)
    check(root, lock)
    return root


def check_owned(root):
    """Refused unless this user owns the root, the folder it is in and all
    it holds, and no one else may change any of it (a folder with the sticky
    bit, such as /tmp, may be open to all): its programs build the images."""
    user = os.geteuid()
    def foreign(path, status, writable=0o002):
        # Debian's own group-writable folders (/var/mail) are for its groups.
        sticky = stat.S_ISDIR(status.st_mode) and status.st_mode & stat.S_ISVTX
        special = stat.S_ISLNK(status.st_mode) or stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode)
        return (status.st_uid != user or (status.st_mode & writable and not sticky)) and not special
    folder = os.path.dirname(root)
    for path in (folder, root):
        if foreign(path, os.lstat(path), 0o022):
            raise Refused(f"{path} belongs to another user or others may write to it: a build root must be "
                          "this user's alone (remove it to have it made anew)")
    for top, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(top, name)
            if foreign(path, os.lstat(path)):
                raise Refused(f"the build root {root} holds {path[len(root):]}, which belongs to another user or "
                              "others may write to: remove the root to have it made anew")


def write_lock(mirror=None):
    """The lock anew: the packages that Debian's MIRROR serves now for the
    lock's wanted packages, with their dependencies, from a root made as the
    build's is."""
    old = read_lock(complete=False)
    mirror = valid_mirror(mirror, "MIRROR") if mirror else old.mirror
    with tempfile.TemporaryDirectory(prefix="kivex-lock.") as work:
        root = os.path.join(work, "root")
        made = subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--architectures=amd64",
                               "--skip=cleanup/apt/lists", f"--include={','.join(old.wanted)}",
                               "--", old.suite, root, f"deb {mirror} {old.suite} main"], capture_output=True, text=True)
        if made.returncode != 0:
            raise Refused(f"mmdebstrap could not make a root from {mirror}: {made.stderr.strip().splitlines()[-1:]}")
        lines = []
        for package, (architecture, version) in sorted(installed(root).items()):
            shown = subprocess.run(["chroot", root, "apt-cache", "show", f"{package}:{architecture}={version}"],
                                   capture_output=True, text=True)
            digest = re.search(r"^SHA256: ([0-9a-f]{64})$", shown.stdout, re.M)
            if not digest:
                raise Refused(f"{mirror} gives no SHA-256 for {package} {version}")
            lines.append(f"package {package} {architecture} {version} {digest.group(1)}")
    header = [line for line in old.text.splitlines() if line.startswith("#")]
    text = "\n".join(header + [f"suite {old.suite}", f"mirror {mirror}", "wants " + " ".join(old.wanted)] + lines) + "\n"
    Lock(text)
    with open(LOCK + ".partial", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(LOCK + ".partial", LOCK)
    return len(lines)


def built_images():
    """SHA-256 of both images as tools/rebuild builds them in the root of the
    checkout's lock now: whether a new lock changes them."""
    digests = []
    with tempfile.TemporaryDirectory(prefix="kivex-lock-images.") as work:
        for arch in ("win32", "win64"):
            out = os.path.join(work, arch + ".exe")
            built = subprocess.run([os.path.join(SOURCE_DIR, "tools", "rebuild"), arch, out],
                                   capture_output=True, text=True)
            if built.returncode != 0:
                raise Refused(f"the {arch} image does not build in the root of the lock: "
                              f"{(built.stderr.strip().splitlines() or ['no output'])[-1]}")
            with open(out, "rb") as image:
                digests.append(hashlib.sha256(image.read()).hexdigest())
    return digests


def main(arguments):
    try:
        if arguments == ["path"]:
            print(path())
        elif len(arguments) == 2 and arguments[0] == "check":
            check(arguments[1], read_lock())
        elif arguments[:1] == ["lock"] and len(arguments) <= 2:
            before = read_lock(complete=False)
            images = built_images() if before.packages else None
            count = write_lock(*arguments[1:])
            after = read_lock()
            print(f"{LOCK}: {count} packages, " + ("unchanged" if after.hash == before.hash else "changed"))
            if images is not None and after.hash != before.hash:
                for arch, (old, new) in zip(("win32", "win64"), zip(images, built_images())):
                    print(f"{arch}: the image is the same ({new[:16]})" if old == new else
                          f"{arch}: the image changes with the lock ({old[:16]} -> {new[:16]})")
        elif arguments == ["hash"]:
            print(read_lock().hash)
        else:
            print(__doc__.split("\n\n")[-2], file=sys.stderr)
            return 2
    except Refused as error:
        print(error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("build_root: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    # Ended by SIGTERM (timeout, a CI's cancel), clean up as for Ctrl-C.
    import signal
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    sys.exit(main(sys.argv[1:]))
