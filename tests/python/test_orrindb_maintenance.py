"""The maintenance methods: reindex_text and open_warnings."""
import inspect
import json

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
