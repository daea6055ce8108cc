"""The engine's C interface driven from Python through ctypes.

The shared library is taken from QUARN_CAPI_LIB / QUARN_CAPI_TEST_LIB (set by
ctest), else the newest one under the repository's build directories. A
library built with AddressSanitizer can only be loaded with the sanitizer's
runtime preloaded, so each case then runs in a child interpreter started
with it.
"""
import ctypes
import glob
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HEADER = os.path.join(ROOT, "quarn_sdk_kit", "src", "capi", "quarn.h")

OK, DONE, ROW, IO = 0, 1, 2, 3
ERROR, MISUSE = 127, 128
TYPE_NONE, TYPE_INTEGER, TYPE_REAL, TYPE_TEXT, TYPE_BLOB, TYPE_NULL = range(6)


def find_library(env_name, file_name):
    path = os.environ.get(env_name)
    if path and os.path.exists(path):
        return path
    found = glob.glob(os.path.join(ROOT, "build*", "**", file_name), recursive=True)
    return max(found, key=os.path.getmtime) if found else None


PRODUCTION_LIB = find_library("QUARN_CAPI_LIB", "libquarn_capi.so")
TEST_LIB = find_library("QUARN_CAPI_TEST_LIB", "libquarn_capi_test.so")
from oracles import SQLITE3, require_sqlite3

pytestmark = pytest.mark.skipif(TEST_LIB is None or PRODUCTION_LIB is None,
                                reason="the C interface library is not built")

# ---------------------------------------------------------------------------
# Bindings


class LogRecord(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char_p), ("target", ctypes.c_char_p), ("file", ctypes.c_char_p),
                ("timestamp", ctypes.c_uint64), ("line", ctypes.c_uint64), ("level", ctypes.c_int32)]


LOGGER = ctypes.CFUNCTYPE(None, ctypes.POINTER(LogRecord))
COLLATION = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                             ctypes.c_size_t)


class Config(ctypes.Structure):
    _fields_ = [("logger", LOGGER), ("log_level", ctypes.c_char_p)]


class DatabaseConfig(ctypes.Structure):
    _fields_ = [("async_io", ctypes.c_uint64), ("path", ctypes.c_char_p),
                ("experimental_features", ctypes.c_char_p), ("vfs", ctypes.c_char_p),
                ("encryption_cipher", ctypes.c_char_p), ("encryption_hexkey", ctypes.c_char_p)]


P = ctypes.c_void_p
ERR = ctypes.POINTER(ctypes.c_void_p)
S = ctypes.c_size_t
SIGNATURES = {
    "quarn_setup": (ctypes.c_int32, [ctypes.POINTER(Config), ERR]),
    "quarn_version": (ctypes.c_char_p, []),
    "quarn_str_deinit": (None, [P]),
    "quarn_database_new": (ctypes.c_int32, [ctypes.POINTER(DatabaseConfig), ctypes.POINTER(P), ERR]),
    "quarn_database_open": (ctypes.c_int32, [P, ERR]),
    "quarn_database_connect": (ctypes.c_int32, [P, ctypes.POINTER(P), ERR]),
    "quarn_database_deinit": (None, [P]),
    "quarn_connection_prepare_single": (ctypes.c_int32, [P, ctypes.c_char_p, ctypes.POINTER(P), ERR]),
    "quarn_connection_prepare_first": (ctypes.c_int32, [P, ctypes.c_char_p, ctypes.POINTER(P),
                                                        ctypes.POINTER(S), ERR]),
    "quarn_connection_close": (ctypes.c_int32, [P, ERR]),
    "quarn_connection_deinit": (None, [P]),
    "quarn_connection_get_autocommit": (ctypes.c_bool, [P]),
    "quarn_connection_last_insert_rowid": (ctypes.c_int64, [P]),
    "quarn_connection_set_busy_timeout_ms": (None, [P, ctypes.c_int64]),
    "quarn_connection_enable_load_extension": (ctypes.c_int32, [P, ctypes.c_bool, ERR]),
    "quarn_connection_load_extension": (ctypes.c_int32, [P, ctypes.c_char_p, ERR]),
    "quarn_connection_register_scalar_function": (ctypes.c_int32, [P, ctypes.c_char_p, ctypes.c_int32,
                                                                   ctypes.c_bool, P, P, P, P, ERR]),
    "quarn_connection_register_aggregate_function": (ctypes.c_int32, [P, ctypes.c_char_p, ctypes.c_int32, P, P,
                                                                      P, P, P, P, P, ERR]),
    "quarn_connection_unregister_function": (ctypes.c_int32, [P, ctypes.c_char_p, ERR]),
    "quarn_connection_register_collation": (ctypes.c_int32, [P, ctypes.c_char_p, P, COLLATION, P, ERR]),
    "quarn_connection_unregister_collation": (ctypes.c_int32, [P, ctypes.c_char_p, ERR]),
    "quarn_statement_step": (ctypes.c_int32, [P, ERR]),
    "quarn_statement_run_io": (ctypes.c_int32, [P, ERR]),
    "quarn_statement_execute": (ctypes.c_int32, [P, ctypes.POINTER(ctypes.c_uint64), ERR]),
    "quarn_statement_reset": (ctypes.c_int32, [P, ERR]),
    "quarn_statement_finalize": (ctypes.c_int32, [P, ERR]),
    "quarn_statement_deinit": (None, [P]),
    "quarn_statement_n_change": (ctypes.c_int64, [P]),
    "quarn_statement_column_count": (ctypes.c_int64, [P]),
    "quarn_statement_column_name": (P, [P, S]),
    "quarn_statement_column_decltype": (P, [P, S]),
    "quarn_statement_column_declared_name": (P, [P, S]),
    "quarn_statement_column_base_type": (P, [P, S]),
    "quarn_statement_column_kind": (ctypes.c_int32, [P, S]),
    "quarn_statement_column_array_dimensions": (ctypes.c_int32, [P, S]),
    "quarn_statement_parameters_count": (ctypes.c_int64, [P]),
    "quarn_statement_parameter_name": (P, [P, ctypes.c_int64]),
    "quarn_statement_named_position": (ctypes.c_int64, [P, ctypes.c_char_p]),
    "quarn_statement_bind_positional_null": (ctypes.c_int32, [P, S]),
    "quarn_statement_bind_positional_int": (ctypes.c_int32, [P, S, ctypes.c_int64]),
    "quarn_statement_bind_positional_double": (ctypes.c_int32, [P, S, ctypes.c_double]),
    "quarn_statement_bind_positional_text": (ctypes.c_int32, [P, S, ctypes.c_char_p, S]),
    "quarn_statement_bind_positional_blob": (ctypes.c_int32, [P, S, ctypes.c_char_p, S]),
    "quarn_statement_row_value_kind": (ctypes.c_int32, [P, S]),
    "quarn_statement_row_value_int": (ctypes.c_int64, [P, S]),
    "quarn_statement_row_value_double": (ctypes.c_double, [P, S]),
    "quarn_statement_row_value_bytes_count": (ctypes.c_int64, [P, S]),
    "quarn_statement_row_value_bytes_ptr": (P, [P, S]),
}


class Lib:
    def __init__(self, path):
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(self.dll, name)
            fn.restype, fn.argtypes = restype, argtypes
            setattr(self, name[len("quarn_"):], fn)

    def take_string(self, ptr):
        if not ptr:
            return None
        text = ctypes.string_at(ptr).decode()
        self.str_deinit(ptr)
        return text

    def call(self, fn, *args):
        """(status, error text) of a function whose last argument is out_error."""
        err = ctypes.c_void_p()
        rc = fn(*args, ctypes.byref(err))
        return rc, self.take_string(err.value)

    def open(self, path, async_io=False, vfs=None, features=None, cipher=None, key=None):
        cfg = DatabaseConfig(1 if async_io else 0, path.encode(), features and features.encode(),
                             vfs and vfs.encode(), cipher and cipher.encode(), key and key.encode())
        db = ctypes.c_void_p()
        rc, err = self.call(self.database_new, ctypes.byref(cfg), ctypes.byref(db))
        assert rc == OK, err
        while True:
            rc, err = self.call(self.database_open, db)
            if rc != IO:
                break
        if rc != OK:
            self.database_deinit(db)
            return None, None, (rc, err)
        conn = ctypes.c_void_p()
        rc, err = self.call(self.database_connect, db, ctypes.byref(conn))
        assert rc == OK, err
        return db, conn, None

    def prepare(self, conn, sql):
        stmt = ctypes.c_void_p()
        rc, err = self.call(self.connection_prepare_single, conn, sql.encode(), ctypes.byref(stmt))
        assert rc == OK, err
        return stmt

    def value(self, stmt, i):
        kind = self.statement_row_value_kind(stmt, i)
        if kind == TYPE_INTEGER:
            return self.statement_row_value_int(stmt, i)
        if kind == TYPE_REAL:
            return self.statement_row_value_double(stmt, i)
        if kind in (TYPE_TEXT, TYPE_BLOB):
            n = self.statement_row_value_bytes_count(stmt, i)
            data = ctypes.string_at(self.statement_row_value_bytes_ptr(stmt, i), n) if n else b""
            return data.decode() if kind == TYPE_TEXT else data
        return None

    def rows(self, stmt, pending=None):
        out = []
        while True:
            rc, err = self.call(self.statement_step, stmt)
            if rc == DONE:
                return out
            if rc == IO:
                if pending is not None:
                    pending.append(1)
                rc, err = self.call(self.statement_run_io, stmt)
                assert rc == OK, err
                continue
            assert rc == ROW, (rc, err)
            out.append(tuple(self.value(stmt, i) for i in range(self.statement_column_count(stmt))))

    def query(self, conn, sql):
        stmt = self.prepare(conn, sql)
        try:
            return self.rows(stmt)
        finally:
            self.statement_deinit(stmt)

    def close(self, db, conn):
        rc, err = self.call(self.connection_close, conn)
        assert rc == OK, err
        self.connection_deinit(conn)
        self.database_deinit(db)


def sqlite_text(value):
    """A value as the sqlite3 command prints it in list mode."""
    if value is None:
        return ""
    if isinstance(value, float):
        text = "%.15g" % value
        if not re.search(r"[.en]", text):
            text += ".0"
        elif "e" in text and "." not in text:
            text = text.replace("e", ".0e")
        return text
    if isinstance(value, bytes):
        return value.decode("latin-1")
    return str(value)


# ---------------------------------------------------------------------------
# Cases, each run in a process of its own (see run_case)

# The setup makes the file; the queries run after a reopen, so that in the
# asynchronous mode their pages are read through the back end.
SETUP = """
CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT, score REAL, raw BLOB);
INSERT INTO notes(body, score, raw) VALUES ('first', 0.5, x'cafe'), ('second', NULL, NULL);
INSERT INTO notes(body, score) VALUES (?1, ?2);   -- bound from Python
"""
QUERIES = """/* a comment between statements */
SELECT id, body, score, hex(raw), typeof(score) FROM notes ORDER BY id;
UPDATE notes SET score = coalesce(score, 0) + 1 RETURNING id, printf('%.2f', score);
SELECT body, score * 2 FROM notes WHERE score > ?1 ORDER BY body DESC;
SELECT group_concat(body, '+'), total(score), count(*) FROM notes
"""
BINDINGS = {1: 1.25, 2: 7}


def run_script(lib, path, script, async_io):
    """Rows of every statement of the script run through prepare_first and its tail offset."""
    db, conn, failed = lib.open(path, async_io=async_io, vfs="delayed_reads" if async_io else None)
    assert failed is None, failed
    data = script.encode()
    offset, lines, pending = 0, [], []
    while True:
        stmt, tail = ctypes.c_void_p(), ctypes.c_size_t(12345)
        rc, err = lib.call(lib.connection_prepare_first, conn, data[offset:], ctypes.byref(stmt), ctypes.byref(tail))
        assert rc == OK, err
        if not stmt.value:
            assert tail.value == 12345  # left alone when no statement remains
            break
        for i in range(1, lib.statement_parameters_count(stmt) + 1):
            value = BINDINGS[i]
            if isinstance(value, float):
                assert lib.statement_bind_positional_double(stmt, i, value) == OK
            else:
                assert lib.statement_bind_positional_int(stmt, i, value) == OK
        for row in lib.rows(stmt, pending):
            lines.append("|".join(sqlite_text(v) for v in row))
        rc, err = lib.call(lib.statement_finalize, stmt)
        assert rc == DONE, err
        lib.statement_deinit(stmt)
        offset += tail.value
    lib.close(db, conn)
    return lines, len(pending)


def case_script_matches_sqlite3(lib, tmp):
    params = ".parameter set ?1 1.25\n.parameter set ?2 7\n"
    out = subprocess.run([SQLITE3, "-batch", os.path.join(tmp, "sqlite.db")], input=params + SETUP + QUERIES,
                         capture_output=True, text=True, check=True).stdout
    expected = out.splitlines()
    assert len(expected) > 8
    for name, async_io in (("sync.db", False), ("async.db", True)):
        path = os.path.join(tmp, name)
        assert run_script(lib, path, SETUP, False) == ([], 0)
        rows, pending = run_script(lib, path, QUERIES, async_io)
        assert rows == expected, (name, rows, expected)
        assert (pending > 0) == async_io, name
    # Both files are readable by sqlite3 and hold the same rows.
    dump = [subprocess.run([SQLITE3, "-batch", os.path.join(tmp, name), "SELECT * FROM notes ORDER BY id"],
                           capture_output=True, check=True).stdout for name in ("sqlite.db", "sync.db", "async.db")]
    assert dump[0] == dump[1] == dump[2]


def case_null_handles_and_neutral_results(lib, tmp):
    assert lib.version() == b"0.7.1"
    assert ctypes.cast(lib.dll.quarn_version(), ctypes.c_void_p).value == \
        ctypes.cast(lib.dll.quarn_version(), ctypes.c_void_p).value
    null = None
    for fn, args in [(lib.database_open, []), (lib.database_connect, [None]), (lib.connection_close, []),
                     (lib.connection_enable_load_extension, [True]), (lib.statement_step, []),
                     (lib.statement_run_io, []), (lib.statement_execute, [None]), (lib.statement_reset, []),
                     (lib.statement_finalize, [])]:
        assert lib.call(fn, null, *args) == (MISUSE, "got null pointer"), fn
        assert fn(null, *args, None) == MISUSE
    for fn, args in [(lib.connection_prepare_single, [b"SELECT 1", None]),
                     (lib.connection_prepare_first, [b"SELECT 1", None, None]),
                     (lib.connection_load_extension, [b"x"]), (lib.connection_unregister_function, [b"f"]),
                     (lib.connection_unregister_collation, [b"c"])]:
        assert lib.call(fn, null, *args) == (MISUSE, "got null pointer"), fn
    # The C string is checked before the connection.
    assert lib.call(lib.connection_prepare_single, null, None, None) == \
        (MISUSE, "expected zero terminated c string, got null pointer")
    assert lib.call(lib.connection_prepare_single, null, b"\xc3\x28", None) == \
        (MISUSE, "expected zero terminated c-string representing utf-8 value: "
                 "invalid utf-8 sequence of 1 bytes from index 0")
    # Callbacks are checked first of all.
    assert lib.call(lib.connection_register_collation, null, None, None, COLLATION(), None) == \
        (MISUSE, "expected collation callback, got null pointer")
    assert lib.call(lib.connection_register_scalar_function, null, None, 0, False, None, None, None, None) == \
        (MISUSE, "expected scalar callback, got null pointer")
    assert lib.call(lib.connection_register_aggregate_function, null, None, 0, None, 1, None, 1, None, None,
                    None) == (MISUSE, "expected aggregate callbacks, got null pointer")
    for fn, result in [(lib.statement_column_count, -1), (lib.statement_parameters_count, -1),
                       (lib.statement_n_change, 0), (lib.connection_get_autocommit, False),
                       (lib.connection_last_insert_rowid, 0)]:
        assert fn(null) == result, fn
    for fn, result in [(lib.statement_column_name, None), (lib.statement_column_decltype, None),
                       (lib.statement_column_kind, -1), (lib.statement_column_array_dimensions, 0),
                       (lib.statement_row_value_kind, TYPE_NONE), (lib.statement_row_value_int, 0),
                       (lib.statement_row_value_double, 0.0), (lib.statement_row_value_bytes_count, -1),
                       (lib.statement_row_value_bytes_ptr, None), (lib.statement_parameter_name, None)]:
        assert fn(null, 0) == result, fn
    assert lib.statement_named_position(null, b"?1") == -1
    assert lib.statement_bind_positional_int(null, 1, 5) == MISUSE
    lib.database_deinit(null)
    lib.connection_deinit(null)
    lib.statement_deinit(null)
    lib.str_deinit(null)
    lib.connection_set_busy_timeout_ms(null, 5)
    bad = DatabaseConfig(0, None, None, None, b"aes256gcm", None)
    out = ctypes.c_void_p()
    assert lib.call(lib.database_new, None, ctypes.byref(out)) == (MISUSE, "config pointer must be not null")
    assert lib.call(lib.database_new, ctypes.byref(bad), ctypes.byref(out)) == \
        (MISUSE, "either both encryption cipher and key must be set or no")
    bad.encryption_cipher = None
    assert lib.call(lib.database_new, ctypes.byref(bad), ctypes.byref(out)) == \
        (MISUSE, "expected zero terminated c string, got null pointer")
    assert out.value is None


def case_statements(lib, tmp):
    db, conn, _ = lib.open(os.path.join(tmp, "s.db"))
    ins = lib.prepare(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
    assert lib.call(lib.statement_execute, ins, None) == (DONE, None)
    lib.statement_deinit(ins)
    ins = lib.prepare(conn, "INSERT INTO t(b) VALUES (1), (2), (3)")
    changed = ctypes.c_uint64(99)
    assert lib.call(lib.statement_execute, ins, ctypes.byref(changed)) == (DONE, None)
    assert changed.value == 3 and lib.statement_n_change(ins) == 3
    assert lib.connection_last_insert_rowid(conn) == 3 and lib.connection_get_autocommit(conn)
    lib.statement_deinit(ins)

    sel = lib.prepare(conn, "SELECT ?1, ?2, ?3, ?4, 2.5, 7, '', x'', :named")
    assert lib.statement_bind_positional_double(sel, 1, math.nan) == OK
    assert lib.statement_bind_positional_text(sel, 2, None, 0) == OK
    assert lib.statement_bind_positional_text(sel, 3, None, 3) == MISUSE
    assert lib.statement_bind_positional_text(sel, 3, b"a\x00\xff", 3) == MISUSE
    assert lib.statement_bind_positional_text(sel, 3, b"a\x00b", 3) == OK
    assert lib.statement_bind_positional_blob(sel, 4, None, 0) == OK
    assert lib.statement_bind_positional_blob(sel, 4, None, 2) == MISUSE
    assert lib.statement_bind_positional_int(sel, 0, 1) == MISUSE
    assert lib.statement_bind_positional_int(sel, 6, 1) == MISUSE
    assert lib.statement_named_position(sel, b":named") == 5
    assert lib.statement_named_position(sel, b"?+4") == 4
    assert lib.statement_named_position(sel, None) == -1
    assert lib.take_string(lib.statement_parameter_name(sel, 5)) == ":named"
    for index in (0, -5):
        assert lib.statement_parameter_name(sel, index) is None
    assert lib.take_string(lib.statement_column_name(sel, 4)) == "2.5"
    assert lib.statement_column_name(sel, 9) is None
    assert lib.statement_column_kind(sel, 0) == -1 and lib.statement_column_declared_name(sel, 0) is None
    assert lib.call(lib.statement_step, sel) == (ROW, None)
    kinds = [lib.statement_row_value_kind(sel, i) for i in range(10)]
    assert kinds == [TYPE_NULL, TYPE_TEXT, TYPE_TEXT, TYPE_BLOB, TYPE_REAL, TYPE_INTEGER, TYPE_TEXT, TYPE_BLOB,
                     TYPE_NULL, TYPE_NONE]
    assert lib.value(sel, 2) == "a\x00b"
    assert lib.statement_row_value_int(sel, 4) == 0 and lib.statement_row_value_double(sel, 5) == 0.0
    assert lib.statement_row_value_bytes_count(sel, 1) == 0 and lib.statement_row_value_bytes_count(sel, 5) == -1
    assert lib.call(lib.statement_step, sel) == (DONE, None)
    assert lib.statement_row_value_kind(sel, 0) == TYPE_NONE
    # Reset unbinds.
    assert lib.call(lib.statement_reset, sel) == (OK, None)
    assert lib.call(lib.statement_step, sel) == (ROW, None)
    assert lib.statement_row_value_kind(sel, 1) == TYPE_NULL
    # Until the next reset a bind is refused, as sqlite3 refuses it.
    assert lib.statement_bind_positional_text(sel, 2, b"late", 4) == MISUSE
    assert lib.statement_row_value_kind(sel, 1) == TYPE_NULL

    # Finalize ends a started run and is idempotent; afterwards every call is
    # refused or neutral.
    assert lib.call(lib.statement_finalize, sel) == (DONE, None)
    assert lib.call(lib.statement_finalize, sel) == (DONE, None)
    for fn, args in [(lib.statement_step, []), (lib.statement_execute, [None]), (lib.statement_reset, []),
                     (lib.statement_run_io, [])]:
        assert lib.call(fn, sel, *args) == (MISUSE, "statement has been finalized"), fn
    assert lib.statement_bind_positional_null(sel, 1) == MISUSE
    assert (lib.statement_column_count(sel), lib.statement_parameters_count(sel), lib.statement_n_change(sel)) == \
        (0, 0, 0)
    assert lib.statement_column_name(sel, 0) is None and lib.statement_column_kind(sel, 0) == -1
    assert lib.statement_named_position(sel, b":named") == -1
    lib.statement_deinit(sel)

    # A data change whose RETURNING rows were begun is completed by finalize.
    ret = lib.prepare(conn, "DELETE FROM t RETURNING a")
    assert lib.call(lib.statement_step, ret) == (ROW, None)
    assert lib.call(lib.statement_finalize, ret) == (DONE, None)
    lib.statement_deinit(ret)
    assert lib.query(conn, "SELECT count(*) FROM t") == [(0,)]

    # A finished statement stays finished until it is reset: stepping it
    # again runs nothing (sqlite3_step would run the INSERT once more).
    again = lib.prepare(conn, "INSERT INTO t(b) VALUES (9)")
    for _ in range(2):
        assert lib.call(lib.statement_step, again) == (DONE, None)
    assert lib.query(conn, "SELECT count(*) FROM t") == [(1,)]
    assert lib.call(lib.statement_reset, again) == (OK, None)
    assert lib.call(lib.statement_step, again) == (DONE, None)
    assert lib.query(conn, "SELECT count(*) FROM t") == [(2,)]
    lib.statement_deinit(again)
    lib.query(conn, "DELETE FROM t")

    # Errors carry their codes and texts.
    bad = lib.prepare(conn, "INSERT INTO t VALUES (1, 1), (1, 2)")
    assert lib.call(lib.statement_execute, bad, None) == (129, "UNIQUE constraint failed: t.a (19)")
    lib.statement_deinit(bad)
    stmt = ctypes.c_void_p()
    assert lib.call(lib.connection_prepare_single, conn, b"SELEC 1", ctypes.byref(stmt))[0] == ERROR
    assert stmt.value is None

    # Closing the connection finalizes its statements.
    live = lib.prepare(conn, "SELECT 1")
    lib.connection_set_busy_timeout_ms(conn, -1)
    lib.connection_set_busy_timeout_ms(conn, 1500)
    lib.close(db, conn)
    assert lib.call(lib.statement_step, live) == (MISUSE, "statement has been finalized")
    assert lib.call(lib.statement_finalize, live) == (DONE, None)
    lib.statement_deinit(live)


def case_host_collation(lib, tmp):
    db, conn, _ = lib.open(os.path.join(tmp, "c.db"))
    calls = []

    @COLLATION
    def reverse(ctx, a, alen, b, blen):
        calls.append(1)
        x, y = ctypes.string_at(a, alen), ctypes.string_at(b, blen)
        return (x < y) - (x > y)

    assert lib.call(lib.connection_register_collation, conn, b"By_Reverse", None, reverse, None) == (OK, None)
    lib.query(conn, "CREATE TABLE w(x TEXT)")
    lib.query(conn, "INSERT INTO w VALUES ('b'), ('a'), ('c')")
    assert lib.query(conn, "SELECT x FROM w ORDER BY x COLLATE by_reverse") == [("c",), ("b",), ("a",)]
    assert calls
    assert lib.call(lib.connection_unregister_collation, conn, b"by_reverse") == (OK, None)
    stmt = ctypes.c_void_p()
    rc, err = lib.call(lib.connection_prepare_single, conn, b"SELECT x FROM w ORDER BY x COLLATE by_reverse",
                       ctypes.byref(stmt))
    assert rc == ERROR and "no such collation sequence" in err, (rc, err)
    lib.close(db, conn)


def case_encryption(lib, tmp):
    path = os.path.join(tmp, "secret.db")
    key = "7f" * 32
    options = dict(features="encryption,index_method", cipher="aes256gcm", key=key)
    db, conn, failed = lib.open(path, **options)
    assert failed is None, failed
    lib.query(conn, "CREATE TABLE s(x)")
    lib.query(conn, "INSERT INTO s VALUES ('top secret')")
    lib.close(db, conn)
    assert b"top secret" not in open(path, "rb").read()

    db, conn, failed = lib.open(path, **options)
    assert failed is None, failed
    assert lib.query(conn, "SELECT x FROM s") == [("top secret",)]
    lib.close(db, conn)

    for what, opened_with in (("without the key", {}), ("with a wrong key", dict(options, key="00" * 32))):
        db, conn, failed = lib.open(path, **opened_with)
        if failed is None:
            stmt = ctypes.c_void_p()
            rc, err = lib.call(lib.connection_prepare_single, conn, b"SELECT x FROM s", ctypes.byref(stmt))
            if rc == OK:
                rc, err = lib.call(lib.statement_step, stmt)
                lib.statement_deinit(stmt)
            assert rc not in (OK, ROW, DONE), "read " + what
            lib.close(db, conn)
    if SQLITE3:
        out = subprocess.run([SQLITE3, "-batch", path, "SELECT * FROM s"], capture_output=True, text=True)
        assert out.returncode != 0 and "file is not a database" in out.stderr


def db_file_alone_rows(path, tmp, opener=None):
    """Rows of t read from a copy of the database file alone: the log must have been folded into it."""
    wal = path + "-wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0, "log left with %d bytes" % os.path.getsize(wal)
    alone = os.path.join(tmp, "alone", os.path.basename(path))
    os.makedirs(os.path.dirname(alone), exist_ok=True)
    shutil.copyfile(path, alone)
    if opener:
        return opener(alone)
    out = subprocess.run([SQLITE3, "-batch", alone, "SELECT count(*), sum(length(x)) FROM t"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def case_last_close_checkpoints(lib, tmp):
    """Every way a host ends its handles leaves the database file alone holding every row."""
    expected = "%d|%d" % (60, 60 * 300)

    def fill(conn, rows=60):
        lib.query(conn, "CREATE TABLE IF NOT EXISTS t(x)")
        lib.query(conn, "INSERT INTO t VALUES " + ", ".join(["(randomblob(300))"] * rows))

    def one(path):
        db, conn, _ = lib.open(path)
        fill(conn)
        lib.close(db, conn)

    def two_connections(path):
        db, a, _ = lib.open(path)
        b = ctypes.c_void_p()
        assert lib.call(lib.database_connect, db, ctypes.byref(b))[0] == OK
        fill(a, 30)
        fill(b, 30)
        for conn in (a, b):
            assert lib.call(lib.connection_close, conn) == (OK, None)
            lib.connection_deinit(conn)
        lib.database_deinit(db)

    def two_database_handles(path):
        db1, c1, _ = lib.open(path)
        db2, c2, _ = lib.open(path)
        fill(c1, 30)
        fill(c2, 30)
        lib.close(db1, c1)
        lib.close(db2, c2)

    def statement_left_prepared(path):
        db, conn, _ = lib.open(path)
        fill(conn)
        stmt = lib.prepare(conn, "SELECT x FROM t")
        assert lib.call(lib.statement_step, stmt) == (ROW, None)
        lib.close(db, conn)
        lib.statement_deinit(stmt)

    def deinit_without_close(path):
        db, conn, _ = lib.open(path)
        fill(conn)
        lib.connection_deinit(conn)
        lib.database_deinit(db)

    def database_deinit_first(path):
        db, conn, _ = lib.open(path)
        fill(conn)
        lib.database_deinit(db)
        assert lib.call(lib.connection_close, conn) == (OK, None)
        lib.connection_deinit(conn)

    def no_database_deinit(path):
        db, conn, _ = lib.open(path)
        fill(conn)
        assert lib.call(lib.connection_close, conn) == (OK, None)
        lib.connection_deinit(conn)
        # The database handle is never released.

    ways = [one, two_connections, two_database_handles, statement_left_prepared, deinit_without_close,
            database_deinit_first, no_database_deinit]
    for way in ways:
        path = os.path.join(tmp, way.__name__ + ".db")
        way(path)
        if SQLITE3:
            assert db_file_alone_rows(path, tmp) == expected, way.__name__

    # Encrypted: the copy of the file alone opens with the key and holds every row.
    options = dict(features="encryption", cipher="aegis256", key="3c" * 32)
    path = os.path.join(tmp, "encrypted.db")
    db, conn, _ = lib.open(path, **options)
    fill(conn)
    lib.close(db, conn)

    def read_encrypted(alone):
        db, conn, failed = lib.open(alone, **options)
        assert failed is None, failed
        rows = lib.query(conn, "SELECT count(*), sum(length(x)) FROM t")
        lib.close(db, conn)
        return "%d|%d" % rows[0]

    assert db_file_alone_rows(path, tmp, read_encrypted) == expected


def case_setup_and_logging(lib, tmp):
    events = []

    @LOGGER
    def logger(record):
        r = record.contents
        events.append((r.level, r.message.decode(), r.target.decode(), r.file.decode(), r.line, r.timestamp))

    assert lib.call(lib.setup, None) == (MISUSE, "config pointer must be not null")
    assert lib.call(lib.setup, ctypes.byref(Config(logger, b"INFO"))) == (ERROR, "unknown log level")
    assert lib.call(lib.setup, ctypes.byref(Config(LOGGER(), b"debug"))) == (OK, None)
    db, conn, _ = lib.open(os.path.join(tmp, "l.db"))
    lib.query(conn, "SELECT 1")
    lib.close(db, conn)
    # The callback of the refused setup stayed installed.
    prepared = [e for e in events if e[1] == "Preparing: SELECT 1"]
    assert prepared, events[:5]
    level, _, target, file, line, timestamp = prepared[0]
    assert level == 4
    assert target == "quarn_core::statement::prepare", target
    assert file.endswith("quarn_core/statement/prepare.cpp") and line > 0
    assert timestamp > 1700000000
    assert all(e[0] <= 4 for e in events)


def case_exports_only_the_interface(lib, tmp):
    names = set(re.findall(r"\b(quarn_[a-z_]+)\(", open(HEADER).read()))
    assert len(names) == 48
    for path in (PRODUCTION_LIB, TEST_LIB):
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        # Beside the interface, the built-in extensions' C entry points
        # (checked one by one by the engine's own extension tests).
        builtins = {n for n in exported - names if not n.startswith("quarn_")}
        assert exported - builtins == names, sorted((exported - builtins) ^ names)
        assert len(builtins) == 146, len(builtins)


CASES = {name[len("case_"):]: fn for name, fn in list(globals().items()) if name.startswith("case_")}

# ---------------------------------------------------------------------------
# Running each case in a child interpreter


def sanitizer_runtime(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    m = re.search(r"(\S*libasan\.so\S*) => (\S+)", out)
    return m.group(2) if m else None


def run_case(name):
    env = dict(os.environ)
    runtime = sanitizer_runtime(TEST_LIB)
    if runtime:
        env["LD_PRELOAD"] = runtime
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    proc = subprocess.run([sys.executable, __file__, name], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("name", sorted(CASES))
def test_capi(name):
    if name == "script_matches_sqlite3":
        require_sqlite3()
    run_case(name)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        CASES[sys.argv[1]](Lib(TEST_LIB), tmp)
