import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # The tests' temporary folders go into one of this run's own, removed when it ends (pytest's
    # default keeps the last runs under $TMPDIR/pytest-of-<user>).
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="vyx-pytest-")
        config.add_cleanup(lambda: shutil.rmtree(config.option.basetemp, ignore_errors=True))


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter and fails the test when it fails."""

    def run(*parts, pythonpath=None):
        code = "\n".join(textwrap.dedent(part) for part in parts)
        env = dict(os.environ)
        if pythonpath is not None:
            env["PYTHONPATH"] = pythonpath
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        return result.stdout

    return run
