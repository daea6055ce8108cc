// Virtual tables read from SQL: json_each and json_tree (plain, correlated
// with the rows of another table, in joins and subqueries) and the pragma
// table functions give the rows sqlite3 gives for the same statements on the
// same file. json_each's id and parent number internal nodes and are left out.
#include <gtest/gtest.h>

#include <cstring>

#include "../storage/btree_test_harness.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/virtual_table.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Rows in sqlite3's quote mode, "|" between values.
std::string quoted_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  // A failure to prepare and a failure while stepping both come back as "error: " plus the text,
  // so a test compares rows and errors through the same string.
  auto s = statement::prepare(conn, sql);
  if (!s) return "error: " + std::string(s.error().text());
  auto rows = (*s)->run_collect_rows();
  if (!rows) return "error: " + std::string(rows.error().text());
  std::string out;
  for (const auto& row : *rows) {
    // The newline goes in front of each row but the first. The text therefore has no trailing
    // newline and no rows give an empty string, the form to which the sqlite3 output is trimmed
    // below.
    if (!out.empty()) out += '\n';
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + quote(row[i]);
  }
  return out;
}

// Runs every statement here, closes the file and runs them in sqlite3.
void expect_same_rows_as_sqlite(const std::string& setup, const std::vector<std::string>& sqls) {
  SchemaDb db(setup);
  // A failed ASSERT in a helper returns from the helper alone and not from the test that called
  // it, so callers here do nothing after this call that relies on it.
  ASSERT_TRUE(db.conn);
  std::vector<std::string> ours;
  for (const auto& sql : sqls) ours.push_back(quoted_rows(db.conn, sql));
  // All our rows are already copied into strings, so nothing reads through the connection once it
  // is closed and sqlite3 can open the file by itself.
  db.close();
  for (size_t i = 0; i < sqls.size(); ++i) {
    // The separator has to be set after the mode, because .mode quote puts its own comma separator
    // in place. The statements in the lists carry no semicolon; it is added here.
    std::string theirs = db.sqlite(".mode quote\n.separator |\n" + sqls[i] + ";");
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    // The whole text is compared, so the order of the rows counts too, even for statements without
    // ORDER BY: joins have to nest the way sqlite3 nests them.
    EXPECT_EQ(ours[i], theirs) << sqls[i];
  }
}

constexpr const char* kJsonColumns = "key, value, type, atom, fullkey, path";

TEST(VirtualTableRead, JsonEachAndTreeRowsEqualSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string cols = kJsonColumns;
  // Each entry is a complete SQL literal with its own quotes, which lets NULL stand bare in the
  // list. The set covers keys with a space, a dot, a quote and no characters at all, scalars at
  // the top level, empty containers and nested arrays.
  const std::vector<std::string> docs = {
      "'[10,20,{\"a\":[1,2]}]'",
      "'{\"a\":1,\"b\":[2,3],\"c\":{\"d\":null,\"e\":true,\"f\":false}}'",
      "'{\"a b\":1,\"c.d\":\"x\\\"y\",\"e_f\":-1.5,\"\":[]}'",
      "'5'", "'\"text\"'", "'[]'", "'{}'", "NULL", "'[[[[1]]],{\"deep\":{\"er\":[null]}}]'"};
  std::vector<std::string> sqls;
  // Nine documents through two functions give 18 statements; the seven added below make 25.
  for (const auto& d : docs) {
    sqls.push_back("SELECT " + cols + " FROM json_each(" + d + ")");
    sqls.push_back("SELECT " + cols + " FROM json_tree(" + d + ")");
  }
  // These cover the second argument (a root inside the document and one that does not exist), a
  // filter, an aggregate, a sort, and a join of two function calls that do not depend on each
  // other.
  const std::vector<std::string> more = {
      "SELECT " + cols + " FROM json_each('{\"a\":{\"x\":[1,{\"y\":2}]}}', '$.a.x')",
      "SELECT " + cols + " FROM json_tree('{\"a\":{\"x\":[1,{\"y\":2}]}}', '$.a')",
      "SELECT " + cols + " FROM json_each('{\"a\":1}', '$.missing')",
      "SELECT key FROM json_each('[1,2,3,4]') WHERE value > 2",
      "SELECT count(*), sum(value) FROM json_each('[1,2,3]')",
      "SELECT j.value FROM json_each('[3,1,2]') AS j ORDER BY j.value DESC",
      "SELECT a.value, b.value FROM json_each('[1,2]') a, json_each('[\"x\",\"y\"]') b",
  };
  sqls.insert(sqls.end(), more.begin(), more.end());
  // The setup is empty because every document is a literal in its statement; no table is needed.
  expect_same_rows_as_sqlite("", sqls);
}

TEST(VirtualTableRead, JsonArgumentsFromOtherTables) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Row 1 has a root that points at a scalar, row 2 one that points at an array, row 3 a NULL
  // document, row 4 an empty array and row 5 a bare number. Rows 3 and 4 give json_each nothing to
  // return, which is what the LEFT JOIN statements need.
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, doc TEXT, root TEXT);"
      "INSERT INTO t VALUES (1, '[1,2,3]', '$[0]'), (2, '{\"k\":[2,{\"z\":9}]}', '$.k'), (3, NULL, '$'),"
      " (4, '[]', '$'), (5, '7', '$');";
  // The last two statements name json_each before t although its argument comes from t, so t must
  // still be read first. The one with t AS u takes the document from u and compares it with t,
  // which shows that the argument follows the right alias.
  expect_same_rows_as_sqlite(
      setup, {
                 "SELECT t.id, j.key, j.value, j.type FROM t, json_each(t.doc) AS j",
                 "SELECT t.id, j.fullkey, j.atom FROM t JOIN json_tree(t.doc, t.root) j",
                 "SELECT t.id, j.value FROM t JOIN json_each(t.doc) j ON j.type = 'integer' WHERE t.id < 5",
                 "SELECT t.id, j.key, j.value FROM t LEFT JOIN json_each(t.doc) j",
                 "SELECT t.id, j.value FROM t LEFT JOIN json_each(t.doc) j ON j.value > 1",
                 "SELECT t.id, (SELECT count(*) FROM json_each(doc)) FROM t",
                 "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM json_tree(t.doc) WHERE atom = 9 OR atom = 2)",
                 "SELECT t.id, value FROM t, json_each(t.doc) WHERE value IN (2, 3) ORDER BY value DESC, t.id",
                 "SELECT t.id, u.id FROM t, t AS u, json_each(u.doc) j WHERE j.value = t.id",
                 "SELECT t.id, j.value FROM json_each(t.doc) j, t",
                 "SELECT t.id, j.value FROM json_each(t.doc) j JOIN t ON t.id > 1",
             });
}

TEST(VirtualTableRead, JsonArgumentErrors) {
  // The expected texts are written out here, so this test needs no sqlite3 and has no skip.
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM json_each('[1]', '$', 3)"),
            "error: Too many arguments for json_each: expected at most 2, got 3");
  // t exists but is an ordinary table, so calling it gets another message than the unknown name on
  // the next line.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM t(1)"), "error: 't' is not a function");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM nosuch(1)"), "error: no such table: nosuch");
  // For malformed JSON the test looks for the error mark alone and leaves the wording of the
  // parser open.
  EXPECT_NE(quoted_rows(db.conn, "SELECT * FROM json_each('[1,')").find("error: "), std::string::npos);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM json_each('[1]', 5)"), "error: root path should be text");
}

// Table t has a rowid alias, a default, and a UNIQUE column that brings an automatic index beside
// tb. Table c supplies a foreign key, and the last table has a double quote in its own name and in
// a column name, to exercise quoting.
const char* const kSchema =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL UNIQUE);"
    "CREATE INDEX tb ON t(b, c DESC);"
    "CREATE TABLE c(x, y REFERENCES t(a) ON DELETE CASCADE);"
    "CREATE TABLE 'q\"t'(\"col\"\"1\", z);";

TEST(VirtualTableRead, PragmaFunctionsEqualSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The hidden arg column is named explicitly where it is wanted, because * leaves hidden columns
  // out. WHERE arg = 't' has to act like the call with 't', and the statements over sqlite_schema
  // pass a new argument for each outer row.
  expect_same_rows_as_sqlite(
      kSchema, {
                   "SELECT * FROM pragma_table_info('t')",
                   "SELECT name FROM pragma_table_info('t') WHERE pk = 0",
                   "SELECT *, arg FROM pragma_table_xinfo('c')",
                   "SELECT * FROM pragma_index_list('t')",
                   "SELECT * FROM pragma_index_info('tb')",
                   "SELECT * FROM pragma_index_xinfo('tb')",
                   "SELECT * FROM pragma_foreign_key_list('c')",
                   "SELECT name FROM pragma_database_list",
                   "SELECT * FROM pragma_table_info('q\"t')",
                   "SELECT * FROM pragma_table_info('nosuch')",
                   "SELECT m.name, p.name FROM sqlite_schema m JOIN pragma_table_info(m.name) p"
                   " WHERE m.type = 'table'",
                   "SELECT m.name, count(*) FROM sqlite_schema m, pragma_index_list(m.name) GROUP BY m.name",
                   "SELECT name FROM pragma_table_info WHERE arg = 't'",
                   "SELECT cid FROM pragma_table_info(NULL)",
                   "SELECT rowid, name FROM pragma_table_info('t')",
               });
}

// The argument is one quoted identifier of the nested statement, whatever
// it holds; only text counts as an argument; the schema is refused.
TEST(VirtualTableRead, PragmaArgumentsAndRefusals) {
  SchemaDb db(kSchema);
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info('t\"; DROP TABLE t; --')"), "0");
  // The argument arrives twice here, from the call and from the WHERE term. The result must still
  // be the three columns a, b and c of t.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info('t') WHERE arg = 't'"), "3");
  // The number 5 is not text, so the call has to count the same rows as the table read by its bare
  // name with no argument at all.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info(5)"),
            quoted_rows(db.conn, "SELECT count(*) FROM (SELECT * FROM pragma_table_info)"));
  // Two arguments pass the count check and fail on the schema; the third argument in the next
  // statement fails on the count before the schema matters.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_table_info('t', 'main')"),
            "error: Schema argument is not supported yet (got schema: 'main')");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_table_info('t', 'main', 1)"),
            "error: Too many arguments for pragma_table_info: expected at most 2, got 3");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_database_list(1)"),
            "error: Too many arguments for pragma_database_list: expected at most 0, got 1");
  // Table t is still in the schema after the first call above, whose argument contained a DROP
  // TABLE: that text was taken as one name that matches no table.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT name FROM sqlite_schema WHERE name = 't'"), "'t'");
  // The nested statement ends with the statement that read it, also when
  // its rows were not all read: the transaction ends with it.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT name FROM pragma_table_info('t') LIMIT 1"), "'a'");
  // LIMIT 1 leaves two of the three column rows unread. A nested statement still open at this
  // point would keep the transaction state from being none.
  EXPECT_TRUE(db.conn->get_tx_state().is_none()) << db.conn->get_tx_state().debug();
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info('t')"), "3");
  EXPECT_TRUE(db.conn->get_tx_state().is_none()) << db.conn->get_tx_state().debug();
}


// A nested statement that waits for reads resumes where it stopped: the
// rows are the same when every page read waits.
TEST(VirtualTableRead, PragmaRowsThroughWaitingReads) {
  SchemaDb db(std::string(kSchema) + "INSERT INTO t(b, c) VALUES ('p', 1), ('q', 2);");
  ASSERT_TRUE(db.conn);
  const std::vector<std::string> sqls = {
      "SELECT * FROM pragma_integrity_check",
      "SELECT t.a, p.page_count > 1 FROM t, pragma_page_count p",
      "SELECT m.name, p.name, i.name FROM sqlite_schema m, pragma_index_list(m.name) p, pragma_index_info(p.name) i",
  };
  // The rows read through ordinary I/O serve as the expected values, so sqlite3 is not needed.
  std::vector<std::string> direct;
  for (const auto& sql : sqls) direct.push_back(quoted_rows(db.conn, sql));
  db.close();
  // The same file is opened a second time after the first connection is closed. The I/O object is
  // what differs between the two runs, so a difference in the rows comes from waiting.
  auto d = Database::open_file_with_flags(std::make_shared<DelayedReadIO>(io::UnixIO::new_()), db.path,
                                          OpenFlags::Create(), {}, std::nullopt);
  ASSERT_TRUE(d) << d.error().to_string();
  auto conn = *(*d)->connect();
  for (size_t i = 0; i < sqls.size(); ++i) EXPECT_EQ(quoted_rows(conn, sqls[i]), direct[i]) << sqls[i];
  // quoted_rows turns failures into text, and two equal errors would pass the loop above. Fixing
  // one result to 'ok' shows that rows were really read.
  EXPECT_EQ(direct[0], "'ok'");
  (void)conn->close();
}

// The filter itself refuses more values than the pragma takes (a program
// the planner would not make: it refuses the call first).
TEST(VirtualTableRead, PragmaFilterCountsItsValues) {
  SchemaDb db(kSchema);
  ASSERT_TRUE(db.conn);
  auto table = db.conn->schema()->get_table("pragma_table_info");
  ASSERT_TRUE(table && table->virtual_table());
  const auto& vt = *table->virtual_table();
  auto r = run_body(db.conn, [&](ProgramBuilder& b) {
    // The cursor type wants the column names as optional strings, so they are copied out of the
    // table's columns.
    std::vector<std::optional<std::string>> names;
    for (const auto& c : vt->columns) names.push_back(c.name);
    const size_t cursor = b._alloc_cursor_id(std::nullopt, vdbe::CursorType{vdbe::CursorType::VirtualTable{vt->name, names, vt}});
    b.emit_insn(insn::VOpen{.cursor_id = cursor});
    // The registers must be consecutive, because VFilter is given the first one and a count. Their
    // contents do not matter for this test, so all three hold the same text.
    const size_t args = b.alloc_registers(3);
    for (size_t i = 0; i < 3; ++i) b.emit_insn(insn::String8{.value = "t", .dest = args + i});
    // VFilter needs a jump target for an empty result. The label is bound right after it, so that
    // path would simply run to the end of the program.
    const auto end = b.allocate_label();
    b.emit_insn(insn::VFilter{.cursor_id = cursor, .pc_if_empty = end, .arg_count = 3, .args_reg = args,
                              .idx_str = std::nullopt, .idx_num = 0});
    (void)b.preassign_label_to_next_insn(end);
  }, false);
  // The program has to fail; the error may be read only after this check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Too many arguments for pragma table_info: expected at most 2, got 3");
}

// ---- a table made by an extension module

namespace ffi = quarn_ext::types;

// A series module: value runs from the hidden start to the hidden stop. It
// plans its own scan (idx_num bit 1: start given, bit 2: stop given), fails
// its filter for a negative start, and counts the cursors it closes.
struct SeriesCursor {
  // State of one scan: cur walks from start to stop, both included, and also serves as the rowid.
  int64_t cur = 0;
  int64_t start = 0;
  int64_t stop = 0;
};
// Counts cursors handed back through series_close. An open that returns null creates no cursor and
// so adds nothing.
int g_closed = 0;

ffi::VTabCreateResult series_create(const ffi::Value*, int32_t) {
  // The table keeps no state of its own, so the last field is null and the open callbacks ignore
  // their first argument. The declaration is a new heap copy on each call.
  return {ffi::ResultCode::OK, strdup("CREATE TABLE x(value, start HIDDEN, stop HIDDEN)"), nullptr};
}
void* series_open(void*, ffi::Conn*) { return new SeriesCursor; }
void* null_open(void*, ffi::Conn*) { return nullptr; }
ffi::ResultCode series_close(void* c) {
  delete static_cast<SeriesCursor*>(c);
  ++g_closed;
  return ffi::ResultCode::OK;
}
ffi::ResultCode series_filter(void* cursor, int32_t argc, const ffi::Value* argv, const char*, int32_t idx_num) {
  auto* c = static_cast<SeriesCursor*>(cursor);
  int32_t k = 0;
  // The arguments are packed, so k moves on only for a bound that was given. With WHERE stop = 2,
  // idx_num is 2 and argv holds one value: start falls back to 1, stop takes argv[0], and the rows
  // are 1 and 2.
  c->start = (idx_num & 1) && k < argc ? argv[k++].value.integer : 1;
  c->stop = (idx_num & 2) && k < argc ? argv[k++].value.integer : 3;
  if (c->start < 0) return ffi::ResultCode::Error;
  c->cur = c->start;
  // A start beyond the stop is an empty scan and not an error: s(4, 1) answers EOF_ at once.
  return c->cur <= c->stop ? ffi::ResultCode::OK : ffi::ResultCode::EOF_;
}
ffi::Value series_column(void* cursor, uint32_t i) {
  auto* c = static_cast<SeriesCursor*>(cursor);
  // The indexes follow the declaration: 0 is value, 1 is start, 2 is stop. The hidden columns give
  // back the bounds in use, defaults included.
  return ffi::Value::from_integer(i == 0 ? c->cur : i == 1 ? c->start : c->stop);
}
ffi::ResultCode series_next(void* cursor) {
  auto* c = static_cast<SeriesCursor*>(cursor);
  // The cursor moves first and is tested afterwards. For s(5, 6) the first call reaches 6 and
  // answers OK, the second reaches 7 and answers EOF_.
  return ++c->cur <= c->stop ? ffi::ResultCode::OK : ffi::ResultCode::EOF_;
}
int64_t series_rowid(void* cursor) { return static_cast<SeriesCursor*>(cursor)->cur; }
ffi::IndexInfo series_best_idx(const ffi::ConstraintInfo* cs, int32_t n, const void*, int32_t) {
  // Zeroed memory leaves every term that is not taken without an argument slot. The size is at
  // least one element, so a scan with no terms still gets a block.
  auto* usages = static_cast<ffi::ConstraintUsage*>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(ffi::ConstraintUsage)));
  int32_t idx_num = 0;
  uint32_t next = 1;
  // Column 1 is looked up before column 2 whatever the order of the offer, so start gets the lower
  // slot when both are given. series_filter reads its arguments in that order.
  for (uint32_t col : {1u, 2u}) {
    for (int32_t i = 0; i < n; ++i) {
      if (cs[i].usable && cs[i].column_index == col && cs[i].op == ffi::ConstraintOp::Eq) {
        // Slots count from 1, and the true at the end tells the engine that it need not test the
        // term again. The break below takes one equality for each column; a second one stays with
        // the engine.
        usages[i] = {1, next++, true};
        // The column numbers 1 and 2 double as the bits that series_filter tests, so both bounds
        // give 3. A further column with number 3 could not be added this way.
        idx_num |= static_cast<int32_t>(col);
        break;
      }
    }
  }
  // The 6 is the length of "series" and has to change with that text; the last field says how many
  // usages the array holds.
  return {ffi::ResultCode::OK, idx_num, strdup("series"), 6, false, 1.0, 10, usages, static_cast<uint64_t>(n)};
}

ffi::VTabModuleImpl series_module(bool open_fails) {
  ffi::VTabModuleImpl m{};
  m.name = "series";
  m.readonly = true;
  m.create = series_create;
  // The two variants differ in this callback alone; with open_fails set, a statement gets past
  // planning and then fails on opening.
  m.open = open_fails ? null_open : series_open;
  m.close = series_close;
  m.filter = series_filter;
  m.column = series_column;
  m.next = series_next;
  m.rowid = series_rowid;
  m.best_idx = series_best_idx;
  return m;
}

void add_series_table(const std::shared_ptr<Connection>& conn, const std::string& name, bool open_fails) {
  // This symbol table ends with the function, so the table built from it has to hold on to the
  // module itself. No CREATE VIRTUAL TABLE statement runs for it.
  ext::SymbolTable syms;
  syms.vtab_modules["series"] = std::make_shared<ext::VTabImpl>(ext::VTabImpl{
      ffi::VTabKind::VirtualTable, std::make_shared<const ffi::VTabModuleImpl>(series_module(open_fails))});
  auto table = VirtualTable::table(name, "series", {}, syms);
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_TRUE(conn->schema()->add_virtual_table(*table));
}

TEST(VirtualTableRead, ModuleTablesPlanAndScanThroughTheirCallbacks) {
  SchemaDb db("CREATE TABLE t(n INTEGER PRIMARY KEY); INSERT INTO t VALUES (2), (4);");
  ASSERT_TRUE(db.conn);
  add_series_table(db.conn, "s", false);
  add_series_table(db.conn, "broken", true);
  // Reset after the tables are made, so that the count below covers just the statements that
  // follow.
  g_closed = 0;
  EXPECT_EQ(quoted_rows(db.conn, "SELECT value FROM s"), "1\n2\n3");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT value, start, stop FROM s(5, 6)"), "5|5|6\n6|5|6");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT rowid FROM s WHERE stop = 2"), "1\n2");
  // The arguments change with each row of t, so the filter runs again for 2 (rows 2 and 3) and for
  // 4 (rows 4 and 5).
  EXPECT_EQ(quoted_rows(db.conn, "SELECT t.n, s.value FROM t, s(t.n, t.n + 1) s"), "2|2\n2|3\n4|4\n4|5");
  // For t.n = 4 the range 4 to 3 is empty, and the LEFT JOIN fills in the NULL row.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT t.n, s.value FROM t LEFT JOIN s(t.n, 3) s"), "2|2\n2|3\n4|NULL");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT value FROM s(4, 1)"), "");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT value FROM s(-1)"), "error: Error");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT value FROM broken"), "error: Open returned null");
  // Seven statements on s ran above and each closed one cursor: the joins filter one cursor again
  // for both rows of t, and the failed filter of s(-1) still closes its own. The null open of
  // broken adds none.
  EXPECT_EQ(g_closed, 7);
  // Index number 3 is both bits set, start and stop, followed by the text that series_best_idx
  // returned.
  EXPECT_NE(rows_of(db.conn, "EXPLAIN QUERY PLAN SELECT value FROM s(1, 2)").find("SCAN s VIRTUAL TABLE INDEX 3:series"),
            std::string::npos);
}


// ---- the best-index exchange with ranges and ordinary columns

// Rows n = 1..10 with sq = n * n. Its planning takes every usable
// comparison on n, in offer order, as filter arguments (their operators in
// idx_str); how it answers is set by the test, to check what the engine
// accepts and that omitted terms are not tested again.
enum class Answer { Honest, IgnoreBoundsButOmit, TooFewUsages, SlotOutOfRange, DuplicateSlot, GapInSlots, Refuse };
// Read in two places: numbers_best_idx shapes its plan by it, and numbers_filter applies the
// bounds only while it is Honest.
Answer g_answer = Answer::Honest;
bool g_omit = true;
// Holds the terms of the latest planning call, since each call replaces them. A check of the offer
// has to come before another statement on the table is prepared.
std::vector<ffi::ConstraintInfo> g_offered;

struct NumbersCursor {
  // Both bounds are included in the scan, and the defaults cover the whole table.
  int64_t n = 0, lo = 1, hi = 10;
};
ffi::VTabCreateResult numbers_create(const ffi::Value*, int32_t) {
  return {ffi::ResultCode::OK, strdup("CREATE TABLE x(n INTEGER, sq INTEGER)"), nullptr};
}
void* numbers_open(void*, ffi::Conn*) { return new NumbersCursor; }
ffi::ResultCode numbers_close(void* c) {
  delete static_cast<NumbersCursor*>(c);
  return ffi::ResultCode::OK;
}
ffi::ResultCode numbers_filter(void* cursor, int32_t argc, const ffi::Value* argv, const char* idx_str, int32_t) {
  auto* c = static_cast<NumbersCursor*>(cursor);
  // The bounds are reset on each call, because in a join the same cursor can be filtered again and
  // must not keep the bounds of the previous outer row.
  c->lo = 1;
  c->hi = 10;
  std::string ops = idx_str ? idx_str : "";
  // Character i of idx_str is the operator for argv[i]. Each term narrows the range further: n > 3
  // gives lo = 4 and n <= 6 gives hi = 6, so 4, 5 and 6 remain. Bounds that contradict each other
  // leave lo above hi and thus no rows.
  for (int32_t i = 0; i < argc && g_answer == Answer::Honest; ++i) {
    const int64_t v = argv[i].value.integer;
    switch (static_cast<ffi::ConstraintOp>(static_cast<uint8_t>(ops[static_cast<size_t>(i)]))) {
      case ffi::ConstraintOp::Eq: c->lo = std::max(c->lo, v), c->hi = std::min(c->hi, v); break;
      case ffi::ConstraintOp::Gt: c->lo = std::max(c->lo, v + 1); break;
      case ffi::ConstraintOp::Ge: c->lo = std::max(c->lo, v); break;
      case ffi::ConstraintOp::Lt: c->hi = std::min(c->hi, v - 1); break;
      case ffi::ConstraintOp::Le: c->hi = std::min(c->hi, v); break;
      default: break;
    }
  }
  c->n = c->lo;
  return c->n <= c->hi ? ffi::ResultCode::OK : ffi::ResultCode::EOF_;
}
ffi::Value numbers_column(void* cursor, uint32_t i) {
  const int64_t n = static_cast<NumbersCursor*>(cursor)->n;
  return ffi::Value::from_integer(i == 0 ? n : n * n);
}
ffi::ResultCode numbers_next(void* cursor) {
  auto* c = static_cast<NumbersCursor*>(cursor);
  return ++c->n <= c->hi ? ffi::ResultCode::OK : ffi::ResultCode::EOF_;
}
int64_t numbers_rowid(void* cursor) { return static_cast<NumbersCursor*>(cursor)->n; }
ffi::IndexInfo numbers_best_idx(const ffi::ConstraintInfo* cs, int32_t n, const void*, int32_t) {
  // Recorded before any answer is chosen, so a refused plan has its offer on record too.
  g_offered.assign(cs, cs + n);
  if (g_answer == Answer::Refuse) return {ffi::ResultCode::InvalidArgument, 0, nullptr, 0, false, 0, 0, nullptr, 0};
  // One spare element keeps the size above zero when no terms are offered. TooFewUsages goes
  // without it, and its test offers three terms.
  const size_t count = static_cast<size_t>(n) + (g_answer == Answer::TooFewUsages ? 0 : 1);
  auto* usages = static_cast<ffi::ConstraintUsage*>(calloc(count, sizeof(ffi::ConstraintUsage)));
  std::string ops;
  uint32_t next = 1;
  for (int32_t i = 0; i < n; ++i) {
    // Terms that are not usable, terms on sq and <> keep their zeroed usage, so the engine has to
    // test them itself.
    if (!cs[i].usable || cs[i].column_index != 0 || cs[i].op == ffi::ConstraintOp::Ne) continue;
    usages[i] = {1, next++, g_omit};
    // The operator is added in the same step as the slot number, which keeps the text and the
    // arguments in the same order for numbers_filter.
    ops += static_cast<char>(static_cast<uint8_t>(cs[i].op));
  }
  // The faulty answers overwrite an honest plan. They write to usages[0] or usages[1], so they
  // need a statement with at least two terms. With three terms the slots become 4, then 1 and 1,
  // then 1 and 3.
  switch (g_answer) {
    case Answer::SlotOutOfRange: usages[0] = {1, static_cast<uint32_t>(n) + 1, false}; break;
    case Answer::DuplicateSlot: usages[1] = {1, 1, false}; break;
    case Answer::GapInSlots: usages[1] = {1, 3, false}; break;
    default: break;
  }
  const uint64_t answered = g_answer == Answer::TooFewUsages ? static_cast<uint64_t>(n) - 1 : static_cast<uint64_t>(n);
  // numbers_filter ignores the 7 and works from the operator text alone.
  return {ffi::ResultCode::OK, 7, strdup(ops.c_str()), ops.size(), false, 1.0, 10, usages, answered};
}

std::string offered_text() {
  std::string out;
  for (const auto& c : g_offered) {
    // A term prints as column:operator, with "!" behind it when it is not usable.
    out += std::to_string(c.column_index) + ":" + std::to_string(static_cast<int>(c.op)) + (c.usable ? " " : "! ");
  }
  return out;
}

TEST(VirtualTableRead, BestIndexExchangeWithRangesAndOrdinaryColumns) {
  SchemaDb db("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (2), (9);");
  ASSERT_TRUE(db.conn);
  ext::SymbolTable syms;
  ffi::VTabModuleImpl m{};
  m.name = "numbers";
  m.readonly = true;
  m.create = numbers_create;
  m.open = numbers_open;
  m.close = numbers_close;
  m.filter = numbers_filter;
  m.column = numbers_column;
  m.next = numbers_next;
  m.rowid = numbers_rowid;
  m.best_idx = numbers_best_idx;
  syms.vtab_modules["numbers"] = std::make_shared<ext::VTabImpl>(
      ext::VTabImpl{ffi::VTabKind::VirtualTable, std::make_shared<const ffi::VTabModuleImpl>(m)});
  auto table = VirtualTable::table("nums", "numbers", {}, syms);
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_TRUE(db.conn->schema()->add_virtual_table(*table));

  g_answer = Answer::Honest;
  g_omit = true;
  // Ranges and equalities on an ordinary column, either side of the
  // operator; a comparison of two of its own columns is not offered.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT n FROM nums WHERE n > 3 AND 6 >= n AND sq > n"), "4\n5\n6");
  // Both terms are on column 0 and come in the order of the WHERE clause. 6 >= n is turned round
  // to n <= 6, which is operator 8 and not the 32 of >=.
  EXPECT_EQ(offered_text(), "0:16 0:8 ");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT n, sq FROM nums WHERE n = 7 OR n = 8"), "7|49\n8|64");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT n FROM nums WHERE n <> 3 AND n < 4 AND sq >= 4"), "2");
  // All three terms are offered, but the module takes just n < 4, which gives 1, 2 and 3. The
  // engine then drops 3 for the <> and 1 because its square is below 4.
  EXPECT_EQ(offered_text(), "0:68 0:4 1:32 ");
  // The value of a table placed later cannot be used.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT t.x, nums.sq FROM t, nums WHERE nums.n = t.x"), "2|4\n9|81");
  // Here nums is the outer table: n < 3 leaves 1 and 2, and 1 has no partner in t.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT t.x, nums.n FROM nums LEFT JOIN t ON t.x = nums.n WHERE nums.n < 3"),
            "NULL|1\n2|2");

  // An omitted term is not tested again: a module that ignores its bounds
  // shows every row; without omit the engine still filters.
  g_answer = Answer::IgnoreBoundsButOmit;
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM nums WHERE n > 8"), "10");
  g_omit = false;
  // The module still returns all ten rows; the engine's own test keeps 9 and 10.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM nums WHERE n > 8"), "2");
  g_omit = true;

  struct Case {
    Answer answer;
    const char* error;
  };
  // The statement below offers three terms, hence the 3 in the expected texts and the upper limit
  // of the slot range.
  const Case cases[] = {
      {Answer::TooFewUsages, "error: Constraint usage count mismatch (expected 3, got 2)"},
      {Answer::SlotOutOfRange, "error: argv_index 4 is out of valid range [1..3]"},
      {Answer::DuplicateSlot, "error: duplicate argv_index 1"},
      {Answer::GapInSlots, "error: argv_index values must form contiguous sequence starting from 1, missing index 2"},
      {Answer::Refuse, "error: Invalid Argument"},
  };
  for (const auto& c : cases) {
    g_answer = c.answer;
    EXPECT_EQ(quoted_rows(db.conn, "SELECT n FROM nums WHERE n > 1 AND n < 5 AND n <> 9"), c.error);
  }
  g_answer = Answer::Honest;
  // The same statement succeeds once the answer is honest, so the failed plans left nothing behind
  // on the connection.
  EXPECT_EQ(quoted_rows(db.conn, "SELECT n FROM nums WHERE n > 1 AND n < 5 AND n <> 9"), "2\n3\n4");
}

}  // namespace
}  // namespace quarn_test
