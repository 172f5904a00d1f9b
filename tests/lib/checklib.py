"""The checks' one library: "ok" and "FAIL" lines, a count of failures and
the exit status that follows from it; the checkout's own files; and the
driver of a table of cases."""
import os
import re
import stat
import sys
import time


class Checks:
    def __init__(self):
        self.failures = 0

    def ok(self, name):
        print(f"ok    {name}", flush=True)

    def bad(self, name):
        print(f"FAIL  {name}", flush=True)
        self.failures += 1

    def expect(self, name, passed, detail=""):
        if passed:
            self.ok(name)
        else:
            self.bad(f"{name}{': ' + detail if detail else ''}")
        return passed

    def check(self, name, passed, detail=""):
        """Like expect, but the line carries DETAIL whether it passed or not."""
        line = f"{name}: {detail}" if detail else name
        if passed:
            self.ok(line)
        else:
            self.bad(line)
        return passed

    def finish(self, what):
        if self.failures:
            print(f"{self.failures} {what} failed")
            sys.exit(1)


# What a checkout holds besides its own files: git's, the build trees, the
# images and releases, Python's caches.
NOT_SOURCES = {".git", "build", "dist", "__pycache__"}


def tree_files(root):
    """Every file of the checkout at ROOT, as paths relative to it, sorted."""
    found = []
    for folder, folders, files in os.walk(root):
        if folder == str(root):
            folders[:] = [name for name in folders if name not in NOT_SOURCES]
        else:
            folders[:] = [name for name in folders if name != "__pycache__"]
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files]
    return sorted(found)


# A table of cases, as one driver runs it: a case is a name, its inputs, the
# status it must end with, the line it must say, and the paths it must leave
# as they were.
NONZERO = "not 0"


class Case:
    """LINES: how many lines the output must have (None: any number); TIMED:
    the line says how long the run took."""

    def __init__(self, name, inputs, status, message="", unchanged=(), lines=None, timed=False):
        self.name, self.inputs, self.status, self.message = name, inputs, status, message
        self.unchanged, self.lines, self.timed = unchanged, lines, timed


def snapshot(path, files=False):
    """What PATH holds, to compare: by each entry's path below it, its type
    and mode, and a file's bytes or a link's target; never opening anything
    but a plain file, so that a FIFO or a dangling link is safe to meet.
    FILES: its plain files alone, so that its keys list them."""
    def entry(full):
        status = os.lstat(full)
        if stat.S_ISREG(status.st_mode):
            with open(full, "rb") as file:
                return status.st_mode, file.read()
        return status.st_mode, os.readlink(full) if stat.S_ISLNK(status.st_mode) else None

    path = str(path)
    if not os.path.lexists(path):
        return None
    found = {} if files else {"": entry(path)}
    for folder, folder_names, file_names in os.walk(path):
        for name in folder_names + file_names:
            full = os.path.join(folder, name)
            if not files or stat.S_ISREG(os.lstat(full).st_mode):
                found[os.path.relpath(full, path)] = entry(full)
    return found


def run_table(checks, cases, run):
    """Each case of CASES, run by RUN(*case.inputs) -> (status, output): it
    must end with its status (NONZERO: any but 0), say its message (a regular
    expression, found in a line of the output) and leave its paths as they
    were. The ok line names what it said, from the message to the line's end."""
    for case in cases:
        before = [snapshot(path) for path in case.unchanged]
        started = time.monotonic()
        status, output = run(*case.inputs)
        took = f" ({time.monotonic() - started:.1f} s)" if case.timed else ""
        said = re.search(case.message + ".*", output) if case.message else None
        problems = []
        if (status == 0) if case.status == NONZERO else status != case.status:
            problems.append(f"status {status}, wanted {case.status}")
        if case.message and not said:
            problems.append(f"it did not say /{case.message}/")
        if case.lines is not None and len(output.strip().splitlines()) != case.lines:
            problems.append(f"{len(output.strip().splitlines())} lines, not {case.lines}")
        problems += [f"{path} changed" for path, was in zip(case.unchanged, before) if snapshot(path) != was]
        if problems:
            checks.bad(f"{case.name}: {'; '.join(problems)}{took}: {output.strip()}")
        else:
            checks.ok(f"{case.name}: {said.group() if said else f'status {status}'}{took}")
