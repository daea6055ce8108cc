"""bundle and import_bundle: incremental exports of the operation log and their replay into another memory."""
import inspect
import json

import pytest

import orrindb


def test_bundle_cursor_and_import_once(tmp_path):
    src = orrindb.OrrinDB(str(tmp_path / "a.db"), ns="team")
    src.add_fact("alice", "prefers", "green tea")
    src.add_fact("bob", "prefers", "coffee")
    first = str(tmp_path / "one.mgb")
    cursor = src.bundle(first)
    assert cursor == 2
    with open(first, "rb") as f:
        assert f.read(4) == b"MGB1"

    # From the cursor nothing follows: only the magic, and the same cursor.
    empty = str(tmp_path / "empty.mgb")
    assert src.bundle(empty, since=cursor) == cursor
    with open(empty, "rb") as f:
        assert f.read() == b"MGB1"

    # What happened since the cursor, and nothing before it.
    newer = src.supersede(json.loads(src.latest("alice", "prefers", ns="team"))["hash"], "fact",
                          json.dumps({"subject": "alice", "relation": "prefers", "object": "oolong"}))
    second = str(tmp_path / "two.mgb")
    later = src.bundle(second, since=cursor)
    assert later > cursor

    dst = orrindb.OrrinDB(str(tmp_path / "b.db"), ns="team")
    assert dst.import_bundle(first) == 2
    assert dst.import_bundle(first) == 0
    assert dst.import_bundle(second) == later - cursor
    assert dst.import_bundle(second) == 0
    assert json.loads(dst.latest("alice", "prefers", ns="team"))["hash"] == newer
    assert json.loads(dst.latest("bob", "prefers", ns="team"))["fields"]["object"] == "coffee"


def test_import_refuses_what_is_not_a_bundle(tmp_path):
    db = orrindb.OrrinDB(str(tmp_path / "m.db"))
    bad = tmp_path / "bad.mgb"
    bad.write_bytes(b"MGB")
    with pytest.raises(ValueError) as e:
        db.import_bundle(str(bad))
    assert str(e.value) == "FMT-E001: format error: not a MGB1 bundle"
    with pytest.raises(ValueError):
        db.import_bundle(str(tmp_path / "missing.mgb"))
    with pytest.raises(ValueError):
        db.bundle(str(tmp_path / "no-such-dir" / "x.mgb"))
    with pytest.raises(TypeError):
        db.bundle(str(tmp_path / "x.mgb"), since="0")
    with pytest.raises(ValueError):
        db.bundle("a\0b")


def test_signatures():
    assert list(inspect.signature(orrindb.OrrinDB.bundle).parameters) == ["self", "path", "since"]
    assert list(inspect.signature(orrindb.OrrinDB.import_bundle).parameters) == ["self", "path"]
