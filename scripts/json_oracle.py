#!/usr/bin/env python3
"""Black-box JSON oracle over a current SQLite (through apsw). Exits 77
without apsw.

  json_oracle.py          reads hex-encoded texts, one per line, and prints
                          hex(jsonb(x)) and hex(json(x)), tab-separated.
  json_oracle.py blob     reads hex-encoded JSONB blobs and prints the hex of
                          json(blob) (SQLite reading our binary form).
  json_oracle.py calls    reads calls "fn<TAB>arg<TAB>arg...", each argument
                          "n" (NULL), "i:<int>" or "t:<hex of UTF-8 text>",
                          and prints "<typeof><TAB><value>" per call: text
                          and blobs in hex, reals by repr, "ERR" on error.
"""
import sys

try:
    import apsw
except ImportError:
    sys.exit(77)

con = apsw.Connection(":memory:")
mode = sys.argv[1] if len(sys.argv) > 1 else "text"


def arg(a):
    if a == "n":
        return None
    if a.startswith("i:"):
        return int(a[2:])
    return bytes.fromhex(a[2:]).decode("utf-8")


def enc(v):
    if v is None:
        return "null\t"
    if isinstance(v, bool) or isinstance(v, int):
        return "integer\t%d" % v
    if isinstance(v, float):
        return "real\t%.17g" % v
    if isinstance(v, str):
        return "text\t" + v.encode("utf-8").hex().upper()
    return "blob\t" + bytes(v).hex().upper()


if mode == "calls":
    for line in sys.stdin:
        parts = line.rstrip("\n").split("\t")
        fn, args = parts[0], [arg(a) for a in parts[1:]]
        if fn in ("json_each", "json_tree"):
            # One line for all rows: columns key, value, type, atom, fullkey
            # and path, each encoded as a scalar result, joined by '|'.
            try:
                rows = con.execute(
                    "select key, value, type, atom, fullkey, path from %s(%s)"
                    % (fn, ",".join("?" * len(args))), args).fetchall()
            except apsw.Error:
                print("ERR")
                continue
            print("|".join(enc(v) for r in rows for v in r))
            continue
        if fn in ("->", "->>"):
            sql = "select ? %s ?" % fn
        else:
            sql = "select %s(%s)" % (fn, ",".join("?" * len(args)))
        try:
            (v,) = con.execute(sql, args).fetchone()
        except apsw.Error:
            print("ERR")
            continue
        print(enc(v))
    sys.exit(0)

if mode == "blob":
    for line in sys.stdin:
        try:
            (v,) = con.execute("select hex(cast(json(?) as blob))", (bytes.fromhex(line.strip()),)).fetchone()
            print(v)
        except apsw.Error:
            print("ERR")
    sys.exit(0)

for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    out = []
    for sql in ("select hex(jsonb(?))", "select hex(cast(json(?) as blob))"):
        try:
            (v,) = con.execute(sql, (data.decode("utf-8"),)).fetchone()
            out.append(v if v is not None else "NULL")
        except apsw.Error:
            out.append("ERR")
    print("\t".join(out))
