#!/usr/bin/python3 -B
"""Every KIVEX_* name in the project, declared once with its meaning.

ENVIRONMENT lists the environment variables, by who sets them; OTHER_NAMES
lists the KIVEX_* names that are not environment variables (CMake variables
and a preprocessor macro), so that any other KIVEX_* name in the tree is an
undeclared one. docs/environment.md is made from this file:

    python3 tools/kivex/environment.py >docs/environment.md

and win64.lint.variables fails when the two differ, or when a KIVEX_* name
in the tree is missing here.
"""
from typing import NamedTuple


class Variable(NamedTuple):
    name: str
    read_by: str
    meaning: str


# (heading, who sets these, variables)
ENVIRONMENT = (
    ("Building", "you, or make's variables of the same meaning", (
        Variable("KIVEX_DEBIAN_MIRROR", "tools/rebuild, make lock (tools/kivex/build_root.py)",
                 "the Debian archive the build root's .deb files come from when no folder holds them; "
                 "`make MIRROR=url` sets it. Any archive that still holds the lock's versions, such as a "
                 "snapshot of Debian's; each file is checked against the lock's SHA-256 whatever its source"),
        Variable("KIVEX_DEBS", "tools/rebuild (tools/kivex/build_root.py)",
                 "a folder of .deb files, looked in before the mirror: those whose names end in `.deb`, "
                 "matched by SHA-256 whatever else their names hold; "
                 "`make DEBS=folder` sets it for every target but `make debs`, for which DEBS names the "
                 "folder that it writes"),
        Variable("KIVEX_BUILD_ROOTS", "tools/rebuild (tools/kivex/build_root.py)",
                 "where the pinned build roots are kept, each in a folder named by its lock's SHA-256 "
                 "(default `$XDG_CACHE_HOME/kivex/build-roots/`, or `~/.cache/kivex/build-roots/` without it)"),
    )),
    ("Signing and releasing", "the key holder, for make sign and make release", (
        Variable("KIVEX_SIGN_PKCS12", "tools/sign",
                 "a PKCS#12 file (.p12/.pfx) holding the code-signing certificate and its key"),
        Variable("KIVEX_SIGN_PASSWORD_FILE", "tools/sign",
                 "a file whose first line (a trailing CR dropped) is the password of the PKCS#12 file or "
                 "of an encrypted PEM key, or the token's PIN"),
        Variable("KIVEX_SIGN_CERT", "tools/sign",
                 "the certificate (with its chain) in PEM: with `KIVEX_SIGN_KEY` instead of PKCS#12, "
                 "or with a token's key"),
        Variable("KIVEX_SIGN_KEY", "tools/sign", "the private key in PEM, instead of PKCS#12"),
        Variable("KIVEX_SIGN_PKCS11_MODULE", "tools/sign",
                 "instead of a key file: the token's PKCS#11 module (.so)"),
        Variable("KIVEX_SIGN_PKCS11_KEY", "tools/sign",
                 "the key's `pkcs11:` URI in the token, without a PIN in it"),
        Variable("KIVEX_SIGN_TIMESTAMP_URL", "tools/sign",
                 "an RFC 3161 time-stamp server; `make sign` signs without one, `make release` requires it"),
        Variable("KIVEX_SIGN_REQUIRE_TIMESTAMP", "tools/sign",
                 "any value but the empty one (`0` too): refuse to sign without a time-stamp server "
                 "(tools/release sets it to `1`)"),
    )),
    ("Tests: what you may set", "you, when running the tests", (
        Variable("KIVEX_PE32_RUNNER", "harness/run",
                 "`guest`: run the PE32's cases in the emulated guest even where the host runs i386 code "
                 "(the `win32-guest` preset sets it); `native`: insist on the host's own wine32"),
        Variable("KIVEX_HARNESS_WAIT", "harness/run",
                 "how many seconds a second run on the same build tree waits for the first to end before "
                 "it refuses (default 3600)"),
        Variable("KIVEX_TEST_SYSTEMS", "tests/verifying/container.py",
                 "where the minimal Debian systems of the verifier's checks are kept "
                 "(default `$XDG_CACHE_HOME/kivex/test-systems/`, or `~/.cache/kivex/test-systems/` without it)"),
        Variable("KIVEX_KIT_TIME_LIMIT", "the kit's kit-report.exe",
                 "seconds each of the kit's programs may run before it is ended, with all it started, and "
                 "its case counted as failed (default 600)"),
    )),
    ("Tests: set by the tests themselves", "ctest, the harness and the checks; not meant to be set by hand", (
        Variable("KIVEX_CASE", "harness/run",
                 "the ctest case a program runs for, under whose name the guest keeps its result"),
        Variable("KIVEX_SETTING", "harness/run",
                 "the Wine setting a case runs in: `win32`, `wow64` or `win64`"),
        Variable("KIVEX_CTEST", "harness/run", "the ctest that lists the guest's cases (ctest sets it to itself)"),
        Variable("KIVEX_GUEST_BOOT", "harness/run",
                 "another program to boot the guest with, in place of harness/guest/boot "
                 "(the harness's own checks use a stand-in)"),
        Variable("KIVEX_WINE_LOADER", "tests/kit/check-kit",
                 "the Wine loader of the setting a script case runs in"),
        Variable("KIVEX_KIT_FILTER", "tests/kit/check-kit", "the filter check-kit passes to the kit's runner"),
        Variable("KIVEX_VERIFY_BUILDS", "tools/verify-release",
                 "a folder of the release table's own, from which a run takes the checkout's builds of the "
                 "run before, only where this user alone can have written them; `make verify-release` "
                 "unsets it, so that every verifier builds afresh"),
        Variable("KIVEX_TEST_PORT", "tests/verifying/container.py",
                 "the port of the mirror on 127.0.0.1 that a verifier's command reaches"),
        Variable("KIVEX_FAIL_COPY_TO", "tests/lib/failing-copy/",
                 "a glob: the copy to it fails, as on a full disk"),
        Variable("KIVEX_FAIL_COPY_STATUS", "tests/lib/failing-copy/",
                 "`0`: the failing copy claims success (default 1)"),
        Variable("KIVEX_SWAP_FILE", "tests/lib/swapping-file/",
                 "a file that is replaced, once the tool has first opened it, as another user would between two "
                 "reads"),
        Variable("KIVEX_SWAP_WITH", "tests/lib/swapping-file/", "what KIVEX_SWAP_FILE is replaced with"),
        Variable("KIVEX_STANDIN_OUT", "tests/programs/dolvarkinetto.cpp",
                 "the stand-in uninstaller's folder for report.txt and ended.txt"),
        Variable("KIVEX_STANDIN_ACT", "tests/programs/dolvarkinetto.cpp",
                 "what the stand-in uninstaller does: `exit N`, `sleep MS`, `crash`, `hold NAME` or `spawn ACT`"),
        Variable("KIVEX_STANDIN_HANDLE", "tests/programs/dolvarkinetto.cpp",
                 "a handle value whose validity the stand-in reports (was a handle inherited?)"),
        Variable("KIVEX_E2E_TOKEN", "tests/programs/dolvarkinetto.cpp",
                 "a value the end-to-end case sets and the stand-in reports: the environment came through"),
        Variable("KIVEX_HANG_MARKER", "tests/kit/fixtures/hanging_test.cpp",
                 "a marker that the kit's hanging fixture puts on the command line of the stand-in it "
                 "starts and waits for, by which check-kit finds that process"),
    )),
)

# KIVEX_* names that are not environment variables.
OTHER_NAMES = (
    Variable("KIVEX_WINDOWS_ARCH", "CMake", "the architecture a build tree is for: `win32` or `win64`"),
    Variable("KIVEX_MINGW_TRIPLET", "CMake", "the mingw-w64 target of a toolchain file"),
    Variable("KIVEX_MINGW_PROCESSOR", "CMake", "CMAKE_SYSTEM_PROCESSOR of a toolchain file"),
    Variable("KIVEX_WOW64_CXX", "CMake", "the x64 compiler of the WoW64 cases' 64-bit stand-in, in the PE32's tree"),
    Variable("KIVEX_SETTINGS", "CMake", "the Wine settings a build tree's cases run in"),
    Variable("KIVEX_HARNESS", "CMake", "harness/run, the runner of every Windows program"),
    Variable("KIVEX_HARNESS_STATE", "CMake", "the harness's state folder in a build tree"),
    Variable("KIVEX_NO_RUNTIME_SCRIPT", "CMake", "the linker script of the images that carry no runtime"),
    Variable("KIVEX_SOURCE_DIR", "CMake", "the checkout, for the no-runtime fixtures' project"),
    Variable("KIVEX_STALE", "C preprocessor", "a macro that only a flag let into a build would define"),
)


def variables(heading):
    """The names of the environment variables under HEADING."""
    return tuple(variable.name for title, _, group in ENVIRONMENT if title == heading for variable in group)


def declared():
    """Every declared name: {name: True for an environment variable}."""
    names = {variable.name: False for variable in OTHER_NAMES}
    names.update((variable.name, True) for _, _, variables in ENVIRONMENT for variable in variables)
    return names


def markdown():
    lines = ["# Environment variables", "",
             "Every `KIVEX_*` environment variable, with its meaning. This page is made from",
             "`tools/kivex/environment.py` (`python3 tools/kivex/environment.py >docs/environment.md`);",
             "`win64.lint.variables` fails when the two differ, or when a `KIVEX_*` name in the tree is",
             "declared nowhere.", ""]
    for heading, setter, variables in ENVIRONMENT:
        lines += [f"## {heading}", "", f"Set by {setter}.", "", "| variable | read by | meaning |",
                  "| --- | --- | --- |"]
        lines += [f"| `{v.name}` | {v.read_by} | {v.meaning} |" for v in variables]
        lines.append("")
    lines += ["## Other `KIVEX_*` names", "", "These are no environment variables: setting them in the shell "
              "changes nothing.", "", "| name | kind | meaning |", "| --- | --- | --- |"]
    lines += [f"| `{v.name}` | {v.read_by} | {v.meaning} |" for v in OTHER_NAMES]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(markdown(), end="")
