"""A memory opened with a passphrase: the KDF sidecar, both files encrypted,
the three open roads agreeing on one key, and the errors of wrong keys."""
import gc
import json
import os
import re
import subprocess

import pytest

import orrindb

from oracles import SQLITE3, needs_sqlite3
PASS = "s3cret phrase"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "enc.db")


@needs_sqlite3
@pytest.mark.parametrize("index_text", [None, True])
def test_passphrase_writes_the_sidecar_and_files_sqlite3_refuses(path, index_text):
    db = orrindb.OrrinDB(path, passphrase=PASS, telemetry="full", index_text=index_text)
    h = db.add_fact("alice", "knows", "bob")
    assert json.loads(db.search("bob"))  # a recall for the telemetry file
    del db
    gc.collect()

    with open(path + ".kdf") as f:
        assert re.fullmatch(r"v1 argon2id [0-9a-f]{32} 19456 2 1\n", f.read())
    for file in (path, path + ".telemetry.db"):
        r = subprocess.run([SQLITE3, file, "SELECT count(*) FROM sqlite_schema;"], capture_output=True, text=True)
        assert r.returncode != 0
        assert "file is not a database" in r.stderr

    # Either road with the passphrase derives the same key.
    for again in (None, True):
        db = orrindb.OrrinDB(path, passphrase=PASS, index_text=again)
        assert json.loads(db.latest("alice", "knows"))["hash"] == h
        del db
        gc.collect()


def test_wrong_or_missing_passphrase_fails_the_open(path):
    orrindb.OrrinDB(path, passphrase=PASS, telemetry="off")
    gc.collect()
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, passphrase=PASS + "!", telemetry="off")
    assert str(e.value) == "STO-E001: storage error: Decryption failed for page=1"
    assert PASS not in str(e.value)
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, telemetry="off")
    assert str(e.value) == "STO-E001: storage error: file is not a database"

    live = orrindb.OrrinDB(path, passphrase=PASS, telemetry="off")
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, passphrase="other", telemetry="off")
    assert str(e.value) == ("STO-E001: storage error: Invalid argument supplied: "
                            "Database is already open with other encryption options")
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, telemetry="off")
    assert str(e.value) == ("STO-E001: storage error: Invalid argument supplied: "
                            "Database is encrypted but no encryption options provided")
    del live


def test_a_broken_sidecar_is_reported_and_kept(path):
    with open(path + ".kdf", "w") as f:
        f.write("v1 argon2id 00 19456 2 1\n")
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, passphrase=PASS)
    assert str(e.value) == "CRY-E001: crypto error: KDF salt has wrong length"
    assert sorted(os.listdir(os.path.dirname(path))) == ["enc.db.kdf"]
