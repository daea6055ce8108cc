"""The read methods of OrrinDB: their exact JSON text, their errors, and what the
sqlite3 command finds in the file they read."""
import gc
import inspect
import json
import re
import struct
import subprocess
import threading

import pytest

import orrindb

HEX64 = re.compile(r"^[0-9a-f]{64}$")
from oracles import SQLITE3, needs_sqlite3


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "r.db")


def sqlite3_command(path, sql):
    """Runs SQL with the sqlite3 command on a closed memory file."""
    gc.collect()
    return subprocess.run([SQLITE3, path, sql], capture_output=True, text=True, check=True).stdout.strip()


def test_latest_shape_and_absent_head(path):
    db = orrindb.OrrinDB(path, ns="caller")
    assert db.latest("alice", "prefers") is None
    h = db.add_fact("alice", "prefers", 'thé "vert"\n', confidence=1)
    text = db.latest("alice", "prefers")
    # Compact, keys sorted at every depth, non-ASCII written as it is, an
    # integral double keeping its decimal point.
    assert text.startswith('{"fields":{"confidence":1.0,"created_at":')
    assert '"object":"thé \\"vert\\"\\n"' in text
    assert text.endswith(f',"type":"fact"}},"hash":"{h}"}}')
    assert list(json.loads(text)) == ["fields", "hash"]
    assert db.latest("alice", "prefers", ns="other") is None
    assert json.loads(db.latest("alice", "prefers", ns=None))["hash"] == h


@needs_sqlite3
def test_a_32_bit_float_is_written_widened(path):
    # A grain whose confidence another writer stored as a 32-bit float: the
    # value is widened to 64 bits before it is written, 0.8 as 0.800000011920929.
    db = orrindb.OrrinDB(path)
    db.add_fact("a", "b", "c", confidence=0.8)
    del db
    wide = (b"\xcb" + struct.pack(">d", 0.8)).hex()
    narrow = (b"\xca" + struct.pack(">f", 0.8)).hex()
    at = f"instr(blob, X'{wide}')"
    sqlite3_command(path, f"UPDATE grains SET blob = CAST(substr(blob, 1, {at} - 1) || X'{narrow}' || "
                          f"substr(blob, {at} + 9) AS BLOB);")
    db = orrindb.OrrinDB(path)
    assert '"confidence":0.800000011920929,' in db.latest("a", "b")
    assert '"confidence":0.800000011920929,' in db.recall("a")


def test_recall_order_shape_and_k(path):
    db = orrindb.OrrinDB(path, ns="caller")
    first = db.add_fact("alice", "lives_in", "paris")
    works = db.add_fact("alice", "works_at", "acme", 0.1 + 0.2)
    last = db.add_fact("alice", "lives_in", "rome")
    db.add_fact("alice", "lives_in", "lima", ns="other")

    everything = json.loads(db.recall("alice"))
    assert [g["hash"] for g in everything] == [last, works, first]
    assert all(list(g) == ["fields", "hash", "type"] and g["type"] == "fact" for g in everything)
    # The fewest digits that read back to the same double.
    assert '"confidence":0.30000000000000004' in db.recall("alice", "works_at")
    assert [g["hash"] for g in json.loads(db.recall("alice", "lives_in", k=1))] == [last]
    assert db.recall("alice", k=0) == "[]"
    assert db.recall("nobody") == "[]"
    assert len(json.loads(db.recall("alice", ns="other"))) == 1
    assert json.loads(db.recall("alice", None, 16, None)) == everything


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.recall("a", k=None), TypeError, "argument 'k' must be int, not None"),
    (lambda db: db.recall("a", k=1.5), TypeError, "argument 'k' must be int, not float"),
    (lambda db: db.recall("a", k=-1), OverflowError, "negative"),
    (lambda db: db.search("q", k=-1), OverflowError, "negative"),
    (lambda db: db.latest("a"), TypeError, "relation"),
    (lambda db: db.history("a", None), TypeError, "argument 'relation' must be str, not None"),
    (lambda db: db.provenance(1), TypeError, "argument 'source_hash' must be str, not int"),
    (lambda db: db.stats(1), TypeError, "at most 0 arguments"),
    (lambda db: db.verify(x=1), TypeError, "keyword argument"),
])
def test_argument_errors(path, call, error, text):
    db = orrindb.OrrinDB(path)
    with pytest.raises(error, match=re.escape(text)):
        call(db)


def test_search_fuses_text_and_structure(path):
    db = orrindb.OrrinDB(path, ns="caller")
    teas = [db.add_fact(f"guest{i}", "drinks", "green tea") for i in range(12)]
    coffee = db.add_fact("alice", "drinks", "coffee")
    db.add("event", json.dumps({"content": "alice ordered a green tea"}))

    hits = json.loads(db.search("green tea"))
    assert len(hits) == 10  # k defaults to 10
    assert all(list(g) == ["fields", "hash", "type"] for g in hits)
    assert {g["type"] for g in hits} <= {"fact", "event"}
    assert coffee not in [g["hash"] for g in hits]
    # A subject adds the structural leg: alice's coffee joins the tea.
    fused = [g["hash"] for g in json.loads(db.search("tea", subject="alice", k=50))]
    assert coffee in fused and set(teas) <= set(fused)
    assert db.search("tea", k=0) == "[]"
    assert db.search("tea", ns="nowhere") == "[]"


def test_search_without_a_text_or_vector_leg(path):
    db = orrindb.OrrinDB(path, index_text=False)
    db.add_fact("alice", "drinks", "tea")
    with pytest.raises(ValueError) as e:
        db.search("tea", subject="alice")
    assert str(e.value) == (
        "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) and no "
        "embedder installed \u2014 reopen with index_text=True, or call set_embedder()/set_embedder_command()")
    # Structural recall does not need the index.
    assert len(json.loads(db.recall("alice"))) == 1


def test_nearest_needs_an_embedder(path):
    db = orrindb.OrrinDB(path)
    db.add_fact("alice", "drinks", "tea")
    for kwargs in ({}, {"subject": "alice", "relation": "drinks", "k": 3}):
        with pytest.raises(ValueError) as e:
            db.nearest("tea", **kwargs)
        assert str(e.value) == ("VAL-E001: validation error: novelty check requires an embedder "
                                "(e.g. --embed-cmd); none installed")


@needs_sqlite3
def test_history_follows_the_chain(path):
    db = orrindb.OrrinDB(path, ns="caller")
    assert db.history("alice", "lives_in") == "[]"
    old = db.add_fact("alice", "lives_in", "paris", confidence=0.5)
    head = db.add_fact("alice", "lives_in", "rome", confidence=0.75)
    only = json.loads(db.history("alice", "lives_in"))
    assert [e["hash"] for e in only] == [head]
    assert list(only[0]) == ["confidence", "created_at", "hash", "object", "superseded_by"]
    assert only[0]["superseded_by"] is None and only[0]["object"] == "rome"
    # Link the two versions as a supersession leaves them.
    del db
    sqlite3_command(path, f"UPDATE grains SET supersedes = X'{old}' WHERE hash = X'{head}';"
                          f"UPDATE grains SET superseded_by = X'{head}' WHERE hash = X'{old}';")
    db = orrindb.OrrinDB(path, ns="caller")
    text = db.history("alice", "lives_in")
    assert re.fullmatch(
        r'\[\{"confidence":0\.75,"created_at":\d+,"hash":"%s","object":"rome","superseded_by":null\},'
        r'\{"confidence":0\.5,"created_at":\d+,"hash":"%s","object":"paris","superseded_by":"%s"\}\]'
        % (head, old, head), text), text


def test_provenance(path):
    db = orrindb.OrrinDB(path, ns="caller")
    source = db.add("observation", json.dumps({"observer_id": "me", "observer_type": "llm",
                                               "content": "alice moved to rome"}))
    first = db.add("fact", json.dumps({"subject": "alice", "relation": "lives_in", "object": "rome",
                                       "derived_from": source}))
    second = db.add("goal", json.dumps({"description": "visit alice", "derived_from": source}),
                    ns="other")
    db.add_fact("bob", "lives_in", "oslo")
    expected = [
        {"hash": second, "object": None, "relation": None, "subject": None, "type": "goal"},
        {"hash": first, "object": "rome", "relation": "lives_in", "subject": "alice", "type": "fact"},
    ]
    text = db.provenance(source)
    assert json.loads(text) == expected
    assert text.startswith('[{"hash":')
    assert db.provenance("sha256:" + source.upper()) == text
    assert db.provenance(first) == "[]"


@pytest.mark.parametrize("source, message", [
    ("a" * 63, "FMT-E001: format error: invalid hex hash: Odd number of digits"),
    ("a" * 62, "FMT-E001: format error: hash must be 32 bytes, got 31"),
    ("sha256:" + "a" * 62 + "zz", "FMT-E001: format error: invalid hex hash: Invalid character 'z' at position 62"),
    ("sha256:", "FMT-E001: format error: hash must be 32 bytes, got 0"),
])
def test_provenance_refuses_bad_hashes(path, source, message):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.provenance(source)
    assert str(e.value) == message


@needs_sqlite3
def test_stats_match_the_file_after_close(path):
    db = orrindb.OrrinDB(path, ns="caller")
    assert db.stats() == '{"current":0,"events_indexed":0,"grains":0,"ops":0,"terms":0,"triples":0}'
    db.add_fact("alice", "lives_in", "paris")
    db.add_fact("alice", "lives_in", "rome")
    db.add("event", json.dumps({"content": "moved", "session_id": "conv-1"}))
    db.record_tool_call("lookup", "ok", thread="conv-1")
    stats = db.stats()
    assert list(json.loads(stats)) == ["current", "events_indexed", "grains", "ops", "terms", "triples"]
    del db
    assert sqlite3_command(path, "PRAGMA integrity_check;") == "ok"
    counted = sqlite3_command(path, "SELECT (SELECT count(*) FROM grains WHERE svt IS NULL), "
                                    "(SELECT count(*) FROM thread_idx), (SELECT count(*) FROM grains), "
                                    "(SELECT count(*) FROM oplog), (SELECT count(*) FROM terms), "
                                    "(SELECT count(*) FROM triples);")
    assert list(json.loads(stats).values()) == [int(n) for n in counted.split("|")]
    assert json.loads(stats)["grains"] == 4


@needs_sqlite3
def test_verify_and_a_tampered_grain(path):
    db = orrindb.OrrinDB(path, ns="caller")
    assert db.verify() == '{"grains":0,"integrity":"ok"}'
    tampered = db.add_fact("alice", "lives_in", "paris")
    db.add_fact("bob", "lives_in", "rome")
    assert db.verify() == '{"grains":2,"integrity":"ok"}'
    del db
    # One grain's text changed in place: the blob still decodes, its content
    # no longer matches the hash it is stored under.
    at = "instr(blob, CAST('paris' AS BLOB))"
    sqlite3_command(path, f"UPDATE grains SET blob = CAST(substr(blob, 1, {at} - 1) || CAST('parix' AS BLOB) || "
                          f"substr(blob, {at} + 5) AS BLOB) WHERE hash = X'{tampered}';")
    db = orrindb.OrrinDB(path, ns="caller")
    with pytest.raises(ValueError) as e:
        db.verify()
    assert str(e.value) == "STO-E001: storage error: verification failed: integrity=ok mismatches=1 undecodable=0"
    # The object stays usable.
    assert json.loads(db.stats())["grains"] == 2


def test_two_threads_adding_and_recalling(path):
    db = orrindb.OrrinDB(path, ns="caller")
    db.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r",
                                                                "object": "word " * 5 + str(i)}}
                             for i in range(300)]))
    errors, written = [], [[], []]
    ticks = [0]
    stop = threading.Event()
    grew_during_verify = []

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    def work(i):
        try:
            for n in range(40):
                written[i].append(db.add_fact(f"t{i}", "n", str(n)))
                recalled = json.loads(db.recall(f"t{i}", k=1000))
                assert recalled[0]["hash"] == written[i][-1]
                json.loads(db.search("word", k=5))
                if n % 20 == 0:
                    before = ticks[0]
                    db.verify()
                    grew_during_verify.append(ticks[0] - before)
        except Exception as e:  # reported below
            errors.append(e)

    spinner = threading.Thread(target=spin)
    spinner.start()
    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    spinner.join()
    assert errors == []
    for i in range(2):
        assert {g["hash"] for g in json.loads(db.recall(f"t{i}", k=1000))} == set(written[i])
    # The Python-only thread ran while the store verified the file.
    assert max(grew_during_verify) > 0, grew_during_verify
    assert json.loads(db.stats())["grains"] == 300 + 80


@pytest.mark.parametrize("name, parameters", [
    ("latest", ["self", "subject", "relation", "ns"]),
    ("recall", ["self", "subject", "relation", "k", "ns"]),
    ("search", ["self", "query", "subject", "relation", "k", "ns"]),
    ("nearest", ["self", "text", "subject", "relation", "k", "ns"]),
    ("history", ["self", "subject", "relation", "ns"]),
    ("provenance", ["self", "source_hash"]),
    ("stats", ["self"]),
    ("verify", ["self"]),
])
def test_method_signatures(name, parameters):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == parameters
    assert method.__doc__.strip()


def test_defaults_in_signatures():
    sig = inspect.signature(orrindb.OrrinDB.recall)
    assert sig.parameters["k"].default == 16 and sig.parameters["relation"].default is None
    assert inspect.signature(orrindb.OrrinDB.search).parameters["k"].default == 10
    assert inspect.signature(orrindb.OrrinDB.nearest).parameters["k"].default == 5
