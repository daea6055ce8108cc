#pragma once
// The records through which an extension module's cursor runs SQL on the
// connection that opened it (the Conn its open receives), and the statements
// it prepares there (Stmt). Fixed 64-bit little-endian layouts.
#include <cstddef>
#include <cstdint>

#include "quarn_ext/types.h"

namespace quarn_ext::types {

struct Stmt;

// The connection handed to a module's `open`, through which its cursor may
// run SQL on that connection. The engine makes it and releases it with the
// cursor; `ctx` is a weak handle, so a module that keeps the record after
// its connection closed gets failures, never a dangling connection.
struct Conn {
  void* ctx;
  // A prepared statement (released by its `close`), or null.
  Stmt* (*prepare_stmt)(Conn* conn, const char* sql);
  // Runs a statement that returns no row with argv bound at 1..argc (each
  // record taken out of the array and released), writing the connection's
  // last-insert rowid; OK, or Error (Busy, Interrupt) with a log line.
  ResultCode (*execute)(Conn* conn, const char* sql, Value* argv, int32_t argc, int64_t* last_insert_rowid);
};

// A statement prepared through a Conn. `current_row` (with
// `current_row_len` values, -1 when none is held) is the engine's and is
// valid until the next get_row, free_current_row or close.
struct Stmt {
  void* conn;
  void* statement;
  // Binds at a 1-based index; the value passes to the engine.
  ResultCode (*bind_args_fn)(Stmt* stmt, int32_t index, Value value);
  // Row (18) for each row, EOF (15) at the end, Interrupt, Busy or Error.
  ResultCode (*step)(Stmt* stmt);
  void (*get_row)(Stmt* stmt);
  // The column names (their count written out), which pass to the caller
  // (free each and the array), or null.
  char** (*get_column_names)(Stmt* stmt, int32_t* count);
  void (*free_current_row)(Stmt* stmt);
  void (*close)(Stmt* stmt);
  Value* current_row;
  int32_t current_row_len;
};

static_assert(sizeof(Conn) == 24 && offsetof(Conn, execute) == 16);
static_assert(sizeof(Stmt) == 80 && offsetof(Stmt, close) == 56 && offsetof(Stmt, current_row) == 64 &&
              offsetof(Stmt, current_row_len) == 72);

}  // namespace quarn_ext::types
