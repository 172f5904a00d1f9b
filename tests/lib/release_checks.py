"""The release checks' library: result lines, a throw-away PKI with
certificates made to order, the local time-stamp server, and dist and
release folders made and changed as a release engineer or an attacker
would.
"""
import atexit
import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import time

import warnings

import pefile
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
from checklib import Checks as Results  # noqa: F401 (the release checks' result lines)
from kivex import environment, release_files
warnings.filterwarnings("ignore", message=".*negative serial number.*")   # the table's negative serial
SIGNING_VARIABLES = environment.variables("Signing and releasing")


def run(command, env=None, **keywords):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, env=env, **keywords)


def snapshot(folder):
    """Every file under FOLDER with its hash: to show it was left as it was."""
    found = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, folder)] = hashlib.sha256(data.read()).hexdigest()
    return found


class Pki:
    """make-pki's throw-away PKI in FOLDER, and code-signing certificates
    issued to order (serial number, issuer) by its roots."""

    def __init__(self, folder):
        self.folder = folder
        made = run([os.path.join(HERE, "make-pki"), folder])
        if made.returncode != 0:
            sys.exit(f"FAIL  make-pki: {made.stdout}{made.stderr}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def fingerprint(self, name):
        with open(self.path(f"{name}.pem"), "rb") as pem:
            der = x509.load_pem_x509_certificate(pem.read()).public_bytes(serialization.Encoding.DER)
        return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())

    def issue_ca(self, name, serial, issuer="root"):
        """NAME.pem and NAME.key: an intermediate CA of ISSUER with this serial number."""
        self.issue(name, serial, issuer, authority=True)

    def issue(self, name, serial, issuer="root", authority=False):
        """NAME.pem and NAME.key: a code-signing certificate (or, AUTHORITY,
        a CA) of ISSUER with this serial number."""
        with open(self.path(f"{issuer}.pem"), "rb") as pem, open(self.path(f"{issuer}.key"), "rb") as key:
            issuer_certificate = x509.load_pem_x509_certificate(pem.read())
            issuer_key = serialization.load_pem_private_key(key.read(), None)
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder()
                       .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"Kivex Test {name}")]))
                       .issuer_name(issuer_certificate.subject)
                       .public_key(key.public_key())
                       .serial_number(serial)
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=30))
                       .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
                       .add_extension(x509.KeyUsage(not authority, False, False, False, False, authority, authority,
                                                    False, False), critical=True))
        if not authority:
            certificate = certificate.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]),
                                                    critical=False)
        certificate = certificate.sign(issuer_key, hashes.SHA256())
        with open(self.path(f"{name}.pem"), "wb") as out:
            out.write(certificate.public_bytes(serialization.Encoding.PEM))
        with open(self.path(f"{name}.key"), "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))

    def issue_with_openssl(self, name, serial, issuer="root"):
        """NAME.pem and NAME.key, as issue() makes them, with a serial number
        openssl writes as given: a negative one too, as some CAs issued."""
        for command in (["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path(f"{name}.key"),
                         "-out", self.path(f"{name}.csr"), "-subj", f"/CN=Kivex Test {name}"],
                        ["openssl", "x509", "-req", "-in", self.path(f"{name}.csr"), "-CA", self.path(f"{issuer}.pem"),
                         "-CAkey", self.path(f"{issuer}.key"), "-set_serial", serial, "-days", "30",
                         "-extfile", self.path("signer.ext"), "-out", self.path(f"{name}.pem")]):
            made = run(command)
            if made.returncode != 0:
                sys.exit(f"FAIL  {' '.join(command[:2])}: {made.stderr}")

    def bundle(self, name, *names):
        """NAME.pem: the certificates of NAMES, in that order."""
        with open(self.path(f"{name}.pem"), "w") as out:
            for other in names:
                with open(self.path(f"{other}.pem")) as pem:
                    out.write(pem.read())


def start_time_stamps(pki, work):
    """The local time-stamp server for PKI's tsa.cnf; its URL. Ended at exit."""
    port_file = os.path.join(work, "tsa.port")
    if os.path.exists(port_file):
        os.remove(port_file)
    server = subprocess.Popen([os.path.join(HERE, "tsa-server"), pki.path("tsa.cnf"), port_file])
    atexit.register(server.kill)
    for _ in range(100):
        if os.path.exists(port_file):
            with open(port_file) as port:
                return f"http://127.0.0.1:{port.read().strip()}"
        time.sleep(0.1)
    sys.exit("FAIL  the time-stamp server did not start")


def failing_copy(to, status):
    """The variables under which a tool's copies to paths that match the glob
    TO fail as on a full disk (failing-copy/sitecustomize.py): with ENOSPC,
    or, STATUS "0", claiming success, having written a short file."""
    search = [os.path.join(HERE, "failing-copy"), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    return {"PYTHONPATH": os.pathsep.join(search), "KIVEX_FAIL_COPY_TO": to, "KIVEX_FAIL_COPY_STATUS": status}


def signing_environment(**variables):
    """The caller's environment without any signing variable, and VARIABLES."""
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    env.update({k: str(v) for k, v in variables.items()})
    return env


def code_byte(image):
    """The file offset of the image's entry point: a byte of its code."""
    pe = pefile.PE(image, fast_load=True)
    return pe.get_offset_from_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)


def change_byte(path, offset):
    with open(path, "r+b") as data:
        data.seek(offset)
        byte = data.read(1)
        data.seek(offset)
        data.write(bytes([byte[0] ^ 0xFF]))


def rewrite_record(folder, **changes):
    """FOLDER's BUILD-RECORD as the build writes it, with CHANGES to its
    version, commit, tree or lock."""
    path = os.path.join(folder, "BUILD-RECORD")
    fields = dict(release_files.read_record(path), **changes)
    release_files.write_atomically(path, release_files.format_record(
        fields["version"], fields["commit"], fields["tree"], fields["lock"], fields["packages"]))


def relist(folder, name):
    """FOLDER's SHA256SUMS gives NAME's present hash, as a forger would make it."""
    sums = os.path.join(folder, "SHA256SUMS")
    with open(sums) as source:
        lines = [line for line in source.read().splitlines() if not line.endswith(f"  {name}")]
    with open(os.path.join(folder, name), "rb") as data:
        lines.append(f"{hashlib.sha256(data.read()).hexdigest()}  {name}")
    with open(sums, "w") as out:
        out.write("\n".join(lines) + "\n")


def sign_image(unsigned, out, certificate, key, time_stamps=None):
    """OUT: UNSIGNED signed with osslsigncode, as someone with that key could."""
    command = ["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256",
               "-in", unsigned, "-out", out]
    if time_stamps:
        command += ["-ts", time_stamps]
    if os.path.exists(out):
        os.remove(out)
    made = run(command)
    if made.returncode != 0:
        sys.exit(f"FAIL  osslsigncode could not sign {unsigned}: {made.stdout}{made.stderr}")


def copy_tree(source, target):
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(source, target)
    return target


def tlv(tag, content):
    """One DER value: TAG (a byte) and CONTENT, its length in DER's form."""
    length = len(content)
    if length < 0x80:
        return bytes([tag, length]) + content
    size = (length.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + length.to_bytes(size, "big") + content


def replace_signature(path, change):
    """PATH's signature (the DER in its certificate table) replaced by
    CHANGE(DER), in a table padded as signing pads it, with the header's
    directory entry and checksum made to agree: the forger's best copy."""
    with open(path, "rb") as source:
        data = source.read()
    pe = pefile.PE(data=data, fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    offset = directory.VirtualAddress
    length = int.from_bytes(data[offset:offset + 4], "little")
    blob = data[offset + 8:offset + length]
    header = 2 + (blob[1] & 0x7F if blob[1] & 0x80 else 0)
    der = blob[:header + (int.from_bytes(blob[2:header], "big") if blob[1] & 0x80 else blob[1])]
    signature = change(der)
    entry = signature + b"\0" * (-(8 + len(signature)) % 8)
    table = (8 + len(entry)).to_bytes(4, "little") + (0x0200).to_bytes(2, "little") + (2).to_bytes(2, "little") + entry
    changed = pefile.PE(data=data[:offset] + table, fast_load=True)
    changed.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size = len(table)
    changed.OPTIONAL_HEADER.CheckSum = changed.generate_checksum()
    with open(path, "wb") as out:
        out.write(changed.write())
