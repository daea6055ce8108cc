// CREATE and DROP as the schema-object compiler will emit them, built by
// hand: a new B-tree, its row in sqlite_schema, the new schema cookie and
// ParseSchema (which reads the row back through a nested SELECT); DROP
// deletes the rows, frees the trees and takes the object out of the
// catalog. The same script runs as SQL in sqlite3; both files must agree
// on schema rows and table rows, and sqlite3 must find ours sound.
#include <gtest/gtest.h>

#include "../vdbe/cursor_test_harness.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/statement/nested_statement.h"
#include "quarn_core/statement/prepare.h"

namespace quarn_test {
namespace {

using K = TolveError::Kind;

// The column order is that of the schema table's record. emit_row_values and
// emit_delete_schema_rows address columns by position, so name must stay 1, tbl_name 2 and
// rootpage 3.
std::shared_ptr<TableDesc> schema_table_desc() {
  return table_desc("sqlite_schema", {"type", "name", "tbl_name", "rootpage", "sql"});
}

// The result is built into SetCookie as a constant, so a step must call this when it runs, not
// when the script is put together: after a step that left version 4 the next one writes 5.
uint32_t next_cookie(const std::shared_ptr<Connection>& conn) { return conn->schema()->schema_version + 1; }

// Handles integers and texts only. A value of another kind, a real or a blob included, falls into
// the last branch and is written as NULL.
void emit_value(ProgramBuilder& b, const Value& v, size_t dest) {
  if (v.is_integer()) {
    b.emit_insn(insn::Integer{.value = v.as_integer(), .dest = dest});
  } else if (v.is_text()) {
    b.emit_insn(insn::String8{.value = std::string(v.as_text().as_str()), .dest = dest});
  } else {
    b.emit_insn(insn::Null{.dest = dest});
  }
}

// Writes one sqlite_schema row of these five values; the root page comes
// from `root_reg` when given.
void emit_row_values(ProgramBuilder& b, const std::vector<Value>& cols, std::optional<size_t> root_reg) {
  // Page 1 is where the file format puts the root of the schema table, so the page can be a
  // literal here, while the roots of new trees are known only once the program runs.
  const size_t cur = b._alloc_cursor_id(std::nullopt, CursorType::table(schema_table_desc()));
  b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(1), .db = 0});
  // The five values need neighbouring registers, because MakeRecord packs a run of `count`
  // registers from `start_reg`.
  const size_t regs = b.alloc_registers(5), rowid = b.alloc_register(), rec = b.alloc_register();
  for (size_t i = 0; i < 5; ++i) emit_value(b, cols[i], regs + i);
  // Must come after the loop, which would otherwise overwrite the root with cols[3]. The register
  // is read when the program runs, so the CreateBtree that fills it has to be emitted before this
  // row.
  if (root_reg) b.emit_insn(insn::Copy{.src_reg = *root_reg, .dst_reg = regs + 3, .extra_amount = 0});
  b.emit_insn(insn::NewRowid{.cursor = cur, .rowid_reg = rowid, .prev_largest_reg = 0});
  b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(regs), .count = 5,
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
  b.emit_insn(insn::Insert{.cursor = cur, .key_reg = rowid, .record_reg = rec, .flag = {}, .table_name = "sqlite_schema"});
  b.emit_insn(insn::Close{.cursor_id = cur});
}

// The 0 given for rootpage is a placeholder that the copy from `root_reg` replaces. Without a
// register it stays, which is what a view or trigger needs. An absent `sql` is stored as NULL, as
// sqlite3 does for automatic indexes.
void emit_schema_row(ProgramBuilder& b, const std::string& type, const std::string& name, const std::string& tbl,
                     std::optional<size_t> root_reg, const std::optional<std::string>& sql) {
  emit_row_values(b, {Value::text(type), Value::text(name), Value::text(tbl), Value::integer(0),
                      sql ? Value::text(*sql) : Value()},
                  root_reg);
}

// Deletes the sqlite_schema rows whose column `col` (1 name, 2 tbl_name)
// equals `value`.
void emit_delete_schema_rows(ProgramBuilder& b, size_t col, const std::string& value) {
  // Scans the whole schema table, since it has no index on name or tbl_name. One call can delete
  // several rows: column 2 with the value "gone" matches the table's own row and that of its index
  // gone_y.
  const size_t cur = b._alloc_cursor_id(std::nullopt, CursorType::table(schema_table_desc()));
  b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(1), .db = 0});
  const size_t got = b.alloc_register(), want = b.alloc_register();
  // The wanted value is loaded once, ahead of the loop; `top` lies behind it, so each round
  // reloads only `got`.
  b.emit_insn(insn::String8{.value = value, .dest = want});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label(), skip = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  (void)b.preassign_label_to_next_insn(top);
  (void)b.emit_column(cur, col, got);
  // A row with another value jumps over the Delete to `skip`. That label sits on Next, so kept and
  // deleted rows both move the scan on.
  b.emit_insn(insn::Ne{.lhs = got, .rhs = want, .target_pc = skip, .flags = {}, .collation = std::nullopt});
  b.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "sqlite_schema", .is_part_of_update = false});
  (void)b.preassign_label_to_next_insn(skip);
  b.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  (void)b.preassign_label_to_next_insn(end);
  b.emit_insn(insn::Close{.cursor_id = cur});
}

// Emit this after the schema rows are written, as ParseSchema reads them back from the table.
// Without `where` no ParseSchema is emitted at all: the drops use that, since their rows are gone
// and a Drop instruction changes the catalog instead.
void emit_new_cookie_and_parse(ProgramBuilder& b, uint32_t cookie, std::optional<std::string> where) {
  b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = static_cast<int32_t>(cookie), .p5 = 0});
  if (where) b.emit_insn(insn::ParseSchema{.db = 0, .where_clause = std::move(where)});
}

// Puts quotes round the name without doubling any inside it, so `s` must not contain a single
// quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One step of a DDL script: the SQL sqlite3 runs, and our program.
struct Ddl {
  // Collected into one script for sqlite3, hence the closing semicolon. The text stored in the
  // schema row comes without it, as sqlite3 stores it.
  std::string sql;
  // Builds its program only when called, so it sees the catalog as the steps before it left it.
  std::function<Result<void>(const std::shared_ptr<Connection>&)> ours;
};

// CREATE TABLE: the table's root, then one automatic index per name given
// (in key order), as sqlite3 numbers them.
Ddl create_table(std::string name, std::string sql, std::vector<std::string> autoindexes = {}) {
  // The captures are copies because the closure outlives this call: it is kept in the script and
  // run later by the test's loop.
  return {sql + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              const size_t root = b.alloc_register();
              // Writes the new root's page number into the register `root`, from which
              // emit_schema_row copies it into the rootpage column.
              b.emit_insn(insn::CreateBtree{.db = 0, .root = root, .flags = storage::CreateBTreeFlags::kTable});
              emit_schema_row(b, "table", name, name, root, sql);
              // Each tree is created just before its row and after the table's, so the page
              // numbers follow the order of the names. The test compares rootpage with sqlite3's,
              // so a list in another order would show up as a difference.
              for (const auto& ix : autoindexes) {
                const size_t iroot = b.alloc_register();
                b.emit_insn(insn::CreateBtree{.db = 0, .root = iroot, .flags = storage::CreateBTreeFlags::kIndex});
                emit_schema_row(b, "index", ix, name, iroot, std::nullopt);
              }
              // Filtering by tbl_name reads the table and its automatic indexes back together. For
              // Mixed that is three rows, the table and two indexes.
              emit_new_cookie_and_parse(b, cookie, "tbl_name = " + quoted(name) + " AND type != 'trigger'");
            }));
            return {};
          }};
}

// Carries over what a cursor needs to lay out and order entries: the columns in key order with
// their sort directions, and whether a rowid follows them.
IndexDesc key_desc(const schema::Index& ix) {
  IndexDesc d;
  d.name = ix.name;
  for (const auto& col : ix.columns) d.columns.push_back(IndexColumnDesc{.name = col.name, .order = col.order});
  d.has_rowid = ix.has_rowid;
  d.unique = ix.unique;
  return d;
}

// Index entries of every row of `table` (or of the rows from rowid
// `first_rowid` on) into `ix`.
void emit_fill_index(ProgramBuilder& b, const schema::BTreeTable& t, const schema::Index& ix, RegisterOrLiteral iroot,
                     size_t tcur) {
  // `tcur` has to be open on the table already; this function rewinds it but closes only the index
  // cursor it opens itself.
  const size_t icur =
      b._alloc_cursor_id(std::nullopt, CursorType::index(std::make_shared<IndexDesc>(key_desc(ix))));
  b.emit_insn(insn::OpenWrite{.cursor_id = icur, .root_page = iroot, .db = 0});
  const size_t n = ix.columns.size();
  // One register more than there are key columns: the last holds the rowid, which leads from an
  // entry back to its row and keeps entries with equal keys apart.
  const size_t keys = b.alloc_registers(n + 1), rec = b.alloc_register();
  const BranchOffset end = b.allocate_label(), top = b.allocate_label();
  // For an empty table this jumps straight to the Close, which leaves the new index empty.
  b.emit_insn(insn::Rewind{.cursor_id = tcur, .pc_if_empty = end});
  (void)b.preassign_label_to_next_insn(top);
  // Key order need not be table order. For gone_y on gone(y, x), the row (7, 'seven') with rowid 1
  // gives the registers 'seven', 7, 1.
  for (size_t k = 0; k < n; ++k) (void)b.emit_column(tcur, ix.columns[k].pos_in_table, keys + k);
  b.emit_insn(insn::RowId{.cursor_id = tcur, .dest = keys + n});
  b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(keys), .count = static_cast<uint16_t>(n + 1),
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
  // Entries arrive in rowid order, not key order: t_b receives 'one', 'two', 'three', though
  // 'three' sorts before 'two'. The unpacked range names the same registers the record was made
  // from, so the two have to agree.
  b.emit_insn(insn::IdxInsert{.cursor_id = icur, .record_reg = rec, .unpacked_start = keys,
                              .unpacked_count = static_cast<uint16_t>(n + 1), .flags = {}});
  b.emit_insn(insn::Next{.cursor_id = tcur, .pc_if_next = top});
  (void)b.preassign_label_to_next_insn(end);
  b.emit_insn(insn::Close{.cursor_id = icur});
  (void)t;
}

// A column without a name gets an empty one instead of being left out, so that positions in the
// descriptor still match those in the table.
std::shared_ptr<TableDesc> desc_of(const schema::BTreeTable& t) {
  std::vector<std::string> cols;
  for (const auto& c : t.columns) cols.push_back(c.name.value_or(""));
  return table_desc(t.name, cols);
}

// Unlike a table, an index may be created over rows that already exist, so besides the tree and
// the schema row this step has to fill the index from a scan of the table.
Ddl create_index(std::string name, std::string table, std::string sql) {
  return {sql + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              const size_t root = b.alloc_register();
              b.emit_insn(insn::CreateBtree{.db = 0, .root = root, .flags = storage::CreateBTreeFlags::kIndex});
              emit_schema_row(b, "index", name, table, root, sql);
              // The key layout comes from the definition, before the catalog
              // knows the index.
              auto t = c->schema()->get_btree_table(table);
              // The symbol table is shared, so it is read under its lock. The guard lives to the
              // end of the builder function, before the program runs.
              std::shared_lock g(c->syms_lock);
              // The root is passed as 0 because the page does not exist yet. Only the columns of
              // `ix` are used below, and the real root reaches the index cursor through the
              // register `root`.
              auto ix = schema::Index::from_sql(c->syms.read(), sql, 0, *t);
              // A failed ASSERT returns from this builder function only, not from the test; it
              // needs a function returning void, which this lambda is.
              ASSERT_TRUE(ix) << ix.error().to_string();
              const size_t tcur = b._alloc_cursor_id(std::nullopt, CursorType::table(desc_of(*t)));
              b.emit_insn(insn::OpenRead{.cursor_id = tcur, .root_page = t->root_page, .db = 0});
              emit_fill_index(b, *t, *ix, RegisterOrLiteral::reg(root), tcur);
              emit_new_cookie_and_parse(b, cookie, "name = " + quoted(name) + " AND type = 'index'");
            }));
            return {};
          }};
}

// A view or trigger: a row without a B-tree.
Ddl create_object(std::string type, std::string name, std::string table, std::string sql) {
  // The row is read back by type and name, because tbl_name names the table the object hangs on
  // and would match that table's rows as well.
  return {sql + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              emit_schema_row(b, type, name, table, std::nullopt, sql);
              emit_new_cookie_and_parse(b, cookie, "type = " + quoted(type) + " AND name = " + quoted(name));
            }));
            return {};
          }};
}

// INSERT of rows of integers and texts; every index of the table gets its
// entries.
Ddl insert(std::string table, std::vector<std::vector<Value>> rows) {
  // The SQL is put together at once from the same values the program will store, so both databases
  // get the same rows. Two rows give "(…), (…)", with the comma placed before every row but the
  // first.
  std::string sql = "INSERT INTO " + table + " VALUES ";
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    for (size_t i = 0; i < rows[r].size(); ++i) sql += (i ? ", " : "") + quote(rows[r][i]);
    sql += ")";
  }
  return {sql + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            // Looked up when the step runs, so indexes made by earlier steps are included: the
            // second insert into t finds t_b and adds 'four' to it as well. The root pages can be
            // literals for the same reason.
            auto t = c->schema()->get_btree_table(table);
            auto indexes = c->schema()->get_indices(table);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              const size_t tcur = b._alloc_cursor_id(std::nullopt, CursorType::table(desc_of(*t)));
              b.emit_insn(insn::OpenWrite{.cursor_id = tcur, .root_page = RegisterOrLiteral::literal(t->root_page), .db = 0});
              const size_t n = t->columns.size();
              const size_t cols = b.alloc_registers(n), rowid = b.alloc_register(), rec = b.alloc_register();
              // Runs parallel to `indexes`: icurs[k] is the write cursor of indexes[k].
              std::vector<size_t> icurs;
              for (const auto& ix : indexes) {
                icurs.push_back(
                    b._alloc_cursor_id(std::nullopt, CursorType::index(std::make_shared<IndexDesc>(key_desc(*ix)))));
                b.emit_insn(insn::OpenWrite{.cursor_id = icurs.back(), .root_page = RegisterOrLiteral::literal(ix->root_page), .db = 0});
              }
              // The rows are unrolled while the program is built, each with its own instructions,
              // so the program has no loop. Every row needs at least as many values as the table
              // has columns.
              for (const auto& row : rows) {
                for (size_t i = 0; i < n; ++i) {
                  const Value& v = row[i];
                  if (v.is_integer()) {
                    b.emit_insn(insn::Integer{.value = v.as_integer(), .dest = cols + i});
                  } else {
                    // Unlike emit_value there is no branch for NULL: a value that is not an
                    // integer must be a text.
                    b.emit_insn(insn::String8{.value = std::string(v.as_text().as_str()), .dest = cols + i});
                  }
                }
                // The rowid is always generated, after the previous row's Insert, so the rows of a
                // new table get 1, 2, 3. A table with an INTEGER PRIMARY KEY does not fit here,
                // since sqlite3 would take the rowid from that column.
                b.emit_insn(insn::NewRowid{.cursor = tcur, .rowid_reg = rowid, .prev_largest_reg = 0});
                // No affinity is given, so values are stored as they are. They must already have
                // the type their column would give them, or sqlite3's file would hold something
                // else.
                b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = static_cast<uint16_t>(n),
                                             .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
                b.emit_insn(insn::Insert{.cursor = tcur, .key_reg = rowid, .record_reg = rec, .flag = {}, .table_name = table});
                for (size_t k = 0; k < indexes.size(); ++k) {
                  const auto& ix = *indexes[k];
                  const size_t m = ix.columns.size();
                  const size_t keys = b.alloc_registers(m + 1), irec = b.alloc_register();
                  for (size_t j = 0; j < m; ++j) {
                    // The keys come from the registers the row was built from, not from the table.
                    // No lookup for an equal key is emitted, so the rows must not repeat a value
                    // in a UNIQUE or PRIMARY KEY column.
                    b.emit_insn(insn::Copy{.src_reg = cols + ix.columns[j].pos_in_table, .dst_reg = keys + j, .extra_amount = 0});
                  }
                  b.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = keys + m, .extra_amount = 0});
                  b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(keys), .count = static_cast<uint16_t>(m + 1),
                                               .dest_reg = static_cast<uint16_t>(irec), .index_name = {}, .affinity_str = {}});
                  b.emit_insn(insn::IdxInsert{.cursor_id = icurs[k], .record_reg = irec, .unpacked_start = keys,
                                              .unpacked_count = static_cast<uint16_t>(m + 1), .flags = {}});
                }
              }
            }));
            return {};
          }};
}

Ddl drop_table(std::string name) {
  return {"DROP TABLE " + name + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            auto t = c->schema()->get_btree_table(name);
            // The roots are gathered from the catalog before the program is built, as they become
            // constants in its Destroy instructions. The table's tree comes first, then one per
            // index, automatic ones included.
            std::vector<int64_t> roots{t->root_page};
            for (const auto& ix : c->schema()->get_indices(name)) roots.push_back(ix->root_page);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              // Matching tbl_name instead of name takes the rows of the table's indexes along with
              // its own.
              emit_delete_schema_rows(b, 2, name);
              const size_t former = b.alloc_register();
              // Every Destroy reports into the same register, which is enough because nothing in
              // this program reads it.
              for (int64_t r : roots) b.emit_insn(insn::Destroy{.db = 0, .root = r, .former_root_reg = former, .is_temp = 0});
              emit_new_cookie_and_parse(b, cookie, std::nullopt);
              b.emit_insn(insn::DropTable{.db = 0, ._p2 = 0, ._p3 = 0, .table_name = name});
            }));
            return {};
          }};
}

Ddl drop_index(std::string name, std::string table) {
  return {"DROP INDEX " + name + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            // The lambda keeps this shared pointer, so the index description stays alive while
            // DropIndex takes it out of the catalog.
            auto ix = c->schema()->get_index(table, name);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              // Column 1 is the index's own name. Column 2 would match every row of its table, the
              // table itself included.
              emit_delete_schema_rows(b, 1, name);
              const size_t former = b.alloc_register();
              b.emit_insn(insn::Destroy{.db = 0, .root = ix->root_page, .former_root_reg = former, .is_temp = 0});
              emit_new_cookie_and_parse(b, cookie, std::nullopt);
              b.emit_insn(insn::DropIndex{.db = 0, .index = ix});
            }));
            return {};
          }};
}

// `type` serves both as the SQL keyword and as the selector below, and is compared exactly: "VIEW"
// drops a view, any other text takes the trigger branch. There is no Destroy, as these objects own
// no tree.
Ddl drop_object(std::string type, std::string name) {
  return {"DROP " + type + " " + name + ";", [=](const std::shared_ptr<Connection>& c) -> Result<void> {
            const uint32_t cookie = next_cookie(c);
            QTRY(run_body(c, [&](ProgramBuilder& b) {
              emit_delete_schema_rows(b, 1, name);
              emit_new_cookie_and_parse(b, cookie, std::nullopt);
              if (type == "VIEW") {
                b.emit_insn(insn::DropView{.db = 0, .view_name = name});
              } else {
                b.emit_insn(insn::DropTrigger{.db = 0, .trigger_name = name});
              }
            }));
            return {};
          }};
}

Value I(int64_t v) { return Value::integer(v); }
Value T(const char* s) { return Value::text(s); }

// Sorting by name makes the comparison independent of the rowids the schema rows received. Root
// pages and SQL texts are still compared, so both files must hand out pages alike.
const char* kSchemaRows = "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY name;";

TEST(DdlPrograms, ScriptLeavesTheFileSqliteMakes) {
  if (!have_sqlite3()) GTEST_SKIP();
  // ParseSchema reads the schema rows through a nested SELECT, so this has to happen before the
  // first step runs.
  statement::install_nested_statements();
  // The order matters. t_b is created over three rows and then receives a fourth through an
  // insert, which covers both ways of filling an index. `after` comes behind the drops, so its
  // tree can take a page they freed.
  const std::vector<Ddl> script = {
      create_table("t", "CREATE TABLE t(a INTEGER, b TEXT)"),
      insert("t", {{I(1), T("one")}, {I(2), T("two")}, {I(3), T("three")}}),
      create_index("t_b", "t", "CREATE INDEX t_b ON t(b)"),
      insert("t", {{I(4), T("four")}}),
      create_table("Mixed", "CREATE TABLE Mixed(k TEXT PRIMARY KEY, v UNIQUE)",
                   {"sqlite_autoindex_Mixed_1", "sqlite_autoindex_Mixed_2"}),
      insert("Mixed", {{T("x"), I(10)}, {T("y"), I(20)}}),
      create_object("view", "v", "t", "CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1"),
      create_object("trigger", "tr", "t", "CREATE TRIGGER tr AFTER DELETE ON t BEGIN DELETE FROM Mixed; END"),
      create_table("gone", "CREATE TABLE gone(x, y)"),
      insert("gone", {{I(7), T("seven")}}),
      create_index("gone_y", "gone", "CREATE INDEX gone_y ON gone(y, x)"),
      drop_index("t_b", "t"),
      drop_object("VIEW", "v"),
      drop_object("TRIGGER", "tr"),
      drop_table("gone"),
      create_table("after", "CREATE TABLE after(z)"),
      insert("after", {{I(99)}}),
  };
  SchemaDb ours;
  db_test::TempDir ref_dir;
  const std::string ref = ref_dir / "ref.db";
  std::string ref_script;
  for (const Ddl& d : script) {
    SCOPED_TRACE(d.sql);
    auto r = d.ours(ours.conn);
    ASSERT_TRUE(r) << r.error().to_string();
    // Appended only once our program for the step has succeeded; sqlite3 runs the collected script
    // in one go after the loop.
    ref_script += d.sql + "\n";
  }
  // The connection's catalog followed every change; the published one got
  // each at its commit.
  auto catalog = ours.db->schema();
  EXPECT_TRUE(catalog->get_btree_table("t"));
  // The table was created as "Mixed"; finding it in lower case shows that the catalog ignores case
  // in names.
  EXPECT_TRUE(catalog->get_btree_table("mixed"));
  EXPECT_FALSE(catalog->get_btree_table("gone"));
  EXPECT_FALSE(catalog->get_index("t", "t_b"));
  EXPECT_EQ(catalog->get_indices("mixed").size(), 2u);
  EXPECT_FALSE(catalog->get_view("v"));
  EXPECT_FALSE(catalog->get_trigger("tr"));
  // Our SELECT reads the new tables.
  {
    auto rows = statement::prepare(ours.conn, "SELECT a, b FROM t");
    ASSERT_TRUE(rows) << rows.error().to_string();
    auto got = (*rows)->run_collect_rows();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(rows_text(*got), "1|'one'\n2|'two'\n3|'three'\n4|'four'");
  }
  // Our connection is finished with the file before sqlite3 opens it for the checks below.
  ours.close();

  db_test::sqlite(ref, ref_script);
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(ours.sqlite(kSchemaRows), db_test::sqlite(ref, kSchemaRows));
  const char* data = "SELECT * FROM t ORDER BY a; SELECT * FROM Mixed ORDER BY k; SELECT * FROM after;";
  EXPECT_EQ(ours.sqlite(data), db_test::sqlite(ref, data));
  // Each of the twelve DDL steps raises the schema version by one and the inserts leave it alone.
  // The free pages compare what the drops released less what `after` took up again.
  EXPECT_EQ(ours.sqlite("PRAGMA schema_version; PRAGMA freelist_count;"),
            db_test::sqlite(ref, "PRAGMA schema_version; PRAGMA freelist_count;"));
}

// A schema row ParseSchema must refuse, written inside the failing
// statement: the statement is undone and the autocommit flag is what it was.
TEST(ParseSchema, BadRowsFailAndRestoreAutocommit) {
  if (!have_sqlite3()) GTEST_SKIP();
  statement::install_nested_statements();
  struct Case {
    std::vector<Value> row;
    // Only the beginning of the message: it is compared over this string's length, so details that
    // follow do not matter.
    std::string error;
  };
  // Each row has one defect: a text as rootpage, a NULL name, an integer as type, and SQL that
  // breaks off. All four keep 'bad' as tbl_name, so the WHERE clause of ParseSchema finds them.
  const std::vector<Case> cases = {
      {{T("table"), T("bad"), T("bad"), T("x"), T("CREATE TABLE bad(a)")}, "Conversion error: Expected integer value"},
      {{T("table"), Value(), T("bad"), I(2), T("CREATE TABLE bad(a)")}, "Conversion error: Expected text value"},
      {{I(1), T("bad"), T("bad"), I(2), T("CREATE TABLE bad(a)")}, "Conversion error: Expected text value"},
      {{T("table"), T("bad"), T("bad"), I(2), T("CREATE TABLE")}, "incomplete input"},
  };
  for (bool in_begin : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.error << (in_begin ? " inside BEGIN" : ""));
      // A fresh database for each case, so that what one failure leaves behind cannot influence
      // the next.
      SchemaDb f("CREATE TABLE t(a);");
      if (in_begin) {
        ASSERT_TRUE(run_body(f.conn, [](ProgramBuilder& b) {
          // Clearing autocommit without a rollback is what BEGIN does. The failing statement then
          // runs inside an open transaction, and `before` is false instead of true.
          b.emit_insn(insn::AutoCommit{.auto_commit = false, .rollback = false});
        }, false));
      }
      const bool before = f.conn->auto_commit.load();
      const uint32_t cookie = next_cookie(f.conn);
      auto r = run_body(f.conn, [&](ProgramBuilder& b) {
        // No root register is passed, as it would overwrite the rootpage value the case is about.
        emit_row_values(b, c.row, std::nullopt);
        emit_new_cookie_and_parse(b, cookie, "tbl_name = 'bad'");
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
      EXPECT_EQ(f.conn->auto_commit.load(), before);
      EXPECT_FALSE(f.conn->schema()->get_table("bad"));
      if (in_begin) {
        ASSERT_TRUE(run_body(f.conn, [](ProgramBuilder& b) {
          // With rollback set this is ROLLBACK. It ends the transaction opened above before the
          // file is closed.
          b.emit_insn(insn::AutoCommit{.auto_commit = true, .rollback = true});
        }, false));
      }
      f.close();
      // The one remaining row is that of t: the bad row had been inserted before ParseSchema
      // failed and must have been undone with the statement.
      EXPECT_EQ(f.sqlite("SELECT count(*) FROM sqlite_schema; PRAGMA integrity_check;"), "1\nok");
    }
  }
}

TEST(ParseSchema, NoMatchingRowAndDetachedDatabase) {
  if (!have_sqlite3()) GTEST_SKIP();
  statement::install_nested_statements();
  SchemaDb f("CREATE TABLE t(a);");
  const auto before = f.conn->schema();
  auto none = run_body(f.conn, [&](ProgramBuilder& b) {
    // A filter that matches nothing is not an error; the catalog keeps t.
    b.emit_insn(insn::ParseSchema{.db = 0, .where_clause = "name = 'nothing'"});
  });
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(f.conn->schema()->get_table("t"));
  EXPECT_TRUE(f.conn->auto_commit.load());

  auto stale = run_body(f.conn, [&](ProgramBuilder& b) {
    // Nothing was attached under index 7, so the instruction has to report the missing database
    // instead of reading a schema.
    b.emit_insn(insn::ParseSchema{.db = 7, .where_clause = std::nullopt});
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "Internal error: stale reference to detached database (index 7)");
  EXPECT_TRUE(f.conn->auto_commit.load());

  // An attach name is written into the nested query as a quoted identifier:
  // a blank or a quote in it reaches the name lookup intact instead of
  // changing the statement, so the nested query finds the database (whose
  // stand-in here has no pager to read).
  f.conn->set_database(2, "my \"db\" x; --", nullptr, std::make_shared<schema::Schema>(*schema::Schema::with_options(false)));
  auto attached = run_body(f.conn, [&](ProgramBuilder& b) {
    b.emit_insn(insn::ParseSchema{.db = 2, .where_clause = std::nullopt});
  });
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().to_string(), "Internal error: database with index 2 does not exist");
  EXPECT_TRUE(f.conn->auto_commit.load());
}

TEST(ClearBtree, EmptiesTheTreeAndItsOpenCursorsSeeNoRows) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The table must span many pages for the free page count at the end to mean something: 2000 rows
  // of a little over 300 bytes come to more than 600,000 bytes, about 150 pages of 4096.
  SchemaDb f("CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
             " INSERT INTO t SELECT i, randomblob(300) FROM n;");
  const int64_t root = f.conn->schema()->get_btree_table("t")->root_page;
  auto r = run_body(f.conn, [&](ProgramBuilder& b) {
    const size_t cur = b._alloc_cursor_id(std::nullopt, CursorType::table(table_desc("t", {"a", "b"})));
    b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(root), .db = 0});
    // The first register takes column a of the first row, read before the clear; the second takes
    // a flag that tells whether the cursor still finds a row afterwards.
    const size_t out = b.alloc_registers(2);
    const BranchOffset empty = b.allocate_label(), after = b.allocate_label(), done = b.allocate_label();
    // A table that is empty from the start jumps to the Halt, which fails the program, so the test
    // cannot pass without having cleared something.
    b.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = empty});
    (void)b.emit_column(cur, 0, out);
    b.emit_insn(insn::ClearBtree{.db = 0, .root = root});
    // The flag starts at 0. If the second Rewind finds no row it jumps over the instruction that
    // sets 1, so 0 in the result means the cursor saw the tree as empty.
    b.emit_insn(insn::Integer{.value = 0, .dest = out + 1});
    b.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = after});
    b.emit_insn(insn::Integer{.value = 1, .dest = out + 1});
    (void)b.preassign_label_to_next_insn(after);
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    // Leads the successful path past the Halt that follows.
    b.emit_insn(insn::Goto{.target_pc = done});
    (void)b.preassign_label_to_next_insn(empty);
    b.emit_insn(insn::Halt{.err_code = 1, .description = "empty", .on_error = std::nullopt, .description_reg = {}});
    (void)b.preassign_label_to_next_insn(done);
  });
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->rows.size(), 1u);
  // The first row's value from before the clear: it was already in a register, which the clear
  // does not touch.
  EXPECT_EQ(r->rows[0][0].as_integer(), 1);
  EXPECT_EQ(r->rows[0][1].as_integer(), 0) << "the cursor still found rows after the clear";
  f.close();
  // Clearing keeps the root page in place and frees the others, so the schema row still names the
  // same page and needs no new cookie.
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM t; PRAGMA integrity_check; SELECT rootpage FROM sqlite_schema;"),
            fmt::format("0\nok\n{}", root));
  EXPECT_GT(std::stoll(f.sqlite("PRAGMA freelist_count;")), 100);
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// In the multi-version mode a tree is never cleared in place (its rows are
// versions of the store): the instruction refuses, and the rows stay.
TEST(ClearBtree, RefusedInTheMultiVersionMode) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  const int64_t root = f.conn->schema()->get_btree_table("t")->root_page;
  // The flag is set after the catalog has been read and covers just the one program.
  f.conn->has_mvcc.store(true);
  auto r = run_body(f.conn, [&](ProgramBuilder& b) { b.emit_insn(insn::ClearBtree{.db = 0, .root = root}); });
  // Reset before the assertions, because a failing ASSERT returns at once and the connection would
  // then be closed with the flag still set.
  f.conn->has_mvcc.store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: ClearBtree is not supported in MVCC mode");
  f.close();
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM t"), "2");
}

}  // namespace
}  // namespace quarn_test
