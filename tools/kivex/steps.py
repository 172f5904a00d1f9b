"""What the release tools share: every step checked, its failure one line
naming it; temporary folders made as mktemp makes them and removed on every exit,
SIGINT, SIGTERM and SIGHUP included; copies made as cp makes them; and the
tools beside this package run as processes.
"""
import filecmp
import os
import secrets
import shutil
import signal
import stat
import string
import subprocess
import sys

from . import errors, trusted

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The statuses a shell's trap gave for each: 128 and the signal's number.
SIGNALS = {signal.SIGHUP: 129, signal.SIGINT: 130, signal.SIGTERM: 143}


class Stop(errors.Error):
    """The tool stops: with STATUS, having said LINE (None: said already)."""


class Interrupted(BaseException):
    """A signal came: the tool ends by it, once it has cleaned up."""

    def __init__(self, number):
        super().__init__(number)
        self.number, self.status = number, SIGNALS[number]


def said(error):
    """An OSError's own text, one line: what failed and why."""
    if isinstance(error, OSError) and error.strerror:
        if error.filename2 is not None:   # a copy: either file may be at fault, the target most often
            return f"{error.filename} to {error.filename2}: {error.strerror}"
        return f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    return (str(error).strip().splitlines() or [type(error).__name__])[0]


def step(tool, what, action, *arguments):
    """ACTION(*ARGUMENTS), or a stop naming WHAT (and why)."""
    try:
        return action(*arguments)
    except OSError as error:
        raise Stop(f"{tool}: cannot {what} ({said(error)})") from None


def temporary_folder(parent, prefix):
    """A new folder PARENT/PREFIX followed by six letters or digits, open
    to this user alone, as `mktemp -d PARENT/PREFIXXXXXXX` makes it."""
    characters = string.ascii_letters + string.digits
    for _ in range(1000):
        path = os.path.join(parent, prefix + "".join(secrets.choice(characters) for _ in range(6)))
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue
    raise FileExistsError(f"no free name for {os.path.join(parent, prefix)}XXXXXX")


def work_folder():
    """A new folder in $TMPDIR (/tmp when it is unset or empty), as `mktemp -d` makes it."""
    return temporary_folder(os.environ.get("TMPDIR") or "/tmp", "tmp.")


def write_atomically(path, data):
    """PATH holds DATA (bytes, or text written as UTF-8 as it stands) whole,
    or is as it was: staged beside it in a new file, never through a link,
    and renamed into place."""
    partial = f"{path}.{os.getpid()}.partial"
    try:
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
        with os.fdopen(fd, "wb") as out:
            out.write(data.encode("utf-8") if isinstance(data, str) else data)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)


def write_into(folder, name, data):
    """FOLDER/NAME holds DATA (bytes), staged in a new file beside it and
    renamed into place. FOLDER is made (mode 0755, with the folders it is
    in) when it is not there; it and the way to it must be as the trusted
    module's rule has them (trusted.open_folder: no folder or link of
    another user's on the way, no folder others may write to but root's
    sticky ones, FOLDER this user's and no link). Everything happens through
    the descriptor that rule was checked on, so that nothing can be swapped
    in between."""
    fd, _ = trusted.open_folder(folder, make=True)
    partial = f".{name}.{os.getpid()}.partial"
    try:
        out = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=fd)
        with os.fdopen(out, "wb") as written:
            written.write(data)
        os.replace(partial, name, src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        try:
            os.unlink(partial, dir_fd=fd)
        except OSError:
            pass
        os.close(fd)


def git_environment():
    """This process's environment without what would point git at another
    repository than the folder it is given (GIT_DIR and the like)."""
    return {name: value for name, value in os.environ.items()
            if name not in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                            "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
                            "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM")}


def make_folders(path):
    """PATH and the folders it is in, as `mkdir -p` makes them."""
    os.makedirs(path, exist_ok=True)


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def copy_file(source, target):
    """SOURCE's bytes as TARGET, as cp copies a file: a new TARGET gets
    SOURCE's mode less the umask, one that exists keeps its own."""
    existed = os.path.lexists(target)
    shutil.copyfile(source, target)
    if not existed:
        os.chmod(target, stat.S_IMODE(os.stat(source).st_mode) & ~_umask())


def copy_tree(source, target):
    """SOURCE, a folder, copied as TARGET (made unless it exists), as
    `cp -r` copies it: links as links, folders and files as above."""
    if not os.path.isdir(target):
        os.mkdir(target, stat.S_IMODE(os.stat(source).st_mode))
    for entry in sorted(os.scandir(source), key=lambda entry: entry.name):
        into = os.path.join(target, entry.name)
        if entry.is_symlink():
            os.symlink(os.readlink(entry.path), into)
        elif entry.is_dir():
            copy_tree(entry.path, into)
        else:
            copy_file(entry.path, into)


def same_trees(first, second):
    """FIRST and SECOND hold the same names, and each file the same bytes
    (what `diff -r` finds no difference in)."""
    try:
        names = sorted(os.listdir(first))
        if names != sorted(os.listdir(second)):
            return False
        for name in names:
            one, other = os.path.join(first, name), os.path.join(second, name)
            if os.path.isdir(one) != os.path.isdir(other):
                return False
            if os.path.isdir(one):
                if not same_trees(one, other):
                    return False
            elif not filecmp.cmp(one, other, shallow=False):
                return False
    except OSError:
        return False
    return True


def remove(*paths):
    """Each of PATHS that is set gone, as rm -rf leaves it: a folder with all
    it holds, a link itself, never what it points to; what cannot be
    removed stays. No signal stops it halfway."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        for path in paths:
            if path and os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif path:
                try:
                    os.remove(path)
                except OSError:
                    pass
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def _interrupted(number, _frame):
    raise Interrupted(number)


def catch_signals():
    """From now on SIGHUP, SIGINT and SIGTERM raise Interrupted, so that the
    tool cleans up before it ends with the shell trap's status."""
    for number in SIGNALS:
        signal.signal(number, _interrupted)


def run_tool(name, *arguments, env=None, quiet=False):
    """tools/NAME ARGUMENTS as a process, its stderr passed on (and its
    stdout too, unless QUIET); its status. A signal that interrupts the
    wait is raised once the tool has ended, as a shell would: the same
    signal reached the tool from the terminal, or the tool runs on."""
    process = subprocess.Popen([os.path.join(TOOLS, name), *arguments], env=env,
                               stdout=subprocess.DEVNULL if quiet else None)
    try:
        return process.wait()
    except Interrupted:
        while True:
            try:
                process.wait()
                break
            except Interrupted:
                continue
        raise


def run_group(command, **keywords):
    """COMMAND's status, stdout and stderr (as communicate() gives them),
    run with KEYWORDS for Popen as a process group of its own: ended whole,
    and waited for, when this run is interrupted, so that nothing of it
    still writes while the work is removed."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True, **keywords)
    try:
        out, err = process.communicate()
    except BaseException:
        for ending, patience in ((signal.SIGTERM, 20), (signal.SIGKILL, None)):
            try:
                os.killpg(process.pid, ending)
                process.wait(patience)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                continue
        raise
    return process.returncode, out, err


def run_main(body, argv, killed_by_signal=False, interrupted_line=None):
    """BODY(argv) run as a command's main, the one place where its refusals
    and failures are caught: its status, or an Error's, once the Error has
    said its line. When a signal came: the status a shell's `trap 'exit 130'
    INT` (129, 143) gives, after INTERRUPTED_LINE on stderr if there is one,
    or, KILLED_BY_SIGNAL, the end by that signal that a shell with an EXIT
    trap alone has."""
    catch_signals()
    try:
        return body(argv)
    except errors.Error as error:
        error.say()
        return error.status
    except Interrupted as interrupted:
        if interrupted_line:
            print(interrupted_line, file=sys.stderr, flush=True)
        if killed_by_signal:
            sys.stdout.flush()
            signal.signal(interrupted.number, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [interrupted.number])
            os.kill(os.getpid(), interrupted.number)
        return interrupted.status
