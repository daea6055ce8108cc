"""The maintenance methods: reindex_text and open_warnings."""
import inspect
import json
import sys
import textwrap
import threading
import time

import pytest

import orrindb

ENCRYPTION_NOTICE = ("encryption-at-rest ON (AES-256-GCM): the memory database is encrypted; the .blobs CAS sidecar "
                     "is NOT yet encrypted \u2014 keep sensitive media out of this file (or avoid put_blob) until blob "
                     "encryption lands")
TEXT_INDEX_OFF = ("VAL-E001: validation error: text indexing is off for this file \u2014 reopen with --index-text "
                  "true (open_with index_text) before rebuilding the FTS index")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


def test_open_warnings_of_a_new_plain_file(path):
    db = orrindb.OrrinDB(path)
    assert db.open_warnings() == "[]"
    assert db.open_warnings() == "[]"


def test_open_warnings_with_a_passphrase(path):
    db = orrindb.OrrinDB(path, passphrase="correct horse")
    text = db.open_warnings()
    assert json.loads(text) == [ENCRYPTION_NOTICE]
    # Compact, and reading does not clear the list.
    assert text == json.dumps([ENCRYPTION_NOTICE], ensure_ascii=False, separators=(",", ":"))
    assert db.open_warnings() == text


def test_open_warnings_name_a_restamped_declaration(path):
    orrindb.OrrinDB(path)  # declares text_index=true; closed at once
    db = orrindb.OrrinDB(path, index_text=False)
    (warning,) = json.loads(db.open_warnings())
    assert warning.startswith("file declared text_index=on; explicit open changed it to off (re-stamped)")


def test_reindex_text_returns_an_int_and_keeps_search_working(path):
    db = orrindb.OrrinDB(path, ns="caller")
    db.add_fact("alice", "said", "the release moved to friday")
    n = db.reindex_text()
    assert type(n) is int and n >= 0
    assert [g["fields"]["object"] for g in json.loads(db.search("friday"))] == ["the release moved to friday"]


def test_reindex_text_backfills_a_file_that_switched_indexing_on(path):
    db = orrindb.OrrinDB(path, index_text=False)
    db.add_fact("alice", "said", "the launch is on friday")
    with pytest.raises(ValueError) as e:
        db.reindex_text()
    assert str(e.value) == TEXT_INDEX_OFF
    del db
    db = orrindb.OrrinDB(path, index_text=True)
    db.reindex_text()
    assert len(json.loads(db.search("launch"))) == 1


@pytest.mark.parametrize("name", ["reindex_text", "open_warnings"])
def test_method_signatures(path, name):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == ["self"]
    assert method.__doc__.strip()
    with pytest.raises(TypeError):
        method(orrindb.OrrinDB(path), 1)


EMBED_WAITING_FOR_GATE = """
import json, os, sys, time
text = sys.stdin.read()
if text != "dimension probe":
    open(sys.argv[1], "w").close()      # inside the store's add now
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.005)
print(json.dumps([1.0, 0.5, 0.25, 0.125]))
"""


def test_the_interpreter_lock_is_released_around_store_work(tmp_path):
    # No timing decides the outcome. The embedder command holds an add
    # inside the store until the gate file exists. If the add held the
    # interpreter lock meanwhile, the main thread could never create the
    # gate. The second thread announces its stats() call from the profile
    # hook just before the call; with forced switches of the interpreter
    # lock put off for the test, that thread gives the lock up only inside
    # stats(), so the main thread runs on only once stats() waits for the
    # store without the lock. A fault deadlocks, which the joins' generous
    # limit turns into a failure.
    script = tmp_path / "embed.py"
    script.write_text(textwrap.dedent(EMBED_WAITING_FOR_GATE))
    inside, gate = tmp_path / "inside", tmp_path / "gate"
    db = orrindb.OrrinDB(str(tmp_path / "m.db"))
    db.set_embedder_command(f"{sys.executable} {script} {inside} {gate}")
    results, stats_called = {}, threading.Event()

    def add():
        results["add"] = db.add_fact("alice", "said", "hello")

    def announce(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == "stats":
            stats_called.set()

    def stats():
        sys.setprofile(announce)
        try:
            results["stats"] = db.stats()
        finally:
            sys.setprofile(None)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        adder = threading.Thread(target=add)
        adder.start()
        while not inside.exists():  # the main thread runs while the add is inside the store
            time.sleep(0.005)
        reader = threading.Thread(target=stats)
        reader.start()
        stats_called.wait()
        gate.touch()
        adder.join(120)
        reader.join(120)
    finally:
        sys.setswitchinterval(interval)
    assert not adder.is_alive() and not reader.is_alive()
    # stats() could only run once the add had left the store.
    assert len(results["add"]) == 64 and json.loads(results["stats"])["grains"] == 1
