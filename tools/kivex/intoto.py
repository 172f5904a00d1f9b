"""A release's attestations in in-toto's own format, made and checked through
its reference implementation (Debian's in-toto, from 1.3.1), so that
in-toto-verify, on any machine, is what says yes:

  link      one rebuilder's word, rebuild.KEYID.link (the key id's first 8
            hex digits, as in-toto names links): the step `rebuild`; its
            materials the release's files by SHA-256, as verify-release read
            them, and the lock; its products the unsigned images it built;
            the commit it checked out in its environment; signed with the
            rebuilder's key;
  layout    the project's word, root.layout: the rebuilders' public keys, the
            step `rebuild` with a threshold of k of them, an expiry, and the
            inspection `receive`, which requires in the folder it runs in each
            file of a release, matching the materials of `rebuild`, and
            nothing else; signed with the owner's key;
  trust/rebuilders.json   the rebuilders' names and public keys, k and the
            expiry, from which the layout is made.

Keys are in-toto's: ed25519 (securesystemslib's JSON, as in-toto-keygen -t
ed25519 writes it) or RSA (PEM). A private key is read only from a file of
this user's that no one else may read or write.
"""
import datetime
import errno
import json
import os
import re
import shutil
import subprocess
import tempfile

from . import errors, facts, release_files as files
from .errors import Malformed

STEP = "rebuild"
INSPECTION = "receive"
COMMAND = ["tools/attest"]
LOCK_MATERIAL = "toolchain/build-root.lock"
REBUILDERS = os.path.join(facts.SOURCE_DIR, "trust", "rebuilders.json")
EXPIRES = "%Y-%m-%dT%H:%M:%SZ"
# The rebuilders' names follow it in the layout's readme, as JSON: {key id: name}.
NAMES = "Rebuilders: "
# The largest RSA key taken, as OpenSSL's own bound for a public key.
MOST_RSA_BITS = 16384
# Larger than any key, link or layout of ours by far; read no further.
MOST_METADATA = 1 << 20
# in-toto-verify under a minute even on a slow machine; its inspection runs
# in-toto-verify --version, a program that every machine running it has.
VERIFY_SECONDS = 120


class Refused(errors.Error):
    """A key, a file of rebuilders, a layout or links that cannot be used."""


def _intoto():
    """in-toto's and securesystemslib's modules, imported only when used: a
    verifier without attestations needs neither."""
    try:
        from in_toto.models import layout, link, metadata
        from securesystemslib import keys
    except ImportError:
        raise Refused("in-toto is not installed (Debian: apt-get install in-toto; tools/install-deps attest)") \
            from None
    return layout, link, metadata, keys


def release_files():
    """The files a release folder holds, as the layout names them."""
    return ["SHA256SUMS", *files.release_files()]


def _read(path, what, private=False):
    """The bytes of PATH (files.read_bytes): a plain file opened once and
    never through a link; PRIVATE, one of this user's alone."""
    try:
        return files.read_bytes(path, MOST_METADATA, "any in-toto key or metadata", private=private)
    except files.Unfit as unfit:
        hint = ": a private key is its owner's alone (chmod 600)" if unfit.errno == errno.EACCES else ""
        raise Refused(f"{what} {path}: {unfit.strerror}{hint}") from None
    except OSError as error:
        raise Refused(f"{what} {path}: cannot be read ({error.strerror})") from None


def key_type(data):
    """in-toto-verify's name (--key-types) for the public key in DATA."""
    if data.lstrip().startswith(b"-----BEGIN"):
        return "rsa"
    try:
        kind = json.loads(data).get("keytype")
    except (ValueError, AttributeError):
        kind = None
    if kind not in ("ed25519", "ecdsa"):
        raise Malformed("neither an RSA public key in PEM nor an ed25519 or ecdsa key in in-toto's JSON")
    return kind


# The one scheme of each key type that is taken, so that one key has one
# spelling, and so one key id: ed25519's value in lower-case hex, RSA's as
# the PEM of its SubjectPublicKeyInfo that in-toto-keygen writes.
SCHEMES = {"ed25519": "ed25519", "rsa": "rsassa-pss-sha256"}


def public_key(metadata):
    """A public key (in-toto's JSON, as a dict) in its one spelling, its key id
    computed from its value, never taken from the file; Malformed for a key
    that could sign nothing, or that holds a private key."""
    _, _, _, keys = _intoto()
    if not isinstance(metadata, dict) or not isinstance(metadata.get("keyval"), dict):
        raise Malformed("not an in-toto public key (keytype, scheme, keyval)")
    if "private" in metadata["keyval"]:
        raise Malformed("it holds a private key: list the public key alone (the .pub file)")
    kind, value = metadata.get("keytype"), metadata["keyval"].get("public")
    if kind not in SCHEMES or metadata.get("scheme") != SCHEMES[kind]:
        raise Malformed("neither an ed25519 key (scheme ed25519) nor an RSA key (scheme rsassa-pss-sha256)")
    if not isinstance(value, str):
        raise Malformed("its public value is not text")
    if kind == "ed25519":
        if not re.fullmatch(r"[0-9a-fA-F]{64}", value):
            raise Malformed("its ed25519 value is not 32 bytes in hex")
        value = value.lower()
    else:
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        try:
            loaded = serialization.load_pem_public_key(value.encode("ascii"))
        except (ValueError, UnicodeError):
            loaded = None
        if not isinstance(loaded, rsa.RSAPublicKey) or not 2048 <= loaded.key_size <= MOST_RSA_BITS:
            raise Malformed(f"its value is not an RSA public key of 2048 to {MOST_RSA_BITS} bits in PEM")
        numbers = loaded.public_numbers()
        # A modulus is odd; an exponent of 1 lets anyone make the key's
        # signatures, one larger than the modulus's order is another
        # spelling of a smaller one.
        if numbers.n % 2 == 0 or numbers.e % 2 == 0 or not 3 <= numbers.e < 1 << 64:
            raise Malformed("its RSA value is no key that signs: an odd modulus, and an odd exponent from 3 to "
                            "2^64, are what a key is")
        value = loaded.public_bytes(serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii").strip()
    return keys.format_metadata_to_key({"keytype": kind, "scheme": SCHEMES[kind], "keyval": {"public": value}})[0]


def private_key(path, what="KEY"):
    """The signing key at PATH: ed25519 in in-toto's JSON or RSA in PEM, not
    encrypted; its key id computed from its public value."""
    _, _, _, keys = _intoto()
    data = _read(path, what, private=True)
    try:
        if data.lstrip().startswith(b"-----BEGIN"):
            key = keys.import_rsakey_from_private_pem(data.decode("ascii"), scheme="rsassa-pss-sha256")
        else:
            key = keys.import_ed25519key_from_private_json(data)
            key["keyid"] = public_key({"keytype": key["keytype"], "scheme": key["scheme"],
                                       "keyval": {"public": key["keyval"]["public"]}})["keyid"]
    except Exception as error:   # noqa: BLE001
        raise Refused(f"{what} {path}: not an unencrypted in-toto key, ed25519 (in-toto-keygen -t ed25519) or RSA "
                      f"in PEM ({type(error).__name__}: {error})") from None
    return key


# A file of rebuilders nests four deep (the file, its rebuilders, a key, its
# value); deeper is no file of ours, and is refused before it is parsed.
MOST_DEPTH = 8
# A layout is trusted until it expires, and with it every rebuilder's key it
# lists, a leaked one too: it is renewed at least every two years.
MOST_AHEAD = datetime.timedelta(days=731)


def nesting(text, most=MOST_DEPTH):
    """Whether the JSON TEXT nests at most MOST arrays and objects deep
    (strings and their escapes skipped); looked at before it is parsed,
    which would otherwise recurse as deep as the text asks."""
    depth, inside, escaped = 0, False, False
    for character in text:
        if inside:
            if escaped:
                escaped = False
            elif character == "\\":
                escaped = True
            elif character == '"':
                inside = False
        elif character == '"':
            inside = True
        elif character in "[{":
            depth += 1
            if depth > most:
                return False
        elif character in "]}":
            depth -= 1
    return True


def identity(public):
    """What one key is, however it is spelt: an ed25519 key's value, an RSA
    key's modulus (one private key verifies under any exponent that differs
    by a multiple of the modulus's order, so an exponent tells no two keys
    apart)."""
    if public["keytype"] != "rsa":
        return public["keytype"], public["keyval"]["public"].lower()
    from cryptography.hazmat.primitives import serialization
    return "rsa", serialization.load_pem_public_key(public["keyval"]["public"].encode("ascii")).public_numbers().n


class Rebuilders:
    """trust/rebuilders.json: {"threshold": k, "expires": "YYYY-MM-DDTHH:MM:SSZ",
    "rebuilders": {NAME: PUBLIC_KEY, ...}}, each key as in-toto-keygen
    writes NAME.pub; read as any in-toto metadata is (_read: a plain file,
    once, 1 MiB at the most), and nested as the format is at the most."""

    def __init__(self, path=REBUILDERS):
        def unique(pairs):
            names = [name for name, _ in pairs]
            if len(set(names)) != len(names):
                raise ValueError("a name is given twice in one object")
            return dict(pairs)
        try:
            text = _read(path, "REBUILDERS").decode("utf-8")
            if not nesting(text):
                raise ValueError(f"it nests deeper than {MOST_DEPTH} arrays and objects")
            data = json.loads(text, object_pairs_hook=unique)
        except Refused as refused:
            raise Malformed(refused.line.removeprefix("REBUILDERS ")) from None
        except ValueError as error:
            raise Malformed(f"{path}: cannot be read as JSON ({error})") from None
        if not isinstance(data, dict) or set(data) != {"threshold", "expires", "rebuilders"}:
            raise Malformed(f"{path}: not {{\"threshold\": k, \"expires\": DATE, \"rebuilders\": {{NAME: KEY}}}}")
        self.path = path
        self.threshold = data["threshold"]
        if type(self.threshold) is not int or self.threshold < 1:
            raise Malformed(f"{path}: the threshold is not a whole number of rebuilders, 1 or more")
        self.expires = data["expires"]
        try:
            if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", self.expires):
                raise ValueError(self.expires)
            datetime.datetime.strptime(self.expires, EXPIRES)
        except (TypeError, ValueError):
            raise Malformed(f"{path}: expires is not a UTC time as YYYY-MM-DDTHH:MM:SSZ") from None
        if not isinstance(data["rebuilders"], dict):
            raise Malformed(f"{path}: rebuilders is not an object of names and public keys")
        self.keys = {}
        for name, metadata in data["rebuilders"].items():
            if not name.strip() or not name.isprintable():
                raise Malformed(f"{path}: a rebuilder's name is empty or holds a control character: {name!r}")
            try:
                self.keys[name] = public_key(metadata)
            except Malformed as error:
                raise Malformed(f"{path}: the key of {name}: {error}") from None
        # Each key once, however it is spelt: one key listed twice is one key.
        ids = [key["keyid"] for key in self.keys.values()]
        if len({identity(key) for key in self.keys.values()}) != len(ids):
            raise Malformed(f"{path}: one key is listed for two rebuilders")
        if len({key_id[:8] for key_id in ids}) != len(ids):
            raise Malformed(f"{path}: two keys share their first 8 hex digits, which name a link")


def link_name(key_id):
    return f"{STEP}.{key_id[:8]}.link"


def make_link(contents, lock_hash, builds, commit, version, key):
    """The signed link of one rebuild (its JSON bytes, as in-toto writes it):
    CONTENTS the release's files ({name: bytes}) as verified, BUILDS the
    unsigned images built ({arch: bytes})."""
    _, link, metadata, _ = _intoto()
    sha256 = files.sha256
    signed = link.Link(
        name=STEP,
        materials={**{name: {"sha256": sha256(data)} for name, data in sorted(contents.items())},
                   LOCK_MATERIAL: {"sha256": lock_hash}},
        products={facts.unsigned_image(arch): {"sha256": sha256(data)} for arch, data in sorted(builds.items())},
        command=COMMAND, byproducts={}, environment={"commit": commit, "version": version})
    block = metadata.Metablock(signed=signed)
    block.sign(key)
    return f"{block}".encode("utf-8")


def make_layout(rebuilders, key, files):
    """The owner's signed layout (its JSON bytes) for a release of FILES,
    made from REBUILDERS (a Rebuilders)."""
    layout, _, metadata, _ = _intoto()
    made = layout.Layout()
    made.expires = rebuilders.expires
    made.readme = (f"{facts.PRODUCT}: a release is trusted when {rebuilders.threshold} of these "
                   f"{len(rebuilders.keys)} rebuilders rebuilt it and their links agree. {NAMES}"
                   + json.dumps({key["keyid"]: name for name, key in rebuilders.keys.items()}, ensure_ascii=False))
    for public in rebuilders.keys.values():
        made.add_functionary_key(public)
    step = layout.Step(name=STEP)
    step.pubkeys = [public["keyid"] for public in rebuilders.keys.values()]
    step.threshold = rebuilders.threshold
    step.expected_command = COMMAND
    step.expected_materials = [["ALLOW", name] for name in files] + [["ALLOW", LOCK_MATERIAL], ["DISALLOW", "*"]]
    step.expected_products = [["ALLOW", facts.unsigned_image(arch)] for arch in facts.ARCHES] + [["DISALLOW", "*"]]
    inspection = layout.Inspection(name=INSPECTION)
    inspection.run = ["in-toto-verify", "--version"]
    # Each file there, matching what the rebuilders checked; nothing else.
    rules = [rule for name in files for rule in (["REQUIRE", name], ["MATCH", name, "WITH", "MATERIALS", "FROM", STEP])]
    inspection.expected_materials = rules + [["DISALLOW", "*"]]
    inspection.expected_products = rules + [["DISALLOW", "*"]]
    made.steps = [step]
    made.inspect = [inspection]
    made.validate()
    block = metadata.Metablock(signed=made)
    block.sign(key)
    return f"{block}".encode("utf-8")


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def expired(expires, now=None):
    return datetime.datetime.strptime(expires, EXPIRES) <= (now or _now())


def too_far(expires, now=None):
    """Whether EXPIRES lies further ahead than MOST_AHEAD."""
    return datetime.datetime.strptime(expires, EXPIRES) > (now or _now()) + MOST_AHEAD


def names_of(layout):
    """{key id: name} of the rebuilders that the layout's signed readme names."""
    _, found, rest = layout.readme.partition(NAMES)
    try:
        names = json.loads(rest) if found else {}
    except ValueError:
        return {}
    return {key_id: str(name) for key_id, name in names.items()} if isinstance(names, dict) else {}


LINK_FILE = re.compile(rf"{STEP}\.[0-9a-f]{{8}}\.link")


def check(contents, layout_path, layout_key_path, links_folder):
    """in-toto-verify's verdict on the release's files CONTENTS ({name:
    bytes}, as verify-release read them), with the layout, its owner's public
    key and the links in LINKS_FOLDER, all copied first into a folder of this
    run's, where it runs. Returns ([(key id, name)] of the rebuilders whose
    links count, k, n, the owner key's id); Refused with in-toto-verify's own
    line otherwise."""
    _, _, metadata, keys = _intoto()
    layout_data = _read(layout_path, "LAYOUT")
    key_data = _read(layout_key_path, "LAYOUT_KEY")
    try:
        kind = key_type(key_data)
        owner = (keys.import_rsakey_from_public_pem(key_data.decode("ascii")) if kind == "rsa" else
                 public_key(json.loads(key_data)))["keyid"]
    except Exception as error:   # noqa: BLE001 - whatever securesystemslib says of it
        raise Refused(f"LAYOUT_KEY {layout_key_path}: {error}") from None
    try:
        names = sorted(name for name in os.listdir(links_folder) if LINK_FILE.fullmatch(name))
    except OSError as error:
        raise Refused(f"ATTESTATIONS {links_folder}: cannot be read ({error.strerror})") from None
    work = tempfile.mkdtemp(prefix="kivex-attestations.")
    try:
        release, links = os.path.join(work, "release"), os.path.join(work, "links")
        for folder in (release, links):
            os.mkdir(folder)
        for name, data in contents.items():
            os.makedirs(os.path.dirname(os.path.join(release, name)), exist_ok=True)
            with open(os.path.join(release, name), "xb") as out:
                out.write(data)
        for name in names:
            data = _read(os.path.join(links_folder, name), "ATTESTATIONS")
            with open(os.path.join(links, name), "xb") as out:
                out.write(data)
        with open(os.path.join(work, "root.layout"), "xb") as out:
            out.write(layout_data)
        with open(os.path.join(work, "owner.pub"), "xb") as out:
            out.write(key_data)
        said = subprocess.run(["in-toto-verify", "--layout", "../root.layout", "--layout-keys", "../owner.pub",
                               "--key-types", kind, "--link-dir", "../links"],
                              cwd=release, capture_output=True, text=True, timeout=VERIFY_SECONDS,
                              stdin=subprocess.DEVNULL)
        if said.returncode != 0:
            lines = [line for line in (said.stderr + said.stdout).splitlines() if line.strip()]
            found = next((line for line in lines if line.startswith("(in-toto-verify) ")), None)
            raise Refused((found or (lines or ["no output"])[-1]).removeprefix("(in-toto-verify) ")
                          + f" (in-toto-verify, status {said.returncode})")
        # It said yes: which rebuilders' links it counted, by their signatures.
        signed = metadata.Metablock.load(os.path.join(work, "root.layout")).signed
        step = signed.get_step_by_name(STEP)
        counted = []
        for key_id in step.pubkeys:
            path = os.path.join(links, link_name(key_id))
            if os.path.isfile(path):
                try:
                    metadata.Metablock.load(path).verify_signature(signed.keys[key_id])
                    counted.append(key_id)
                except Exception:   # noqa: BLE001 - a link in-toto did not count either
                    pass
        names = names_of(signed)
        return [(key_id, names.get(key_id, "a rebuilder")) for key_id in counted], step.threshold, \
            len(step.pubkeys), owner
    except OSError as error:
        raise Refused(f"cannot copy the release and its attestations into {work} ({error.strerror})") from None
    except subprocess.TimeoutExpired:
        raise Refused(f"in-toto-verify did not end within {VERIFY_SECONDS} s") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)
