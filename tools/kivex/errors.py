"""The one base of every refusal and failure of the release tools, and the
statuses a command ends with. Every command's main goes through
steps.run_main, which catches Error once, has it say its line, and ends with
its status:

    0      OK
    1      refused or failed: what was given does not hold, or a step failed
           (verify-release: any verdict but OK, a build root that cannot be
           made included, said as such in the verdict)
    2      usage: the arguments are wrong
    3      the build root cannot be made, entered or made read-only: a fault
           of the host, not of the sources (tools/rebuild)
    128+n  ended by signal n (129 SIGHUP, 130 SIGINT, 143 SIGTERM), once its
           work is removed

This module imports nothing of the package: everything else may import it.
"""
import sys

OK, FAILED, USAGE, BUILD_ROOT = 0, 1, 2, 3


class Error(Exception):
    """A refusal or a failure. LINE is what it says (None: said already),
    STATUS what the command then ends with."""
    status = FAILED

    def __init__(self, line, status=None):
        super().__init__(line)
        self.line = line
        if status is not None:
            self.status = status

    def say(self):
        """LINE on stderr, where a command says why it failed."""
        if self.line is not None:
            print(self.line, file=sys.stderr, flush=True)


class Usage(Error):
    """The arguments are wrong: LINE says how to give them."""
    status = USAGE


class Malformed(Error):
    """A file that is not as its writer writes it; str() says how."""
