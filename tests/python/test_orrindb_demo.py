"""The quickstart example runs against the installed package and shows what
the README says it shows."""
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_the_quickstart_example_runs(tmp_path):
    memory = tmp_path / "caller.db"
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "orrindb_demo.py"), str(memory)],
                       capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = dict(line.split(None, 1) for line in r.stdout.splitlines() if " " in line)
    assert lines["orrindb"] == "1.0.5"
    recalled = json.loads(lines["recall"])
    assert [g["fields"]["object"] for g in recalled] == ["the billing service", "green tea"]
    assert json.loads(lines["latest"])["hash"] == lines["fact"]
    assert ["fact", "green tea"] in json.loads(lines["search"])
    assert ["event", "alice ordered a green tea with bob"] in json.loads(lines["search"])
    assert json.loads(lines["verify"]) == {"grains": 4, "integrity": "ok"}
    assert lines["refused"].startswith("VAL-E001: validation error: confidence must be between 0.0 and 1.0")
    # The memory was closed by dropping the object: the file is complete.
    assert memory.stat().st_size > 0
    assert "sqlite3" not in lines or lines["sqlite3"] == "ok, 4 grains"
