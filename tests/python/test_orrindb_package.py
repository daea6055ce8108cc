"""The installed orrindb package: its shape, its stubs and its wheel.

These run against the module that scripts/test.sh installs into the project's
virtual environment (pip install .), never against the build tree.
"""
import glob
import inspect
import os
import subprocess
import sys
import zipfile

import pytest

import orrindb

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_module_attributes():
    assert orrindb.__version__ == "1.0.5"
    assert orrindb.__all__ == ["OrrinDB", "__version__"]
    public = {name for name in dir(orrindb) if not name.startswith("__")}
    assert public == {"OrrinDB"}
    assert orrindb.OrrinDB.__module__ == "orrindb"


def test_class_is_final_and_slotless():
    with pytest.raises(TypeError):
        type("Sub", (orrindb.OrrinDB,), {})
    assert orrindb.OrrinDB.__base__ is object
    assert "__dict__" not in dir(orrindb.OrrinDB)
    assert "__weakref__" not in dir(orrindb.OrrinDB)
    assert "__init__" not in vars(orrindb.OrrinDB)
    assert not hasattr(orrindb.OrrinDB, "close")
    assert not hasattr(orrindb.OrrinDB, "__enter__")


def test_class_signature_and_doc():
    sig = inspect.signature(orrindb.OrrinDB)
    assert list(sig.parameters) == ["path", "ns", "passphrase", "actor", "telemetry", "index_text"]
    assert sig.parameters["passphrase"].default is None
    assert sig.parameters["ns"].default is Ellipsis
    doc = orrindb.OrrinDB.__doc__
    assert doc.startswith("One memory = one file.")
    assert "interpreter lock" in doc


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def test_stubs_match_the_module(tmp_path):
    # Run away from the checkout so that only the installed package is seen.
    r = run([sys.executable, "-m", "mypy.stubtest", "orrindb"], cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_stubs_reach_a_type_checker(tmp_path):
    # py.typed makes the installed stubs visible to a checker of user code.
    user = tmp_path / "user.py"
    user.write_text("import orrindb\n"
                    "v: int = orrindb.__version__\n")
    r = run([sys.executable, "-m", "mypy", "--no-incremental", str(user)], cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' in r.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # The build folder is the one pip install used, so this only packs.
    out = tmp_path_factory.mktemp("wheel")
    r = run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(out), ROOT])
    assert r.returncode == 0, r.stdout + r.stderr
    wheels = glob.glob(str(out / "*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_one_abi3_wheel(wheel):
    name = os.path.basename(wheel)
    assert name.startswith("orrindb-1.0.5-cp311-abi3-"), name
    with zipfile.ZipFile(wheel) as z:
        files = sorted(n for n in z.namelist() if not n.startswith("orrindb-1.0.5.dist-info/"))
    assert files == ["orrindb/__init__.abi3.so", "orrindb/__init__.pyi", "orrindb/py.typed"]


PYENV = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
LATER_PYTHONS = sorted(glob.glob(os.path.join(PYENV, "versions", "3.1[2-9]*", "bin", "python3")))


@pytest.mark.skipif(not LATER_PYTHONS, reason="no later CPython on this machine")
@pytest.mark.parametrize("python", LATER_PYTHONS)
def test_wheel_loads_into_later_pythons(wheel, python, tmp_path):
    with zipfile.ZipFile(wheel) as z:
        z.extractall(tmp_path)
    r = run([python, "-c", "import orrindb, sys; print(orrindb.__version__, orrindb.__file__)"],
            cwd=tmp_path, env={"PYTHONPATH": str(tmp_path), "PATH": os.environ.get("PATH", "")})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1.0.5 " + str(tmp_path))
