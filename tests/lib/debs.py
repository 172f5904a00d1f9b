""".deb files for the build root's tests: an archive mirror made from a
root's own, one served over HTTP (slowly, with redirects or waits), and a
witness package that tells the test when its maintainer script runs.
"""
import http.server
import itertools
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

from kivex import build_root


def write_mirror(lock, archives, mirror):
    """MIRROR: an archive of the lock's suite holding the .deb files that
    ARCHIVES (a root's var/cache/apt/archives) keeps, at pool paths that omit
    an epoch as Debian's do, with a plain Packages index and no signature."""
    paragraphs = []
    for package, (architecture, version, digest) in sorted(lock.packages.items()):
        pool = f"pool/main/{package[:4] if package.startswith('lib') else package[0]}/{package}"
        filename = f"{pool}/{package}_{version.split(':', 1)[-1]}_{architecture}.deb"
        os.makedirs(os.path.join(mirror, pool), exist_ok=True)
        shutil.copyfile(os.path.join(archives, build_root.deb_name(package, architecture, version)),
                        os.path.join(mirror, filename))
        paragraphs.append(f"Package: {package}\nVersion: {version}\nArchitecture: {architecture}\n"
                          f"Filename: {filename}\nSize: {os.path.getsize(os.path.join(mirror, filename))}\n"
                          f"SHA256: {digest}\n")
    index = os.path.join(mirror, "dists", lock.suite, "main", "binary-amd64")
    os.makedirs(index)
    with open(os.path.join(index, "Packages"), "w") as out:
        out.write("\n".join(paragraphs))


def package(folder, name, version, architecture, preinst):
    """A package NAME of VERSION and ARCHITECTURE with no files but its
    PREINST script, built in FOLDER under apt's name for it; returns its path."""
    tree = os.path.join(folder, f"{name}.tree")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as out:
        out.write(f"Package: {name}\nVersion: {version}\nArchitecture: {architecture}\n"
                  "Maintainer: Kivex tests <tests@kivex.invalid>\nDescription: leaves a marker when its preinst runs\n")
    with open(os.path.join(tree, "DEBIAN", "preinst"), "w") as out:
        out.write(preinst)
    os.chmod(os.path.join(tree, "DEBIAN", "preinst"), 0o755)
    path = os.path.join(folder, build_root.deb_name(name, architecture, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, path], check=True, capture_output=True)
    shutil.rmtree(tree)
    return path


class Witness:
    """A listener on 127.0.0.1 that writes MARKER when anything connects, and
    the .deb whose preinst connects to it: so the marker appears exactly when
    that preinst has run, wherever it ran (a chroot sees none of the test's
    files, but shares the host's network)."""

    def __init__(self, marker):
        self.marker = marker
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection, open(self.marker, "a") as out:
                out.write("the witness's preinst ran\n")

    def ran(self):
        return os.path.exists(self.marker)

    def forget(self):
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def close(self):
        self.listener.close()

    def deb(self, folder, name="kivex-witness"):
        """The witness package, built in FOLDER; returns its path."""
        return package(folder, name, "1", "all", f"#!/bin/bash\necho ran >/dev/tcp/127.0.0.1/{self.port}\n")


class SlowMirror:
    """An archive mirror on 127.0.0.1 that serves the files of MIRROR, a
    folder, but one of them a byte every half second: the status line of its
    index when SLOW is "index", the bytes of the file whose path ends so
    otherwise. MOVED: {path ending: URL prefix}, a path that ends so is
    answered with a redirect to the prefix, the path and "?moved" (a query
    that the mirror does not read: "" as the prefix moves it within this
    mirror). STALL: seconds the answer for each .deb waits before it begins.
    It has no compressed index. requested: the paths asked for."""

    def __init__(self, mirror, slow=None, moved=None, stall=0):
        self.slow, self.moved, self.stall, self.requested = slow, moved or {}, stall, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_GET(self):
                outer.requested.append(self.path)
                path = os.path.join(mirror, urllib.parse.unquote(self.path.split("?")[0]).lstrip("/"))
                for ending, prefix in outer.moved.items():
                    if self.path.endswith(ending):
                        self.send_response(302)
                        self.send_header("Location", f"{prefix}{self.path}?moved")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                try:
                    if self.path.endswith(".deb"):
                        time.sleep(outer.stall)
                    if outer.slow == "index" and self.path.endswith("/Packages"):
                        # A status line and a header that never end.
                        for byte in itertools.chain(b"HTTP/1.0 200 OK\r\nX-Slow: ", itertools.repeat(ord("a"))):
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                            time.sleep(0.5)
                    if not os.path.isfile(path):
                        self.send_error(404)
                        return
                    data = open(path, "rb").read()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if outer.slow and self.path.endswith(outer.slow):
                        for byte in data:
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                            time.sleep(0.5)
                    else:
                        self.wfile.write(data)
                except OSError:
                    pass   # the client gave up

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
