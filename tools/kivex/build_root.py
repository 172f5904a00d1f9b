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
each package's .deb, kept in the root, with the lock's hash.

The lock's SHA-256 of each .deb is the only trust the root needs. Its .deb
files come from a folder, $KIVEX_DEBS, when one is given (its files whose
names end in .deb, matched by SHA-256 whatever else their names hold), then
for what it lacks from the lock's Debian mirror or $KIVEX_DEBIAN_MIRROR (any
archive that still holds the lock's versions, such as snapshot.debian.org;
its index only locates the files and need not be signed). Each one is
copied into a private folder and checked against the lock as it is copied,
before anything of it is unpacked or run, and the root is made from exactly
those copies, with no network.

    tools/build-root path              the checked root for the checkout's lock
                                       (made first if need be); prints its folder
    tools/build-root debs FOLDER       writes the lock's .deb files into
                                       FOLDER (new, or empty), for publishing
                                       beside a release (make debs)
    tools/build-root lock [MIRROR]     writes the lock anew from what MIRROR
                                       serves now (the lock's own by default),
                                       and says whether the images change
                                       with it (make lock)

Each failure is one line on stderr and status 1.
"""
import ctypes
import grp
import hashlib
import http.client
import io
import itertools
import lzma
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import types
import urllib.error
import urllib.parse
import urllib.request
import zlib

from . import errors, steps, trusted
from .facts import ARCHES, LOCK, SOURCE_DIR

ARCHIVES = "var/cache/apt/archives"


class Refused(errors.Error):
    """The root cannot be made or used; str() says why, in one line."""


# What each field of the lock may be: Debian's own forms, so that nothing in
# the lock reaches mmdebstrap or apt as an option, a second package, or an
# apt source option such as [trusted=yes].
SUITE = r"[a-z][a-z0-9.-]*"
MIRROR = r"(?:https?|file)://[A-Za-z0-9._~:/?#@!$&'()*+;=%-]+"
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
ARCHITECTURES = ("amd64", "all")
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*"


def valid_mirror(mirror, where, files=False):
    """MIRROR, if it has the form of a mirror's URL. Where only this tool
    reads it (FILES), a file:// mirror's path may hold blanks and any letter;
    one that reaches apt's sources has no blank."""
    local = files and (mirror or "").startswith("file:")
    if not (mirror.startswith("file:///") and mirror.isprintable() if local else re.fullmatch(MIRROR, mirror or "")):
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


def cache_folder(variable, name):
    """The folder that $VARIABLE names, or NAME in this user's cache."""
    configured = os.environ.get(variable)
    if configured:
        return configured
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "kivex", name)


def roots_folder():
    return cache_folder("KIVEX_BUILD_ROOTS", "build-roots")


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
    """TEXT on one line, its control characters shown escaped (what a mirror
    says must not move the terminal's cursor)."""
    text = " ".join(text.split())
    text = "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)
    return text if len(text) <= most else text[:most] + "..."


def mirror_of(lock):
    configured = os.environ.get("KIVEX_DEBIAN_MIRROR")
    return valid_mirror(configured, "KIVEX_DEBIAN_MIRROR (MIRROR= for make)", files=True) if configured \
        else lock.mirror


def debs_folder():
    """The folder of .deb files that $KIVEX_DEBS names (DEBS= for make), if any."""
    configured = os.environ.get("KIVEX_DEBS")
    if not configured:
        return None
    if not os.path.isdir(configured):
        raise Refused(f"KIVEX_DEBS (DEBS= for make): {configured} is not a folder")
    return configured


# What a source may send: an index of a suite's main is about 50 MB unpacked,
# the largest .deb of a root about 32 MB.
MOST_INDEX = 128 << 20
MOST_DEB = 256 << 20
# A transfer is given up when, after GRACE seconds, it has come at less than
# LEAST_RATE on average (its status line and headers too); each read waits
# READ_TIMEOUT at the most.
GRACE = 120
LEAST_RATE = 16 << 10
READ_TIMEOUT = 60
# The whole gathering from a mirror is bounded too, as each file's own
# bounds would let an index that promises much, or a mirror that waits out
# each file's grace, hold a run for days: the files still missing may be
# promised at most MOST_FETCH bytes in all (a root's are about 190 MB), and
# they are fetched WORKERS at a time within what the rule for each file
# demands of that many at once: GRACE, then LEAST_RATE each.
MOST_FETCH = 512 << 20
WORKERS = 4
# What a folder of .deb files (KIVEX_DEBS) may have read of it in all: each
# is hashed whole, and a folder of many, or of many names for one, would hold
# a run for hours.
MOST_FOLDER = 2048 << 20


def file_path(url):
    """The path of a file:/// URL: blanks and other letters as they stand or
    percent-encoded."""
    return urllib.parse.unquote(url[len("file://"):])


def regular_file(path, most):
    """PATH opened for reading if it is a regular file of at most MOST bytes
    (a link followed, once, to a file). Nothing else is ever opened, as
    opening a device or a FIFO may block or do something of its own; and as
    another process may swap the entry at any moment, it is not looked at by
    name and then opened by name: an O_PATH descriptor, which opens nothing,
    is looked at, and the file is opened through it, so that what is read is
    the very file looked at. OSError says why not."""
    resolved = os.path.realpath(path)
    looked = os.open(resolved, os.O_PATH | os.O_NOFOLLOW)
    try:
        status = os.fstat(looked)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(f"{path} is not a file")
        if status.st_size > most:
            raise OSError(f"{path} holds more than {most} bytes")
        # The descriptor's own file, whatever the path names by now.
        opened = os.open(f"/proc/self/fd/{looked}", os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    finally:
        os.close(looked)
    source = open(opened, "rb")
    now = os.fstat(opened)
    if not stat.S_ISREG(now.st_mode) or (now.st_dev, now.st_ino) != (status.st_dev, status.st_ino):
        source.close()
        raise OSError(f"{path} changed while it was looked at")
    return source


def copy_at_most(source, out, most):
    """SOURCE's bytes into OUT; OSError if there are more than MOST (a file
    may grow after it was looked at)."""
    copied = 0
    while copied <= most:
        data = source.read(min(1 << 20, most + 1 - copied))
        if not data:
            return
        out.write(data)
        copied += len(data)
    raise OSError(f"it holds more than {most} bytes")


_transfer = threading.local()


def _watched(connection_class):
    """CONNECTION_CLASS whose sockets the transfer of this thread can shut."""
    class Watched(connection_class):
        def connect(self):
            super().connect()
            transfer = getattr(_transfer, "current", None)
            if transfer is not None:
                transfer.sockets.append(self.sock)
    return Watched


class _HTTP(urllib.request.HTTPHandler):
    def do_open(self, http_class, request, **arguments):
        return super().do_open(_watched(http_class), request, **arguments)


class _HTTPS(urllib.request.HTTPSHandler):
    def do_open(self, http_class, request, **arguments):
        return super().do_open(_watched(http_class), request, **arguments)


def _host_and_port(url):
    parts = urllib.parse.urlsplit(url)
    return (parts.hostname or "").lower(), parts.port or {"http": 80, "https": 443}.get(parts.scheme)


class _SameHost(urllib.request.HTTPRedirectHandler):
    """Redirects followed only within the host and port that were asked, and
    never from https to http: a mirror, whose index is not signed, must not
    make this machine ask another host (one on 127.0.0.1, say) for anything."""

    def redirect_request(self, request, fp, code, message, headers, newurl):
        asked, told = urllib.parse.urlsplit(request.full_url).scheme, urllib.parse.urlsplit(newurl).scheme
        host, port = _host_and_port(request.full_url)
        try:
            same = told in ("http", "https") and not (asked == "https" and told == "http") \
                and _host_and_port(newurl) == (host, port)
        except ValueError:   # a port that is no number
            same = False
        if not same:
            # The host as a name and port, never with the user and password a URL may hold.
            raise urllib.error.URLError(f"it redirects to {one_line(newurl, 200)}: a redirect is followed only to "
                                        f"{host} port {port}, and never from https to http")
        return super().redirect_request(request, fp, code, message, headers, newurl)


# http and https only, redirects within the host asked; proxies as the
# environment names them.
_OPENER = urllib.request.OpenerDirector()
for _handler in (urllib.request.ProxyHandler(), _HTTP(), _HTTPS(), urllib.request.HTTPDefaultErrorHandler(),
                 _SameHost(), urllib.request.HTTPErrorProcessor()):
    _OPENER.add_handler(_handler)


class Stopped(errors.Error):
    """The run is ending: a transfer that is still under way gives up."""

    def __init__(self):
        super().__init__("the run is ending")


def transfer(url, out, most, stop=None):
    """URL's bytes written to OUT, at most MOST of them; OSError says why not
    (a source that is not a file, or one that comes too slowly). STOP, an
    Event: set, the transfer gives up at once."""
    if url.startswith("file://"):
        with regular_file(file_path(url), most) as source:
            copy_at_most(source, out, most)
        return
    state = _transfer.current = types.SimpleNamespace(sockets=[], received=0, too_slow=False)
    started, done = time.monotonic(), threading.Event()

    def watch():
        while not done.wait(0.5):
            late = time.monotonic() - started > GRACE + state.received / LEAST_RATE
            if late or stop is not None and stop.is_set():
                state.too_slow = late
                for sock in list(state.sockets):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
    threading.Thread(target=watch, daemon=True).start()
    try:
        with _OPENER.open(url, timeout=READ_TIMEOUT) as response:
            while state.received <= most:
                data = response.read(min(1 << 16, most + 1 - state.received))
                if not data:
                    break
                out.write(data)
                state.received += len(data)
    except (OSError, http.client.HTTPException):
        if not state.too_slow and (stop is None or not stop.is_set()):
            raise
    finally:
        done.set()
        _transfer.current = None
    if stop is not None and stop.is_set():
        raise Stopped()
    if state.too_slow:
        raise OSError(f"it came slower than {LEAST_RATE >> 10} KiB/s")
    if state.received > most:
        raise OSError(f"it holds more than {most} bytes")


def read_index(url):
    """The text of the Packages index at URL (.xz, .gz or plain), at most
    MOST_INDEX bytes of it packed or unpacked; OSError or ValueError says why
    not."""
    packed = io.BytesIO()
    transfer(url, packed, MOST_INDEX)
    text = packed.getbuffer()
    unpacker = (lzma.LZMADecompressor() if url.endswith(".xz") else
                zlib.decompressobj(16 + zlib.MAX_WBITS) if url.endswith(".gz") else None)
    if unpacker:
        text = unpacker.decompress(text, MOST_INDEX + 1)
        if not unpacker.eof and len(text) <= MOST_INDEX:
            raise ValueError("it ends before its end")
    if len(text) > MOST_INDEX:
        raise ValueError(f"it holds more than {MOST_INDEX >> 20} MiB")
    return str(text, "utf-8", errors="replace")


class CannotWrite(errors.Error):
    """A copy could not be written: never to be read as a file not had."""


class Debs:
    """Private copies of the lock's .deb files in FOLDER, named as apt names
    them, each checked against the lock's SHA-256 as it was copied: nothing
    else is ever put there, and only this user may change the folder."""

    def __init__(self, lock, folder):
        self.lock, self.folder = lock, folder
        self.wanted = {digest: package for package, (_, _, digest) in lock.packages.items()}
        self.named = {deb_name(package, architecture, version): package
                      for package, (architecture, version, _) in lock.packages.items()}
        self.have = set()
        self.differs = {}   # package: a file under its name whose bytes are not its .deb
        self.unreadable = {}   # package: why the file under its name could not be read
        self.unlocated = None   # a package the mirror's index does not hold as the lock names it
        self.folder_bound = None   # why a folder's .deb files were not all read
        self.copies = itertools.count()
        self.taking = threading.Lock()

    def path(self, package):
        architecture, version, _ = self.lock.packages[package]
        return os.path.join(self.folder, deb_name(package, architecture, version))

    def missing(self):
        return sorted(set(self.lock.packages) - self.have)

    def take(self, read, name=None):
        """Copies what READ(out) writes, keeping it if its SHA-256 is that of a
        .deb the lock names and not yet had; NAME, a file name it came under.
        Returns the package kept, or None."""
        partial = os.path.join(self.folder, f".partial.{next(self.copies)}")
        digest = hashlib.sha256()

        def cannot_write(error):
            return CannotWrite(f"cannot write the checked copies in {self.folder}: {error.strerror or error}")
        try:
            out = open(partial, "wb")
        except OSError as error:
            raise cannot_write(error) from None
        try:
            with out:
                class Hashing:
                    def write(self, data):
                        digest.update(data)
                        try:
                            return out.write(data)
                        except OSError as error:
                            raise cannot_write(error) from None
                read(Hashing())
        except BaseException:
            os.remove(partial)
            raise
        package = self.wanted.get(digest.hexdigest())
        with self.taking:
            if package and package not in self.have:
                os.chmod(partial, 0o644)
                os.rename(partial, self.path(package))
                self.have.add(package)
                return package
        os.remove(partial)
        named = self.named.get(name)
        if named and named != package and named not in self.have:
            self.differs[named] = name
        return None

    def from_folder(self, source):
        """Every file whose name ends in .deb in SOURCE and the folders in it
        (links followed, each folder once), matched by SHA-256 whatever else
        its name holds; never anything but a file. Other files are not read:
        a folder given may hold anything, and hashing all of it could take
        long for nothing. Each file is read once, under whichever name, and
        MOST_FOLDER bytes of them in all at the most."""
        seen, read, total = set(), set(), 0
        for top, folders, names in os.walk(source, followlinks=True):
            where = os.stat(top)
            if (where.st_dev, where.st_ino) in seen:
                folders[:] = []
                continue
            seen.add((where.st_dev, where.st_ino))
            folders.sort()
            for name in sorted(names):
                if not name.endswith(".deb") or not self.missing():
                    continue
                try:
                    with regular_file(os.path.join(top, name), MOST_DEB) as deb:
                        status = os.fstat(deb.fileno())
                        if (status.st_dev, status.st_ino) in read:
                            continue
                        if total + status.st_size > MOST_FOLDER:
                            self.folder_bound = (f"{source}'s .deb files hold more than {MOST_FOLDER >> 20} MiB in all, "
                                                 "and no more of them were read")
                            return
                        read.add((status.st_dev, status.st_ino))
                        total += status.st_size
                        # No more than its size: a file that yields more (one of
                        # /proc's, of size 0) would read past the bound.
                        self.take(lambda out: copy_at_most(deb, out, status.st_size), name)
                except OSError as error:
                    if name in self.named:
                        self.unreadable[self.named[name]] = (f"{name} in {top} cannot be read: "
                                                             f"{error.strerror or error}")

    def from_mirror(self, mirror):
        """What is still missing, from MIRROR, located by its index of the
        lock's suite. Returns why nothing more could be had, or None."""
        wanted = {self.lock.packages[p][2]: p for p in self.missing()}
        if not wanted:
            return None
        index, reason, absent = None, None, True
        for compression in (".xz", ".gz", ""):
            url = f"{mirror.rstrip('/')}/dists/{self.lock.suite}/main/binary-amd64/Packages{compression}"
            try:
                index = read_index(url)
                break
            except (OSError, ValueError, EOFError, lzma.LZMAError, zlib.error, http.client.HTTPException) as error:
                # Said: the first index that is there and cannot be read, else the first one missing.
                missing = isinstance(error, FileNotFoundError) or getattr(error, "code", None) == 404
                if reason is None or absent and not missing:
                    reason, absent = f"cannot read {url}: {one_line(str(getattr(error, 'reason', None) or error))}", \
                        missing
        if index is None:
            return reason
        located, elsewise = {}, {}
        for paragraph in index.split("\n\n"):
            fields = dict(re.findall(r"^(Package|Version|Architecture|Filename|Size|SHA256): (.*)$", paragraph, re.M))
            package = wanted.get(fields.get("SHA256"))
            # A path in the pool, as the index gives it: no way out of the
            # mirror, nothing that a URL or the file system reads otherwise.
            if not package or not re.fullmatch(r"[A-Za-z0-9+._~-]+(?:/[A-Za-z0-9+._~-]+)*",
                                               fields.get("Filename", "")) \
                    or ".." in fields["Filename"].split("/") or not re.fullmatch(r"[0-9]{1,12}", fields.get("Size", "")):
                continue
            architecture, version, _ = self.lock.packages[package]
            if (fields.get("Package"), fields.get("Version"), fields.get("Architecture")) == \
                    (package, version, architecture):
                located[fields["SHA256"]] = (fields["Filename"], int(fields["Size"]))
            else:
                elsewise[package] = one_line(f"{fields.get('Package')} {fields.get('Version')} "
                                             f"({fields.get('Architecture')})", 200)
        # Nothing is fetched for a root that could not be made anyway.
        for digest, package in sorted(wanted.items(), key=lambda item: item[1]):
            if digest not in located:
                self.unlocated = package
                return (f"{mirror} holds that .deb as {elsewise[package]}" if package in elsewise else
                        f"{mirror} does not hold it")
        promised = sum(min(size, MOST_DEB) for _, size in located.values())
        if promised > MOST_FETCH:
            return (f"{mirror}'s index gives the {len(located)} files still missing {promised / (1 << 20):.1f} MiB "
                    f"in all, more than the {MOST_FETCH >> 20} MiB that a root's files may take")
        most_seconds = GRACE + promised / (WORKERS * LEAST_RATE)

        stop = threading.Event()

        def fetch(digest):
            """None once the file is had, else why not."""
            filename, size = located[digest]
            url = f"{mirror.rstrip('/')}/{filename}"
            try:
                kept = self.take(lambda out: transfer(url, out, min(size, MOST_DEB), stop))
            except (OSError, http.client.HTTPException) as error:
                said = getattr(error, 'reason', None) or getattr(error, 'strerror', None) or error
                return f"cannot fetch {url}: {one_line(str(said))}"
            return None if kept else f"{url} is not the lock's .deb of {wanted[digest]} (its SHA-256 is another)"

        # WORKERS at a time, in threads that never hold the run: when it is
        # interrupted, or has taken longer than the whole may, each gives up
        # at once.
        results, queue, late = {}, sorted(located), False

        def work():
            while not stop.is_set():
                try:
                    digest = queue.pop()
                except IndexError:
                    return
                try:
                    results[digest] = fetch(digest)
                except (Stopped, CannotWrite) as error:
                    results[digest] = error
                    stop.set()
                except Exception as error:   # noqa: B902 - said in one line, as any other failure
                    results[digest] = f"cannot fetch {located[digest][0]}: {one_line(repr(error))}"
        workers = [threading.Thread(target=work, daemon=True) for _ in range(WORKERS)]
        started = time.monotonic()
        try:
            for worker in workers:
                worker.start()
            for worker in workers:
                while worker.is_alive():
                    worker.join(0.5)
                    if not late and time.monotonic() - started > most_seconds:
                        late = True
                        stop.set()
        finally:
            stop.set()
            for worker in workers:   # each gives up within a second once stopped
                worker.join(10)
        for said in results.values():
            if isinstance(said, CannotWrite):
                raise said
        if late and self.missing():
            return (f"{mirror} had not sent all {len(located)} files after {most_seconds:.0f} s, the most that "
                    f"fetching them may take ({GRACE} s, then {(WORKERS * LEAST_RATE) >> 10} KiB/s for the "
                    f"{promised / (1 << 20):.1f} MiB its index gives them): given up")
        failures = [results[digest] for digest in sorted(results) if results[digest]]
        if self.missing():
            return failures[0] if failures else f"{mirror} has not all of them with the lock's SHA-256"
        return None

    def check_fields(self):
        """Each copy's own name, version and architecture are the lock's (a
        lock whose hash is right and whose version is not is refused here,
        before anything runs)."""
        for package in sorted(self.have):
            architecture, version, _ = self.lock.packages[package]
            shown = subprocess.run(["dpkg-deb", "--field", self.path(package), "Package", "Version", "Architecture"],
                                   capture_output=True, text=True)
            fields = dict(re.findall(r"^(Package|Version|Architecture): (.*)$", shown.stdout, re.M))
            if (fields.get("Package"), fields.get("Version"), fields.get("Architecture")) != \
                    (package, version, architecture):
                raise Refused(f"cannot make the build root of lock {self.lock.hash[:16]}: the lock names {package} "
                              f"{version} ({architecture}) with the SHA-256 of {fields.get('Package')} "
                              f"{fields.get('Version')} ({fields.get('Architecture')})")


def gather(lock, folder, sources=(), mirror=None):
    """Debs in FOLDER: every .deb the lock names, from the folders SOURCES
    first, then from MIRROR for what they lack; Refused, naming the package,
    when one cannot be had with the lock's SHA-256."""
    debs = Debs(lock, folder)
    try:
        for source in sources:
            debs.from_folder(source)
        reason = debs.from_mirror(mirror) if mirror and debs.missing() else None
    except CannotWrite as error:
        raise Refused(f"cannot make the build root of lock {lock.hash[:16]}: {error}") from None
    missing = debs.missing()
    if missing:
        package = debs.unlocated if debs.unlocated in missing else missing[0]
        architecture, version, digest = lock.packages[package]
        more = f" (and {len(missing) - 1} more)" if len(missing) > 1 else ""
        if package in debs.differs:
            why = (f"{debs.differs[package]} in {sources[0]} is not the lock's .deb (its SHA-256 is another), "
                   "and no other source has it")
        else:
            why = "no source has its .deb with the lock's SHA-256: " + "; ".join(
                [debs.unreadable.get(package) or debs.folder_bound or f"not in {source}" for source in sources] +
                ([reason or f"not in {mirror}"] if mirror else []))
        hint = (" (offline, or a version the mirror no longer holds: KIVEX_DEBS, or DEBS= for make, names a "
                "folder of the lock's .deb files; KIVEX_DEBIAN_MIRROR, or MIRROR=, an archive that holds them)")
        raise Refused(f"cannot make the build root of lock {lock.hash[:16]}: {package} {version} ({architecture})"
                      f"{more}: {one_line(why, most=1 << 16)}{hint}")
    debs.check_fields()
    return debs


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


AUTOMOUNT = "/usr/share/mmdebstrap/hooks/file-mirror-automount"


def run_group(command, env):
    """COMMAND's CompletedProcess (output as text), run as a process group of
    its own: ended whole, and waited for, when this run is interrupted, so
    that nothing of it still writes while its work is removed."""
    return subprocess.CompletedProcess(command, *steps.run_group(command, stdout=subprocess.PIPE,
                                                                 stderr=subprocess.PIPE, text=True, env=env))


def subordinate_ids():
    """(first subordinate uid, first subordinate gid) that /etc/subuid and
    /etc/subgid give this user, looked up by its name as mmdebstrap looks
    them up; Refused, said before any .deb is had, when they give it fewer
    than the 65536 ids that mmdebstrap maps without root."""
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        raise Refused(f"cannot make the build root as uid {os.getuid()}: it has no name in /etc/passwd, by which "
                      "mmdebstrap finds its subordinate ids in /etc/subuid and /etc/subgid") from None
    first = []
    for table, accounts in (("/etc/subuid", [(u.pw_name, u.pw_uid) for u in pwd.getpwall()]),
                            ("/etc/subgid", [(g.gr_name, g.gr_gid) for g in grp.getgrall()])):
        try:
            with open(table, encoding="utf-8", errors="replace") as entries:
                lines = [line.rstrip("\n").split(":") for line in entries if line.strip()]
        except OSError:
            lines = []
        # newuidmap reads numbers as C does (hex, octal, blanks, a sign):
        # a line in any other form than plain decimal could share ids that
        # the check below would not see.
        decimal = r"0|[1-9][0-9]*"   # a leading 0 is octal to newuidmap
        odd = next((":".join(fields) for fields in lines
                    if len(fields) != 3 or not re.fullmatch(decimal, fields[1]) or not re.fullmatch(decimal, fields[2])),
                   None)
        if odd is not None:
            raise Refused(f"cannot make the build root as {user}: {table} holds a line that is not name:first:count "
                          f"in plain decimal ({one_line(odd, 100)}), whose ids could be another user's too")
        ranges = [(name, range(int(first), int(first) + int(count))) for name, first, count in lines]
        # mmdebstrap takes the first line of the name.
        found = next((ids for name, ids in ranges if name == user), None)
        if not found or len(found) < 65536:
            raise Refused(f"cannot make the build root as {user}: {table} does not give it 65536 subordinate ids, "
                          f"which mmdebstrap needs without root (as root: usermod --add-subuids 100000-165535 "
                          f"--add-subgids 100000-165535 {user})")
        # The tree is closed to all but these ids: another user (or an
        # account) who has one of them could enter it while it is made.
        ours = range(found.start, found.start + 65536)
        for name, ids in ranges:
            if name not in (user, str(os.getuid())) and range(max(ours.start, ids.start), min(ours.stop, ids.stop)):
                raise Refused(f"cannot make the build root as {user}: its subordinate ids in {table} are also "
                              f"{name}'s, who could then enter the root while it is made")
        shared = next((name for name, number in accounts if number in ours), None)
        if shared:
            raise Refused(f"cannot make the build root as {user}: its subordinate ids in {table} hold the id of "
                          f"{shared}, who could then enter the root while it is made")
        first.append(found.start)
    return tuple(first)


_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWUSER = 0x10000000


def open_to_subordinate_root(folder, ids):
    """FOLDER (this user's, mode 0700) given to the group of the subordinate
    root that mmdebstrap runs as without root, and opened to that group
    alone (0750): mmdebstrap's tree is made inside it, and the copies it
    installs are read from it, where no other user can enter.

    Only a user namespace that maps both this user and the subordinate ids
    lets this user change a file's group so: a child enters one, newuidmap
    and newgidmap map it, and it changes the group."""
    uid, gid = os.getuid(), os.getgid()
    ready_out, ready_in = os.pipe()
    go_out, go_in = os.pipe()
    child = os.fork()
    if child == 0:   # only system calls here, then _exit: nothing of the parent's runs twice
        status = 1
        try:
            os.close(ready_out)
            os.close(go_in)
            if _libc.unshare(CLONE_NEWUSER) == 0:
                os.write(ready_in, b"1")
                if os.read(go_out, 1) == b"1":
                    os.chown(folder, -1, 1)
                    status = 0
        finally:
            os._exit(status)
    os.close(ready_in)
    os.close(go_out)
    said = "the child could not enter a user namespace"
    try:
        if os.read(ready_out, 1) == b"1":
            said = ""
            for tool, own, first in (("newuidmap", uid, ids[0]), ("newgidmap", gid, ids[1])):
                mapped = subprocess.run([tool, str(child), "0", str(own), "1", "1", str(first), "1"],
                                        capture_output=True, text=True)
                if mapped.returncode != 0:
                    said = said or f"{tool}: {one_line(mapped.stderr or 'status ' + str(mapped.returncode))}"
            os.write(go_in, b"1" if not said else b"0")
    finally:
        os.close(ready_out)
        os.close(go_in)
        _, status = os.waitpid(child, 0)
    if said or os.waitstatus_to_exitcode(status) != 0:
        raise Refused(f"cannot give {folder} to the subordinate ids that make the build root: "
                      f"{said or 'its group could not be changed'}")
    os.chmod(folder, 0o750)


def make(lock, target):
    """TARGET: a root made by mmdebstrap from exactly the lock's packages, from
    private copies of their .deb files checked against the lock (gather),
    with no network.

    As root, mmdebstrap writes the tree itself, in a mount namespace of its
    own (a run that fails leaves no mount behind). As any other user it makes
    it in a user namespace and writes a tarball, which is unpacked here
    without its owners and device files: every file is then the user's, which
    is root inside the namespace that tools/rebuild enters (it binds /dev/null
    in). The copies are kept in the root's var/cache/apt/archives, where
    check() finds them."""
    mirror = mirror_of(lock)
    sources = [folder for folder in (debs_folder(),) if folder]
    as_root = os.geteuid() == 0
    for command in ("mmdebstrap", "dpkg-deb", "unshare") + (() if as_root else ("newuidmap",)):
        if not shutil.which(command):
            raise Refused(f"{command} is missing ('make deps', or tools/install-deps verify, installs it)")
    if not os.path.isdir(AUTOMOUNT):
        raise Refused(f"mmdebstrap's file-mirror-automount hook is missing ({AUTOMOUNT})")
    ids = None if as_root else subordinate_ids()
    folder = os.path.dirname(target)
    remove_stale(folder)
    # Beside the target, so that the finished root is renamed into place.
    work = tempfile.mkdtemp(prefix=f".making.{os.getpid()}.", dir=folder)
    # The checked copies, and without root mmdebstrap's tree too: in /tmp
    # itself, not in a $TMPDIR that may be closed to the subordinate ids
    # (libpam-tmpdir's), in a folder that only this user (and without root
    # the subordinate root, by its group) may enter. Anyone who could enter
    # it could reach the tree's own /tmp, open to all, where mmdebstrap's
    # hook mounts the copies that dpkg installs.
    debs_dir = tempfile.mkdtemp(prefix="kivex-debs.", dir="/tmp")
    try:
        debs = gather(lock, debs_dir, sources, mirror)
        if ids:
            open_to_subordinate_root(debs_dir, ids)
        # apt wants an index even when every package is a file: an empty one.
        index = os.path.join(debs_dir, "index")
        os.mkdir(index)
        os.chmod(index, 0o755)
        open(os.path.join(index, "Packages"), "w").close()
        root = os.path.join(work, "root")
        output = root if as_root else os.path.join(work, "root.tar")
        made = run_group(
            (["unshare", "--mount", "--"] if as_root else []) +
            ["mmdebstrap", "--variant=custom", f"--mode={'root' if as_root else 'unshare'}",
             "--architectures=amd64", "--skip=essential/unlink,cleanup/apt/cache", f"--hook-dir={AUTOMOUNT}"] +
            [f"--include={debs.path(package)}" for package in sorted(lock.packages)] +
            ["--", lock.suite, output, f"deb [trusted=yes] file://{urllib.parse.quote(index)} ./"],
            # As root its own temporary tree goes beside the root too; in a user
            # namespace its subordinate ids can enter no folder of this user's
            # but the one opened to them.
            env={**os.environ, "TMPDIR": work if as_root else debs_dir})
        if made.returncode != 0:
            said = (made.stderr + made.stdout).splitlines()
            reason = ([line[3:] for line in said if line.startswith("E: ")] or
                      [f"mmdebstrap ended with status {made.returncode}"])[0]
            raise Refused(f"cannot make the build root of lock {lock.hash[:16]} from its checked .deb files: "
                          f"{one_line(reason)}")
        if not as_root:
            os.mkdir(root)
            unpacked = subprocess.run(["tar", "-C", root, "-xf", output, "--no-same-owner", "--preserve-permissions",
                                       "--exclude=./dev/*"], capture_output=True, text=True)
            if unpacked.returncode != 0:
                raise Refused(f"cannot unpack the build root made by mmdebstrap: "
                              f"{one_line((unpacked.stderr.strip().splitlines() or ['no output'])[-1])}")
            os.remove(output)
            open(os.path.join(root, "dev", "null"), "w").close()
        # The empty files that mmdebstrap's hook bound the copies onto.
        shutil.rmtree(os.path.join(root, debs_dir.lstrip("/")), ignore_errors=True)
        for package in sorted(lock.packages):
            shutil.copyfile(debs.path(package), os.path.join(root, ARCHIVES, os.path.basename(debs.path(package))))
        check(root, lock)
        clear_set_ids(root)   # here, where no one else reaches it, before it is put in place
        os.chmod(root, 0o755)
        try:
            os.rename(root, target)
        except OSError:
            # Another run made it meanwhile: that one is used, checked as any
            # root is before its use (path).
            if not os.path.isdir(target) or os.path.islink(target):
                raise
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work, debs_dir], capture_output=True)


def write_debs(lock, folder):
    """FOLDER (new, or empty): the lock's .deb files under apt's names, for
    publishing beside a release; taken from this machine's root of the lock
    where it has one, else from the mirror, each checked against the lock."""
    if os.path.lexists(folder) and (not os.path.isdir(folder) or os.path.islink(folder) or os.listdir(folder)):
        raise Refused(f"{folder} is there and not an empty folder: the .deb files go into a new one")
    parent = os.path.dirname(os.path.abspath(folder))
    cached = os.path.join(roots_folder(), lock.hash, ARCHIVES)
    staging = None
    try:
        os.makedirs(parent, exist_ok=True)
        staging = tempfile.mkdtemp(prefix=".debs.", dir=parent)
        gather(lock, staging, [cached] if os.path.isdir(cached) else [], mirror_of(lock))
        os.chmod(staging, 0o755)
        os.rename(staging, folder)
    except OSError as error:
        raise Refused(f"cannot write the .deb files into {folder}: {error.strerror or error}") from None
    finally:
        if staging and os.path.isdir(staging):
            shutil.rmtree(staging)


def private_folder(configured):
    """The real path of CONFIGURED, the folder of roots (made, mode 0700, if
    need be), by the trusted module's rule: it is this user's, and no one
    else can have chosen the way to it or replace what a folder on it holds
    (trusted.open_folder). So the paths by which the root is used later name
    what was checked. Links on the way are followed once, here, so that
    whoever may change a link cannot move the roots later. It is closed to
    others: a root's own sticky folders (/var/tmp) are open to all, and a
    file planted there would make it unusable."""
    try:
        fd, folder = trusted.open_folder(configured, make=True, mode=0o700)
    except trusted.Untrusted as untrusted:
        try:
            shown = os.path.realpath(configured)
        except OSError:
            shown = configured
        raise Refused(f"{untrusted.where} {trusted.OTHERS}: the build roots in {shown} must be this user's alone "
                      "(KIVEX_BUILD_ROOTS names another folder)") from None
    except OSError as error:
        raise Refused(f"cannot make the folder of build roots {configured}: {error.strerror or error}") from None
    try:
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        if mode & 0o077:   # through the descriptor's own folder (an O_PATH one has no fchmod)
            os.chmod(f"/proc/self/fd/{fd}", mode & ~0o077)
    except OSError as error:
        raise Refused(f"cannot close {folder} to others: {error.strerror or error}") from None
    finally:
        os.close(fd)
    return folder


def path(lock=None):
    """The checked build root of LOCK (the checkout's by default), made first
    when this machine has none; checked at every use, its first one too."""
    lock = lock or read_lock()
    root = os.path.join(private_folder(roots_folder()), lock.hash)
    if os.path.lexists(root) and (os.path.islink(root) or not os.path.isdir(root)):
        raise Refused(f"{root} is not a folder (a link, or a file): remove it to have the build root made anew")
    if not os.path.isdir(root):
        make(lock, root)
    check_owned(root)
    check(root, lock)
    return root


def check_owned(root):
    """Refused unless this user owns the root and all it holds, and no one
    else may change any of it (a folder with the sticky bit inside the root,
    such as its /tmp, may be open to all): its programs build the images.
    Its programs lose their set-user-ID and set-group-ID bits, which the
    builds never need: without root, su or passwd would run as this user
    for whoever started them."""
    user = os.geteuid()
    def foreign(path, status, writable=0o002):
        # Debian's own group-writable folders (/var/mail) are for its groups.
        sticky = stat.S_ISDIR(status.st_mode) and status.st_mode & stat.S_ISVTX
        special = stat.S_ISLNK(status.st_mode) or stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode)
        return (status.st_uid != user or (status.st_mode & writable and not sticky)) and not special
    status = os.lstat(root)
    if status.st_uid != user or status.st_mode & 0o022 or not stat.S_ISDIR(status.st_mode):
        raise Refused(f"{root} belongs to another user or others may write to it: a build root must be "
                      "this user's alone (remove it to have it made anew)")
    for top, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(top, name)
            status = os.lstat(path)
            if foreign(path, status):
                raise Refused(f"the build root {root} holds {path[len(root):]}, which belongs to another user or "
                              "others may write to: remove the root to have it made anew")
            clear_set_id(path, status)


def clear_set_id(path, status):
    if stat.S_ISREG(status.st_mode) and status.st_mode & (stat.S_ISUID | stat.S_ISGID):
        os.chmod(path, stat.S_IMODE(status.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))


def clear_set_ids(root):
    """ROOT's programs without their set-user-ID and set-group-ID bits."""
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.join(top, name)
            clear_set_id(path, os.lstat(path))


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
    steps.write_atomically(LOCK, text)
    return len(lines)


def built_images():
    """SHA-256 of both images as tools/rebuild builds them in the root of the
    checkout's lock now: whether a new lock changes them."""
    digests = []
    with tempfile.TemporaryDirectory(prefix="kivex-lock-images.") as work:
        outs = [os.path.join(work, arch + ".exe") for arch in ARCHES]
        built = subprocess.run([os.path.join(SOURCE_DIR, "tools", "rebuild"),
                                *[part for pair in zip(ARCHES, outs) for part in pair]],
                               capture_output=True, text=True)
        if built.returncode != 0:
            raise Refused(f"the images do not build in the root of the lock: "
                          f"{(built.stderr.strip().splitlines() or ['no output'])[-1]}")
        for out in outs:
            with open(out, "rb") as image:
                digests.append(hashlib.sha256(image.read()).hexdigest())
    return digests


def main(arguments):
    # Ended by SIGINT, SIGTERM (timeout, a CI's cancel) or SIGHUP (its
    # terminal gone), it removes its work, says so and ends with 128+n.
    return steps.run_main(command, arguments, interrupted_line="build_root: interrupted")


def command(arguments):
    if arguments == ["path"]:
        print(path())
    elif arguments[:1] == ["lock"] and len(arguments) <= 2:
        before = read_lock(complete=False)
        images = built_images() if before.packages else None
        count = write_lock(*arguments[1:])
        after = read_lock()
        print(f"{LOCK}: {count} packages, " + ("unchanged" if after.hash == before.hash else "changed"))
        if images is not None and after.hash != before.hash:
            for arch, (old, new) in zip(ARCHES, zip(images, built_images())):
                print(f"{arch}: the image is the same ({new[:16]})" if old == new else
                      f"{arch}: the image changes with the lock ({old[:16]} -> {new[:16]})")
    elif len(arguments) == 2 and arguments[0] == "debs" and arguments[1]:
        lock = read_lock()
        write_debs(lock, arguments[1])
        print(f"{arguments[1]}: the {len(lock.packages)} .deb files of lock {lock.hash[:16]}, each with its "
              "SHA-256 in toolchain/build-root.lock")
    else:
        raise errors.Usage(__doc__.split("\n\n")[-2])
    return 0
