/* A test extension written in C against quarn_ext/extension.h, as a loadable
 * extension would be: it registers scalars and an aggregate that return
 * values and errors of every kind, with and without destructors, and counts
 * what the engine hands back so that the test can check the ownership rules
 * (AddressSanitizer reports any leak, double free or use after free). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn_ext/extension.h"

/* Raised by context_free. Nothing in the extension sets the three counters back to zero, so they
   keep adding up over repeated registrations in one process. */
int test_ext_contexts_destroyed;
int test_ext_values_destroyed;
int test_ext_states_destroyed;
/* Answers of the registrations the engine must refuse, in order. */
quarn_ext_result_code test_ext_refusals[4];

/* Copies n bytes into a heap record without a terminator, so readers must go by len. An empty text
   keeps a null pointer instead of a zero-size allocation. Record and bytes are separate
   allocations, and whoever receives the record must release both. */
static quarn_ext_text_value* new_text(const char* s, size_t n, uint32_t subtype) {
  quarn_ext_text_value* t = malloc(sizeof *t);
  char* bytes = NULL;
  if (n) {
    bytes = malloc(n);
    memcpy(bytes, s, n);
  }
  t->subtype = subtype;
  t->text = bytes;
  t->len = (uint32_t)n;
  return t;
}

static quarn_ext_value make_text(const char* s, size_t n, uint32_t subtype) {
  quarn_ext_value v;
  v.value_type = QUARN_EXT_TEXT;
  v.value.ptr = new_text(s, n, subtype);
  return v;
}

/* A null message leaves the record's message pointer null, which own_value_free checks for. With a
   message there are three allocations: the error record, the text record and its bytes. */
static quarn_ext_value make_error(quarn_ext_result_code code, const char* message) {
  quarn_ext_err_value* e = malloc(sizeof *e);
  e->code = code;
  e->message = message ? new_text(message, strlen(message), 0) : NULL;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_ERROR;
  v.value.ptr = e;
  return v;
}

static quarn_ext_value null_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  (void)argc;
  (void)argv;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_NULL;
  v.value.integer = 0;
  return v;
}

/* Twice its integer argument, or an error with a message. */
static quarn_ext_value twice_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  /* The count is tested first, so argv[0] is not read when there are no arguments; the function is
     registered with -1 as its count and does the checking itself. */
  if (argc != 1 || argv[0].value_type != QUARN_EXT_INTEGER) return make_error(QUARN_EXT_CUSTOM_ERROR, "want an integer");
  quarn_ext_value v;
  v.value_type = QUARN_EXT_INTEGER;
  v.value.integer = argv[0].value.integer * 2;
  return v;
}

static quarn_ext_value half_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_FLOAT;
  /* A float 3.0 gives 1.5. An integer 3, a text, no argument or two arguments all give the fixed
     0.5, so the result is a float in every case. */
  v.value.real = argc == 1 && argv[0].value_type == QUARN_EXT_FLOAT ? argv[0].value.real / 2 : 0.5;
  return v;
}

/* The texts of its arguments joined; JSON text when the context says so. */
static quarn_ext_value concat_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  size_t n = 0;
  /* First pass: add up the lengths of the text arguments, so that one buffer holds them all. Both
     passes must skip the same arguments, or the copy would run past that size. For 'ab', 5, 'c'
     the total is 3. */
  for (int32_t i = 0; i < argc; ++i)
    if (argv[i].value_type == QUARN_EXT_TEXT) n += ((const quarn_ext_text_value*)argv[i].value.ptr)->len;
  /* The extra byte keeps the request above zero when no argument is a text. */
  char* buf = malloc(n + 1);
  size_t at = 0;
  for (int32_t i = 0; i < argc; ++i) {
    if (argv[i].value_type != QUARN_EXT_TEXT) continue;
    const quarn_ext_text_value* t = argv[i].value.ptr;
    /* An empty text may come without a data pointer, and memcpy must not be given a null one even
       for zero bytes. */
    if (t->len) memcpy(buf + at, t->text, t->len);
    at += t->len;
  }
  /* Only whether the context is null matters, not what it points to: ext_concat registers NULL and
     gets subtype 0, ext_json registers a one-byte allocation and gets 1. make_text copies the
     bytes, so the buffer is still this function's to free. */
  quarn_ext_value v = make_text(buf, n, context ? 1 : 0);
  free(buf);
  return v;
}

/* Its blob argument reversed (an empty blob has no data pointer). */
static quarn_ext_value reverse_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  if (argc != 1 || argv[0].value_type != QUARN_EXT_BLOB) return make_error(QUARN_EXT_INVALID_ARGUMENT, NULL);
  const quarn_ext_blob* in = argv[0].value.ptr;
  quarn_ext_blob* out = malloc(sizeof *out);
  uint8_t* data = NULL;
  if (in->size) {
    data = malloc(in->size);
    /* Bytes 01 02 03 come out as 03 02 01: for i = 0 the source index is 3 - 1 - 0 = 2. */
    for (uint64_t i = 0; i < in->size; ++i) data[i] = in->data[in->size - 1 - i];
  }
  out->data = data;
  out->size = in->size;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_BLOB;
  v.value.ptr = out;
  return v;
}

/* The argument count; -1 when no arguments came with a non-null array. */
static quarn_ext_value argc_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_INTEGER;
  v.value.integer = argc == 0 && argv != NULL ? -1 : argc;
  return v;
}

static quarn_ext_value sum2_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  (void)argc;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_INTEGER;
  /* Indexes both arguments directly, relying on the count of 2 declared when MyFunc is registered. */
  v.value.integer = argv[0].value.integer + argv[1].value.integer;
  return v;
}

/* A text whose record the extension releases itself, through the value
 * destructor registered with the function. */
static quarn_ext_value own_text_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  (void)argc;
  (void)argv;
  /* 21 is the length of the literal without its terminator; it must change together with the text. */
  return make_text("kept by the extension", 21, 0);
}

/* Its integer argument as text, or an error for anything else; both
 * records go back through the function's value destructor. */
static quarn_ext_value own_or_fail_fn(void* context, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  if (argc != 1 || argv[0].value_type != QUARN_EXT_INTEGER) return make_error(QUARN_EXT_CUSTOM_ERROR, "not an integer");
  /* The longest 64-bit integer, -9223372036854775808, takes 20 characters and a terminator, so the
     text is never cut and n is its true length. */
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%lld", (long long)argv[0].value.integer);
  return make_text(buf, (size_t)n, 0);
}

static void free_text(quarn_ext_text_value* t) {
  free((void*)t->text);
  free(t);
}

/* Releases what make_text and make_error allocate, innermost first, but not v itself, which only
   carries the pointer. Values of other types own nothing here and are merely counted. */
static void own_value_free(quarn_ext_value* v) {
  if (v->value_type == QUARN_EXT_TEXT) {
    free_text(v->value.ptr);
  } else if (v->value_type == QUARN_EXT_ERROR) {
    quarn_ext_err_value* e = v->value.ptr;
    if (e->message) free_text(e->message);
    free(e);
  }
  ++test_ext_values_destroyed;
}

static void context_free(void* context) {
  free(context);
  ++test_ext_contexts_destroyed;
}

/* sum(x) over integers, with the state on the heap. */
static void* sum_init(void* context) {
  (void)context;
  int64_t* s = malloc(sizeof *s);
  *s = 0;
  return s;
}

static void sum_step(void* context, void* state, int32_t argc, const quarn_ext_value* argv) {
  (void)context;
  /* Anything but an integer is passed over without an error: 1, NULL, 2 sums to 3, and a group
     without integers stays at the 0 set by sum_init. */
  if (argc == 1 && argv[0].value_type == QUARN_EXT_INTEGER) *(int64_t*)state += argv[0].value.integer;
}

/* Only reads the state. Releasing it is left to sum_free, so freeing it here as well would be a
   double free. */
static quarn_ext_value sum_finalize(void* context, void* state) {
  (void)context;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_INTEGER;
  v.value.integer = *(int64_t*)state;
  return v;
}

static void sum_free(void* state) {
  free(state);
  ++test_ext_states_destroyed;
}

/* An aggregate whose finalize fails with a code and no message. */
static quarn_ext_value failing_finalize(void* context, void* state) {
  (void)context;
  (void)state;
  return make_error(QUARN_EXT_NOT_FOUND, NULL);
}

/* ---- "lookup": a virtual table whose cursor reads the table src(a, b)
 * through the connection it is given, row by row, while it produces its own
 * rows (k, v). "lookup_bad_close" is the same with a close that fails. */

int test_ext_lookup_closed;

/* The connection is borrowed and never closed here; the statement belongs to the cursor, from
   lookup_filter until the next filter or lookup_close. The row number counts the rows produced
   since the last filter, starting at 1. */
typedef struct {
  quarn_ext_conn* conn;
  quarn_ext_stmt* stmt;
  int64_t row;
  bool fail_close;
} lookup_cursor;

/* Only its address is used, as a non-null table handle shared by every table of both modules. It
   is static, so it must never be passed to free. */
static char lookup_table;

static quarn_ext_vtab_create_result lookup_create(const quarn_ext_value* argv, int32_t argc) {
  (void)argv;
  (void)argc;
  const char* decl = "CREATE TABLE x(k INTEGER, v TEXT)";
  quarn_ext_vtab_create_result r;
  r.code = QUARN_EXT_OK;
  /* A heap copy, since nothing in the extension frees it: it goes to the caller with the result. */
  r.schema = malloc(strlen(decl) + 1);
  strcpy(r.schema, decl);
  r.table = &lookup_table;
  return r;
}

static void* lookup_open_with(void* table, quarn_ext_conn* conn, bool fail_close) {
  if (!table || !conn) return NULL;
  /* Zeroed memory leaves the statement null, which filter, column and close all test before using
     it. */
  lookup_cursor* c = calloc(1, sizeof *c);
  c->conn = conn;
  c->fail_close = fail_close;
  return c;
}
static void* lookup_open(void* table, quarn_ext_conn* conn) { return lookup_open_with(table, conn, false); }
static void* lookup_open_bad_close(void* table, quarn_ext_conn* conn) { return lookup_open_with(table, conn, true); }

static quarn_ext_result_code lookup_close(void* cursor) {
  lookup_cursor* c = cursor;
  /* Read before the cursor is freed. The failure changes only the returned code: statement and
     cursor are released and the close is counted either way. */
  bool fail = c->fail_close;
  /* A statement still holding a row: its close releases the row too. */
  if (c->stmt) c->stmt->close(c->stmt);
  free(c);
  ++test_ext_lookup_closed;
  return fail ? QUARN_EXT_ERROR_CODE : QUARN_EXT_OK;
}

/* Shared by filter and next. A step that yields a row becomes OK once get_row has filled
   current_row for lookup_column; the end or an error is passed on and leaves the row number as it
   was. */
static quarn_ext_result_code lookup_advance(lookup_cursor* c) {
  quarn_ext_result_code rc = c->stmt->step(c->stmt);
  if (rc != QUARN_EXT_ROW) return rc == QUARN_EXT_EOF ? QUARN_EXT_EOF : rc;
  c->stmt->get_row(c->stmt);
  ++c->row;
  return QUARN_EXT_OK;
}

static quarn_ext_result_code lookup_filter(void* cursor, int32_t argc, const quarn_ext_value* argv,
                                           const char* idx_str, int32_t idx_num) {
  (void)argc;
  (void)argv;
  (void)idx_str;
  (void)idx_num;
  lookup_cursor* c = cursor;
  /* A cursor can be filtered again, for instance once per outer row of a join, so the previous
     statement is closed before its pointer is overwritten. */
  if (c->stmt) c->stmt->close(c->stmt);
  c->row = 0;
  c->stmt = c->conn->prepare_stmt(c->conn, "SELECT a, b FROM src ORDER BY a");
  if (!c->stmt) return QUARN_EXT_ERROR_CODE;
  /* Moves onto the first row at once, so an empty src answers EOF from the filter itself. */
  return lookup_advance(c);
}

static quarn_ext_result_code lookup_next(void* cursor) { return lookup_advance(cursor); }

static quarn_ext_value lookup_column(void* cursor, uint32_t index) {
  lookup_cursor* c = cursor;
  quarn_ext_value v;
  v.value_type = QUARN_EXT_NULL;
  v.value.integer = 0;
  if (!c->stmt || index >= (uint32_t)c->stmt->current_row_len) return v;
  const quarn_ext_value* src = &c->stmt->current_row[index];
  if (src->value_type == QUARN_EXT_TEXT) {
    const quarn_ext_text_value* t = src->value.ptr;
    /* The text belongs to the statement's current row, which the next step or close may release,
       so the caller gets its own copy. Numbers hold no pointer and are returned as they are. */
    return make_text(t->text, t->len, 0);
  }
  if (src->value_type == QUARN_EXT_INTEGER || src->value_type == QUARN_EXT_FLOAT) return *src;
  return v;
}

/* The position in the scan, not src.a: if src held the keys 5 and 9, the rowids would be 1 and 2. */
static int64_t lookup_rowid(void* cursor) { return ((lookup_cursor*)cursor)->row; }

static quarn_ext_index_info lookup_best_idx(const quarn_ext_constraint_info* constraints, int32_t n,
                                            const void* order_by, int32_t n_order_by) {
  (void)constraints;
  (void)order_by;
  (void)n_order_by;
  quarn_ext_index_info info;
  memset(&info, 0, sizeof info);
  info.code = QUARN_EXT_OK;
  info.estimated_cost = 10.0;
  info.estimated_rows = 10;
  /* One zeroed entry per constraint, so two constraints give an array of two and a count of 2;
     with none, the pointer is null and the count 0. lookup_filter ignores its arguments and scans
     all of src whatever the plan. */
  info.constraint_usages = n > 0 ? calloc((size_t)n, sizeof *info.constraint_usages) : NULL;
  info.constraint_usage_count = n > 0 ? (uint64_t)n : 0;
  return info;
}

static quarn_ext_vtab_module lookup_module(const char* name, bool bad_close) {
  quarn_ext_vtab_module m;
  /* Callbacks not assigned below stay null rather than holding stack garbage. */
  memset(&m, 0, sizeof m);
  m.name = name;
  m.readonly = true;
  m.create = lookup_create;
  m.open = bad_close ? lookup_open_bad_close : lookup_open;
  m.close = lookup_close;
  m.filter = lookup_filter;
  m.column = lookup_column;
  m.next = lookup_next;
  m.rowid = lookup_rowid;
  m.best_idx = lookup_best_idx;
  return m;
}

static char* owned_name(const char* name) {
  char* n = malloc(strlen(name) + 1);
  strcpy(n, name);
  return n;
}

quarn_ext_result_code register_extension(const quarn_ext_api* api) {
  quarn_ext_ctx* c = api->ctx;
  quarn_ext_result_code rc = QUARN_EXT_OK;
  /* Results are OR-ed so that a later success cannot hide an earlier failure. Two different
     failures may merge into a code that is neither, so the sum is only good for comparing with OK. */
  rc |= api->register_scalar_function(c, "ext_null", 0, true, NULL, null_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_twice", -1, true, NULL, twice_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_half", -1, true, NULL, half_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_concat", -1, false, NULL, concat_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_json", -1, false, malloc(1), concat_fn, context_free, NULL);
  rc |= api->register_scalar_function(c, "ext_reverse", 1, true, NULL, reverse_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_argc", -1, true, NULL, argc_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "MyFunc", 2, true, NULL, sum2_fn, NULL, NULL);
  rc |= api->register_scalar_function(c, "ext_own_text", 0, true, NULL, own_text_fn, NULL, own_value_free);
  rc |= api->register_scalar_function(c, "ext_own_or_fail", 1, true, NULL, own_or_fail_fn, NULL, own_value_free);
  rc |= api->register_aggregate_function(c, "ext_sum", 1, malloc(1), sum_init, sum_step, sum_finalize, context_free,
                                         sum_free, NULL);
  /* Shares its state functions with ext_sum, so the state counter also shows whether a state is
     released after a failing finalize. */
  rc |= api->register_aggregate_function(c, "ext_fail", 1, NULL, sum_init, sum_step, failing_finalize, NULL,
                                         sum_free, NULL);
  quarn_ext_vtab_module lookup = lookup_module("lookup", false);
  quarn_ext_vtab_module bad_close = lookup_module("lookup_bad_close", true);
  rc |= api->register_vtab_module(c, owned_name("lookup"), &lookup, QUARN_EXT_VTAB_VIRTUAL_TABLE);
  rc |= api->register_vtab_module(c, owned_name("lookup_bad_close"), &bad_close, QUARN_EXT_VTAB_VIRTUAL_TABLE);
  /* These answers are stored apart from rc, because a refusal here is expected and must not make
     the whole registration fail. */
  test_ext_refusals[0] = api->register_scalar_function(c, NULL, 0, true, NULL, null_fn, NULL, NULL);
  test_ext_refusals[1] = api->register_scalar_function(c, "ext_bad", -2, true, NULL, null_fn, NULL, NULL);
  /* The byte 0xff never occurs in UTF-8, so this name is not valid text. */
  test_ext_refusals[2] = api->register_scalar_function(c, "ext_\xff", 0, true, NULL, null_fn, NULL, NULL);
  test_ext_refusals[3] = api->unregister_function(c, "ext_never_registered");
#ifdef QUARN_TEST_EXT_REFUSE_REGISTRATION
  /* Set after everything above has been registered, so the caller sees a failure with the
     functions and modules already handed over. */
  rc = QUARN_EXT_ERROR_CODE;
#endif
  return rc;
}
