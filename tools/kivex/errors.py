"""The one base of every refusal and failure of the release tools, and the
statuses a command ends with. Every command's main goes through run_main
(steps.py), which catches Error once and ends with its status; nothing else
of the package catches it to say it.

    0    OK
    1    refused or failed: what was given does not hold, or a step failed
    2    usage: the arguments are wrong
    3    the build root cannot be made, entered or made read-only: a fault of
         the host, not of the sources
    128+n  ended by signal n (129 SIGHUP, 130 SIGINT, 143 SIGTERM), its work
         removed

This module imports nothing of the package: everything else may import it.
"""

OK, FAILED, USAGE, BUILD_ROOT = 0, 1, 2, 3


class Error(Exception):
    """A refusal or a failure: str() is its one line; STATUS is what the
    command ends with."""
    status = FAILED

    def __init__(self, line, status=None):
        super().__init__(line)
        if status is not None:
            self.status = status


class Usage(Error):
    """The arguments are wrong."""
    status = USAGE


class Malformed(Error):
    """A file that is not as its writer writes it; str() says how."""
