"""Independent check of the grain writer: every blob of the corpus that the
grain_corpus program writes is re-read with Python's msgpack and must be
canonical (re-packing its decoded value gives the same bytes), keep its map
keys in ascending byte order, hold only NFC texts, and carry the SHA-256 of
its bytes as its hash. Blobs with known entries must decode to exactly them.
"""
import hashlib
import json
import os
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

try:
    import msgpack
except ImportError:  # Debian's python3-msgpack, seen from another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import msgpack

ROOT = Path(__file__).resolve().parents[2]
HEADER = 9


def corpus_program():
    explicit = os.environ.get("ORRINDB_GRAIN_CORPUS")
    if explicit:
        return Path(explicit)
    build = Path(os.environ.get("BUILD_DIR", "build/test"))
    if not build.is_absolute():
        build = ROOT / build
    return build / "tests" / "grain_corpus"


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    program = corpus_program()
    if not program.exists():
        if os.environ.get("ORRINDB_GRAIN_CORPUS"):
            pytest.fail(f"{program} does not exist")
        pytest.skip(f"{program} is not built")
    out = tmp_path_factory.mktemp("grain_corpus")
    subprocess.run([str(program), str(out)], check=True, capture_output=True)
    lines = (out / "manifest.jsonl").read_text(encoding="utf-8").splitlines()
    pairs = json.loads((out / "field_map.json").read_text(encoding="utf-8"))["pairs"]
    return [json.loads(line) for line in lines], {key: full for full, key in pairs}


def walk(value, visit):
    visit(value)
    if isinstance(value, dict):
        for k, v in value.items():
            visit(k)
            walk(v, visit)
    elif isinstance(value, list):
        for v in value:
            walk(v, visit)


def plain(value):
    """The reader's JSON view of a decoded value: binary as lower-case hex."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def expand(root, reverse):
    """Full names: every root key, and only the "int:" names in the context."""
    fields = {}
    for key, value in root.items():
        full = reverse.get(key, key)
        if full == "context" and isinstance(value, dict):
            value = {
                (reverse[k] if reverse.get(k, "").startswith("int:") else k): v for k, v in value.items()
            }
        fields[full] = plain(value)
    return fields


def test_corpus_is_canonical(corpus):
    entries, _ = corpus
    assert len(entries) > 10
    for entry in entries:
        blob = bytes.fromhex(entry["blob"])
        name = entry["name"]
        assert hashlib.sha256(blob).hexdigest() == entry["hash"], name
        assert blob[0] == 1 and 1 <= blob[2] <= 11, name
        payload = blob[HEADER:]
        value = msgpack.unpackb(payload, raw=False, strict_map_key=True)
        assert isinstance(value, dict), name
        assert msgpack.packb(value, use_bin_type=True) == payload, name

        def check(v):
            if isinstance(v, dict):
                keys = [k.encode("utf-8") for k in v]
                assert keys == sorted(keys) and len(set(keys)) == len(keys), (name, list(v)[:8])
            if isinstance(v, str):
                assert unicodedata.is_normalized("NFC", v), (name, v)

        walk(value, check)


def test_known_entries(corpus):
    entries, reverse = corpus
    known = [e for e in entries if "expected" in e]
    assert known
    for entry in known:
        value = msgpack.unpackb(bytes.fromhex(entry["blob"])[HEADER:], raw=False)
        assert expand(value, reverse) == entry["expected"], entry["name"]
