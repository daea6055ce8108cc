/* The engine's C interface: process-wide setup, database, connection and
 * statement handles, binding, stepping and row access.
 *
 * Calling order of a host:
 *   1. quarn_setup (optional; installs the log callback once per process);
 *   2. quarn_database_new, then quarn_database_open until it returns QUARN_OK;
 *   3. quarn_database_connect, as often as connections are wanted;
 *   4. quarn_connection_prepare_single, or quarn_connection_prepare_first with
 *      its tail offset to run a script statement by statement;
 *   5. the binding functions (positions from 1);
 *   6. quarn_statement_step until QUARN_DONE or an error: on QUARN_ROW read
 *      the row, on QUARN_IO call quarn_statement_run_io and step again;
 *   7. quarn_statement_reset to run again (bindings are cleared) or
 *      quarn_statement_finalize;
 *   8. quarn_statement_deinit for every statement handle;
 *   9. quarn_connection_close, quarn_connection_deinit, quarn_database_deinit.
 * A connection released without quarn_connection_close is closed then. When
 * the last connection of a file closes, the log is folded into the database
 * file and truncated, whether or not the database handle was released.
 *
 * Asynchronous mode (async_io non-zero): opening and stepping return QUARN_IO
 * instead of waiting while a read is pending. After a step's QUARN_IO the
 * host runs the back end (quarn_statement_run_io) and steps again; after an
 * open's QUARN_IO it calls quarn_database_open again, which runs the back end
 * once before it goes on. A write may still wait on the calling thread
 * inside a B-tree balance, which never stops half-way, and connecting reads
 * the header on the calling thread.
 *
 * Strings handed out (error texts, names, declared types) belong to the caller
 * and are freed with quarn_str_deinit, each exactly once. Row bytes are
 * borrowed from the statement, carry no NUL terminator and stay valid only
 * until the statement is stepped, reset, finalized or released.
 *
 * On failure, a function with an out_error argument stores a new copy of the
 * error text there when out_error is non-null; on success it stores nothing.
 * No function lets a failure unwind into the caller. When memory runs out
 * inside a call, the call fails with QUARN_ERROR "Out of memory": a
 * statement's changes are undone as for any failed statement, and the
 * connection stays usable.
 *
 * Threads. Every function may be called from any thread, and every handle
 * may be shared between threads; nothing here starts a thread.
 *   - A database handle locks its own state: quarn_database_open and
 *     quarn_database_connect may be called from several threads at once.
 *   - A connection is used by one thread at a time. Each call that runs it
 *     (quarn_connection_prepare_single, quarn_connection_prepare_first,
 *     quarn_connection_close, quarn_connection_load_extension, and
 *     quarn_statement_step, _execute, _run_io, _reset and _finalize on any
 *     of its statements) holds the connection for the length of the call.
 *     A second such call made meanwhile, from another thread or from inside
 *     a host function or collation that the step is running, returns
 *     QUARN_MISUSE "concurrent use forbidden" at once, without waiting and
 *     without touching the connection; the host may try again later.
 *   - The other connection functions (the auto-commit flag, the last
 *     rowid, the busy timeout, the extension switch, registering and
 *     removing functions and collations) may run at any time; statements
 *     prepared before a registration change are prepared again.
 *   - Binding, metadata and row functions on a statement wait for a call
 *     that is stepping that same statement and are never refused; a row
 *     bytes pointer must not be used while another thread may step, reset
 *     or finalize the statement.
 *   - A handle must not be released (the _deinit functions) while another
 *     thread may still use it.
 * For parallel work, open one connection per thread on the same database:
 * readers run side by side, and a writer that finds the file locked waits
 * up to the busy timeout before it reports QUARN_BUSY. */
#ifndef QUARN_H
#define QUARN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quarn_ext/extension.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t quarn_status_code_t;
#define QUARN_OK 0
#define QUARN_DONE 1
#define QUARN_ROW 2
#define QUARN_IO 3
#define QUARN_BUSY 4
#define QUARN_INTERRUPT 5
#define QUARN_BUSY_SNAPSHOT 6
#define QUARN_ERROR 127
#define QUARN_MISUSE 128
#define QUARN_CONSTRAINT 129
#define QUARN_READONLY 130
#define QUARN_DATABASE_FULL 131
#define QUARN_NOTADB 132
#define QUARN_CORRUPT 133
#define QUARN_IOERR 134

typedef int32_t quarn_type_t;
#define QUARN_TYPE_NONE 0
#define QUARN_TYPE_INTEGER 1
#define QUARN_TYPE_REAL 2
#define QUARN_TYPE_TEXT 3
#define QUARN_TYPE_BLOB 4
#define QUARN_TYPE_NULL 5

/* One log event; valid only during the callback. level: 1 error, 2 warn,
 * 3 info, 4 debug, 5 trace. */
typedef struct quarn_log_t {
  const char* message;
  const char* target;
  const char* file;
  uint64_t timestamp; /* seconds since the Unix epoch */
  uint64_t line;      /* 0 when the event carries none */
  int32_t level;
} quarn_log_t;

typedef struct quarn_config_t {
  void (*logger)(const quarn_log_t* log); /* may be null */
  const char* log_level; /* "error", "warn", "info", "debug", "trace" or null */
} quarn_config_t;

typedef struct quarn_database_config_t {
  uint64_t async_io;                 /* non-zero: the caller runs the I/O */
  const char* path;                  /* required */
  const char* experimental_features; /* comma-separated, e.g. "encryption,index_method" */
  const char* vfs;                   /* I/O back end: "memory", "syscall" or a registered name */
  const char* encryption_cipher;     /* e.g. "aes256gcm"; set with the key or not at all */
  const char* encryption_hexkey;     /* the key in hexadecimal (32 or 64 digits) */
} quarn_database_config_t;

typedef struct quarn_database_t quarn_database_t;
typedef struct quarn_connection_t quarn_connection_t;
typedef struct quarn_statement_t quarn_statement_t;

/* A host collation: the sign of the result orders the two UTF-8 texts. */
typedef int32_t (*quarn_collation_fn)(void* context, const char* a, size_t a_len, const char* b, size_t b_len);
typedef void (*quarn_collation_destructor)(void* context);

/* ---- process and strings */
quarn_status_code_t quarn_setup(const quarn_config_t* config, const char** out_error);
const char* quarn_version(void);
void quarn_str_deinit(const char* s);

/* ---- database */
quarn_status_code_t quarn_database_new(const quarn_database_config_t* config, const quarn_database_t** database_out,
                                       const char** out_error);
quarn_status_code_t quarn_database_open(const quarn_database_t* database, const char** out_error);
quarn_status_code_t quarn_database_connect(const quarn_database_t* database, quarn_connection_t** connection_out,
                                           const char** out_error);
void quarn_database_deinit(const quarn_database_t* database);

/* ---- connection */
quarn_status_code_t quarn_connection_prepare_single(quarn_connection_t* connection, const char* sql,
                                                    quarn_statement_t** statement_out, const char** out_error);
/* The first statement of a script; *tail_out receives the byte offset just
 * past it. A text without further statements stores null in *statement_out,
 * leaves *tail_out alone and returns QUARN_OK. */
quarn_status_code_t quarn_connection_prepare_first(quarn_connection_t* connection, const char* sql,
                                                   quarn_statement_t** statement_out, size_t* tail_out,
                                                   const char** out_error);
quarn_status_code_t quarn_connection_close(quarn_connection_t* connection, const char** out_error);
void quarn_connection_deinit(quarn_connection_t* connection);
bool quarn_connection_get_autocommit(const quarn_connection_t* connection);
int64_t quarn_connection_last_insert_rowid(const quarn_connection_t* connection);
void quarn_connection_set_busy_timeout_ms(quarn_connection_t* connection, int64_t milliseconds);
quarn_status_code_t quarn_connection_enable_load_extension(quarn_connection_t* connection, bool enabled,
                                                           const char** out_error);
quarn_status_code_t quarn_connection_load_extension(quarn_connection_t* connection, const char* path,
                                                    const char** out_error);
quarn_status_code_t quarn_connection_register_scalar_function(
    quarn_connection_t* connection, const char* name, int32_t argc, bool deterministic, void* context,
    quarn_ext_scalar_fn callback, quarn_ext_context_destructor context_destructor,
    quarn_ext_value_destructor value_destructor, const char** out_error);
quarn_status_code_t quarn_connection_register_aggregate_function(
    quarn_connection_t* connection, const char* name, int32_t argc, void* context, quarn_ext_agg_init_fn init,
    quarn_ext_agg_step_fn step, quarn_ext_agg_finalize_fn finalize, quarn_ext_context_destructor context_destructor,
    quarn_ext_agg_destructor aggregate_destructor, quarn_ext_value_destructor value_destructor,
    const char** out_error);
quarn_status_code_t quarn_connection_unregister_function(quarn_connection_t* connection, const char* name,
                                                         const char** out_error);
quarn_status_code_t quarn_connection_register_collation(quarn_connection_t* connection, const char* name,
                                                        void* context, quarn_collation_fn compare,
                                                        quarn_collation_destructor destructor,
                                                        const char** out_error);
quarn_status_code_t quarn_connection_unregister_collation(quarn_connection_t* connection, const char* name,
                                                          const char** out_error);

/* ---- statement execution */
quarn_status_code_t quarn_statement_step(quarn_statement_t* statement, const char** out_error);
quarn_status_code_t quarn_statement_run_io(quarn_statement_t* statement, const char** out_error);
quarn_status_code_t quarn_statement_execute(quarn_statement_t* statement, uint64_t* rows_changed_out,
                                            const char** out_error);
quarn_status_code_t quarn_statement_reset(quarn_statement_t* statement, const char** out_error);
/* Ends an unfinished run as reset does (a data change whose RETURNING rows
 * were read is completed, anything else is undone) and drops the statement;
 * the handle stays until quarn_statement_deinit. */
quarn_status_code_t quarn_statement_finalize(quarn_statement_t* statement, const char** out_error);
void quarn_statement_deinit(quarn_statement_t* statement);
int64_t quarn_statement_n_change(const quarn_statement_t* statement);

/* ---- statement metadata (columns from 0, parameters from 1) */
int64_t quarn_statement_column_count(const quarn_statement_t* statement);
char* quarn_statement_column_name(const quarn_statement_t* statement, size_t index);
char* quarn_statement_column_decltype(const quarn_statement_t* statement, size_t index);
char* quarn_statement_column_declared_name(const quarn_statement_t* statement, size_t index);
char* quarn_statement_column_base_type(const quarn_statement_t* statement, size_t index);
int32_t quarn_statement_column_kind(const quarn_statement_t* statement, size_t index);
int32_t quarn_statement_column_array_dimensions(const quarn_statement_t* statement, size_t index);
int64_t quarn_statement_parameters_count(const quarn_statement_t* statement);
char* quarn_statement_parameter_name(const quarn_statement_t* statement, int64_t index);
int64_t quarn_statement_named_position(const quarn_statement_t* statement, const char* name);

/* ---- binding (positions from 1) */
quarn_status_code_t quarn_statement_bind_positional_null(quarn_statement_t* statement, size_t position);
quarn_status_code_t quarn_statement_bind_positional_int(quarn_statement_t* statement, size_t position, int64_t value);
quarn_status_code_t quarn_statement_bind_positional_double(quarn_statement_t* statement, size_t position,
                                                           double value);
quarn_status_code_t quarn_statement_bind_positional_text(quarn_statement_t* statement, size_t position,
                                                         const char* text, size_t length);
quarn_status_code_t quarn_statement_bind_positional_blob(quarn_statement_t* statement, size_t position,
                                                         const char* bytes, size_t length);

/* ---- the current row (columns from 0) */
quarn_type_t quarn_statement_row_value_kind(const quarn_statement_t* statement, size_t index);
int64_t quarn_statement_row_value_int(const quarn_statement_t* statement, size_t index);
double quarn_statement_row_value_double(const quarn_statement_t* statement, size_t index);
int64_t quarn_statement_row_value_bytes_count(const quarn_statement_t* statement, size_t index);
const char* quarn_statement_row_value_bytes_ptr(const quarn_statement_t* statement, size_t index);

#ifdef __cplusplus
}
#endif

#endif
