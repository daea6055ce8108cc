"""Opening a memory through the OrrinDB constructor."""
import gc
import os
import subprocess

import pytest

import orrindb

from oracles import SQLITE3, needs_sqlite3


def sqlite3(path, sql):
    r = subprocess.run([SQLITE3, path, sql], capture_output=True, text=True)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "caller.db")


@needs_sqlite3
def test_default_open_makes_a_file_sqlite3_reads_once_closed(path):
    db = orrindb.OrrinDB(path)
    del db
    gc.collect()
    rc, out, err = sqlite3(path, "PRAGMA integrity_check; SELECT v FROM meta WHERE k='text_index';")
    assert rc == 0, err
    assert out.splitlines() == ["ok", "1"]
    # Closed means closed: the same path opens again.
    orrindb.OrrinDB(path, ns="caller")


@pytest.mark.parametrize("word", [" FULL ", "", "None", "On", "off", "agg", "aggregate", "full"])
def test_telemetry_words_accepted(path, word):
    orrindb.OrrinDB(path, telemetry=word)


def test_unknown_telemetry_word_opens_nothing(path):
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, telemetry="verbose")
    assert str(e.value) == "unknown telemetry mode 'verbose' (off|aggregate|full)"
    assert os.listdir(os.path.dirname(path)) == []
    # The word is quoted exactly as given.
    with pytest.raises(ValueError, match=r"^unknown telemetry mode ' loud ' \(off\|aggregate\|full\)$"):
        orrindb.OrrinDB(path, telemetry=" loud ")


@pytest.mark.parametrize("kwargs, parameter", [
    ({"ns": None}, "ns"),
    ({"actor": None}, "actor"),
    ({"telemetry": None}, "telemetry"),
    ({"index_text": 1}, "index_text"),
    ({"passphrase": 7}, "passphrase"),
    ({"ns": b"bytes"}, "ns"),
])
def test_argument_types_are_type_errors_naming_the_parameter(path, kwargs, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        orrindb.OrrinDB(path, **kwargs)
    assert os.listdir(os.path.dirname(path)) == []


def test_argument_shape_errors(path):
    with pytest.raises(TypeError, match="'path'"):
        orrindb.OrrinDB()
    with pytest.raises(TypeError, match="'path'"):
        orrindb.OrrinDB(None)
    with pytest.raises(TypeError, match="'colour'"):
        orrindb.OrrinDB(path, colour="blue")
    with pytest.raises(TypeError):
        orrindb.OrrinDB(path, "ns", None, "actor", "off", None, "surplus")


def test_all_parameters_by_position(path):
    orrindb.OrrinDB(path, "caller", None, "agent:x", "off", None)


def test_nul_in_path_is_refused(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        orrindb.OrrinDB(str(tmp_path / "a.db") + "\0.evil")
    assert os.listdir(tmp_path) == []


def test_unopenable_path_is_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="^STO-E001: storage error: "):
        orrindb.OrrinDB(str(tmp_path / "missing" / "dir" / "a.db"))


@pytest.mark.parametrize("passphrase", ["", "   ", "\t\n"])
def test_blank_passphrase_opens_nothing(path, passphrase):
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, passphrase=passphrase)
    assert str(e.value) == "CRY-E001: crypto error: passphrase must not be empty or whitespace-only"
    assert os.listdir(os.path.dirname(path)) == []


def test_passphrase_none_is_no_passphrase(path):
    orrindb.OrrinDB(path, passphrase=None)


@needs_sqlite3
def test_text_index_choice_is_stamped_and_then_kept(path):
    def stamp():
        gc.collect()
        return sqlite3(path, "SELECT v FROM meta WHERE k='text_index'")[1]

    orrindb.OrrinDB(path)
    assert stamp() == "1"
    orrindb.OrrinDB(path, index_text=False)
    assert stamp() == "0"
    # No choice: the file's declaration stands.
    orrindb.OrrinDB(path)
    assert stamp() == "0"
    orrindb.OrrinDB(path, index_text=True)
    assert stamp() == "1"


@pytest.mark.parametrize("word, kept", [(None, True), ("full", True), (" On ", True), ("off", False), ("", False)])
def test_telemetry_file_only_when_telemetry_is_on(path, word, kept):
    kwargs = {} if word is None else {"telemetry": word}
    db = orrindb.OrrinDB(path, **kwargs)
    del db
    gc.collect()
    telemetry = path + ".telemetry.db"
    assert os.path.exists(telemetry) == kept
    if kept and SQLITE3 is not None:
        rc, out, err = sqlite3(telemetry, "PRAGMA integrity_check; SELECT k, v FROM meta;")
        assert rc == 0, err
        assert out.splitlines() == ["ok", "schema_version|1"]


def test_telemetry_off_leaves_an_existing_file_alone(path):
    telemetry = path + ".telemetry.db"
    with open(telemetry, "wb") as f:
        f.write(b"kept as it is")
    orrindb.OrrinDB(path, telemetry="off")
    gc.collect()
    with open(telemetry, "rb") as f:
        assert f.read() == b"kept as it is"


@needs_sqlite3
@pytest.mark.parametrize("word, log_rows", [(None, "0"), ("full", "2")])
def test_searches_reach_the_telemetry_file_when_the_memory_closes(path, word, log_rows):
    kwargs = {} if word is None else {"telemetry": word}
    db = orrindb.OrrinDB(path, ns="caller", **kwargs)
    h = db.add_fact("alice", "knows", "bob")
    db.search("Bob")
    db.recall("alice")
    del db
    gc.collect()
    rc, out, err = sqlite3(path + ".telemetry.db",
                           "SELECT hash, ns, recall_count FROM grain_access;"
                           "SELECT sample, run_count FROM query_stat;"
                           "SELECT count(*) FROM recall_log;")
    assert rc == 0, err
    assert out.splitlines() == [f"{h}|caller|2", "Bob|1", log_rows]
