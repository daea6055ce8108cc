"""Names the oracles' versions in the run's header and beside every failure,
so that a difference caused by an oracle that moved is recognised as such."""
import shutil
import subprocess

import pytest


def _oracle_versions():
    parts = []
    sqlite3 = shutil.which("sqlite3")
    if sqlite3:
        out = subprocess.run([sqlite3, "--version"], capture_output=True, text=True).stdout.split()
        parts.append("sqlite3 " + (out[0] if out else "unknown"))
    else:
        parts.append("sqlite3 not found")
    try:
        import apsw

        parts.append("apsw %s (SQLite %s)" % (apsw.apswversion(), apsw.sqlite_lib_version()))
    except ImportError:
        parts.append("apsw not installed")
    return "oracles: " + ", ".join(parts)


def pytest_report_header(config):
    return _oracle_versions()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        report.sections.append(("oracles", _oracle_versions()))
