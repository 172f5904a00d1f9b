"""Putting a staged folder in place of another, as the release tools do it:
in renames on one file system, so that no one ever sees half of either.

    replace(STAGING, FINAL)
        STAGING becomes FINAL. An earlier FINAL is exchanged with STAGING in
        one step (renameat2 RENAME_EXCHANGE) and then removed; it is first
        made sure that it can be removed, so that the tool either ends with
        FINAL in place and nothing else left, or fails with FINAL as it was.
    keep(STAGING, FINAL, ASIDE)
        STAGING becomes FINAL. An earlier FINAL is never removed: it is moved
        into the folder ASIDE first, under its own name and the time, and
        kept() gives the line that says where. Interrupted between the two
        renames, the earlier one is in ASIDE, whole.

(aside() moves a folder into ASIDE alone, as keep does.) Each failure is a
Refused or an OSError whose text is one line.
"""
import ctypes
import datetime
import fcntl
import os
import shutil
import struct

from . import errors

RENAME_EXCHANGE = 2
AT_FDCWD = -100
FS_IOC_GETFLAGS = 0x80086601
IMMUTABLE_OR_APPEND_ONLY = 0x00000010 | 0x00000020


class Refused(errors.Error):
    """A folder that cannot be put in place, or set aside: str() says why."""


def exchange(first, second):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise Refused(f"cannot exchange {first} and {second}: {os.strerror(error)}")


def _attributes(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(descriptor, FS_IOC_GETFLAGS, b"\0" * 4))[0]
    except OSError:
        return 0   # a file system without such attributes
    finally:
        os.close(descriptor)


def check_removable(folder):
    """Refused unless every entry under FOLDER can be removed: each folder is
    writable to us, and nothing is immutable or append-only."""
    def unreadable(error):
        raise Refused(f"{error.filename} cannot be emptied ({error.strerror})")

    for parent, folders, files in os.walk(folder, onerror=unreadable):
        if not os.access(parent, os.R_OK | os.W_OK | os.X_OK) or _attributes(parent) & IMMUTABLE_OR_APPEND_ONLY:
            raise Refused(f"{parent} cannot be emptied (not writable, immutable or append-only)")
        for name in files:
            path = os.path.join(parent, name)
            if not os.path.islink(path) and os.path.isfile(path) and _attributes(path) & IMMUTABLE_OR_APPEND_ONLY:
                raise Refused(f"{path} cannot be removed (immutable or append-only)")


def replace(staging, final):
    if not os.path.lexists(final):
        os.rename(staging, final)
        return
    check_removable(final)
    exchange(staging, final)
    try:
        shutil.rmtree(staging)
    except OSError as error:
        raise Refused(f"{final} is in place, but the earlier one, at {staging}, could not be removed: {error}")


def aside(folder, aside_folder):
    os.makedirs(aside_folder, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    name = os.path.basename(os.path.normpath(folder)).lstrip(".")
    target, number = os.path.join(aside_folder, f"{name}.{stamp}"), 1
    while os.path.lexists(target):
        number += 1
        target = os.path.join(aside_folder, f"{name}.{stamp}.{number}")
    os.rename(folder, target)
    return target


def keep(staging, final, aside_folder):
    """Where the earlier FINAL was set aside, or None when there was none."""
    earlier = aside(final, aside_folder) if os.path.lexists(final) else None
    try:
        os.rename(staging, final)
    except OSError:
        if earlier:
            os.rename(earlier, final)
        raise
    return earlier


def kept(final, earlier):
    """The line that says where keep set the earlier FINAL aside."""
    return f"set the earlier {final} aside as {earlier}"
