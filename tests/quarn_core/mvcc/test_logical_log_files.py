"""Logical-log files written by the engine's framing code, walked by the
independent reader in logical_log_reader.py and checked against the
manifest the writer kept: header, checksum chain, frames, operations,
records, portable payloads and sealed chunk geometry; then damaged copies
must end the log where the format says."""

import json
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import logical_log_reader as llr  # noqa: E402


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    exe = os.environ.get("QUARN_LOGICAL_LOG_CORPUS")
    if not exe:
        pytest.skip("QUARN_LOGICAL_LOG_CORPUS names the corpus writer")
    d = tmp_path_factory.mktemp("logical_log")
    subprocess.run([exe, str(d)], check=True)
    manifest = json.loads((d / "manifest.json").read_text())
    return {m["name"]: (m, (d / m["name"]).read_bytes()) for m in manifest}


def can_open(cipher):
    if cipher is None:
        return True
    try:
        import cryptography  # noqa: F401
    except ImportError:
        return False
    return cipher.startswith("aes")


def expected_value(v):
    if v is None:
        return None
    if "int" in v:
        return v["int"]
    if "real" in v:
        return float(v["real"])
    if "text" in v:
        return v["text"]
    return bytes.fromhex(v["blob"])


def check_op(got, want):
    assert got["tag"] == want["tag"]
    if want["tag"] == 4:
        assert got["header"].hex() == want["header"]
        return
    assert got["table_id"] == want["table_id"]
    assert got["btree_resident"] == want["btree_resident"]
    for field in ("rowid",):
        if field in want:
            assert got[field] == want[field]
    for field in ("record", "pk_record", "key_record"):
        if field in want:
            assert got[field].hex() == want[field]
    if "values" in want:
        rec = got["key_record"] if "key_record" in want else got["record"]
        assert llr.record_values(rec) == [expected_value(v) for v in want["values"]]
    if want["tag"] == 1 and "ext_rowid" in got:
        assert got["ext_rowid"] == want["rowid"]


def test_every_file_reads_as_written(corpus):
    for name, (m, data) in corpus.items():
        key = bytes.fromhex(m["key"]) if m["key"] else None
        log = llr.read_log(data, m["cipher"], key)
        assert log["end"] == "end of file", name
        assert log["header"]["version"] == m["version"], name
        assert log["header"]["salt"] == m["salt"], name
        assert log["header"]["flags"] == 0
        assert log["last_valid_offset"] == len(data) == m["size"], name
        assert log["running_crc"] == m["running_crc"], name
        assert len(log["frames"]) == len(m["frames"]), name
        for got, want in zip(log["frames"], m["frames"]):
            assert got["marker"] == want["marker"]
            assert (got["commit_ts"], got["op_count"], got["payload_size"]) == (
                want["commit_ts"], want["op_count"], want["payload_size"])
            assert got["end"] == want["end_offset"]
            if not can_open(m["cipher"]):
                continue
            assert len(got["ops"]) == want["op_count"]
            for op_got, op_want in zip(got["ops"], want["ops"]):
                check_op(op_got, op_want)
            if want["marker"] == "MVEX":
                p = got["portable"]
                # The frame names its own end, and its commit timestamp.
                assert p["end_offset"] == got["end"]
                assert p["commit_ts"] == got["commit_ts"]
                assert p["metadata"] == [(0, 1)]
                assert p["strings"][:2] == ["origin", "corpus"]
                for table_id, index in p["object_maps"]:
                    assert p["strings"][index] == "t%d" % -table_id
            else:
                assert got["portable"] is None


def test_first_frame_carries_the_header(corpus):
    m, data = corpus["plain-v2.db-log"]
    assert data[:8] == b"2RVQ\x02\x00\x38\x00"
    assert data[56:60] == b"MVTX"
    first = m["frames"][0]
    assert first["end_offset"] == 56 + 24 + first["payload_size"] + 8
    header_only = corpus["header-only.db-log"][1]
    log = llr.read_log(header_only)
    assert len(header_only) == 56 and log["frames"] == [] and log["last_valid_offset"] == 56
    assert log["running_crc"] == llr.crc32c(header_only[8:16])


def test_sealed_chunk_geometry(corpus):
    for name in ("sealed-aes256gcm.db-log", "sealed-aegis256.db-log"):
        m, data = corpus[name]
        log = llr.read_log(data, m["cipher"], None)  # geometry and chain only
        assert log["end"] == "end of file"
        big = log["frames"][3]
        assert big["payload_size"] > llr.CHUNK, "the large frame spans two chunks"


def test_sealed_frames_open_only_with_their_key(corpus):
    pytest.importorskip("cryptography")
    m, data = corpus["sealed-aes256gcm.db-log"]
    wrong = bytes(len(m["key"]) // 2)
    log = llr.read_log(data, m["cipher"], wrong)
    assert log["frames"] == [] and log["end"].startswith("invalid frame")
    ok = llr.read_log(data, m["cipher"], bytes.fromhex(m["key"]))
    assert len(ok["frames"]) == len(m["frames"])


def reseal_header(data, change):
    h = bytearray(data[:56])
    change(h)
    h[52:56] = b"\0\0\0\0"
    h[52:56] = struct.pack("<I", llr.crc32c(bytes(h)))
    return bytes(h) + data[56:]


def test_damage_ends_the_log(corpus):
    m, data = corpus["portable-v3.db-log"]
    ends = [f["end_offset"] for f in m["frames"]]
    # A cut anywhere inside a frame ends the log at the frame before it.
    for cut in range(ends[2] + 1, ends[3], 97):
        log = llr.read_log(data[:cut])
        assert len(log["frames"]) == 3 and log["last_valid_offset"] == ends[2]
    # Stray bytes after the last frame are ignored.
    log = llr.read_log(data + b"\xab" * 20)
    assert len(log["frames"]) == len(ends) and log["last_valid_offset"] == ends[-1]
    # One salt byte changed: every frame fails its check.
    log = llr.read_log(reseal_header(data, lambda h: h.__setitem__(8, h[8] ^ 1)))
    assert log["header"] is not None and log["frames"] == [] and log["last_valid_offset"] == 56
    # "MVEX" frames behind a version-2 header end the log at the first one.
    log = llr.read_log(reseal_header(data, lambda h: h.__setitem__(4, 2)))
    assert log["frames"] == [] and log["end"].startswith("invalid frame")
    # A checksum off by one ends the log at that frame.
    bad = bytearray(data)
    bad[ends[1] - 8] ^= 1
    log = llr.read_log(bytes(bad))
    assert len(log["frames"]) == 1 and log["last_valid_offset"] == ends[0]
    # A header that fails its own checksum makes the log unreadable.
    bad = bytearray(data)
    bad[20] = 1
    assert llr.read_log(bytes(bad))["end"].startswith("invalid header")


def test_logs_written_through_the_storage(corpus):
    # Emptied by a checkpoint after two commits, then five more: the first
    # portable commit upgraded the header in place to version 3.
    m, data = corpus["storage-plain.db-log"]
    log = llr.read_log(data)
    assert data[4] == 3
    assert [f["marker"] for f in log["frames"]] == ["MVTX", "MVTX", "MVEX", "MVTX", "MVEX"]
    assert [f["commit_ts"] for f in log["frames"]] == [202, 203, 204, 205, 206]
    assert log["frames"][0]["start"] == 56
    for name in ("storage-sealed-aes256gcm.db-log", "storage-sealed-aegis256x2.db-log"):
        m, data = corpus[name]
        key = bytes.fromhex(m["key"])
        log = llr.read_log(data, m["cipher"], key)
        assert log["end"] == "end of file" and len(log["frames"]) == 7, name
        if can_open(m["cipher"]):
            assert all(f["ops"] is not None for f in log["frames"])
