"""A full disk for the release tools (put this folder first on PYTHONPATH;
release_checks.failing_copy gives the variables): a copy by shutil.copyfile
whose destination matches the glob KIVEX_FAIL_COPY_TO is made, then cut to
its first 1000 bytes, and it fails as on a full disk (ENOSPC), or with
KIVEX_FAIL_COPY_STATUS=0 it returns as if all went well. Any other copy is
the real one."""
import errno
import fnmatch
import os
import shutil

_copyfile = shutil.copyfile


def _failing_copyfile(source, target, *arguments, **keywords):
    result = _copyfile(source, target, *arguments, **keywords)
    pattern = os.environ.get("KIVEX_FAIL_COPY_TO")
    if pattern and fnmatch.fnmatchcase(os.fspath(target), pattern):
        if os.path.getsize(target) > 1000:
            os.truncate(target, 1000)
        if os.environ.get("KIVEX_FAIL_COPY_STATUS", "1") != "0":
            # As shutil reports a write that failed: both files named, the source first.
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.fspath(source), None, os.fspath(target))
    return result


shutil.copyfile = _failing_copyfile
