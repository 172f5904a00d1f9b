"""`make layout`: the project's in-toto layout for a release of this
checkout, made from trust/rebuilders.json (the rebuilders' public keys, k
and the expiry) and signed with the owner's key (not the Authenticode key):
a release is trusted when k of those rebuilders' links agree with every
file in its folder, and nothing else is there (tools/kivex/intoto.py).

It refuses a file that lists fewer rebuilders than k, an expiry that has
passed or lies more than two years ahead (a layout trusts each key it lists
until it expires, a leaked one too): renewing the layout is a later expiry in
the file, committed, and the layout made again. The layout is staged beside
its place and renamed into it.

    tools/layout --key KEY_FILE [--rebuilders FILE] [--layout FILE]

FILE defaults to dist/release/KivexUninstall-VERSION.attestations/root.layout,
beside the release and its rebuilders' links.
"""
import argparse
import os

from . import errors, facts, intoto, steps


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise errors.Usage(f"usage: tools/layout --key KEY_FILE [--rebuilders FILE] [--layout FILE] ({message})")


def main(argv):
    return steps.run_main(command, argv)


def command(argv):
    parser = Parser(add_help=False)
    parser.add_argument("--key")
    parser.add_argument("--rebuilders", default=intoto.REBUILDERS)
    parser.add_argument("--layout")
    arguments = parser.parse_args(argv)
    if not arguments.key:
        raise steps.Stop("layout: KEY is not given: the owner's in-toto key (KEY=file, in-toto-keygen -t ed25519)")
    try:
        rebuilders = intoto.Rebuilders(arguments.rebuilders)
    except errors.Malformed as error:
        raise steps.Stop(f"layout: {error}") from None
    if len(rebuilders.keys) < rebuilders.threshold:
        raise steps.Stop(f"layout: {arguments.rebuilders} lists {len(rebuilders.keys)} rebuilders, fewer than its "
                         f"threshold of {rebuilders.threshold}: add their public keys first (docs/releasing.md)")
    if intoto.expired(rebuilders.expires):
        raise steps.Stop(f"layout: {arguments.rebuilders}: its expiry {rebuilders.expires} has passed: set a later "
                         "one to renew the layout")
    if intoto.too_far(rebuilders.expires):
        raise steps.Stop(f"layout: {arguments.rebuilders}: its expiry {rebuilders.expires} lies more than "
                         f"{intoto.MOST_AHEAD.days} days ahead: a layout is renewed at least every two years, as "
                         "it trusts each key it lists until then")
    try:
        key = intoto.private_key(arguments.key)
    except intoto.Refused as refused:
        raise steps.Stop(f"layout: {refused.line}") from None
    owner = intoto.identity({"keytype": key["keytype"], "keyval": {"public": key["keyval"]["public"]}})
    if any(intoto.identity(public) == owner for public in rebuilders.keys.values()):
        raise steps.Stop("layout: KEY is one of the rebuilders' keys: the owner's key signs the layout, and no "
                         "rebuilder's")
    path = arguments.layout or os.path.join("dist", "release", f"{facts.release_name(facts.version())}.attestations",
                                            "root.layout")
    data = intoto.make_layout(rebuilders, key, intoto.release_files())
    try:
        steps.write_into(os.path.dirname(os.path.abspath(path)), os.path.basename(path), data)
    except OSError as error:
        raise steps.Stop(f"layout: cannot write {path} ({steps.said(error)})") from None
    print(f"layout: {path}: {rebuilders.threshold} of {len(rebuilders.keys)} rebuilders "
          f"({', '.join(rebuilders.keys)}), until {rebuilders.expires}, signed with the owner's key "
          f"{key['keyid'][:16]}")
    return 0
