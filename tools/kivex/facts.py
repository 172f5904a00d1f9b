"""The facts that every tool and check reads, written once: the checkout's
folder, the architectures, the image's and product's names, the version, each
architecture's toolchain file, the sources the images are built from, and the
names of a release folder and of the kit. It imports nothing of the package
but errors, so everything may import it.

    tools/facts arches      the architectures, one line, blank-separated
                            (for the Makefile and bench/run)
"""
import json
import os
import re
import sys

from .errors import Malformed

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCK = os.path.join(SOURCE_DIR, "toolchain", "build-root.lock")
ARCHES = ("win32", "win64")
BASE_NAME = "KivexUninstall"
IMAGE_NAME = f"{BASE_NAME}.exe"
PRODUCT = "Kivex uninstall launcher"

# What the images are built from: the sources that tools/rebuild copies into
# the build root, the presets that name each architecture's toolchain file,
# and the lock of the root it builds them in.
COPIED_SOURCES = ("CMakeLists.txt", "src", "cmake")
IMAGE_SOURCES = (*COPIED_SOURCES, "CMakePresets.json", "toolchain")


def version(source_dir=SOURCE_DIR):
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(rf"^project\({BASE_NAME} VERSION ([0-9]+(?:\.[0-9]+)*)[ )]", cmake.read(), re.M)
    if not found:
        raise Malformed(f"CMakeLists.txt: no 'project({BASE_NAME} VERSION ...)'")
    return found.group(1)


def toolchain_file(arch, source_dir=SOURCE_DIR):
    """The toolchain file of ARCH's build, as a path inside the checkout
    (cmake/toolchains/...): the one that CMakePresets.json's configure preset
    ARCH names, itself or through the presets it inherits, so that the build
    trees and tools/rebuild compile each architecture with the same one."""
    try:
        with open(os.path.join(source_dir, "CMakePresets.json"), encoding="utf-8") as presets:
            found = {preset.get("name"): preset for preset in json.load(presets).get("configurePresets", [])}
    except (OSError, ValueError, AttributeError) as error:
        raise Malformed(f"CMakePresets.json: cannot read its configure presets: {error}") from None
    wanted, seen = [arch], set()
    while wanted:
        name = wanted.pop(0)
        preset = found.get(name)
        if name in seen or not isinstance(preset, dict):
            continue
        seen.add(name)
        if "toolchainFile" in preset:
            path = preset["toolchainFile"]
            if not isinstance(path, str) or not path.startswith("${sourceDir}/"):
                break
            return path[len("${sourceDir}/"):]
        inherits = preset.get("inherits", [])
        wanted += [inherits] if isinstance(inherits, str) else list(inherits)
    raise Malformed(f"CMakePresets.json: the configure preset {arch} names no toolchain file in the checkout "
                    "(${sourceDir}/...)")


def image(arch):
    """The image's path inside a dist or release folder."""
    return f"{arch}/{IMAGE_NAME}"


def unsigned_image(arch):
    """SHA256SUMS's name for the unsigned build of a release's image (not shipped)."""
    return f"unsigned/{arch}/{IMAGE_NAME}"


def release_name(version_text):
    """The folder of a release of VERSION_TEXT (dist/release/NAME)."""
    return f"{BASE_NAME}-{version_text}"


def kit_name(version_text):
    """The kit's folder in its zip; the zip is this name and .zip."""
    return f"{BASE_NAME}-{version_text}-windows-tests"


def main(arguments):
    # Its only failure is a wrong argument, said as run_main says one: this
    # leaf imports nothing that could run it.
    if arguments == ["arches"]:
        print(" ".join(ARCHES))
        return 0
    print(__doc__.split("\n\n")[-1].rstrip(), file=sys.stderr)
    return 2
