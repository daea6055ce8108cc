// Tables made by an extension module through SQL: CREATE VIRTUAL TABLE and
// DROP TABLE, INSERT, UPDATE and DELETE through the module's update, the
// module's part in transactions (begin once per transaction, commit or
// rollback at its end), ALTER TABLE RENAME, and the failures a module
// reports. The module is written here against the extension records and
// registered through the extension API; it hands out fresh values and
// copies what it receives, so AddressSanitizer sees every value the engine
// fails to release or releases twice. Files with tables of modules this
// engine does not have still open, and sqlite3 reads the files made here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <variant>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/ext/extension_api.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

namespace ffi = quarn_ext::types;

// ---- a key-value module: rows of (k, v) under a rowid

using Cell = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Cell>;

// One instance per created table, made by kv_create and released by kv_destroy. The map is ordered
// by rowid, so scans return rows in ascending rowid order.
struct KvTable {
  std::map<int64_t, Row> rows;
  // Has a value from a successful begin until commit or rollback. It stays empty when begin was
  // refused.
  std::optional<std::map<int64_t, Row>> snapshot;  // taken by begin
  std::string renamed_to;
  // These count calls and not successes: a refused begin or commit is included.
  int begins = 0, commits = 0, rollbacks = 0;
};

struct KvCursor {
  // Borrowed from the table that was opened; closing the cursor leaves it alone.
  KvTable* table = nullptr;
  std::map<int64_t, Row>::const_iterator at;
};

// What the tests make the module answer, and what it saw.
struct Knobs {
  bool fail_create = false, open_null = false, fail_next = false, fail_update = false;
  bool fail_begin = false, fail_commit = false, fail_rename = false, fail_destroy = false;
  int destroyed = 0;
  // Tables created and not yet destroyed. The destroy callback takes them out, and the fixture
  // deletes what remains.
  std::set<KvTable*> live;
  std::vector<std::string> create_args;
};
// The callbacks are plain functions, so the tests steer and observe them through this global.
Knobs g;

Cell cell_of(const ffi::Value& v) {
  switch (v.value_type) {
    case ffi::ValueType::Integer: return v.value.integer;
    case ffi::ValueType::Float: return v.value.real;
    // The text is copied by its length, because the cell outlives the argument it came from. A
    // null text pointer is replaced by "", since a string cannot be built from null.
    case ffi::ValueType::Text: return std::string(v.text()->text ? v.text()->text : "", v.text()->len);
    // NULL and the remaining types all become the empty cell, which value_of turns into NULL.
    default: return std::monostate{};
  }
}

ffi::Value value_of(const Cell& c) {
  // A new value is built on each call, so no value handed out points into the stored row.
  if (const auto* i = std::get_if<int64_t>(&c)) return ffi::Value::from_integer(*i);
  if (const auto* d = std::get_if<double>(&c)) return ffi::Value::from_float(*d);
  if (const auto* s = std::get_if<std::string>(&c)) return ffi::Value::from_text(*s);
  return ffi::Value::null();
}

ffi::VTabCreateResult kv_create(const ffi::Value* argv, int32_t argc) {
  // The arguments are recorded before the failure knob is looked at, and they replace those of the
  // previous call.
  g.create_args.clear();
  for (int32_t i = 0; i < argc; ++i) {
    const auto c = cell_of(argv[i]);
    g.create_args.push_back(std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : "?");
  }
  // Fails before anything is allocated, so there is no table to release.
  if (g.fail_create) return {ffi::ResultCode::Error, nullptr, nullptr};
  auto* t = new KvTable;
  g.live.insert(t);
  // The hidden tag column is left out of * and of the expected value count of an INSERT, but can
  // be named.
  return {ffi::ResultCode::OK, strdup("CREATE TABLE x(k, v, tag HIDDEN)"), t};
}
ffi::ResultCode kv_destroy(void* t) {
  // A refusal comes before any change: the table stays alive and in the live set.
  if (g.fail_destroy) return ffi::ResultCode::PermissionDenied;
  g.live.erase(static_cast<KvTable*>(t));
  delete static_cast<KvTable*>(t);
  ++g.destroyed;
  return ffi::ResultCode::OK;
}
void* kv_open(void* t, ffi::Conn*) {
  if (g.open_null) return nullptr;
  auto* c = new KvCursor;
  c->table = static_cast<KvTable*>(t);
  return c;
}
ffi::ResultCode kv_close(void* c) {
  delete static_cast<KvCursor*>(c);
  return ffi::ResultCode::OK;
}
ffi::ResultCode kv_filter(void* cursor, int32_t, const ffi::Value*, const char*, int32_t) {
  auto* c = static_cast<KvCursor*>(cursor);
  // The module has no planning callback and ignores the filter arguments, so a scan covers all
  // rows and the engine tests the conditions.
  c->at = c->table->rows.begin();
  return c->at == c->table->rows.end() ? ffi::ResultCode::EOF_ : ffi::ResultCode::OK;
}
ffi::ResultCode kv_next(void* cursor) {
  // Fails before the iterator moves. The first row has been delivered by then, since the filter
  // set it.
  if (g.fail_next) return ffi::ResultCode::Corrupt;
  auto* c = static_cast<KvCursor*>(cursor);
  return ++c->at == c->table->rows.end() ? ffi::ResultCode::EOF_ : ffi::ResultCode::OK;
}
ffi::Value kv_column(void* cursor, uint32_t i) {
  auto* c = static_cast<KvCursor*>(cursor);
  // A cell beyond the end of the stored row reads as NULL instead of going out of bounds.
  return i < c->at->second.size() ? value_of(c->at->second[i]) : ffi::Value::null();
}
int64_t kv_rowid(void* cursor) { return static_cast<KvCursor*>(cursor)->at->first; }

// (old rowid, new rowid, k, v, tag): NULL old rowid inserts, a NULL new
// rowid with two arguments deletes, anything else replaces the old row.
ffi::ResultCode kv_update(void* table, int32_t argc, const ffi::Value* argv, int64_t* rowid) {
  auto* t = static_cast<KvTable*>(table);
  // Refuses before the rows are touched, so a failed write has nothing to undo here.
  if (g.fail_update) return ffi::ResultCode::ConstraintViolation;
  const bool has_old = argv[0].value_type != ffi::ValueType::Null;
  if (argc == 2) {
    if (has_old) t->rows.erase(argv[0].value.integer);
    return ffi::ResultCode::OK;
  }
  // The old row goes first, so an update that changes the rowid moves the row: SET rowid = 20 on
  // row 10 erases 10 and writes 20.
  if (has_old) t->rows.erase(argv[0].value.integer);
  // Without an integer rowid the new row gets the highest one plus 1, or 1 in an empty table.
  // After a row with rowid 10 the next is 11.
  int64_t id = argv[1].value_type == ffi::ValueType::Integer ? argv[1].value.integer
                                                             : (t->rows.empty() ? 1 : t->rows.rbegin()->first + 1);
  Row row;
  for (int32_t i = 2; i < argc; ++i) row.push_back(cell_of(argv[i]));
  // A row already stored under this rowid is overwritten without an error; INSERT OR REPLACE on 42
  // relies on that.
  t->rows[id] = std::move(row);
  *rowid = id;
  // An insert answers RowID to point the engine at the rowid written above; an update answers OK.
  return has_old ? ffi::ResultCode::OK : ffi::ResultCode::RowID;
}
ffi::ResultCode kv_begin(void* table) {
  auto* t = static_cast<KvTable*>(table);
  // Counted before the knob is tested, so the tests can tell a refused begin from one that was not
  // asked for.
  ++t->begins;
  if (g.fail_begin) return ffi::ResultCode::Error;
  // A full copy of the rows, which rollback can put back whole.
  t->snapshot = t->rows;
  return ffi::ResultCode::OK;
}
ffi::ResultCode kv_commit(void* table) {
  auto* t = static_cast<KvTable*>(table);
  ++t->commits;
  // The snapshot is dropped even when the commit is then reported as failed, so the rows written
  // in that transaction stay in the table.
  t->snapshot.reset();
  return g.fail_commit ? ffi::ResultCode::Error : ffi::ResultCode::OK;
}
ffi::ResultCode kv_rollback(void* table) {
  auto* t = static_cast<KvTable*>(table);
  ++t->rollbacks;
  // Without a snapshot the rows stay as they are. The reset afterwards is needed because an
  // optional that was moved from still has a value.
  if (t->snapshot) t->rows = std::move(*t->snapshot);
  t->snapshot.reset();
  return ffi::ResultCode::OK;
}
ffi::ResultCode kv_rename(void* table, const char* name) {
  if (g.fail_rename) return ffi::ResultCode::Error;
  static_cast<KvTable*>(table)->renamed_to = name;
  return ffi::ResultCode::OK;
}

ffi::VTabModuleImpl kv_module(bool readonly) {
  // Callbacks that are not set below, planning among them, keep their value-initialised state.
  ffi::VTabModuleImpl m{};
  m.name = "kv";
  m.readonly = readonly;
  m.create = kv_create;
  m.open = kv_open;
  m.close = kv_close;
  m.filter = kv_filter;
  m.column = kv_column;
  m.next = kv_next;
  m.update = kv_update;
  m.rowid = kv_rowid;
  m.destroy = kv_destroy;
  m.begin = kv_begin;
  m.commit = kv_commit;
  m.rollback = kv_rollback;
  m.rename = kv_rename;
  return m;
}

void register_modules(Connection& conn) {
  const ffi::VTabModuleImpl writable = kv_module(false);
  const ffi::VTabModuleImpl readonly = kv_module(true);
  // The lock is held until the function returns, so the symbol table is not shared while the
  // modules are added through the context that points into it.
  std::unique_lock lock(conn.syms_lock);
  // The context and the two module records are locals, while the modules are used by later
  // statements, so registration has to keep its own copy of the records.
  ffi::ExtensionCtx ctx{&conn.syms.write(), nullptr, &conn.schema_change_counter};
  const ffi::ExtensionApi api = ext::make_extension_api(&ctx);
  ASSERT_EQ(api.register_vtab_module(api.ctx, strdup("kv"), &writable, ffi::VTabKind::VirtualTable),
            ffi::ResultCode::OK);
  // Both records carry the name "kv" inside; USING finds the module by the name given to this
  // call.
  ASSERT_EQ(api.register_vtab_module(api.ctx, strdup("kv_ro"), &readonly, ffi::VTabKind::VirtualTable),
            ffi::ResultCode::OK);
  // Registered, though without a schema to receive it it is no table.
  (void)api.register_vtab_module(api.ctx, strdup("kv_fn"), &writable, ffi::VTabKind::TableValuedFunction);
}

// Null when no table or more than one lives, so tests check the result before they use it.
KvTable* only_table() { return g.live.size() == 1 ? *g.live.begin() : nullptr; }

class VirtualTableWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the knobs and counts of the test before. The database member already exists here,
    // because members are built before SetUp runs.
    g = Knobs{};
    ASSERT_TRUE(db.conn);
    register_modules(*db.conn);
  }
  void TearDown() override {
    // Closed first, while the tables it refers to are still allocated; they are deleted after
    // that.
    db.close();
    // Tables never dropped are the module's to release.
    for (KvTable* t : g.live) delete t;
    g.live.clear();
  }
  std::string rows(const std::string& sql) { return rows_of(db.conn, sql, RowsStyle{"NULL", true}); }
  // An empty string means success, which is why the tests compare the result with "".
  std::string exec(const std::string& sql) { return run(db.conn, sql); }
  // Each test gets a new database with an ordinary table, used for name clashes, triggers and
  // last_insert_rowid.
  SchemaDb db{"CREATE TABLE plain(a);"};
};

TEST_F(VirtualTableWrite, CreateStoresTheRowAndDropDestroys) {
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv('a''b', 7, x y)"), "");
  // The module sees a quoted argument without its quotes and with the doubled quote reduced to
  // one, the number as text, and the unquoted words as one argument.
  EXPECT_EQ(g.create_args, (std::vector<std::string>{"a'b", "7", "x y"}));
  // The compile-time declaration probe destroyed its table: one lives.
  EXPECT_EQ(g.destroyed, 1);
  ASSERT_TRUE(only_table());
  // Root page 0 says that the table has no pages of its own. The stored statement is followed by a
  // comment with the declared columns, hidden ones marked.
  EXPECT_EQ(rows("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema WHERE name = 'v'"),
            "table|v|v|0|CREATE VIRTUAL TABLE v USING kv('a''b', 7, x y)\n /*v(k, v, tag HIDDEN)*/");
  // Plain matches the existing table plain without regard to case, so nothing is created and no
  // error is raised.
  EXPECT_EQ(exec("CREATE VIRTUAL TABLE IF NOT EXISTS Plain USING kv"), "");
  EXPECT_EQ(exec("CREATE VIRTUAL TABLE IF NOT EXISTS w USING kv"), "");
  EXPECT_EQ(rows("SELECT sql FROM sqlite_schema WHERE name = 'w'"),
            "CREATE VIRTUAL TABLE IF NOT EXISTS w USING kv\n /*w(k, v, tag HIDDEN)*/");
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('v')"), "k\nv");

  struct Refusal {
    const char* sql;
    const char* error;
  };
  // Module names are case sensitive, as KV shows, unlike table names. kv_fn is known to the
  // connection and refused for its kind.
  const Refusal refusals[] = {
      {"CREATE VIRTUAL TABLE x USING nosuch", "error: no such module: nosuch"},
      {"CREATE VIRTUAL TABLE x USING KV", "error: no such module: KV"},
      {"CREATE VIRTUAL TABLE x USING kv_fn", "error: module kv_fn is not a virtual table"},
      {"CREATE VIRTUAL TABLE v USING kv", "error: Table v already exists"},
      {"CREATE VIRTUAL TABLE plain USING kv", "error: Table plain already exists"},
      {"CREATE VIRTUAL TABLE sqlite_x USING kv", "error: Object name reserved for internal use: sqlite_x"},
      {"DROP TABLE json_each", "error: table json_each may not be dropped"},
      {"CREATE TRIGGER tr AFTER INSERT ON v BEGIN SELECT 1; END", "error: cannot create triggers on virtual tables"},
  };
  for (const auto& r : refusals) EXPECT_EQ(rows(r.sql), r.error) << r.sql;
  // A connection with a multi-version store takes no virtual tables.
  db.conn->has_mvcc.store(true);
  EXPECT_EQ(rows("CREATE VIRTUAL TABLE x USING kv"), "error: Virtual tables are not supported in MVCC mode");
  // Put back at once, because the rest of the test creates and drops tables again.
  db.conn->has_mvcc.store(false);

  g.fail_create = true;
  EXPECT_EQ(rows("CREATE VIRTUAL TABLE x USING kv"), "error: Error");
  // A failed create leaves no schema row behind.
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE name = 'x'"), "0");
  g.fail_create = false;

  // Creating w raised the count too, so the DROP is checked by the difference.
  const int before = g.destroyed;
  ASSERT_EQ(exec("DROP TABLE v"), "");
  EXPECT_EQ(g.destroyed, before + 1);
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE name = 'v'"), "0");
  EXPECT_EQ(rows("SELECT * FROM v"), "error: no such table: v");
  g.fail_destroy = true;
  EXPECT_EQ(rows("DROP TABLE w"), "error: Permission Denied");
  g.fail_destroy = false;
  // The module's refusal fails the whole DROP, and the schema row of w survives.
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE name = 'w'"), "1");
}

TEST_F(VirtualTableWrite, CreateAndDropAreCapturedAsSchemaRows) {
  ASSERT_EQ(exec("PRAGMA capture_data_changes_conn = 'after'"), "");
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv"), "");
  // Read from the schema because the captured id must be the rowid of this very row.
  const std::string rowid = rows("SELECT rowid FROM sqlite_schema WHERE name = 'v'");
  EXPECT_EQ(rows("SELECT change_type, table_name, id, after IS NOT NULL FROM quarn_cdc ORDER BY change_id"),
            "1|sqlite_schema|" + rowid + "|1\n2|NULL|NULL|0");
  // The after image is the schema row, rootpage 0.
  EXPECT_EQ(rows("SELECT bin_record_json_object('[\"type\",\"name\",\"tbl_name\",\"rootpage\"]', after) "
                 "FROM quarn_cdc WHERE change_type = 1"),
            R"({"type":"table","name":"v","tbl_name":"v","rootpage":0})");
  // The mode changes to ids alone, so no images are selected. change_id > 2 skips the two rows
  // captured for the CREATE; the removed schema row shows as -1 under the same rowid.
  ASSERT_EQ(exec("PRAGMA capture_data_changes_conn = 'id'; DROP TABLE v"), "");
  EXPECT_EQ(rows("SELECT change_type, table_name, id FROM quarn_cdc WHERE change_id > 2 ORDER BY change_id"),
            "-1|sqlite_schema|" + rowid + "\n2|NULL|NULL");
}

TEST_F(VirtualTableWrite, RowsGoThroughTheModule) {
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv"), "");
  ASSERT_EQ(exec("INSERT INTO v VALUES ('a', 1), ('b', 2.5), ('c', NULL)"), "");
  // Each row passes through kv_update separately and is counted, so one statement gives 3.
  EXPECT_EQ(rows("SELECT changes()"), "3");
  EXPECT_EQ(rows("SELECT rowid, k, v, tag FROM v"), "1|a|1|NULL\n2|b|2.5|NULL\n3|c|NULL|NULL");
  // The columns may come in any order, and both the rowid and the hidden tag can be set by name.
  // The v that was not named is stored as NULL.
  ASSERT_EQ(exec("INSERT INTO v(tag, k, rowid) VALUES ('t', 'd', 10)"), "");
  ASSERT_EQ(exec("INSERT INTO v DEFAULT VALUES"), "");
  EXPECT_EQ(rows("SELECT rowid, k, tag FROM v WHERE rowid >= 10"), "10|d|t\n11|NULL|NULL");

  ASSERT_EQ(exec("UPDATE v SET v = v * 10 WHERE k IN ('a', 'b')"), "");
  EXPECT_EQ(rows("SELECT changes()"), "2");
  // A new rowid makes the module move the row, and since scans follow the rowid it now comes last.
  ASSERT_EQ(exec("UPDATE v SET rowid = 20, k = upper(k) WHERE rowid = 10"), "");
  EXPECT_EQ(rows("SELECT rowid, k, v, tag FROM v"),
            "1|a|10|NULL\n2|b|25.0|NULL\n3|c|NULL|NULL\n11|NULL|NULL|NULL\n20|D|NULL|t");
  // Row 11 matches by its NULL key and b by its value 25.0, which makes two changes.
  ASSERT_EQ(exec("DELETE FROM v WHERE k IS NULL OR v > 20"), "");
  EXPECT_EQ(rows("SELECT changes()"), "2");
  EXPECT_EQ(rows("SELECT group_concat(k) FROM v"), "a,c,D");
  ASSERT_EQ(exec("DELETE FROM v"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM v"), "0");

  struct Refusal {
    const char* sql;
    const char* error;
  };
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE r USING kv_ro"), "");
  // kv_update does not look at the readonly flag, so the refusals for r come from the engine. The
  // count of 2 columns for v leaves out the hidden tag.
  const Refusal refusals[] = {
      {"INSERT INTO r VALUES (1, 2)", "error: Table is read-only: r"},
      {"UPDATE r SET k = 1", "error: Error: Resource is read-only"},
      {"DELETE FROM r", "error: Error: Resource is read-only"},
      {"INSERT INTO json_each VALUES (1)", "error: Table is read-only: json_each"},
      {"INSERT INTO v SELECT 1, 2", "error: Virtual tables only support VALUES clause in INSERT"},
      {"INSERT INTO v VALUES (1, 2) ON CONFLICT DO NOTHING", "error: Unsupported INSERT body for virtual tables"},
      {"INSERT INTO v VALUES (1)", "error: table v has 2 columns but 1 values were supplied"},
      {"INSERT INTO v(nope) VALUES (1)", "error: table v has no column named nope"},
      {"UPDATE v SET nope = 1", "error: no such column: nope"},
  };
  for (const auto& r : refusals) EXPECT_EQ(rows(r.sql), r.error) << r.sql;
  // A trigger body may not write a module's table.
  const std::string before = rows("SELECT count(*) FROM plain");
  // Creating the trigger succeeds; the INSERT that would fire it is refused, and the row for plain
  // is not kept either.
  ASSERT_EQ(exec("CREATE TRIGGER t_v AFTER INSERT ON plain BEGIN INSERT INTO v VALUES (new.a, 1); END"), "");
  EXPECT_EQ(rows("INSERT INTO plain VALUES (3)"), "error: unsafe use of virtual table \"v\"");
  EXPECT_EQ(rows("SELECT count(*) FROM plain"), before);
}

// The module's rowid answer becomes last_insert_rowid only under OR
// REPLACE.
TEST_F(VirtualTableWrite, ReplaceAnsweredWithRowidSetsLastInsertRowid) {
  // The insert into the ordinary table sets last_insert_rowid to 1, a known value to compare with.
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv; INSERT INTO plain VALUES (1)"), "");
  EXPECT_EQ(rows("SELECT last_insert_rowid()"), "1");
  ASSERT_EQ(exec("INSERT INTO v(rowid, k) VALUES (42, 'x')"), "");
  EXPECT_EQ(rows("SELECT last_insert_rowid()"), "1");
  ASSERT_EQ(exec("INSERT OR REPLACE INTO v(rowid, k) VALUES (42, 'y')"), "");
  EXPECT_EQ(rows("SELECT last_insert_rowid()"), "42");
  // The row is stored under 43, as the last check shows, yet last_insert_rowid stays at 42.
  ASSERT_EQ(exec("INSERT OR IGNORE INTO v(k) VALUES ('z')"), "");
  EXPECT_EQ(rows("SELECT last_insert_rowid()"), "42");
  EXPECT_EQ(rows("SELECT rowid, k FROM v"), "42|y\n43|z");
}

TEST_F(VirtualTableWrite, BeginOncePerTransactionThenCommitOrRollback) {
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv"), "");
  KvTable* t = only_table();
  ASSERT_TRUE(t);
  ASSERT_EQ(exec("INSERT INTO v VALUES ('a', 1)"), "");
  // Outside BEGIN each writing statement is its own transaction, with one begin and one commit.
  EXPECT_EQ(std::tuple(t->begins, t->commits, t->rollbacks), std::tuple(1, 1, 0));

  ASSERT_EQ(exec("BEGIN; INSERT INTO v VALUES ('b', 2); UPDATE v SET v = 3; DELETE FROM v WHERE k = 'a'"), "");
  // Three writing statements share one begin, and no commit comes before the transaction ends.
  EXPECT_EQ(std::tuple(t->begins, t->commits, t->rollbacks), std::tuple(2, 1, 0));
  ASSERT_EQ(exec("ROLLBACK"), "");
  EXPECT_EQ(std::tuple(t->begins, t->commits, t->rollbacks), std::tuple(2, 1, 1));
  // The snapshot from the single begin undoes all three statements, including the DELETE of a.
  EXPECT_EQ(rows("SELECT k, v FROM v"), "a|1");

  ASSERT_EQ(exec("BEGIN; INSERT INTO v VALUES ('c', 4); INSERT INTO v VALUES ('d', 5); COMMIT"), "");
  EXPECT_EQ(std::tuple(t->begins, t->commits, t->rollbacks), std::tuple(3, 2, 1));
  EXPECT_EQ(rows("SELECT group_concat(k) FROM v"), "a,c,d");

  // A refused begin fails the statement and is not asked again in the
  // same transaction.
  g.fail_begin = true;
  ASSERT_EQ(exec("BEGIN"), "");
  EXPECT_EQ(rows("INSERT INTO v VALUES ('e', 6)"), "error: Begin failed");
  EXPECT_EQ(rows("INSERT INTO v VALUES ('e', 6)"), "");
  EXPECT_EQ(t->begins, 4);
  g.fail_begin = false;
  // The module gets its commit here although its begin was refused. That is the third; the inserts
  // of f and g below add the fourth and fifth.
  ASSERT_EQ(exec("COMMIT"), "");

  g.fail_commit = true;
  EXPECT_EQ(rows("INSERT INTO v VALUES ('f', 7)"), "error: Commit failed");
  g.fail_commit = false;
  EXPECT_EQ(rows("INSERT INTO v VALUES ('g', 8)"), "");
  // The refused commit emptied the set: the next statement begins again.
  EXPECT_EQ(std::tuple(t->begins, t->commits), std::tuple(6, 5));
}

TEST_F(VirtualTableWrite, ModuleFailuresBecomeExtensionErrors) {
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv; INSERT INTO v VALUES ('a', 1), ('b', 2)"), "");
  struct Case {
    // A pointer to the member lets one loop switch on a different knob for each case.
    bool Knobs::*knob;
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {&Knobs::fail_update, "INSERT INTO v VALUES ('c', 3)",
       "error: Virtual table update failed: Extension error: Constraint Violation"},
      {&Knobs::fail_update, "DELETE FROM v", "error: Virtual table update failed: Extension error: Constraint Violation"},
      {&Knobs::fail_next, "SELECT k FROM v", "error: Next failed"},
      {&Knobs::fail_next, "UPDATE v SET v = 0", "error: Next failed"},
      {&Knobs::open_null, "SELECT k FROM v", "error: Open returned null"},
      {&Knobs::fail_rename, "ALTER TABLE v RENAME TO w", "error: Rename failed"},
  };
  for (const auto& c : cases) {
    g.*c.knob = true;
    EXPECT_EQ(rows(c.sql), c.error) << c.sql;
    // Switched off before the next case, so each statement meets exactly one failure.
    g.*c.knob = false;
  }
  // After all the failures, the UPDATE included, both rows hold their first values.
  EXPECT_EQ(rows("SELECT k, v FROM v"), "a|1\nb|2");
  EXPECT_EQ(rows("SELECT name FROM sqlite_schema WHERE name IN ('v', 'w')"), "v");
}

TEST_F(VirtualTableWrite, RenameTellsTheModuleAndKeepsTheRows) {
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv; INSERT INTO v VALUES ('a', 1)"), "");
  ASSERT_EQ(exec("ALTER TABLE v RENAME TO NewName"), "");
  ASSERT_TRUE(only_table());
  // The name reaches the module in lower case, as it is stored in the schema.
  EXPECT_EQ(only_table()->renamed_to, "newname");
  EXPECT_EQ(rows("SELECT name, tbl_name FROM sqlite_schema WHERE rootpage = 0"), "newname|newname");
  EXPECT_EQ(rows("SELECT k, v FROM newname"), "a|1");
  EXPECT_EQ(rows("SELECT k FROM v"), "error: no such table: v");
  ASSERT_EQ(exec("INSERT INTO newname VALUES ('b', 2)"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM NEWNAME"), "2");
  EXPECT_EQ(rows("ALTER TABLE newname RENAME TO plain"),
            "error: there is already another table or index with this name: plain");
  EXPECT_EQ(rows("ALTER TABLE pragma_table_info RENAME TO x"), "error: Pragma virtual tables do not support renaming");
  EXPECT_EQ(rows("ALTER TABLE json_each RENAME TO x"),
            "error: Internal virtual tables currently do not support renaming");
  ASSERT_EQ(exec("DROP TABLE newname"), "");
  // The DROP under the new name reached the same instance, and the one from the declaration probe
  // is gone too.
  EXPECT_TRUE(g.live.empty());
}

// sqlite3 reads the file with the table of a module it does not have, and a
// file whose table names a module missing here still opens: only the table
// is refused.
TEST_F(VirtualTableWrite, FilesWithUnknownModulesOpenOnBothSides) {
  if (!have_sqlite3()) GTEST_SKIP();
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING kv(1); INSERT INTO plain VALUES (5)"), "");
  db.close();
  // Root page 0 does not disturb the integrity check; plain has page 2 because page 1 belongs to
  // the schema table.
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check; SELECT name, rootpage FROM sqlite_schema ORDER BY name;"),
            "ok\nplain|2\nv|0");
  EXPECT_NE(db.sqlite("SELECT * FROM v;").find("no such module: kv"), std::string::npos);
  (void)db.sqlite("PRAGMA writable_schema=ON; INSERT INTO sqlite_schema VALUES "
                  "('table', 'u', 'u', 0, 'CREATE VIRTUAL TABLE u USING nosuchmod(a, b)');");
  // This is a new connection on which no module has been registered.
  db.open();
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(rows("SELECT a FROM plain"), "5");
  // Reading, writing, dropping and renaming must all name the unknown module, also when u is
  // joined with a table that can be read.
  for (const char* sql : {"SELECT * FROM u", "INSERT INTO u VALUES (1)", "DELETE FROM u", "DROP TABLE u",
                          "ALTER TABLE u RENAME TO z", "SELECT * FROM plain, u"}) {
    EXPECT_EQ(rows(sql), "error: no such module: nosuchmod") << sql;
  }
  // This connection has no kv either until it registers it.
  EXPECT_EQ(rows("SELECT * FROM v"), "error: no such module: kv");
}

}  // namespace
}  // namespace quarn_test
