"""Builds the launcher, the tests and the stand-in programs in every build
tree (cmake --preset ARCH, for each of facts.ARCHES), quietly: each
tree's output goes to build/ARCH.log, and only a failure shows it, with the
end of that log. Status 1 when a build fails.

    tools/build
"""
import os
import re
import subprocess
import sys

from . import steps
from .facts import ARCHES, SOURCE_DIR

# How much of a failed build's log is shown.
TAIL_LINES = 40


def tail(data, count):
    """The last COUNT lines of DATA, as tail -n gives them."""
    return b"".join(re.findall(rb"[^\n]*\n|[^\n]+\Z", data)[-count:])


def main(argv):
    return steps.run_main(build, argv)


def build(argv):
    os.chdir(SOURCE_DIR)
    jobs = str(len(os.sched_getaffinity(0)))
    os.makedirs("build", exist_ok=True)
    for arch in ARCHES:
        log = f"build/{arch}.log"
        with open(log, "wb") as out:
            built = all(subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode == 0
                        for command in (["cmake", "--preset", arch], ["cmake", "--build", "--preset", arch, "-j", jobs]))
        if not built:
            print(f"build: the {arch} build failed; the end of {log}:", file=sys.stderr, flush=True)
            with open(log, "rb") as said:
                sys.stderr.buffer.write(tail(said.read(), TAIL_LINES))
            sys.stderr.buffer.flush()
            return 1
    return 0
