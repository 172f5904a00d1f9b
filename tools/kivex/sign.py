"""Signs the launcher images with Authenticode (SHA-256) using osslsigncode:
DIST/win32/KivexUninstall.exe and DIST/win64/KivexUninstall.exe, both of
them, become DIST/signed/ARCH/KivexUninstall.exe. It signs what DIST
holds, without building: each image must still have the hash that the
build recorded in DIST/SHA256SUMS (tools/record-build), so the signing
machine may be another one. The unsigned images are left as they are.
All or nothing to the end: the signed images are staged in DIST, each
compared with what was meant (its copy byte for byte, and exactly the image
it signs plus a signature its certificate's key made), and the staging
folder takes DIST/signed's place in one exchange of names
(folders.replace), after which the earlier signed images are removed; it
is made sure first that they can be. So it ends with status 0 and the new
DIST/signed, or with DIST as it was and nothing left beside it.
Earlier signed images of another certificate are never removed: they are
moved whole into DIST/set-aside/ instead, and one line says where.
Every step's failure stops it with one line naming the step.

  tools/sign [DIST]        (DIST defaults to dist)

The certificate and key come from the environment:
  KIVEX_SIGN_PKCS12          a PKCS#12 file (.p12/.pfx) with certificate and key,
  KIVEX_SIGN_PASSWORD_FILE   a file holding its password;
or
  KIVEX_SIGN_CERT            the certificate (and its chain) in PEM,
  KIVEX_SIGN_KEY             its private key in PEM (with KIVEX_SIGN_PASSWORD_FILE
                             when the key is encrypted);
or, for a key that cannot leave its token or HSM,
  KIVEX_SIGN_PKCS11_MODULE   the token's PKCS#11 module (.so),
  KIVEX_SIGN_PKCS11_KEY      the key's PKCS#11 URI ("pkcs11:token=...;object=...;type=private"),
  KIVEX_SIGN_CERT            its certificate (and chain) in PEM,
  KIVEX_SIGN_PASSWORD_FILE   a file holding the token's PIN
                             (through OpenSSL's pkcs11 engine, libengine-pkcs11-openssl);
and, optionally,
  KIVEX_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (none: no time stamp;
                             KIVEX_SIGN_REQUIRE_TIMESTAMP=1 refuses then).
A password or PIN is only ever read from its file, as its first line without
a trailing CR, and never put on a command line: a pkcs11: URI that carries
one (pin-value, pin-source) is refused. Its one copy, the line the tools
read, lives in memory-backed storage ($XDG_RUNTIME_DIR or /dev/shm, never a
disk), readable only by this user, and is removed on every exit that can be
caught: an error, SIGINT, SIGTERM and SIGHUP too (ending with the statuses
130, 143 and 129, as a shell's would), but not SIGKILL, which nothing can
catch.
"""
import os
import re
import shutil
import subprocess
import sys

from . import authenticode, environment, errors, folders, release_files, steps
from .facts import ARCHES, IMAGE_NAME, PRODUCT
from .steps import copy_file, temporary_folder

SIGNING = environment.variables("Signing and releasing")
# The variables that could hold a pkcs11: URI, in the order they are looked at.
URI_VARIABLES = ("KIVEX_SIGN_PKCS11_KEY", "KIVEX_SIGN_KEY", "KIVEX_SIGN_CERT", "KIVEX_SIGN_PKCS12")
PIN_IN_URI = re.compile(r"(^|[;?&])pin-(value|source)=", re.IGNORECASE | re.MULTILINE)
TIME_STAMP_SECONDS = 300


class Failed(steps.Stop):
    """A step failed: the one line that says which."""

    def __init__(self, why):
        super().__init__(f"sign: {why}")


def setting(name):
    """A signing variable's value ("" when unset)."""
    assert name in SIGNING, f"{name} is not a declared signing variable"
    return os.environ.get(name, "")


def step(what, action, *arguments):
    return steps.step("sign", what, action, *arguments)


def readable(path, variable):
    if not (os.path.isfile(path) and os.access(path, os.R_OK)):
        raise Failed(f"{variable} names '{path}', which is not a readable file")


def quiet(command, env=None, output=None):
    """COMMAND's status; its stderr dropped, its stdout ours (or OUTPUT)."""
    return subprocess.run(command, stdout=output, stderr=subprocess.DEVNULL, env=env).returncode


def file_system(path):
    said = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return said.stdout.strip() if said.returncode == 0 else ""


def memory_folder():
    """A folder for the password's copy in memory-backed storage, only ours."""
    for base in (os.environ.get("XDG_RUNTIME_DIR", ""), "/dev/shm"):
        if not (base and os.path.isdir(base) and os.access(base, os.W_OK)):
            continue
        if file_system(base) in ("tmpfs", "ramfs"):
            try:
                return temporary_folder(base, "kivex-sign.")
            except OSError:
                continue
    raise Failed("no memory-backed folder for the password's copy: "
                 "neither $XDG_RUNTIME_DIR nor /dev/shm is a writable tmpfs")


def copy_password(path, folder):
    """FOLDER/password: the first line of the file at PATH, without a
    trailing CR, readable by this user alone."""
    copy = os.path.join(folder, "password")
    try:
        with open(path, "rb") as source:
            line = source.readline().rstrip(b"\n").replace(b"\0", b"")
        if line.endswith(b"\r"):
            line = line[:-1]
        descriptor = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "wb") as out:
            out.write(line)
    except OSError:
        raise Failed(f"cannot copy the password to {folder}") from None
    return copy


def engine_folder():
    said = subprocess.run(["openssl", "version", "-e"], capture_output=True, text=True).stdout
    return "\n".join(re.findall(r'(?m)^ENGINESDIR: "(.*)"$', said))


def signer(folder):
    """The line of the one certificate that signed FOLDER's images
    (authenticode.one_signer), or None and why not."""
    try:
        return authenticode.one_signer([f"{folder}/{arch}/{IMAGE_NAME}" for arch in ARCHES]), None
    except authenticode.Invalid as error:
        return None, f"signer-of: {error}"


class Signing:
    """The folders one signing made, removed at its end: its work folder,
    the password's copy and the staging folder (unless put in place)."""

    def __init__(self, dist):
        self.dist = dist
        self.work = self.secret = self.staging = None

    def cleanup(self):
        steps.remove(self.work, self.secret, self.staging)

    def image(self, arch):
        return f"{self.dist}/{arch}/{IMAGE_NAME}"

    def check(self):
        """Everything that needs no work folder: URIs, tools, the images and
        their recorded hashes, a time-stamp server if one is required."""
        for variable in URI_VARIABLES:
            value = setting(variable)
            if value[:7].lower() == "pkcs11:" and PIN_IN_URI.search(value.split(":", 1)[1]):
                raise Failed(f"{variable} is a pkcs11: URI that carries a PIN (pin-value or pin-source); "
                             "give the PIN in KIVEX_SIGN_PASSWORD_FILE instead")
        for tool in ("osslsigncode", "openssl"):
            if not shutil.which(tool):
                raise Failed(f"{tool} is missing ('make deps' installs it)")
        for arch in ARCHES:
            if not os.path.isfile(self.image(arch)):
                raise Failed(f"{self.image(arch)} is missing: both images are signed together "
                             "('make dist' builds them)")
            try:
                release_files.check_image(self.dist, arch)
            except (errors.Error, OSError, KeyError) as error:
                raise Failed(str(error).rstrip("\n")) from None
        if setting("KIVEX_SIGN_REQUIRE_TIMESTAMP") and not setting("KIVEX_SIGN_TIMESTAMP_URL"):
            raise Failed("no time-stamp server: set KIVEX_SIGN_TIMESTAMP_URL (a release is always time-stamped)")

    def credentials(self):
        """osslsigncode's arguments for the certificate and key, once the
        certificate is known to be for code signing and the key its own."""
        work = self.work
        password, passin = [], "pass:"
        if setting("KIVEX_SIGN_PASSWORD_FILE"):
            readable(setting("KIVEX_SIGN_PASSWORD_FILE"), "KIVEX_SIGN_PASSWORD_FILE")
            self.secret = memory_folder()
            copy = copy_password(setting("KIVEX_SIGN_PASSWORD_FILE"), self.secret)
            password, passin = ["-readpass", copy], f"file:{copy}"

        certificate, public_key, key = f"{work}/certificate.pem", f"{work}/key-public.pem", ""
        pkcs12, pem, pem_key = setting("KIVEX_SIGN_PKCS12"), setting("KIVEX_SIGN_CERT"), setting("KIVEX_SIGN_KEY")
        module, token_key = setting("KIVEX_SIGN_PKCS11_MODULE"), setting("KIVEX_SIGN_PKCS11_KEY")
        if pkcs12:
            readable(pkcs12, "KIVEX_SIGN_PKCS12")
            if not password:
                raise Failed("KIVEX_SIGN_PKCS12 needs KIVEX_SIGN_PASSWORD_FILE, the file holding its password")
            if quiet(["openssl", "pkcs12", "-in", pkcs12, "-passin", passin, "-nokeys", "-clcerts",
                      "-out", certificate]) != 0:
                raise Failed(f"cannot open {pkcs12}: wrong password, or not a PKCS#12 file")
            credentials = ["-pkcs12", pkcs12, *password]
        elif module or token_key:
            if not module:
                raise Failed("KIVEX_SIGN_PKCS11_KEY needs KIVEX_SIGN_PKCS11_MODULE, the token's PKCS#11 module")
            if not token_key:
                raise Failed("KIVEX_SIGN_PKCS11_MODULE needs KIVEX_SIGN_PKCS11_KEY, the key's pkcs11: URI")
            if not pem:
                raise Failed("KIVEX_SIGN_PKCS11_KEY needs KIVEX_SIGN_CERT, the key's certificate in PEM")
            if not password:
                raise Failed("KIVEX_SIGN_PKCS11_KEY needs KIVEX_SIGN_PASSWORD_FILE, the file holding the token's PIN")
            readable(module, "KIVEX_SIGN_PKCS11_MODULE")
            readable(pem, "KIVEX_SIGN_CERT")
            engine = f"{engine_folder()}/pkcs11.so"
            if not os.path.isfile(engine):
                raise Failed(f"OpenSSL's pkcs11 engine {engine} is missing (package libengine-pkcs11-openssl)")
            if quiet(["openssl", "x509", "-in", pem, "-out", certificate]) != 0:
                raise Failed(f"{pem} holds no PEM certificate")
            # Its output dropped too: with a wrong PIN the engine may crash openssl.
            if quiet(["openssl", "pkey", "-engine", "pkcs11", "-inform", "engine", "-in", token_key,
                      "-passin", passin, "-pubout", "-out", public_key],
                     env=dict(os.environ, PKCS11_MODULE_PATH=module), output=subprocess.DEVNULL) != 0:
                raise Failed(f"cannot reach the key {token_key} through {module}: wrong PIN, or no such token or key")
            credentials = ["-pkcs11engine", engine, "-pkcs11module", module, "-certs", pem, "-key", token_key,
                           *password]
            key = token_key
        elif pem or pem_key:
            if not pem:
                raise Failed("KIVEX_SIGN_KEY needs KIVEX_SIGN_CERT, the certificate in PEM")
            if not pem_key:
                raise Failed("KIVEX_SIGN_CERT needs KIVEX_SIGN_KEY, the private key in PEM")
            readable(pem, "KIVEX_SIGN_CERT")
            readable(pem_key, "KIVEX_SIGN_KEY")
            if quiet(["openssl", "x509", "-in", pem, "-out", certificate]) != 0:
                raise Failed(f"{pem} holds no PEM certificate")
            # Without a password file an empty password, so that openssl never prompts.
            if quiet(["openssl", "pkey", "-in", pem_key, "-passin", passin, "-pubout", "-out", public_key]) != 0:
                raise Failed(f"cannot read the private key {pem_key}: wrong or missing password, or not a PEM key")
            credentials = ["-certs", pem, "-key", pem_key, *password]
            key = pem_key
        else:
            raise Failed("no signing certificate: set KIVEX_SIGN_PKCS12 and KIVEX_SIGN_PASSWORD_FILE, "
                         "KIVEX_SIGN_CERT and KIVEX_SIGN_KEY, or KIVEX_SIGN_PKCS11_MODULE, KIVEX_SIGN_PKCS11_KEY "
                         "and KIVEX_SIGN_CERT")
        try:
            authenticode.check_certificate(certificate, public_key if os.path.isfile(public_key) else None)
        except (authenticode.Invalid, OSError, ValueError) as error:
            raise Failed(str(error).rstrip("\n").replace("the key ", f"the key {key} ", 1)) from None
        return credentials

    def sign(self, credentials):
        """WORK/signed/ARCH/KivexUninstall.exe: each image, signed."""
        url = setting("KIVEX_SIGN_TIMESTAMP_URL")
        time_stamp = ["-ts", url] if url else []
        for arch in ARCHES:
            signed = f"{self.work}/signed/{arch}"
            step(f"make the work folder {signed}", os.makedirs, signed, 0o777, True)
            log = f"{self.work}/osslsigncode.log"
            with open(log, "wb") as out:
                try:
                    status = subprocess.run(
                        ["osslsigncode", "sign", *credentials, "-h", "sha256", "-n", PRODUCT, *time_stamp,
                         "-in", self.image(arch), "-out", f"{signed}/{IMAGE_NAME}"],
                        stdout=out, stderr=subprocess.STDOUT, timeout=TIME_STAMP_SECONDS,
                        env=dict(os.environ, PKCS11_MODULE_PATH=setting("KIVEX_SIGN_PKCS11_MODULE"))).returncode
                except subprocess.TimeoutExpired:
                    raise Failed(f"the time-stamp server {url} did not answer within {TIME_STAMP_SECONDS} s") from None
            if status != 0:
                with open(log, errors="replace") as source:
                    said = source.read().splitlines()
                if time_stamp and any("timestamping failed" in line or "HTTP failure" in line for line in said):
                    http = [line for line in said if "HTTP failure" in line]
                    raise Failed(f"the time-stamp server {url} did not answer: {http[0] if http else 'no time stamp'}")
                last = [line for line in said if line.strip()][-1:]
                raise Failed(f"osslsigncode could not sign {self.image(arch)}: {''.join(last)}")

    def stage(self):
        """The signed images, staged in DIST (one file system, so that a
        rename moves them), each compared with what was meant."""
        try:
            self.staging = temporary_folder(self.dist, ".signed.")
        except OSError:
            raise Failed(f"cannot make a staging folder in {self.dist}") from None
        staging = self.staging
        step("open the staging folder to readers, as dist/ is", os.chmod, staging, 0o755)
        for arch in ARCHES:
            signed, staged = f"{self.work}/signed/{arch}/{IMAGE_NAME}", f"{staging}/{arch}/{IMAGE_NAME}"
            step(f"make the staging folder {staging}/{arch}", os.mkdir, f"{staging}/{arch}")
            step(f"copy the signed {arch} image to {staging}/{arch}", copy_file, signed, staged)
            with open(signed, "rb") as written, open(staged, "rb") as copied:
                if written.read() != copied.read():
                    raise Failed(f"the staged signed {arch} image in {staging} is not the one osslsigncode wrote")
            try:
                authenticode.check_signs(staged, self.image(arch))
            except (authenticode.Invalid, OSError, ValueError) as error:
                raise Failed(f"the staged signed {arch} image is not what signing {self.image(arch)} should make: "
                             f"{str(error).rstrip(chr(10))}") from None

    def put_in_place(self):
        """The staged images in place of DIST/signed. Earlier signed images
        are replaced only by a signature of the same certificate; any others
        are set aside whole: only their key could make them again."""
        final, staging = f"{self.dist}/signed", self.staging
        same = True
        if os.path.exists(final):
            new_signer, said = signer(staging)
            if new_signer is None:
                raise Failed(f"cannot name the signer of the staged images: {said}")
            same = signer(final)[0] == new_signer
        try:
            if same:
                folders.replace(staging, final)
            else:
                earlier = folders.keep(staging, final, f"{self.dist}/set-aside")
        except (errors.Error, OSError) as error:
            raise Failed(f"cannot put the signed images in place of {final}: {error}") from None
        self.staging = None
        if not same:
            print(f"sign: {folders.kept(final, earlier)}: signed by another certificate")


def main(arguments):
    return steps.run_main(sign, arguments)


def sign(arguments):
    dist = arguments[0] if arguments and arguments[0] else "dist"
    signing = Signing(dist)
    try:
        signing.check()
        try:
            signing.work = steps.work_folder()
        except OSError:
            raise Failed("cannot make a work folder") from None
        signing.sign(signing.credentials())
        signing.stage()
        signing.put_in_place()
        for arch in ARCHES:
            path = f"{dist}/signed/{arch}/{IMAGE_NAME}"
            print(f"signed {path} ({os.stat(path).st_size} bytes)")
        return 0
    finally:
        signing.cleanup()
        sys.stdout.flush()
