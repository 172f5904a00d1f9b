"""What the harness's own checks share: the runner, loaded as a module (its
commands are run as a process, as ctest runs them), and the ok/FAIL lines
with their count."""
import importlib.machinery
import importlib.util
import os
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUNNER = HERE.parent.parent / "harness"
RUN = RUNNER / "run"
import checklib


def load_runner():
    loader = importlib.machinery.SourceFileLoader("harness_run", str(RUN))
    found = importlib.util.spec_from_loader("harness_run", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def run(*arguments, env=None, **options):
    """A command of the runner: (status, its output and complaints)."""
    done = subprocess.run([str(RUN), *map(str, arguments)], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    return done.returncode, done.stdout.decode(errors="replace")


class Checks(checklib.Checks):
    def expect_run(self, name, status, text, *arguments, env=None):
        """The runner's STATUS, and TEXT in what it said."""
        got, said = run(*arguments, env=env)
        self.expect(name, got == status and text in said, f"status {got}, output: {said}")


def environment(**values):
    env = dict(os.environ)
    for name, value in values.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env
