"""Where the tools may trust a path: a folder that no other local user can
have chosen, moved or filled, reached by descriptors so that what was
looked at is what is used.

The rule, for every folder on the way to one the tools keep work in (the
build roots, the rebuilders' links):

  - each folder on the way is root's or this user's, and neither its group
    nor others may write to it (an ACL's write shows in the group's bits),
    but for root's own with the sticky bit, such as /tmp, where no one
    removes or renames what another owns;
  - each link on the way is root's or this user's, and is followed once;
  - the folder itself is this user's, not a link, and neither its group
    nor others may write to it.

Only root and this user can then change where the path leads or what the
folder holds.
"""
import errno
import os
import stat

# As many links as the kernel follows on one path.
MOST_LINKS = 40
FOLDER = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC


class Untrusted(PermissionError):
    """WHERE is a folder or link that another user may have chosen; its
    strerror says so in words that callers quote."""

    def __init__(self, where, why, path):
        super().__init__(errno.EPERM, why, path)
        self.where = where


OTHERS = "belongs to another user or others may write to it"


def on_the_way(status):
    """Whether a folder of STATUS may be on the way: root's or this user's,
    and others may replace nothing in it."""
    user = os.geteuid()
    if not stat.S_ISDIR(status.st_mode) or status.st_uid not in (0, user):
        return False
    return not status.st_mode & 0o022 or (status.st_uid == 0 and bool(status.st_mode & stat.S_ISVTX))


def own(status):
    """Whether a folder of STATUS is this user's and no one else may write to it."""
    return stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid() and not status.st_mode & 0o022


def open_folder(path, make=False, mode=0o755):
    """(descriptor, real path) of the folder PATH, checked by the rule above
    on the very folders it opens; Untrusted (an OSError) names the folder or
    link that breaks it, and any other OSError why PATH cannot be reached,
    naming where. MAKE: the folders missing on the way are made, with MODE.
    The descriptor (O_PATH: for *at calls, fstat and nothing else) is the
    caller's to close."""
    user = os.geteuid()
    parts = [part for part in os.path.join(os.getcwd(), path).split("/") if part not in ("", ".")]
    parts.reverse()   # a stack: the next name last
    # O_PATH: a folder that this user may enter but not read (0711) is on
    # the way too, and nothing is opened for reading that is not a folder.
    opened = [os.open("/", FOLDER)]
    names = []   # the real path's names, one a descriptor in OPENED after the first
    links = 0

    def where(name=None):
        return "/" + "/".join(names + ([name] if name else []))
    try:
        while parts:
            name = parts.pop()
            if name == "..":
                if names:
                    names.pop()
                    os.close(opened.pop())
                continue
            fd = opened[-1]
            if not on_the_way(os.fstat(fd)):
                raise Untrusted(where(), f"{where()} {OTHERS}", path)
            try:
                # Never through a link: one is looked at below, and followed
                # only once it is known to be root's or this user's.
                opened.append(os.open(name, FOLDER | os.O_NOFOLLOW, dir_fd=fd))
                names.append(name)
                continue
            except OSError as error:
                failed = type(error)(error.errno, error.strerror, where(name))
            try:
                status = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                if not make:
                    raise failed from None
                status = None
            if status is None:
                try:
                    os.mkdir(name, mode, dir_fd=fd)
                except FileExistsError:   # made meanwhile: looked at as any other
                    pass
                except OSError as error:
                    raise type(error)(error.errno, error.strerror, where(name)) from None
                parts.append(name)
            elif stat.S_ISLNK(status.st_mode):
                if status.st_uid not in (0, user):
                    raise Untrusted(where(name), f"{where(name)} is a link of another user's", path)
                if not parts:
                    raise Untrusted(where(name), "it is a link", path)
                links += 1
                if links > MOST_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                target = os.readlink(name, dir_fd=fd)
                if target.startswith("/"):
                    while names:
                        names.pop()
                        os.close(opened.pop())
                parts.extend(reversed([part for part in target.split("/") if part not in ("", ".")]))
            elif status.st_uid not in (0, user):   # another user's entry, whatever it is now
                raise Untrusted(where(name), f"{where(name)} {OTHERS}", path)
            else:
                raise failed
        if not own(os.fstat(opened[-1])):
            raise Untrusted(where(), f"{where()} {OTHERS}", path)
        fd = opened.pop()
        return fd, where()
    finally:
        for fd in opened:
            os.close(fd)
