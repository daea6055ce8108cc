"""set_embedder and set_embedder_command: the probe, the backend's later
failures, provenance warnings, calls from inside the embedder, and the real
sentence model behind both roads."""
import inspect
import json
import os
import sqlite3
import sys
import threading
import time

import pytest

import orrindb

HERE = os.path.dirname(os.path.abspath(__file__))
BAG_OF_WORDS = os.path.join(HERE, "bag_of_words_embed.py")
sys.path.insert(0, os.path.join(HERE, "..", "orrindb-store", "model"))
import model_env  # noqa: E402

NO_EMBEDDER = "VAL-E001: validation error: novelty check requires an embedder (e.g. --embed-cmd); none installed"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


def declared_embedding(path):
    """The embedding provenance the closed file records."""
    with sqlite3.connect(path) as c:
        return dict(c.execute("SELECT k, v FROM meta WHERE k IN ('embedding_model', 'embedding_dim')"))


def bag_of_words(dim=64):
    return f"{sys.executable} {BAG_OF_WORDS} {dim}"


def test_probed_once_then_called_per_grain(path):
    calls = []

    def embed(text):
        calls.append(text)
        return [0.5] * 384

    db = orrindb.OrrinDB(path)
    assert db.set_embedder(embed) is None
    assert calls == ["dimension probe"]
    db.add_fact("alice", "drinks", "tea")
    assert len(calls) == 2 and "tea" in calls[1]
    del db
    assert declared_embedding(path) == {"embedding_model": "python", "embedding_dim": "384"}


@pytest.mark.parametrize("answer, error", [
    (lambda t: "0.5, 0.5", "TypeError: expected a sequence of numbers, not str"),
    (lambda t: [], "embedder returned an empty vector"),
    (lambda t: [1.0, "x"], "TypeError: must be real number, not str"),
    (lambda t: {"a": 1.0}, "TypeError: expected a sequence of numbers, not dict"),
    (lambda t: [1e300], "ValueError: item 0 is 1e+300, not a finite 32-bit float"),
    (lambda t: [float("nan")], "ValueError: item 0 is nan, not a finite 32-bit float"),
])
def test_a_refused_probe_installs_nothing(path, answer, error):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.set_embedder(answer)
    assert str(e.value) == error
    with pytest.raises(ValueError, match="novelty check requires an embedder"):
        db.nearest("tea")


def test_a_probe_that_raises(path):
    def boom(text):
        raise RuntimeError("boom")

    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.set_embedder(boom)
    assert str(e.value) == "RuntimeError: boom"
    # A failed probe leaves the embedder before it in place.
    db.set_embedder(lambda t: (1, 0, 2))  # a tuple, integers included
    with pytest.raises(ValueError):
        db.set_embedder(boom)
    db.add_fact("alice", "drinks", "tea")
    assert len(json.loads(db.nearest("tea"))) == 1
    del db
    assert declared_embedding(path) == {"embedding_model": "python", "embedding_dim": "3"}


def test_an_interrupt_during_the_probe_goes_on_unchanged(path):
    def interrupted(text):
        raise KeyboardInterrupt

    db = orrindb.OrrinDB(path)
    with pytest.raises(KeyboardInterrupt):
        db.set_embedder(interrupted)
    with pytest.raises(ValueError, match="novelty check requires an embedder"):
        db.nearest("tea")


def test_wrong_argument_types(path):
    db = orrindb.OrrinDB(path)
    for call in (lambda: db.set_embedder(lambda t: [1.0], model=3), lambda: db.set_embedder_command(b"cmd"),
                 lambda: db.set_embedder_command(bag_of_words(), model=1), lambda: db.set_embedder()):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError) as e:
        db.set_embedder(42)  # not callable: the probe's own TypeError
    assert str(e.value) == "TypeError: 'int' object is not callable"


def failing_after_probe(answer):
    """An embedder that answers the probe with four floats, then `answer(text)`."""
    def embed(text):
        return [1.0, 0.0, 0.0, 0.0] if text == "dimension probe" else answer(text)
    return embed


def raise_value(text):
    raise KeyError("no vector for this")


@pytest.mark.parametrize("answer, error", [
    (raise_value, "STO-E001: storage error: python embedder raised: KeyError: 'no vector for this'"),
    (lambda t: None,
     "VAL-E001: validation error: python embedder must return a sequence of floats: "
     "TypeError: expected a sequence of numbers, not NoneType"),
    (lambda t: ["x"] * 4,
     "VAL-E001: validation error: python embedder must return a sequence of floats: "
     "TypeError: must be real number, not str"),
    # Vectors of another length would not compare with the stored ones.
    (lambda t: [1.0, 0.0], "VAL-E001: validation error: python embedder returned 2 dims, expected 4"),
])
def test_later_failures_fail_the_call_that_needed_the_vector(path, answer, error):
    db = orrindb.OrrinDB(path)
    db.set_embedder(failing_after_probe(answer))
    for call in (lambda: db.add_fact("alice", "drinks", "tea"), lambda: db.nearest("tea")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == error
    assert json.loads(db.stats())["grains"] == 0


def test_provenance_warnings_of_a_second_embedder(path):
    db = orrindb.OrrinDB(path)
    db.set_embedder(lambda t: [1.0] * 4)
    db.set_embedder(lambda t: [1.0] * 4, model="other")
    db.set_embedder(lambda t: [1.0] * 8, model="wide")
    assert json.loads(db.open_warnings()) == [
        "embedding model differs: file declares python, injected other (same dim 4)",
        "embedding mismatch: file vectors are python@4, injected backend is wide@8 \u2014 vector recall may be "
        "degraded"]
    del db
    # The file keeps the first backend's provenance.
    assert declared_embedding(path) == {"embedding_model": "python", "embedding_dim": "4"}


def test_nearest_writes_the_32_bit_similarity_widened(path):
    # cos([1, 0], [4, 3]) = 0.8, stored as a 32-bit float.
    db = orrindb.OrrinDB(path)
    db.set_embedder(lambda t: [4.0, 3.0] if "tea" in t else [1.0, 0.0])
    h = db.add_fact("alice", "drinks", "tea")
    text = db.nearest("what does alice like")
    assert text == '[{"hash":"%s","similarity":0.800000011920929}]' % h


def test_a_method_of_the_same_object_inside_the_embedder_is_refused(path, tmp_path):
    db = orrindb.OrrinDB(path)
    other = orrindb.OrrinDB(str(tmp_path / "other.db"))
    seen = []

    def embed(text):
        if text != "dimension probe":
            try:
                db.stats()
            except ValueError as e:
                seen.append(str(e))
            # Another object's store is free: its methods run.
            seen.append(json.loads(other.stats())["grains"])
        return [1.0, 0.0]

    db.set_embedder(embed)
    db.add_fact("alice", "drinks", "tea")
    assert seen[0].startswith("an OrrinDB method was called from inside that object's own embedder")
    assert seen[1] == 0
    # Raised on from the embedder, the refusal fails the call that asked.
    db.set_embedder(failing_after_probe(lambda t: db.recall("alice")))
    with pytest.raises(ValueError) as e:
        db.add_fact("bob", "drinks", "coffee")
    assert str(e.value).startswith("STO-E001: storage error: python embedder raised: ValueError: an OrrinDB method "
                                   "was called from inside that object's own embedder")
    # Nothing is left marked: the object works afterwards, here and in CAL.
    db.set_embedder(lambda t: [1.0, 0.0])
    assert len(json.loads(db.recall("alice"))) == 1
    assert json.loads(db.cal('RECALL facts WHERE subject = "alice"'))["type"]


def test_set_embedder_command_with_a_bag_of_words(path):
    db = orrindb.OrrinDB(path, index_text=False)
    assert db.set_embedder_command(bag_of_words(64)) is None
    tea = db.add_fact("alice", "drinks", "green tea")
    db.add_fact("bob", "owns", "a red bicycle")
    hits = json.loads(db.nearest("green tea"))
    assert hits[0]["hash"] == tea and hits[0]["similarity"] > hits[1]["similarity"]
    # With the text index off the vector leg serves search.
    assert json.loads(db.search("tea", k=1))[0]["hash"] == tea
    del db
    assert declared_embedding(path) == {"embedding_model": "command", "embedding_dim": "64"}


@pytest.mark.parametrize("cmd, error", [
    ("", "VAL-E001: validation error: embed command is empty"),
    (" \t ", "VAL-E001: validation error: embed command is empty"),
    (f"{sys.executable} -c pass", "VAL-E001: validation error: embed command output must be a JSON array of "
                                  "numbers: "),
    (f"{sys.executable} -c print([])", "VAL-E001: validation error: embed command returned an empty vector"),
    (f"{sys.executable} -c exit(3)", f"STO-E001: storage error: embed command '{sys.executable}' exited with "),
])
def test_a_refused_command_installs_nothing(path, cmd, error):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.set_embedder_command(cmd)
    assert str(e.value).startswith(error)
    with pytest.raises(ValueError) as e:
        db.nearest("tea")
    assert str(e.value) == NO_EMBEDDER


@pytest.mark.parametrize("name", ["set_embedder", "set_embedder_command"])
def test_method_signatures(name):
    method = getattr(orrindb.OrrinDB, name)
    first = "embed" if name == "set_embedder" else "cmd"
    sig = inspect.signature(method)
    assert list(sig.parameters) == ["self", first, "model"]
    assert sig.parameters["model"].default is None
    assert "dimension probe" in method.__doc__


# ---- the real sentence model (all-MiniLM-L6-v2)

STORED = "The team moved the release to Friday"
ASKED = "When is the launch date?"
OTHERS = ["My cat enjoys sleeping in the sun", "Add two cups of flour to the bowl",
          "The river flooded the old mill last spring"]


def in_process_model():
    try:
        import sentence_transformers  # noqa: F401
        import torch  # noqa: F401
    except ImportError as e:
        pytest.skip(f"this interpreter lacks {' '.join(model_env.PACKAGES)} ({e})")
    try:
        return model_env.load_model()
    except model_env.ModelUnavailable as e:
        pytest.skip(str(e))


@pytest.fixture(scope="module")
def model():
    return in_process_model()


@pytest.fixture(scope="module")
def model_command():
    python, why = model_env.usable_python()
    if not python:
        pytest.skip(why)
    try:
        server = model_env.ModelServer(python).__enter__()
    except model_env.ModelUnavailable as e:
        pytest.skip(str(e))
    try:
        yield server.command
    finally:
        server.__exit__(None, None, None)


def open_without_text_index(path):
    """The text index is off, so whatever search returns came through the
    vector leg: the two sentences share no word but "the"."""
    return orrindb.OrrinDB(path, ns="team", index_text=False)


def fill_and_search(db):
    release = db.add("event", json.dumps({"content": STORED}))
    for text in OTHERS:
        db.add("event", json.dumps({"content": text}))
    hits = json.loads(db.search(ASKED, k=1))
    assert [h["hash"] for h in hits] == [release]


def test_real_model_through_set_embedder(path, model):
    db = open_without_text_index(path)
    db.set_embedder(lambda text: model.encode([text], normalize_embeddings=True)[0], model=model_env.MODEL_NAME)
    fill_and_search(db)
    del db
    assert declared_embedding(path) == {"embedding_model": model_env.MODEL_NAME, "embedding_dim": "384"}


def test_real_model_through_set_embedder_command(path, model_command):
    db = open_without_text_index(path)
    db.set_embedder_command(model_command, model=model_env.MODEL_NAME)
    fill_and_search(db)
    del db
    assert declared_embedding(path) == {"embedding_model": model_env.MODEL_NAME, "embedding_dim": "384"}


PROBE_WAITING_FOR_GATE = """
import json, os, sys, time
sys.stdin.read()
open(sys.argv[1], "w").close()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.005)
print(json.dumps([1.0, 0.0]))
"""


def test_the_command_probe_runs_without_the_interpreter_lock_or_the_store(path, tmp_path):
    # The probe waits for a file that only the main thread creates, after it
    # has read stats() (which needs the store) while the probe is running.
    # Holding either lock through the probe deadlocks instead.
    script = tmp_path / "probe.py"
    script.write_text(PROBE_WAITING_FOR_GATE)
    inside, gate = tmp_path / "inside", tmp_path / "gate"
    db = orrindb.OrrinDB(path)
    failures = []

    def install():
        try:
            db.set_embedder_command(f"{sys.executable} {script} {inside} {gate}")
        except Exception as e:  # reported by the main thread
            failures.append(e)

    installer = threading.Thread(target=install)
    installer.start()
    while not inside.exists():
        time.sleep(0.005)
    assert json.loads(db.stats())["grains"] == 0
    gate.touch()
    installer.join(120)
    assert not installer.is_alive() and failures == []
    db.add_fact("alice", "drinks", "tea")
    assert len(json.loads(db.nearest("tea"))) == 1
