"""The checks' one library: "ok" and "FAIL" lines, a count of failures, and
the exit status that follows from it."""
import os
import sys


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
