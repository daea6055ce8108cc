"""The write methods of OrrinDB, checked against the rows the file holds."""
import gc
import inspect
import json
import re
import sqlite3
import threading
import time

import msgpack
import pytest

import orrindb

HASH = re.compile(r"^[0-9a-f]{64}$")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "w.db")


def grains(path):
    """Every stored grain as (hash text, {full-ish field: value}), read once the memory is closed."""
    gc.collect()
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT hash, blob FROM grains ORDER BY seq").fetchall()
    finally:
        con.close()
    return [(bytes(h).hex(), msgpack.unpackb(bytes(b)[9:], raw=False, strict_map_key=False)) for h, b in rows]


def test_add_fact_defaults_and_hash_text(path):
    db = orrindb.OrrinDB(path, ns="caller")
    h = db.add_fact("alice", "likes", "tea")
    assert HASH.match(h)
    h2 = db.add_fact("bob", "likes", "coffee", 1, ns="other")
    del db
    stored = dict(grains(path))
    assert set(stored) == {h, h2}
    assert stored[h]["ns"] == "caller" and stored[h]["c"] == 0.9
    # An integer confidence is stored as the float 1.0, not as an integer.
    assert stored[h2]["ns"] == "other"
    assert isinstance(stored[h2]["c"], float) and stored[h2]["c"] == 1.0


@pytest.mark.parametrize("confidence, message", [
    (1.5, "VAL-E001: validation error: confidence must be between 0.0 and 1.0, got 1.5"),
    (-1, "VAL-E001: validation error: confidence must be between 0.0 and 1.0, got -1"),
])
def test_add_fact_refusals(path, confidence, message):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.add_fact("a", "b", "c", confidence)
    assert str(e.value) == message
    # The object stays usable after a refusal.
    assert HASH.match(db.add_fact("a", "b", "c"))


@pytest.mark.parametrize("call, parameter", [
    (lambda db: db.add_fact(None, "b", "c"), "subject"),
    (lambda db: db.add_fact("a", "b", "c", confidence=None), "confidence"),
    (lambda db: db.add_fact("a", "b", "c", confidence="high"), "confidence"),
    (lambda db: db.add_fact("a", "b", "c", idempotent="yes"), "idempotent"),
    (lambda db: db.add_fact("a", "b", "c", ns=3), "ns"),
    (lambda db: db.add(None, "{}"), "grain_type"),
    (lambda db: db.add("fact", {"subject": "a"}), "fields_json"),
    (lambda db: db.add_batch(None), "grains_json"),
    (lambda db: db.record_tool_call("t", "r", is_error=None), "is_error"),
    (lambda db: db.record_tool_call("t", "r", thread=1), "thread"),
])
def test_argument_errors_name_the_parameter(path, call, parameter):
    db = orrindb.OrrinDB(path)
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        call(db)


def test_add_namespace_default_and_kept_namespace(path):
    db = orrindb.OrrinDB(path, ns="home")
    a = db.add("fact", '{"subject":"s","relation":"r","object":"o"}')
    b = db.add("fact", '{"subject":"s","relation":"r","object":"o2"}', ns="given")
    c = db.add("fact", '{"subject":"s","relation":"r","object":"o3","namespace":"own"}', ns="given")
    del db
    stored = dict(grains(path))
    assert [stored[x]["ns"] for x in (a, b, c)] == ["home", "given", "own"]


@pytest.mark.parametrize("fields, message", [
    ("[1]", "invalid type: sequence, expected a map at line 1 column 3"),
    ('{"subject": nul}', "expected ident at line 1 column 13"),
    ('{"subject":"s"}', "VAL-E001: validation error: fact requires non-empty 'relation'"),
])
def test_add_refusals_write_nothing(path, fields, message):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.add("fact", fields)
    assert str(e.value) == message
    with pytest.raises(ValueError, match="^VAL-E001: validation error: unknown grain type: 'facts'"):
        db.add("facts", "{}")
    del db
    assert grains(path) == []


def test_add_batch(path):
    db = orrindb.OrrinDB(path, ns="b")
    assert db.add_batch("[]") == "[]"
    out = db.add_batch(json.dumps([
        {"grain_type": "fact", "fields": {"subject": "s", "relation": "r", "object": "1"}},
        {"type": "fact", "fields": {"subject": "s", "relation": "r", "object": "2"}, "other": 1},
    ]), ns="batch")
    hashes = json.loads(out)
    assert out == json.dumps(hashes, separators=(",", ":"))
    del db
    stored = grains(path)
    assert [h for h, _ in stored] == hashes
    assert [g["o"] for _, g in stored] == ["1", "2"]
    assert {g["ns"] for _, g in stored} == {"batch"}


@pytest.mark.parametrize("entries, message", [
    ([{"grain_type": "fact", "fields": {"subject": "s", "relation": "r", "object": "o"}}, {"grain_type": "fact"}],
     "grain 1: missing 'fields' object"),
    ([{"fields": {}}], "grain 0: missing 'grain_type'"),
    (["fact"], "grain 0: missing 'grain_type'"),
    ([{"grain_type": 1, "type": "fact", "fields": {}}], "grain 0: missing 'grain_type'"),
    ([{"grain_type": "fact", "fields": []}], "grain 0: missing 'fields' object"),
    ([{"grain_type": "fact", "fields": {"subject": "s", "relation": "r", "object": "o"}},
      {"grain_type": "fact", "fields": {"subject": "s"}}],
     "VAL-E001: validation error: fact requires non-empty 'relation'"),
])
def test_add_batch_refusals_write_nothing(path, entries, message):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.add_batch(json.dumps(entries))
    assert str(e.value) == message
    del db
    assert grains(path) == []


def test_record_tool_call(path):
    db = orrindb.OrrinDB(path, ns="agent")
    plain = db.record_tool_call("search", "3 hits")
    threaded = db.record_tool_call("search", "failed", is_error=True, thread="conv-1")
    del db
    stored = dict(grains(path))
    assert stored[plain]["tn"] == "search" and stored[plain]["ns"] == "agent"
    assert "session_id" not in json.dumps(stored[plain]) and "sid2" not in stored[plain]
    assert "conv-1" in json.dumps(stored[threaded])


def test_two_threads_adding_on_one_object(path):
    db = orrindb.OrrinDB(path)
    results, errors = [[], []], []

    def work(i):
        try:
            for n in range(100):
                results[i].append(db.add_fact(f"t{i}", "n", str(n)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    del db
    stored = {h for h, _ in grains(path)}
    assert stored == set(results[0]) | set(results[1])
    assert len(stored) == 200


def test_store_work_runs_without_the_interpreter_lock(path):
    # A thread running plain Python keeps running while a long store call is
    # under way: the call releases the interpreter lock.
    db = orrindb.OrrinDB(path)
    batch = json.dumps([{"grain_type": "fact",
                         "fields": {"subject": f"s{i}", "relation": "r", "object": "word " * 30 + str(i)}}
                        for i in range(200)])
    stop = threading.Event()
    gaps = []

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    spinner = threading.Thread(target=spin)
    spinner.start()
    started = time.perf_counter()
    db.add_batch(batch)
    took = time.perf_counter() - started
    stop.set()
    spinner.join()
    if took < 0.2:
        pytest.skip(f"the batch was too quick to tell ({took:.3f}s)")
    assert max(gaps) < took / 2, (max(gaps), took)


@pytest.mark.parametrize("name, parameters", [
    ("add", ["self", "grain_type", "fields_json", "ns"]),
    ("add_fact", ["self", "subject", "relation", "object", "confidence", "ns", "idempotent"]),
    ("add_batch", ["self", "grains_json", "ns"]),
    ("record_tool_call", ["self", "name", "result", "is_error", "thread"]),
    ("remember", ["self", "content", "facts_json", "observer", "ns"]),
])
def test_method_signatures(name, parameters):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == parameters
    assert method.__doc__.strip()  # the description after the signature line


def test_idempotent_add_fact_writes_one_grain(path):
    db = orrindb.OrrinDB(path)
    h = db.add_fact("a", "b", "c", idempotent=True)
    # The same current value, even at another confidence: nothing written.
    assert db.add_fact("a", "b", "c", 0.5, idempotent=True) == h
    other = db.add_fact("a", "b", "d", idempotent=True)
    assert other != h
    del db
    assert [g[0] for g in grains(path)] == [h, other]


def test_remember(path):
    db = orrindb.OrrinDB(path, ns="caller")
    facts = json.dumps([
        {"subject": "ada", "relation": "likes", "object": "tea", "confidence": 1.7},
        {"subject": "ada", "relation": "lives_in", "object": "rome"},
        "not an object",
    ])
    out = db.remember("ada likes tea", facts, observer="agent")
    assert out.startswith('{"facts":[')  # keys in ascending order, compact
    r = json.loads(out)
    assert HASH.match(r["observation"]) and len(r["facts"]) == 3
    provenance = json.loads(db.provenance(r["observation"]))
    assert [g["hash"] for g in provenance] == r["facts"][::-1]
    bare = json.loads(db.remember("nothing extracted", ns="other"))
    assert bare["facts"] == []
    del db
    stored = dict(grains(path))
    obs = stored[r["observation"]]
    assert (obs["otype"], obs["oid"], obs["ns"]) == ("llm", "agent", "caller")
    assert obs["ctx"] == {"content": "ada likes tea"}
    got = [stored[h] for h in r["facts"]]
    # Clamped, defaulted to 0.8, and three empty texts for the entry that is
    # not an object.
    assert [g["c"] for g in got] == [1.0, 0.8, 0.8]
    assert [(g["s"], g["r"], g["o"]) for g in got] == [("ada", "likes", "tea"), ("ada", "lives_in", "rome"),
                                                       ("", "", "")]
    assert all(g["df"] == r["observation"] and g["st"] == "derived" and g["ns"] == "caller" for g in got)
    assert stored[bare["observation"]]["ns"] == "other"


def test_remember_refusals_write_nothing(path):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError, match="at line 1 column"):
        db.remember("x", "[1,")
    with pytest.raises(ValueError, match="at line 1 column"):
        db.remember("x", '{"subject": "a"}')
    with pytest.raises(TypeError, match="observer"):
        db.remember("x", observer=None)
    # A fact the store refuses (too large to encode) takes the observation
    # and the facts before it along: nothing is stored, so a retry cannot
    # store the observation twice.
    huge = {"subject": "a" * (16 << 20), "relation": "b", "object": "c"}
    with pytest.raises(ValueError, match="FMT-E001: format error: grain too large"):
        db.remember("x", json.dumps([{"subject": "a", "relation": "b", "object": "c"}, huge]))
    assert HASH.match(json.loads(db.remember("x"))["observation"])
    del db
    assert len(grains(path)) == 1
