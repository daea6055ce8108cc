"""Quickstart: open a memory, add facts and an event, recall and search them,
query them in CAL, print the JSON the module returns, and close the memory by dropping the object.

    bash scripts/demo.sh          # installs what it needs, pip install ., runs this
    python examples/orrindb_demo.py [memory-file]   # once the package is installed

Without an argument the memory lives in a temporary folder that is removed at
the end; with one, the file stays for the sqlite3 command to read.
"""
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile

import orrindb


def show(label, text):
    print(f"{label:<9}{text}")


def tour(path):
    # One memory = one file; ns is the namespace writes and reads default to.
    db = orrindb.OrrinDB(path, ns="caller")

    # Writes return the grain's content address: 64 hex digits.
    show("fact", db.add_fact("alice", "prefers", "green tea", confidence=0.95))
    db.add_fact("alice", "works_on", "the billing service")
    db.add_fact("bob", "prefers", "coffee")
    show("event", db.add("event", json.dumps({"content": "alice ordered a green tea with bob",
                                               "session_id": "conv-1"})))

    # Reads return compact JSON text (keys sorted), or None for no value.
    show("latest", db.latest("alice", "prefers"))
    show("recall", db.recall("alice"))
    hits = json.loads(db.search("green tea", k=3))
    show("search", json.dumps([(g["type"], g["fields"].get("object") or g["fields"].get("content"))
                               for g in hits]))
    show("history", db.history("alice", "prefers"))
    # CAL, the query language: a RECALL with a WHERE and pipeline stages;
    # the answer is the result payload as compact JSON.
    show("cal", db.cal('RECALL facts WHERE subject = "alice" ORDER BY confidence DESC LIMIT 2 '
                       'SELECT relation, object'))
    show("stats", db.stats())
    show("verify", db.verify())

    # Failures are ValueErrors carrying the store's message.
    try:
        db.add_fact("carol", "prefers", "water", confidence=2)
    except ValueError as e:
        show("refused", e)

    # There is no close(): the memory closes with its last reference.
    del db
    gc.collect()

    sqlite3 = shutil.which("sqlite3")
    if sqlite3:
        out = subprocess.run([sqlite3, path, "PRAGMA integrity_check; SELECT COUNT(*) || ' grains' FROM grains;"],
                             capture_output=True, text=True, check=True).stdout
        show("sqlite3", ", ".join(out.splitlines()))


def main():
    print(f"orrindb {orrindb.__version__}")
    if len(sys.argv) > 1:
        tour(sys.argv[1])
        return
    folder = tempfile.mkdtemp(prefix="orrindb-demo-")
    try:
        tour(os.path.join(folder, "caller.db"))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
