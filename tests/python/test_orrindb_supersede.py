"""supersede and forget of OrrinDB, checked against the rows the closed file holds."""
import gc
import inspect
import re
import sqlite3

import msgpack
import pytest

import orrindb

HASH = re.compile(r"^[0-9a-f]{64}$")
FACT = '{"subject":"ada","relation":"likes","object":"%s"}'


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "s.db")


def query(path, sql):
    """Rows of `sql` on the closed file, blobs as hex text."""
    gc.collect()
    con = sqlite3.connect(path)
    try:
        rows = con.execute(sql).fetchall()
    finally:
        con.close()
    return [tuple(bytes(v).hex() if isinstance(v, bytes) else v for v in r) for r in rows]


def fields(path, h):
    (blob,) = query(path, "SELECT blob FROM grains WHERE hash = x'%s'" % h)[0]
    return msgpack.unpackb(bytes.fromhex(blob)[9:], raw=False, strict_map_key=False)


def test_supersede_links_both_grains_and_moves_the_current_value(path):
    db = orrindb.OrrinDB(path, ns="home")
    old = db.add("fact", FACT % "tea")
    # The caller's derived_from is replaced by the old hash; upper-case hex
    # names the same grain.
    new = db.supersede(old.upper(), "fact", '{"subject":"ada","relation":"likes","object":"coffee",'
                                            '"derived_from":"mine"}')
    assert HASH.match(new) and new != old
    other = db.supersede(new, "fact", FACT % "water", ns="given")
    kept = db.add("fact", FACT.replace("ada", "bob") % "tea")
    mine = db.supersede(kept, "fact", '{"subject":"bob","relation":"likes","object":"x","namespace":"own"}',
                        ns="given")
    del db
    assert fields(path, new)["df"] == old
    assert fields(path, new)["ns"] == "home"
    assert fields(path, other)["ns"] == "given"
    assert fields(path, mine)["ns"] == "own"
    assert query(path, "SELECT hash, svt IS NOT NULL, superseded_by, supersedes FROM grains ORDER BY seq")[:3] == [
        (old, 1, new, None), (new, 1, other, old), (other, 0, None, new)]
    assert query(path, "SELECT op, hash FROM oplog ORDER BY op_seq")[:5] == [
        (1, old), (1, new), (2, new), (1, other), (2, other)]
    assert query(path, "SELECT e.hash FROM entity_latest e JOIN terms t ON t.id = e.s WHERE t.term = 'ada'") == [
        (other,)]


def test_supersede_refusals(path):
    db = orrindb.OrrinDB(path)
    old = db.add("fact", FACT % "tea")
    db.supersede(old, "fact", FACT % "coffee")
    unknown = "ab" * 32
    cases = [
        ((unknown, "fact", FACT % "x"), "MEM-E001: grain not found: " + unknown),
        ((old, "fact", FACT % "x"), "MEM-E002: already superseded: " + old),
        # A bad hash is reported before the fields are read.
        (("xyz", "fact", "not json"), "FMT-E001: format error: invalid hex hash: Odd number of digits"),
        (("ab" * 31, "fact", "{}"), "FMT-E001: format error: hash must be 32 bytes, got 31"),
        ((unknown, "fact", "[1]"), "invalid type: sequence, expected a map at line 1 column 3"),
        ((unknown, "facts", "{}"), None),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            db.supersede(*args)
        if message is None:
            assert str(e.value).startswith("VAL-E001: validation error: unknown grain type: 'facts'")
        else:
            assert str(e.value) == message
    del db
    assert query(path, "SELECT count(*), count(svt) FROM grains") == [(2, 1)]
    assert query(path, "SELECT count(*) FROM oplog") == [(3,)]


def test_forget_erases_every_row_and_logs_it(path):
    db = orrindb.OrrinDB(path)
    old = db.add("fact", FACT % "tea")
    new = db.supersede(old, "fact", FACT % "coffee")
    event = db.record_tool_call("search", "three results", thread="chat-1")
    assert db.forget(new) is None
    assert db.forget(event) is None
    with pytest.raises(ValueError) as e:
        db.forget(new)
    assert str(e.value) == "MEM-E001: grain not found: " + new
    with pytest.raises(ValueError) as e:
        db.forget("ab" * 31)
    assert str(e.value) == "FMT-E001: format error: hash must be 32 bytes, got 31"
    with pytest.raises(ValueError, match="^FMT-E001: format error: invalid hex hash: "):
        db.forget("zz" * 32)
    del db
    # The superseded grain stays superseded by the forgotten one, and no
    # current value remains.
    assert query(path, "SELECT hash, superseded_by FROM grains") == [(old, new)]
    for table in ("triples", "osp", "fts_post", "fts_doc", "heads", "entity_latest", "thread_idx", "embeddings"):
        assert query(path, "SELECT count(*) FROM %s WHERE seq > 1" % table) == [(0,)], table
    assert query(path, "SELECT op, hash FROM oplog ORDER BY op_seq")[-2:] == [(3, new), (3, event)]
    assert query(path, "PRAGMA integrity_check") == [("ok",)]


@pytest.mark.parametrize("call, parameter", [
    (lambda db: db.supersede(None, "fact", "{}"), "old_hash"),
    (lambda db: db.supersede("ab" * 32, "fact", {}), "fields_json"),
    (lambda db: db.supersede("ab" * 32, "fact", "{}", ns=1), "ns"),
    (lambda db: db.forget(None), "hash"),
    (lambda db: db.forget(b"ab" * 32), "hash"),
])
def test_argument_errors_name_the_parameter(path, call, parameter):
    db = orrindb.OrrinDB(path)
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        call(db)


@pytest.mark.parametrize("name, parameters", [
    ("supersede", ["self", "old_hash", "grain_type", "fields_json", "ns"]),
    ("forget", ["self", "hash"]),
])
def test_method_signatures(name, parameters):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == parameters
    assert method.__doc__.strip()
