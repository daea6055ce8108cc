/* A host program written in C: it runs one SQL script through the C
 * interface statement by statement (quarn_connection_prepare_first and its
 * tail offset), binding named parameters, and prints every row as the
 * sqlite3 command prints it in list mode. The sqlite3 command runs the same
 * script on another file; the outputs must be equal, in the synchronous
 * mode and in the asynchronous mode over a back end whose reads wait.
 *
 * usage: capi_script_test <sqlite3 command> <scratch directory> */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quarn_sdk_kit/src/capi/quarn.h"

/* The first part makes the file; the second runs on it after a reopen, so
 * that in the asynchronous mode its pages are read through the back end. */
static const char* kSetup =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, qty INTEGER, tag BLOB);\n"
    "-- two rows as literals, one through parameters\n"
    "INSERT INTO items(name, price, qty, tag) VALUES ('apple', 1.5, 10, x'00ff'), ('pear', 3.0, NULL, NULL);\n"
    "INSERT INTO items(name, price, qty, tag) VALUES (:name, :price, :qty, NULL);\n"
    "CREATE INDEX items_name ON items(name);\n";
static const char* kQueries =
    "SELECT id, name, price, qty, hex(tag), typeof(price) FROM items ORDER BY id;\n"
    "UPDATE items SET qty = coalesce(qty, 0) + 1 WHERE price > 2 RETURNING id, qty;\n"
    "SELECT name, price * qty FROM items WHERE qty IS NOT NULL ORDER BY name;\n"
    "SELECT count(*), sum(qty), group_concat(name, ',') FROM items WHERE name > :name OR qty > 5;\n"
    "DELETE FROM items WHERE name = 'pear';\n"
    "   SELECT name, length(name), -0.125, 1e20 FROM items INDEXED BY items_name ORDER BY name DESC ;  \n";

static const char* kParameters = ".parameter set :name 'kiwi'\n.parameter set :price 2.25\n.parameter set :qty 7\n";

struct buffer {
  char* data;
  size_t len, cap;
};

static void append(struct buffer* b, const char* s, size_t n) {
  if (b->len + n + 1 > b->cap) {
    b->cap = (b->len + n + 1) * 2;
    b->data = realloc(b->data, b->cap);
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = 0;
}

static void appends(struct buffer* b, const char* s) { append(b, s, strlen(s)); }

static int fail(const char* what, quarn_status_code_t rc, const char* err) {
  fprintf(stderr, "%s failed with %d: %s\n", what, rc, err ? err : "(no text)");
  quarn_str_deinit(err);
  return 1;
}

/* sqlite3's text for a REAL: 15 significant digits, always with a point. */
static void append_real(struct buffer* b, double d) {
  char text[64];
  snprintf(text, sizeof text, "%.15g", d);
  char* e = strchr(text, 'e');
  if (!strchr(text, '.') && !strstr(text, "inf") && !strstr(text, "nan")) {
    char tail[64] = "";
    if (e) {
      strcpy(tail, e);
      *e = 0;
    }
    strcat(text, ".0");
    strcat(text, tail);
  }
  appends(b, text);
}

/* Steps the statement to its end, printing rows; in the asynchronous mode
 * each pending read is run by the host. Counts the pending steps. */
static int run_statement(quarn_statement_t* stmt, struct buffer* out, int* pending) {
  for (;;) {
    const char* err = NULL;
    quarn_status_code_t rc = quarn_statement_step(stmt, &err);
    if (rc == QUARN_DONE) return 0;
    if (rc == QUARN_IO) {
      ++*pending;
      rc = quarn_statement_run_io(stmt, &err);
      if (rc != QUARN_OK) return fail("run_io", rc, err);
      continue;
    }
    if (rc != QUARN_ROW) return fail("step", rc, err);
    const int64_t n = quarn_statement_column_count(stmt);
    for (int64_t i = 0; i < n; i++) {
      if (i) appends(out, "|");
      switch (quarn_statement_row_value_kind(stmt, (size_t)i)) {
        case QUARN_TYPE_INTEGER: {
          char text[32];
          snprintf(text, sizeof text, "%lld", (long long)quarn_statement_row_value_int(stmt, (size_t)i));
          appends(out, text);
          break;
        }
        case QUARN_TYPE_REAL: append_real(out, quarn_statement_row_value_double(stmt, (size_t)i)); break;
        case QUARN_TYPE_TEXT:
        case QUARN_TYPE_BLOB:
          append(out, quarn_statement_row_value_bytes_ptr(stmt, (size_t)i),
                 (size_t)quarn_statement_row_value_bytes_count(stmt, (size_t)i));
          break;
        case QUARN_TYPE_NULL: break;
        default: fprintf(stderr, "column %lld has no value\n", (long long)i); return 1;
      }
    }
    appends(out, "\n");
  }
}

static int bind_parameters(quarn_statement_t* stmt) {
  int64_t p;
  if ((p = quarn_statement_named_position(stmt, ":name")) > 0 &&
      quarn_statement_bind_positional_text(stmt, (size_t)p, "kiwi", 4) != QUARN_OK)
    return 1;
  if ((p = quarn_statement_named_position(stmt, ":price")) > 0 &&
      quarn_statement_bind_positional_double(stmt, (size_t)p, 2.25) != QUARN_OK)
    return 1;
  if ((p = quarn_statement_named_position(stmt, ":qty")) > 0 &&
      quarn_statement_bind_positional_int(stmt, (size_t)p, 7) != QUARN_OK)
    return 1;
  return 0;
}

/* Runs `sql` on the file; the rows printed go to `out`. */
static int run_script(const char* path, const char* sql, int async_mode, struct buffer* out, int* pending) {
  quarn_database_config_t config = {0};
  config.async_io = async_mode ? 1 : 0;
  config.path = path;
  config.vfs = async_mode ? "delayed_reads" : NULL;
  const quarn_database_t* db = NULL;
  const char* err = NULL;
  quarn_status_code_t rc = quarn_database_new(&config, &db, &err);
  if (rc != QUARN_OK) return fail("database_new", rc, err);
  while ((rc = quarn_database_open(db, &err)) == QUARN_IO) ++*pending;
  if (rc != QUARN_OK) return fail("database_open", rc, err);
  quarn_connection_t* conn = NULL;
  rc = quarn_database_connect(db, &conn, &err);
  if (rc != QUARN_OK) return fail("database_connect", rc, err);

  for (;;) {
    quarn_statement_t* stmt = NULL;
    size_t tail = 0;
    rc = quarn_connection_prepare_first(conn, sql, &stmt, &tail, &err);
    if (rc != QUARN_OK) return fail("prepare_first", rc, err);
    if (!stmt) break;
    if (bind_parameters(stmt)) return fail("bind", QUARN_MISUSE, NULL);
    if (run_statement(stmt, out, pending)) return 1;
    rc = quarn_statement_finalize(stmt, &err);
    if (rc != QUARN_DONE) return fail("finalize", rc, err);
    quarn_statement_deinit(stmt);
    sql += tail;
  }
  rc = quarn_connection_close(conn, &err);
  if (rc != QUARN_OK) return fail("connection_close", rc, err);
  quarn_connection_deinit(conn);
  quarn_database_deinit(db);
  return 0;
}

static int run_sqlite3(const char* sqlite3, const char* dir, struct buffer* out) {
  char script[4096], db[4096], command[16384];
  snprintf(script, sizeof script, "%s/capi_script.sql", dir);
  snprintf(db, sizeof db, "%s/capi_script_sqlite.db", dir);
  unlink(db);
  FILE* f = fopen(script, "w");
  if (!f) return 1;
  fputs(kParameters, f);
  fputs(kSetup, f);
  fputs(kQueries, f);
  fclose(f);
  snprintf(command, sizeof command, "'%s' -batch '%s' < '%s' 2>&1", sqlite3, db, script);
  FILE* p = popen(command, "r");
  if (!p) return 1;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) append(out, chunk, n);
  return pclose(p) != 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <sqlite3> <directory>\n", argv[0]);
    return 2;
  }
  if (strcmp(quarn_version(), "0.7.1") != 0) return fail("version", 0, NULL);
  struct buffer expected = {0};
  if (argv[1][0] == 0) {
    puts("no sqlite3 command: skipped");
    return 0;
  }
  if (run_sqlite3(argv[1], argv[2], &expected) || !expected.data) {
    fprintf(stderr, "sqlite3 failed:\n%s\n", expected.data ? expected.data : "");
    return 1;
  }
  int status = 0;
  for (int async_mode = 0; async_mode < 2; async_mode++) {
    char path[4096];
    snprintf(path, sizeof path, "%s/capi_script_%d.db", argv[2], async_mode);
    struct buffer got = {0};
    appends(&got, "");
    int pending = 0;
    unlink(path);
    int ignored = 0;
    if (run_script(path, kSetup, 0, &got, &ignored) || run_script(path, kQueries, async_mode, &got, &pending)) {
      status = 1;
      continue;
    }
    if (strcmp(got.data, expected.data) != 0) {
      fprintf(stderr, "mode %d: rows differ\n--- sqlite3\n%s--- ours\n%s", async_mode, expected.data, got.data);
      status = 1;
    }
    /* The asynchronous run must really have waited. */
    if (async_mode && pending == 0) {
      fprintf(stderr, "the asynchronous run never saw pending I/O\n");
      status = 1;
    }
    if (!async_mode && pending != 0) {
      fprintf(stderr, "the synchronous run returned QUARN_IO\n");
      status = 1;
    }
    printf("mode %d: %d pending steps\n", async_mode, pending);
    free(got.data);
  }
  if (status == 0) printf("%s", expected.data);
  free(expected.data);
  return status;
}
