"""The oracles the tests compare with. Without one, a test that needs it
skips on a developer's machine and fails under CI (scripts/test.sh sets
TESTING=true): a suite whose oracle is gone compares nothing and would pass
all the same."""
import functools
import os
import shutil

import pytest

SQLITE3 = os.environ.get("QUARN_SQLITE3") or shutil.which("sqlite3")


def missing(oracle):
    """Skips the running test, or fails it under CI."""
    if os.environ.get("TESTING") == "true":
        pytest.fail(f"{oracle} is missing; the tests that compare with it must not skip in CI "
                    "(scripts/install-deps.sh installs it)")
    pytest.skip(f"{oracle} is not installed")


def require_sqlite3():
    """The sqlite3 command's path, for a test that runs it."""
    if SQLITE3 is None:
        missing("the sqlite3 command")
    return SQLITE3


def needs_sqlite3(test):
    """Marks a test that runs the sqlite3 command."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        require_sqlite3()
        return test(*args, **kwargs)
    return run
