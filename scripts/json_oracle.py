#!/usr/bin/env python3
"""Black-box JSON oracle: reads hex-encoded inputs, one per line, and prints
for each the hex of jsonb(input) and of json(input) as a current SQLite gives
them, separated by a tab ("ERR" for an error). Exits 77 without apsw."""
import sys

try:
    import apsw
except ImportError:
    sys.exit(77)

con = apsw.Connection(":memory:")
mode = sys.argv[1] if len(sys.argv) > 1 else "text"
for line in sys.stdin:
    line = line.strip()
    data = bytes.fromhex(line)
    arg = data if mode == "blob" else data.decode("utf-8")
    out = []
    for sql in ("select hex(jsonb(?))", "select hex(cast(json(?) as blob))"):
        try:
            (v,) = con.execute(sql, (arg,)).fetchone()
            out.append(v if v is not None else "NULL")
        except apsw.Error:
            out.append("ERR")
    print("\t".join(out))
