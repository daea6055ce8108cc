/* The extension interface as an extension written in C sees it: the value
 * records, the result codes and the record handed to register_extension.
 * The layout is that of quarn_ext/types.h (64-bit little-endian); heap parts
 * of values come from malloc and are released with free by whichever side
 * the rules give them to:
 *   - argument values belong to the engine; do not keep pointers into them;
 *   - a returned value becomes the engine's, which copies it and then frees
 *     it (with the registered value destructor when there is one);
 *   - names passed to the function registrations stay the caller's. */
#ifndef QUARN_EXT_EXTENSION_H
#define QUARN_EXT_EXTENSION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QUARN_EXT_NULL = 0,
  QUARN_EXT_INTEGER = 1,
  QUARN_EXT_FLOAT = 2,
  QUARN_EXT_TEXT = 3,
  QUARN_EXT_BLOB = 4,
  QUARN_EXT_ERROR = 5
} quarn_ext_value_type;

typedef int32_t quarn_ext_result_code; /* 0 OK ... 21 Constraint Violation */
#define QUARN_EXT_OK 0
#define QUARN_EXT_ERROR_CODE 1
#define QUARN_EXT_INVALID_ARGUMENT 2
#define QUARN_EXT_NOT_FOUND 6
#define QUARN_EXT_CUSTOM_ERROR 14

typedef struct {
  uint32_t subtype; /* 0 plain text, anything else JSON */
  const char* text; /* UTF-8, not NUL-terminated */
  uint32_t len;
} quarn_ext_text_value;

typedef struct {
  const uint8_t* data;
  uint64_t size;
} quarn_ext_blob;

typedef struct {
  quarn_ext_result_code code;
  quarn_ext_text_value* message; /* null: the code's own message */
} quarn_ext_err_value;

typedef struct {
  int32_t value_type; /* quarn_ext_value_type */
  union {
    int64_t integer;
    double real;
    void* ptr; /* quarn_ext_text_value*, quarn_ext_blob* or quarn_ext_err_value* */
  } value;
} quarn_ext_value;

typedef quarn_ext_value (*quarn_ext_scalar_fn)(void* context, int32_t argc, const quarn_ext_value* argv);
typedef void* (*quarn_ext_agg_init_fn)(void* context);
typedef void (*quarn_ext_agg_step_fn)(void* context, void* state, int32_t argc, const quarn_ext_value* argv);
typedef quarn_ext_value (*quarn_ext_agg_finalize_fn)(void* context, void* state);
typedef void (*quarn_ext_context_destructor)(void* context);
typedef void (*quarn_ext_agg_destructor)(void* state);
typedef void (*quarn_ext_value_destructor)(quarn_ext_value* value);

typedef struct quarn_ext_ctx quarn_ext_ctx; /* opaque */

typedef struct {
  quarn_ext_ctx* ctx;
  quarn_ext_result_code (*register_scalar_function)(quarn_ext_ctx* ctx, const char* name, int32_t argc,
                                                    bool deterministic, void* context, quarn_ext_scalar_fn callback,
                                                    quarn_ext_context_destructor context_destructor,
                                                    quarn_ext_value_destructor value_destructor);
  quarn_ext_result_code (*register_aggregate_function)(quarn_ext_ctx* ctx, const char* name, int32_t argc,
                                                       void* context, quarn_ext_agg_init_fn init,
                                                       quarn_ext_agg_step_fn step, quarn_ext_agg_finalize_fn finalize,
                                                       quarn_ext_context_destructor context_destructor,
                                                       quarn_ext_agg_destructor aggregate_destructor,
                                                       quarn_ext_value_destructor value_destructor);
  quarn_ext_result_code (*unregister_function)(quarn_ext_ctx* ctx, const char* name);
  /* The module record and file-system record are described with the
   * virtual-table and file-system interfaces. */
  quarn_ext_result_code (*register_vtab_module)(quarn_ext_ctx* ctx, char* name, const void* module, int32_t kind);
  /* Takes `name` (from malloc); the record must outlive the process. The
   * first registration of a name is kept. */
  quarn_ext_result_code (*register_vfs)(char* name, const void* vfs);
  const void* const* builtin_vfs;
  int32_t builtin_vfs_count;
} quarn_ext_api;

/* ---- Virtual-table modules (register_vtab_module's record) ---- */

#define QUARN_EXT_EOF 15
#define QUARN_EXT_ROWID 17
#define QUARN_EXT_ROW 18
#define QUARN_EXT_VTAB_VIRTUAL_TABLE 0
#define QUARN_EXT_VTAB_TABLE_VALUED_FUNCTION 1

typedef struct {
  quarn_ext_result_code code;
  char* schema; /* CREATE TABLE declaration from malloc, released by the engine */
  void* table;
} quarn_ext_vtab_create_result;

typedef struct {
  uint32_t column_index;
  uint8_t op; /* 2 =, 4 <, 8 <=, 16 >, 32 >=, 68 <> */
  bool usable;
  uint64_t plan_info;
} quarn_ext_constraint_info;

typedef struct {
  uint32_t argv_index_present;
  uint32_t argv_index; /* 1-based position among filter's arguments */
  bool omit;
} quarn_ext_constraint_usage;

typedef struct {
  quarn_ext_result_code code;
  int32_t idx_num;
  char* idx_str; /* from malloc; passes to the engine */
  uint64_t idx_str_len;
  bool order_by_consumed;
  double estimated_cost;
  int32_t estimated_rows;
  quarn_ext_constraint_usage* constraint_usages; /* from malloc; passes to the engine */
  uint64_t constraint_usage_count;
} quarn_ext_index_info;

typedef struct quarn_ext_stmt quarn_ext_stmt;

/* The connection a cursor receives at open, valid until its close: SQL run
 * through it runs on the connection of the statement driving the cursor. */
typedef struct quarn_ext_conn {
  void* ctx;
  quarn_ext_stmt* (*prepare_stmt)(struct quarn_ext_conn* conn, const char* sql);
  quarn_ext_result_code (*execute)(struct quarn_ext_conn* conn, const char* sql, quarn_ext_value* argv, int32_t argc,
                                   int64_t* last_insert_rowid);
} quarn_ext_conn;

/* A statement from prepare_stmt, released with its close. The current row
 * is the engine's until the next get_row, free_current_row or close. */
struct quarn_ext_stmt {
  void* conn;
  void* statement;
  quarn_ext_result_code (*bind_args_fn)(quarn_ext_stmt* stmt, int32_t index, quarn_ext_value value);
  quarn_ext_result_code (*step)(quarn_ext_stmt* stmt); /* QUARN_EXT_ROW, QUARN_EXT_EOF or a failure */
  void (*get_row)(quarn_ext_stmt* stmt);
  char** (*get_column_names)(quarn_ext_stmt* stmt, int32_t* count);
  void (*free_current_row)(quarn_ext_stmt* stmt);
  void (*close)(quarn_ext_stmt* stmt);
  quarn_ext_value* current_row;
  int32_t current_row_len;
};

typedef struct {
  const char* name;
  bool readonly;
  quarn_ext_vtab_create_result (*create)(const quarn_ext_value* argv, int32_t argc);
  void* (*open)(void* table, quarn_ext_conn* conn);
  quarn_ext_result_code (*close)(void* cursor);
  quarn_ext_result_code (*filter)(void* cursor, int32_t argc, const quarn_ext_value* argv, const char* idx_str,
                                  int32_t idx_num);
  quarn_ext_value (*column)(void* cursor, uint32_t index);
  quarn_ext_result_code (*next)(void* cursor);
  bool (*eof)(void* cursor);
  quarn_ext_result_code (*update)(void* table, int32_t argc, const quarn_ext_value* argv, int64_t* rowid);
  int64_t (*rowid)(void* cursor);
  quarn_ext_result_code (*destroy)(void* table);
  quarn_ext_index_info (*best_idx)(const quarn_ext_constraint_info* constraints, int32_t n_constraints,
                                   const void* order_by, int32_t n_order_by);
  quarn_ext_result_code (*begin)(void* table);
  quarn_ext_result_code (*commit)(void* table);
  quarn_ext_result_code (*rollback)(void* table);
  quarn_ext_result_code (*rename)(void* table, const char* new_name);
} quarn_ext_vtab_module;

/* ---- File systems (register_vfs's record) ----
 * Reads, writes, syncs and truncations are accepted (QUARN_EXT_OK, or
 * QUARN_EXT_EOF / QUARN_EXT_ROWID) or refused (any other code). An accepted
 * operation calls `cb(result, ctx)` exactly once, at once or later from
 * run_once or another thread: bytes transferred for read and write (a read
 * may stop short at the end of the file; a write must be whole), 0 for sync
 * and truncate, a negative error number on failure. */

typedef void (*quarn_ext_vfs_callback)(int32_t result, void* ctx);

typedef struct quarn_ext_vfs {
  const char* name;
  void* vfs; /* the file system's context, handed to run_once */
  void* (*open)(const struct quarn_ext_vfs* vfs, const char* path, int32_t flags, bool direct); /* NULL: failed */
  quarn_ext_result_code (*remove)(const struct quarn_ext_vfs* vfs, const char* path);
  quarn_ext_result_code (*close)(void* file);
  quarn_ext_result_code (*read)(void* file, uint8_t* buf, uint64_t len, uint64_t offset, quarn_ext_vfs_callback cb,
                                void* ctx);
  quarn_ext_result_code (*write)(void* file, const uint8_t* buf, uint64_t len, uint64_t offset,
                                 quarn_ext_vfs_callback cb, void* ctx);
  quarn_ext_result_code (*sync)(void* file, quarn_ext_vfs_callback cb, void* ctx);
  quarn_ext_result_code (*lock)(void* file, bool exclusive);
  quarn_ext_result_code (*unlock)(void* file);
  int64_t (*size)(void* file); /* negative: failure */
  quarn_ext_result_code (*run_once)(void* vfs);
  void* reserved; /* never called */
  int64_t (*gen_random_number)(void);
  quarn_ext_result_code (*truncate)(void* file, uint64_t len, quarn_ext_vfs_callback cb, void* ctx);
} quarn_ext_vfs;

/* The open flags the engine passes: 1 create, 2 read only, 4 no lock. */
#define QUARN_EXT_OPEN_CREATE 1
#define QUARN_EXT_OPEN_READ_ONLY 2

/* The entry point a loadable extension exports. */
quarn_ext_result_code register_extension(const quarn_ext_api* api);

#ifdef __cplusplus
}
#endif

#endif
