"""A launcher image's Authenticode signature, read from its DER structures
(asn1crypto) and checked as Windows checks it, never through a tool's
printed output:

  - the certificate table: one entry, at the end of the file, its DER padded
    to the next multiple of 8 with zeros and nothing more;
  - one SignerInfo, whose certificate is found as Windows finds it: by its
    issuer (the DER name, byte for byte) and serial number (an integer);
  - that certificate's public key verifies the signature over the signed
    attributes, whose message digest is that of the signed content, whose
    digest is the image's own (the file but for its checksum, its security
    directory entry and the table);
  - the unsigned attributes hold an RFC 3161 time stamp and nothing else.

Chains are checked with `openssl verify` and `openssl ts -verify` (their
status only), at the time of the time stamp when there is one.
"""
import base64
import hashlib
import os
import struct
import subprocess
import tempfile
import warnings

import pefile
from asn1crypto import cms, core, tsp, x509  # noqa: F401 (tsp: cms then knows time-stamp tokens)
from cryptography import x509 as crypto_x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from . import errors
from .release_files import format_fingerprint

# Certificates with a negative serial number (issued in the field, though
# DER forbids them) make cryptography warn on stderr; they are read all the
# same, and a warning must not become part of a tool's output.
warnings.filterwarnings("ignore", module="cryptography")
warnings.filterwarnings("ignore", message=".*negative serial number.*")

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002

# OpenSSL's short names, so that a subject reads as `openssl x509 -subject
# -nameopt compat` prints it ("/CN=.../O=...").
SHORT_NAMES = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.9": "street",
               "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.4": "SN",
               "2.5.4.42": "GN", "2.5.4.12": "title", "2.5.4.15": "businessCategory",
               "2.5.4.17": "postalCode", "1.2.840.113549.1.9.1": "emailAddress",
               "0.9.2342.19200300.100.1.25": "DC", "0.9.2342.19200300.100.1.1": "UID",
               "1.3.6.1.4.1.311.60.2.1.1": "jurisdictionL", "1.3.6.1.4.1.311.60.2.1.2": "jurisdictionST",
               "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC"}


class Invalid(errors.Error):
    """The image's signature is not one that signing alone makes; str() says why."""


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", cms.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


class Signature:
    """What read() found: the signer's certificate (asn1crypto and DER), the
    other certificates, the SignerInfo and the time-stamp token, if any."""

    def __init__(self, table_offset, signed_data, signer_info, certificate, others, time_stamp):
        self.table_offset = table_offset
        self.signed_data = signed_data
        self.signer_info = signer_info
        self.certificate = certificate
        self.others = others
        self.time_stamp = time_stamp

    @property
    def fingerprint(self):
        return hashlib.sha256(self.certificate.dump()).digest()

    @property
    def subject(self):
        return name_text(self.certificate.subject)


def name_text(name):
    """A distinguished name as "/CN=.../O=...", in its order; bytes outside
    printable ASCII as \\xHH, so that it stays one line."""
    parts = []
    for rdn in name.chosen:
        for attribute in rdn:
            oid = attribute["type"].dotted
            value = attribute["value"].native
            text = value if isinstance(value, str) else str(value)
            shown = "".join(c if " " <= c <= "~" and c != "\\" else
                            "".join(f"\\x{b:02X}" for b in c.encode("utf-8")) for c in text)
            parts.append(f"/{SHORT_NAMES.get(oid, oid)}={shown}")
    return "".join(parts)


def _der_length(data):
    """The length of the DER value at the start of DATA, header included."""
    if len(data) < 2:
        raise Invalid("its certificate table holds no signature")
    first = data[1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    if count == 0 or count > 4 or len(data) < 2 + count:
        raise Invalid("its signature's DER has a length it cannot have")
    return 2 + count + int.from_bytes(data[2:2 + count], "big")


def _inner_length(data):
    """The length of the contents of the DER value DATA (its header left out)."""
    first = data[1]
    return first if first < 0x80 else int.from_bytes(data[2:2 + (first & 0x7F)], "big")


def security_directory(data):
    """(offset, size) of the image's certificate table; (0, 0) when none."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise Invalid(f"it is not a PE image ({error})") from None
    if len(pe.OPTIONAL_HEADER.DATA_DIRECTORY) <= SECURITY_DIRECTORY:
        raise Invalid("its header has no certificate table entry")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY]
    return entry.VirtualAddress, entry.Size


# More than any chain of a signer's or a time-stamp server's holds: the
# chain is found by a search through all of them, and each is checked by a
# process of its own, so that thousands would hold a verification for days.
MOST_CERTIFICATES = 16


def _certificates(signed_data, what):
    """The certificates of a SignedData: plain X.509 ones only, no more than
    MOST_CERTIFICATES, and no CRLs."""
    if signed_data["crls"].native:
        raise Invalid(f"{what} carries revocation lists that signing does not add")
    listed = signed_data["certificates"]
    count = len(listed) if listed.contents else 0
    if count > MOST_CERTIFICATES:
        raise Invalid(f"{what} carries {count} certificates, more than the {MOST_CERTIFICATES} that a chain holds")
    found = []
    for choice in listed if count else []:
        if not isinstance(choice.chosen, x509.Certificate):
            raise Invalid(f"{what} carries a certificate of another kind than X.509")
        found.append(choice.chosen)
    return found


def _chain_only(certificates, leaf, what):
    """Every certificate is LEAF or one of its issuers, up the chain."""
    chain, current = [leaf], leaf
    while True:
        issuer = [c for c in certificates if c not in chain
                  and c["tbs_certificate"]["subject"].dump() == current["tbs_certificate"]["issuer"].dump()]
        if not issuer:
            break
        current = issuer[0]
        chain.append(current)
    extra = [c for c in certificates if c not in chain]
    if extra:
        raise Invalid(f"{what} carries a certificate that is not on its signer's chain: {name_text(extra[0].subject)}")


def _der_tree(data, what):
    """Every length in DATA, a DER value, definite, in DER's shortest form,
    and every constructed value exactly filled by its parts."""
    position = 0
    while position < len(data):
        tag = data[position]
        position += 1
        if tag & 0x1F == 0x1F:   # a tag number in more bytes
            while position < len(data) and data[position] & 0x80:
                position += 1
            position += 1
        if position >= len(data):
            raise Invalid(f"{what} ends inside a value")
        first = data[position]
        position += 1
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            raw = data[position:position + count]
            length = int.from_bytes(raw, "big")
            if count == 0 or count > 4 or len(raw) != count or raw[0] == 0 or length < 0x80:
                raise Invalid(f"{what} holds a length not in DER's shortest definite form")
            position += count
        if position + length > len(data):
            raise Invalid(f"{what} holds a value longer than what holds it")
        if tag & 0x20:
            _der_tree(data[position:position + length], what)
        position += length


def _tlv(tag, content):
    length = len(content)
    if length < 0x80:
        return bytes([tag, length]) + content
    size = (length.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + length.to_bytes(size, "big") + content


DIGESTS = {"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3"}   # SHA-256, -384, -512
SIGNATURES = {"1.2.840.113549.1.1.1",                                                       # RSA
              "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",    # RSA with SHA-2
              "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"}          # ECDSA with SHA-2


def _canonical(value, what):
    """VALUE, an unsigned part, is what asn1crypto writes for what it read of
    it: no field it ignores, no integer with leading zeros."""
    raw = value.dump()
    if type(value).load(raw).dump(force=True) != raw:
        raise Invalid(f"{what} holds bytes that signing does not write (in its {type(value).__name__})")


def _algorithm(value, allowed, what):
    """An algorithm identifier that signing writes: a known one, with no
    parameters or NULL ones."""
    parameters = value["parameters"]
    if value["algorithm"].dotted not in allowed or not (isinstance(parameters, core.Void) or parameters.dump() == b"\x05\x00"):
        raise Invalid(f"{what} names the algorithm {value['algorithm'].dotted} in a form that signing does not write")
    _canonical(value, what)


def _framing(raw, what):
    """RAW, a ContentInfo holding a SignedData, is made of exactly the parts
    asn1crypto read from it (nothing after a field, no field it ignores), down
    to each SignerInfo and its attributes; time-stamp tokens likewise."""
    content_info = cms.ContentInfo.load(raw)
    signed_data = content_info["content"]
    if signed_data["version"].native not in ("v1", "v3"):
        raise Invalid(f"{what} is of a version that signing does not write")
    _canonical(signed_data["version"], what)
    if len(signed_data["digest_algorithms"]) != 1:
        raise Invalid(f"{what} names not exactly one digest algorithm")
    _algorithm(signed_data["digest_algorithms"][0], DIGESTS, what)
    encap = signed_data["encap_content_info"]
    if _tlv(0x30, encap["content_type"].dump() + encap["content"].dump()) != encap.dump():
        raise Invalid(f"{what} holds bytes that signing does not write (around its content)")
    parts = [signed_data[name] for name in ("version", "digest_algorithms", "encap_content_info", "certificates",
                                            "crls")]
    signer_infos = []
    for signer_info in signed_data["signer_infos"]:
        fields = []
        for name in ("version", "sid", "digest_algorithm", "signed_attrs", "signature_algorithm", "signature",
                     "unsigned_attrs"):
            value = signer_info[name]
            if isinstance(value, core.Void):
                continue
            if name == "version" and value.native not in ("v1", "v3"):
                raise Invalid(f"{what} has a signer of a version that signing does not write")
            if name in ("version", "sid", "signature"):
                _canonical(value, what)
            elif name == "digest_algorithm":
                _algorithm(value, DIGESTS, what)
            elif name == "signature_algorithm":
                _algorithm(value, SIGNATURES, what)
            if name == "unsigned_attrs":
                attributes = []
                for attribute in value:
                    values = []
                    for item in attribute["values"]:
                        der = item.dump()
                        if attribute["type"].dotted == RFC3161_TIME_STAMP:
                            _framing(der, f"{what}'s time stamp")
                        values.append(der)
                    attributes.append(_tlv(0x30, attribute["type"].dump() + _tlv(0x31, b"".join(values))))
                fields.append(_tlv(0xA1, b"".join(attributes)))
            else:
                fields.append(value.dump())
        signer_infos.append(_tlv(0x30, b"".join(fields)))
    rebuilt = _tlv(0x30, b"".join(p.dump() for p in parts if not isinstance(p, core.Void))
                   + _tlv(0x31, b"".join(signer_infos)))
    if _tlv(0x30, content_info["content_type"].dump() + _tlv(0xA0, rebuilt)) != raw:
        raise Invalid(f"{what} holds bytes that signing does not write (extra fields or trailing data)")


def read(data):
    """The Signature of an image (bytes), or Invalid saying what is wrong."""
    offset, size = security_directory(data)
    if offset == 0 and size == 0:
        raise Invalid("it carries no Authenticode signature")
    if offset % 8 or offset + size != len(data):
        raise Invalid(f"its certificate table ({size} bytes at {offset}) is not 8-aligned at the end "
                      f"of the file ({len(data)} bytes)")
    if size < 8:
        raise Invalid("its certificate table is shorter than one entry")
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise Invalid(f"its certificate table's entry is of revision {revision:#x} and type {kind:#x}, "
                      "not a PKCS#7 signature")
    if length != size:
        raise Invalid(f"its certificate table is {size} bytes, its one entry {length}: "
                      "more than one entry, or bytes beyond it")
    blob = data[offset + 8:offset + length]
    der_length = _der_length(blob)
    if der_length > len(blob) or (8 + der_length + 7) // 8 * 8 != length \
            or any(blob[der_length:]):
        raise Invalid(f"its certificate table holds {length - 8 - der_length} bytes beyond its signature "
                      "and the zeros that align it")
    try:
        content_info = cms.ContentInfo.load(blob[:der_length])
        if content_info["content_type"].native != "signed_data":
            raise Invalid("its signature is not a PKCS#7 SignedData")
        signed_data = content_info["content"]
        content_type = signed_data["encap_content_info"]["content_type"].dotted
        if content_type != SPC_INDIRECT_DATA:
            raise Invalid(f"its signature signs content of type {content_type}, not an Authenticode digest")
        signer_infos = signed_data["signer_infos"]
        if len(signer_infos) != 1:
            raise Invalid(f"its signature has {len(signer_infos)} signers, not one")
        signer_info = signer_infos[0]
        sid = signer_info["sid"]
        if sid.name != "issuer_and_serial_number":
            raise Invalid("its signer is not named by issuer and serial number")
        issuer = sid.chosen["issuer"].dump()
        serial = sid.chosen["serial_number"].native
        certificates = _certificates(signed_data, "its signature")
        matches = [c for c in certificates
                   if c["tbs_certificate"]["issuer"].dump() == issuer
                   and c["tbs_certificate"]["serial_number"].native == serial]
        if len(matches) != 1:
            raise Invalid(f"its signature carries {len(matches)} certificates with the signer's issuer "
                          f"{name_text(sid.chosen['issuer'])} and serial number {serial:#x}, not one")
        certificate = matches[0]
        _chain_only(certificates, certificate, "its signature")
        if len(signed_data["digest_algorithms"]) != 1:
            raise Invalid("its signature names more than one digest algorithm")
        time_stamp = None
        unsigned = signer_info["unsigned_attrs"]
        for attribute in unsigned if not isinstance(unsigned, core.Void) else []:
            oid = attribute["type"].dotted   # the type first: a nested signature's value is not parsed
            if oid == NESTED_SIGNATURE:
                raise Invalid("it carries a second, nested signature")
            if oid != RFC3161_TIME_STAMP or time_stamp is not None or len(attribute["values"]) != 1:
                raise Invalid(f"its signature carries an unsigned attribute that signing and time-stamping "
                              f"do not add ({oid})")
            time_stamp = cms.ContentInfo.load(attribute["values"][0].dump())
            if time_stamp["content_type"].native != "signed_data" or \
                    time_stamp["content"]["encap_content_info"]["content_type"].native != "tst_info":
                raise Invalid("its time stamp is not an RFC 3161 time-stamp token")
            stamp = time_stamp["content"]
            stamp["encap_content_info"]["content"].parsed["gen_time"].native   # a TSTInfo that reads whole
            if len(stamp["signer_infos"]) != 1 or not isinstance(stamp["signer_infos"][0]["unsigned_attrs"], core.Void):
                raise Invalid("its time stamp has not exactly one signer, or carries unsigned attributes")
            stamp_sid = stamp["signer_infos"][0]["sid"]
            stamp_certificates = _certificates(stamp, "its time stamp")
            stamp_signers = [c for c in stamp_certificates if stamp_sid.name == "issuer_and_serial_number"
                             and c["tbs_certificate"]["issuer"].dump() == stamp_sid.chosen["issuer"].dump()
                             and c["tbs_certificate"]["serial_number"].native == stamp_sid.chosen["serial_number"].native]
            if len(stamp_signers) == 1:
                _chain_only(stamp_certificates, stamp_signers[0], "its time stamp")
            elif stamp_certificates:
                raise Invalid("its time stamp's certificates do not name its signer once")
        _der_tree(blob[:der_length], "its signature")
        _framing(blob[:der_length], "its signature")
    except (ValueError, TypeError, KeyError) as error:
        first = (str(error).strip().splitlines() or [type(error).__name__])[0]
        raise Invalid(f"its signature's DER cannot be read ({first})") from None
    others = [c for c in certificates if c is not certificate]
    return Signature(offset, signed_data, signer_info, certificate, others, time_stamp)


def image_digest(data, table_offset):
    """The Authenticode SHA-256 of an image: every byte before its certificate
    table but its checksum and its security directory entry."""
    pe = pefile.PE(data=data, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY].get_file_offset()
    digest = hashlib.sha256()
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:directory])
    digest.update(data[directory + 8:table_offset])
    return digest.digest()


def _attribute(signer_info, name):
    values = [a["values"] for a in signer_info["signed_attrs"] if a["type"].native == name]
    if len(values) != 1 or len(values[0]) != 1:
        raise Invalid(f"its signature has not exactly one signed {name} attribute")
    return values[0][0]


def _verify_with(certificate, signature, signed, hash_name):
    algorithm = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}.get(hash_name)
    if algorithm is None:
        raise Invalid(f"its signature uses {hash_name}, not SHA-2")
    key = crypto_x509.load_der_x509_certificate(certificate.dump()).public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, signed, padding.PKCS1v15(), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, signed, ec.ECDSA(algorithm))
        else:
            raise Invalid("its signer's key is neither RSA nor ECDSA")
    except InvalidSignature:
        raise Invalid("its signer's certificate's key does not verify the signature") from None


def verify_signature(signature, data):
    """The signature is the one the signer's key made over this very image."""
    try:
        _verify_signature(signature, data)
    except (ValueError, TypeError, KeyError) as error:
        first = (str(error).strip().splitlines() or [type(error).__name__])[0]
        raise Invalid(f"its signature's DER cannot be read ({first})") from None


def _verify_signature(signature, data):
    signer_info = signature.signer_info
    digest_name = signer_info["digest_algorithm"]["algorithm"].native
    if digest_name != "sha256":
        raise Invalid(f"its signature's digest is {digest_name}, not SHA-256")
    # The content, SpcIndirectDataContent, is in its [0] EXPLICIT wrapper.
    content = signature.signed_data["encap_content_info"]["content"]
    try:
        wrapped = content.dump()
        if wrapped[:1] != b"\xa0" or _der_length(wrapped) != len(wrapped):
            raise ValueError("not in a [0] wrapper")
        indirect = SpcIndirectDataContent.load(wrapped[len(wrapped) - _inner_length(wrapped):])
        signed_digest = indirect["message_digest"]["digest"].native
        signed_digest_name = indirect["message_digest"]["digest_algorithm"]["algorithm"].native
    except (ValueError, TypeError) as error:
        raise Invalid(f"its signed content cannot be read ({error})") from None
    if signed_digest_name != "sha256" or signed_digest != image_digest(data, signature.table_offset):
        raise Invalid("the digest it signs is not this image's")
    if _attribute(signer_info, "content_type").dotted != SPC_INDIRECT_DATA:
        raise Invalid("its signed content-type attribute is not an Authenticode digest")
    if _attribute(signer_info, "message_digest").native != hashlib.sha256(indirect.contents).digest():
        raise Invalid("its signed message digest is not that of the content it signs")
    signed = signer_info["signed_attrs"].dump()
    _verify_with(signature.certificate, signer_info["signature"].native, b"\x31" + signed[1:], digest_name)
    usages = [e["extn_value"].native for e in signature.certificate["tbs_certificate"]["extensions"]
              if e["extn_id"].native == "extended_key_usage"]
    if not usages or "code_signing" not in usages[0]:
        raise Invalid(f"its signer {signature.subject} is not a code-signing certificate")


def time_stamp_time(signature):
    """When the image was time-stamped (aware datetime), or None."""
    if signature.time_stamp is None:
        return None
    tst_info = signature.time_stamp["content"]["encap_content_info"]["content"].parsed
    return tst_info["gen_time"].native


def _pem(certificates):
    blocks = []
    for certificate in certificates:
        text = base64.b64encode(certificate.dump()).decode()
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        blocks.append("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n")
    return "".join(blocks)


def verify_chains(signature, ca_file, tsa_ca_file, require_time_stamp=True):
    """The signer chains to CA_FILE (at the time of the time stamp, when there
    is one), and the time stamp, of this signature, to TSA_CA_FILE."""
    when = time_stamp_time(signature)
    if when is None and require_time_stamp:
        raise Invalid("it carries no time stamp")
    with tempfile.TemporaryDirectory() as work:
        def write(name, content):
            path = os.path.join(work, name)
            with open(path, "wb" if isinstance(content, bytes) else "w") as out:
                out.write(content)
            return path
        signer = write("signer.pem", _pem([signature.certificate]))
        untrusted = write("untrusted.pem", _pem(signature.others))
        # CA_FILE alone: not the system's trusted roots as well.
        command = ["openssl", "verify", "-CAfile", ca_file, "-no-CApath", "-no-CAstore", "-purpose", "any"]
        if signature.others:
            command += ["-untrusted", untrusted]
        if when is not None:
            command += ["-attime", str(int(when.timestamp()))]
        if subprocess.run(command + [signer], capture_output=True).returncode != 0:
            raise Invalid(f"its signer {signature.subject} has no chain to {ca_file}"
                          + (f" valid at its time stamp ({when:%Y-%m-%d %H:%M:%S} UTC)" if when else ""))
        # Each certificate it carries is on that chain for real, not a
        # look-alike that only shares a name with it (and could hold anything).
        for number, other in enumerate(signature.others):
            path = write(f"other-{number}.pem", _pem([other]))
            if subprocess.run(command + [path], capture_output=True).returncode != 0:
                raise Invalid(f"its signature carries a certificate that does not chain to {ca_file}: "
                              f"{name_text(other.subject)}")
        if when is not None:
            token = write("token.der", signature.time_stamp.dump())
            signed = write("signature.bin", signature.signer_info["signature"].native)
            tsa_certificates = [c.chosen for c in signature.time_stamp["content"]["certificates"]
                                if isinstance(c.chosen, x509.Certificate)] \
                if signature.time_stamp["content"]["certificates"].native else []
            command = ["openssl", "ts", "-verify", "-token_in", "-in", token, "-data", signed,
                       "-CAfile", tsa_ca_file]   # ts -verify trusts only what it is given
            if tsa_certificates:
                command += ["-untrusted", write("tsa.pem", _pem(tsa_certificates))]
                for number, other in enumerate(tsa_certificates):
                    checked = ["openssl", "verify", "-CAfile", tsa_ca_file, "-no-CApath", "-no-CAstore",
                               "-purpose", "any", "-attime", str(int(when.timestamp())),
                               "-untrusted", write("tsa.pem", _pem(tsa_certificates)),
                               write(f"tsa-{number}.pem", _pem([other]))]
                    if subprocess.run(checked, capture_output=True).returncode != 0:
                        raise Invalid(f"its time stamp carries a certificate that does not chain to {tsa_ca_file}: "
                                      f"{name_text(other.subject)}")
            if subprocess.run(command, capture_output=True).returncode != 0:
                raise Invalid(f"its time stamp does not verify against {tsa_ca_file} "
                              "or is not of this signature")


def signer_of(path):
    """The Signature of the image at PATH, its signer's key proven to have
    signed this very image."""
    with open(path, "rb") as source:
        data = source.read()
    signature = read(data)
    verify_signature(signature, data)
    return signature


def check_signs(signed_path, build_path):
    """Nothing when the image at SIGNED_PATH is the one at BUILD_PATH plus a
    signature that its signer's key made over it; else Invalid (or OSError,
    ValueError) saying why not."""
    with open(signed_path, "rb") as source, open(build_path, "rb") as build:
        signed, built = source.read(), build.read()
    verify_signature(read(signed), signed)
    difference = difference_from_build(signed, built)
    if difference:
        raise Invalid(difference)


def one_signer(images):
    """"FINGERPRINT SUBJECT" of the one certificate that signed each of
    IMAGES (its signer's key proven to have signed it): SIGNER's line.
    Invalid, saying why, for an image that is not so signed, or for images
    of more than one signer."""
    named = set()
    for image in images:
        try:
            signature = signer_of(image)
        except (Invalid, OSError) as error:
            raise Invalid(f"{image}: {error}") from None
        named.add(f"{format_fingerprint(signature.fingerprint)} {signature.subject}")
    if len(named) != 1:
        raise Invalid(f"{', '.join(images)} were not all signed by one certificate: {'; '.join(sorted(named))}")
    return named.pop()


def difference_from_build(signed, build):
    """None when SIGNED (bytes) is exactly BUILD plus a signature: BUILD's
    bytes, zeros to the next multiple of 8, and the certificate table, with
    only the checksum (that of the signed file) and the security directory
    entry (naming the table) changed. Else what differs first."""
    offset, size = security_directory(signed)
    if (0, 0) != security_directory(build):
        return "the build it is compared with is signed itself"
    if offset != (len(build) + 7) // 8 * 8:
        return (f"its certificate table starts at byte {offset}, not at the end of the "
                f"{len(build)}-byte build")
    if any(signed[len(build):offset]):
        return f"the bytes between the build's end ({len(build)}) and its certificate table are not zeros"
    pe = pefile.PE(data=signed, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY].get_file_offset()
    unchanged = bytearray(signed[:len(build)])
    unchanged[checksum:checksum + 4] = build[checksum:checksum + 4]
    unchanged[directory:directory + 8] = build[directory:directory + 8]
    if unchanged != build:
        first = next(i for i, (a, b) in enumerate(zip(unchanged, build)) if a != b)
        return f"without its signature it differs from the build (first difference at byte {first})"
    if pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        return "its checksum is not that of the signed file"
    return None


def check_certificate(certificate_pem, public_key_pem=None):
    """The signing certificate (the first in CERTIFICATE_PEM) is for code
    signing, and, given the signing key's public half, goes with it."""
    from cryptography.hazmat.primitives import serialization
    with open(certificate_pem, "rb") as source:
        certificate = crypto_x509.load_pem_x509_certificate(source.read())
    subject = name_text(x509.Certificate.load(certificate.public_bytes(serialization.Encoding.DER)).subject)
    if public_key_pem is not None:
        with open(public_key_pem, "rb") as source:
            key = serialization.load_pem_public_key(source.read())
        form = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        if key.public_bytes(*form) != certificate.public_key().public_bytes(*form):
            raise Invalid(f"the key does not belong to the certificate {subject}")
    try:
        usages = certificate.extensions.get_extension_for_class(crypto_x509.ExtendedKeyUsage).value
    except crypto_x509.ExtensionNotFound:
        usages = []
    if crypto_x509.ObjectIdentifier(CODE_SIGNING) not in usages:
        raise Invalid(f"the certificate '{subject}' is not for code signing (its extended key usage lacks Code Signing)")
