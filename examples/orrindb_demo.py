"""A short tour of the orrindb package: open a memory, write to it, close it,
and let the sqlite3 command read the file."""
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile

import orrindb

print(f"orrindb {orrindb.__version__}")
folder = tempfile.mkdtemp(prefix="orrindb-demo-")
path = os.path.join(folder, "caller.db")
try:
    db = orrindb.OrrinDB(path, ns="caller")
    print("fact   ", db.add_fact("alice", "prefers", "green tea", confidence=0.95))
    print("event  ", db.add("event", json.dumps({"content": "alice ordered a green tea"})))
    print("batch  ", db.add_batch(json.dumps([
        {"grain_type": "fact", "fields": {"subject": "bob", "relation": "prefers", "object": "coffee"}},
        {"type": "goal", "fields": {"description": "learn the team's drinks"}},
    ])))
    print("tool   ", db.record_tool_call("menu_lookup", "3 teas, 2 coffees", thread="conv-1"))
    try:
        db.add_fact("carol", "prefers", "water", confidence=2)
    except ValueError as e:
        print("refused", e)
    del db  # the memory closes with its last reference
    gc.collect()
    sqlite3 = shutil.which("sqlite3")
    if sqlite3:
        out = subprocess.run([sqlite3, path, "PRAGMA integrity_check; SELECT COUNT(*) || ' grains' FROM grains;"],
                             capture_output=True, text=True, check=True).stdout
        print("sqlite3 reads the file:", ", ".join(out.splitlines()))
finally:
    shutil.rmtree(folder)
sys.exit(0)
