"""`make attest`: a rebuilder's word on a release, in in-toto's format. It
runs the whole of verify-release (tools/kivex/verify.py) and, only on its OK
and in the same run, writes the in-toto link of the step `rebuild` (see
tools/kivex/intoto.py), signed with the rebuilder's key, from the very bytes
that were verified: the release's files, the lock, the unsigned images it
built and the commit it checked out.

Any other verdict writes nothing and ends with its status: a rebuilder never
vouches for what it did not rebuild. The key is read first, from a file of
this user's that no one else may read or write, so that a key that cannot
be used costs no rebuild.

The link goes beside the release, never into it: into FOLDER, by default
RELEASE.attestations (KivexUninstall-VERSION.attestations/ next to
KivexUninstall-VERSION/), as rebuild.KEYID.link, staged there and renamed
into place; a link of the same key that is there already is replaced. A
folder that is there must be this user's, not a link, and closed to others'
writes, and no folder or link of another user's may be on the way to it
(steps.write_into): a folder that another user planted at that name, or one
they could swap on the way, is refused.

    tools/attest RELEASE --ca CA_FILE --signer FINGERPRINT|any [--tsa-ca TSA_CA_FILE]
                 --key KEY_FILE [--attestations FOLDER]
"""
import os

from . import intoto, steps, verify
from .release_files import Failed

USAGE = ("tools/attest RELEASE --ca CA_FILE --signer FINGERPRINT|any [--tsa-ca TSA_CA_FILE] --key KEY_FILE "
         "[--attestations FOLDER]")


def main(argv):
    return steps.run_main(command, argv)


def command(argv):
    parser = verify.arguments_parser(USAGE)
    parser.add_argument("--key")
    parser.add_argument("--attestations")
    arguments = parser.parse_args(argv)
    if not arguments.key:
        raise verify.failed(arguments, Failed("KEY", "arguments", "not given: the rebuilder's in-toto key "
                                              "(KEY=file, made by in-toto-keygen -t ed25519)"))
    try:
        key = intoto.private_key(arguments.key)
    except intoto.Refused as refused:
        raise verify.failed(arguments, Failed("KEY", "arguments", refused.line)) from None
    release = arguments.release.rstrip("/") or "/"
    folder = arguments.attestations or f"{os.path.abspath(release)}.attestations"
    try:
        within = os.path.realpath(release)
        inside = os.path.commonpath([os.path.realpath(folder), within]) == within
    except (OSError, RecursionError) as error:   # a link on the way changed, or links without end
        why = steps.said(error) if isinstance(error, OSError) else "more links on the way than can be followed"
        raise verify.failed(arguments, Failed("ATTESTATIONS", "arguments", f"{folder} cannot be resolved "
                                              f"({why})")) from None
    if inside:
        raise verify.failed(arguments, Failed("ATTESTATIONS", "arguments", f"{folder} is inside the release: the "
                                              "links go beside it, never into it"))
    checked, line = verify.verified(arguments)
    link = intoto.make_link(checked.contents, checked.lock_hash, checked.builds, checked.commit, checked.version,
                            key)
    name = intoto.link_name(key["keyid"])
    try:
        steps.write_into(folder, name, link)
    except OSError as error:
        raise steps.Stop(f"attest: cannot write {os.path.join(folder, name)} ({steps.said(error)})") from None
    print(line)
    print(f"attest: {os.path.join(folder, name)}: the link of the step {intoto.STEP}, signed with the key "
          f"{key['keyid'][:16]}")
    return 0
