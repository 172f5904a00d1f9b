"""Another user who owns a release folder, for verify-release (put this
folder first on PYTHONPATH; release_checks.swapping_file gives the
variables): once the tool has opened KIVEX_SWAP_FILE for the first time, by
any name of Python's, the file at that path is replaced by a copy of
KIVEX_SWAP_WITH, as another user renames a file into place between two
reads. A tool that reads each file once reads what it opened; one that opens
it again reads the other."""
import builtins
import os
import shutil

_open, _os_open = builtins.open, os.open
_swapped = []


def _after_open(path):
    wanted = os.environ.get("KIVEX_SWAP_FILE")
    if wanted and not _swapped and isinstance(path, (str, bytes, os.PathLike)) \
            and os.path.abspath(os.fsdecode(path)) == os.path.abspath(wanted):
        _swapped.append(path)
        staged = wanted + ".swapping"
        shutil.copyfile(os.environ["KIVEX_SWAP_WITH"], staged)
        os.replace(staged, wanted)


def _swapping_open(file, *arguments, **keywords):
    opened = _open(file, *arguments, **keywords)
    _after_open(file)
    return opened


def _swapping_os_open(path, *arguments, **keywords):
    opened = _os_open(path, *arguments, **keywords)
    _after_open(path)
    return opened


builtins.open = _swapping_open
os.open = _swapping_os_open
