"""The real sentence model's Python environment and model process, shared by
every test that puts all-MiniLM-L6-v2 (fetched by name from the model hub, as
a user would, through sentence-transformers on the CPU build of torch) behind
an embedder.

    find_python(build_dir)      an interpreter that has the packages, made
                                under build_dir when none is found
    usable_python()             one that has them already, never made
    load_model()                the model itself, in this interpreter
    ModelServer(python)         the model process and its thin client command

    model_env.py install        puts the packages into this interpreter when
                                it lacks them (the test script's step; a
                                failure is reported, and the tests then skip)
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The CPU build of torch, which the machines' local wheel directory holds;
# only it satisfies the pin, so no multi-gigabyte GPU build is fetched.
PACKAGES = ["torch==2.13.0+cpu", "sentence-transformers==6.3.0"]
NEEDED_BYTES = 8 * 10**9
PROBE = "import torch, sentence_transformers"
# The publisher's own copy on the hub; the name the tests declare to the
# store is the model's short name.
MODEL_ID = "sentence-transformers/all-MiniLM-L6-v2"
MODEL_NAME = "all-MiniLM-L6-v2"
# What the model process prints when it cannot have the model (no hub here):
# the tests that need it skip with the reason instead of failing.
UNAVAILABLE = "unavailable: "


class ModelUnavailable(RuntimeError):
    pass


def load_model():
    """The model on the CPU with one thread: on a machine shared with
    parallel builds more threads only spin. Raises ModelUnavailable when the
    hub cannot give it."""
    import torch
    from sentence_transformers import SentenceTransformer
    torch.set_num_threads(1)
    try:
        return SentenceTransformer(MODEL_ID, device="cpu")
    except Exception as e:  # the hub's and the loader's errors have no common base
        raise ModelUnavailable(f"cannot load {MODEL_ID}: {type(e).__name__}: {str(e)[:300]}") from e


def usable(python):
    if not python or not os.path.exists(python):
        return False
    return subprocess.run([python, "-c", PROBE], capture_output=True).returncode == 0


def usable_python():
    """(interpreter, None) for one that has the packages (the one named by
    ORRINDB_MODEL_PYTHON, the project's environment, or this one), else
    (None, the reason)."""
    candidates = [os.environ.get("ORRINDB_MODEL_PYTHON"),
                  os.path.join(os.environ.get("ORRINDB_VENV", ""), "bin", "python"), sys.executable]
    for python in candidates:
        if usable(python):
            return python, None
    return None, "no Python environment here has " + " ".join(PACKAGES) + \
        " (set ORRINDB_MODEL_PYTHON or ORRINDB_VENV to one that has)"


def find_python(build_dir):
    """As usable_python, else an environment made under build_dir (never the
    system interpreter's packages)."""
    python, _ = usable_python()
    if python:
        return python, None
    venv = os.path.join(build_dir, "model-venv")
    python = os.path.join(venv, "bin", "python")
    if usable(python):
        return python, None
    # torch and its neighbours take about 2 GB; a nearly full disk would
    # fail the other tests that share it, so ask for room to spare.
    free = shutil.disk_usage(build_dir).free
    if free < NEEDED_BYTES:
        return None, "making the model's environment needs {} GB free under {}, {:.1f} GB are".format(
            NEEDED_BYTES // 10**9, build_dir, free / 1e9)
    made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True)
    if made.returncode != 0:
        return None, "cannot make a virtual environment: " + made.stderr.strip()[-300:]
    pip = subprocess.run([python, "-m", "pip", "install", "-q"] + PACKAGES, capture_output=True, text=True)
    if pip.returncode != 0 or not usable(python):
        shutil.rmtree(venv, ignore_errors=True)
        return None, "cannot install " + " ".join(PACKAGES) + ": " + pip.stderr.strip()[-300:]
    return python, None


class ModelServer:
    """The model process, loaded once and answering on a Unix socket; its
    `command` is the thin client as an embedder command line. A context
    manager: leaving it ends the process."""

    def __init__(self, python):
        self.python = python
        self.command = None
        self._tmp = None
        self._server = None

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory()
        sock = os.path.join(self._tmp.name, "model.sock")
        # One thread: the texts are short and come one at a time, and on a
        # machine shared with parallel builds more threads only spin.
        env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "1"))
        self._server = subprocess.Popen([self.python, os.path.join(HERE, "embed_server.py"), sock],
                                        stdout=subprocess.PIPE, text=True, env=env)
        first = self._server.stdout.readline().strip()
        if first != "ready":
            self.__exit__(None, None, None)
            if first.startswith(UNAVAILABLE):
                raise ModelUnavailable(first[len(UNAVAILABLE):])
            raise RuntimeError("the model process did not start")
        self.command = " ".join([self.python, os.path.join(HERE, "embed_client.py"), sock])
        return self

    def __exit__(self, *exc):
        if self._server:
            self._server.terminate()
            self._server.wait(timeout=30)
            self._server.stdout.close()
            self._server = None
        if self._tmp:
            self._tmp.cleanup()
            self._tmp = None
        return False


def install_here():
    if usable(sys.executable):
        return 0
    pip = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + PACKAGES)
    if pip.returncode != 0:
        print("the real-model tests will skip: cannot install " + " ".join(PACKAGES))
    return 0


if __name__ == "__main__" and sys.argv[1:] == ["install"]:
    sys.exit(install_here())
