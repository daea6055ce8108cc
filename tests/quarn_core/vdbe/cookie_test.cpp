// ReadCookie, SetCookie, PageCount and MaxPgcnt on files the sqlite3 command
// made and reads back: the eight header fields with their conversions, the
// schema cookie mirrored into the connection's catalog, and the page limit.
#include <gtest/gtest.h>

#include <array>

#include "quarn_core/vdbe/halt.h"
#include "schema_program_harness.h"

namespace quarn_test {
namespace {

using C = Cookie;

// Builds a one-instruction read whose value leaves the program through a single-column ResultRow,
// so what comes back is the instruction's converted value, not the raw header bytes. A failed run
// is passed on by QTRY as the error.
Result<int64_t> read_cookie(const std::shared_ptr<Connection>& conn, Cookie c) {
  auto r = QTRY(run_body(conn, [c](ProgramBuilder& b) {
    const size_t reg = b.alloc_register();
    b.emit_insn(insn::ReadCookie{.db = 0, .dest = reg, .cookie = c});
    b.emit_insn(insn::ResultRow{.start_reg = reg, .count = 1});
  }, false));
  return r.rows.at(0).at(0).as_integer();
}

// The value is a signed 32-bit integer, so callers holding an unsigned schema version cast it
// first. The program yields no row; only success or the error comes back.
Result<void> set_cookie(const std::shared_ptr<Connection>& conn, Cookie c, int32_t v) {
  QTRY(run_body(conn, [&](ProgramBuilder& b) {
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = c, .value = v, .p5 = 0});
  }));
  return {};
}

// Runs a lone AutoCommit between prologue and epilogue: false opens a transaction that lasts over
// the following programs, true commits it. No rollback is ever asked for here.
Result<void> run_auto_commit(const std::shared_ptr<Connection>& conn, bool on) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  b.emit_insn(insn::AutoCommit{.auto_commit = on, .rollback = false});
  // Takes the version from the connection's own catalog at the time of the call. After a SetCookie
  // inside the transaction that is already the new number, so the COMMIT is built with before + 10
  // in the catalog test.
  QTRY_VOID(b.epilogue(conn->schema()->schema_version));
  Program p = QTRY(std::move(b).build(conn, false, on ? "COMMIT" : "BEGIN"));
  ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
  QTRY(run_program(p, state, *conn));
  return {};
}

// Header fields are big-endian: bytes 00 00 01 02 give 258. Each byte is widened to unsigned
// before its shift, since a top byte of 0x80 or more would not fit a signed int shifted by 24. The
// caller must have at + 3 inside the vector.
uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(Cookies, SqliteAndWeReadEachOthersFields) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("PRAGMA user_version=-7; PRAGMA application_id=305419896; CREATE TABLE t(a); CREATE INDEX i ON t(a);",
             false);
  // Asked before the file is open here: our connection locks it.
  const int64_t schema_version = std::stoll(f.sqlite("PRAGMA schema_version;"));
  // From here until close() the file belongs to our connection; the sqlite3 command is only run on
  // either side of that span.
  f.open();
  EXPECT_EQ(*read_cookie(f.conn, C::UserVersion), -7);
  EXPECT_EQ(*read_cookie(f.conn, C::ApplicationId), 305419896);
  EXPECT_EQ(*read_cookie(f.conn, C::SchemaVersion), schema_version);
  EXPECT_EQ(*read_cookie(f.conn, C::DatabaseFormat), 4);
  EXPECT_EQ(*read_cookie(f.conn, C::DatabaseTextEncoding), 1);
  // A fresh file holds 0 in this field, and the read turns that into the default of -2000.
  EXPECT_EQ(*read_cookie(f.conn, C::DefaultPageCacheSize), -2000);
  EXPECT_EQ(*read_cookie(f.conn, C::LargestRootPageNumber), 0);

  // Counted while the file is open here, but compared with sqlite3's own count only after close().
  // The cookie writes in between change header fields and must not add pages.
  auto pages = run_body(f.conn, [](ProgramBuilder& b) {
    const size_t reg = b.alloc_register();
    b.emit_insn(insn::PageCount{.db = 0, .dest = reg});
    b.emit_insn(insn::ResultRow{.start_reg = reg, .count = 1});
  }, false);
  ASSERT_TRUE(pages) << pages.error().to_string();

  ASSERT_TRUE(set_cookie(f.conn, C::UserVersion, 42));
  ASSERT_TRUE(set_cookie(f.conn, C::ApplicationId, -5));
  // Moved by 3 from the value read above, so a write that did nothing would show up in the final
  // comparison.
  ASSERT_TRUE(set_cookie(f.conn, C::SchemaVersion, static_cast<int32_t>(schema_version + 3)));
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA page_count;"), std::to_string(pages->rows[0][0].as_integer()));
  EXPECT_EQ(f.sqlite("PRAGMA user_version; PRAGMA application_id; PRAGMA schema_version; PRAGMA integrity_check;"),
            fmt::format("42\n-5\n{}\nok", schema_version + 3));
}

TEST(Cookies, StoredBytesAndWhatTheyReadAs) {
  if (!have_sqlite3()) GTEST_SKIP();
  struct Case {
    size_t offset;
    std::vector<uint8_t> bytes;
    Cookie cookie;
    int64_t expected;
  };
  // The same four 0xff bytes read as 4294967295 for the schema version but as -1 for the user
  // version: one is unsigned, the other signed. ff ff ff 9c is -100, as 0x9c is 156 and 156 - 256
  // = -100. A stored 0 becomes -2000 for the cache size and 1 for the encoding.
  const std::vector<Case> cases = {
      {40, {0xff, 0xff, 0xff, 0xff}, C::SchemaVersion, 4294967295},
      {60, {0xff, 0xff, 0xff, 0xff}, C::UserVersion, -1},
      {68, {0x80, 0x00, 0x00, 0x00}, C::ApplicationId, -2147483648},
      {48, {0x00, 0x00, 0x00, 0x00}, C::DefaultPageCacheSize, -2000},
      {48, {0xff, 0xff, 0xff, 0x9c}, C::DefaultPageCacheSize, -100},
      {56, {0x00, 0x00, 0x00, 0x00}, C::DatabaseTextEncoding, 1},
      {52, {0x00, 0x00, 0x01, 0x02}, C::LargestRootPageNumber, 258},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " cookie " << debug(c.cookie));
    SchemaDb f("CREATE TABLE t(a);", false);
    // Patched while the file is still closed, so that opening it already meets the altered header.
    // Each case gets a new file, which keeps one patch from affecting the next.
    db_test::patch(f.path, c.offset, c.bytes);
    f.open();
    ASSERT_TRUE(f.conn);
    auto v = read_cookie(f.conn, c.cookie);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(Cookies, WrittenFieldsAndRefusedEncoding) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a);");
  // A value other than the default goes in first; otherwise the field would hold 0 from the start
  // and the later check of the stored 0 would prove nothing.
  ASSERT_TRUE(set_cookie(f.conn, C::DefaultPageCacheSize, -100));
  EXPECT_EQ(*read_cookie(f.conn, C::DefaultPageCacheSize), -100);
  // The default is stored as 0, so that sqlite3 sees a default.
  ASSERT_TRUE(set_cookie(f.conn, C::DefaultPageCacheSize, -2000));
  EXPECT_EQ(*read_cookie(f.conn, C::DefaultPageCacheSize), -2000);
  auto bad = set_cookie(f.conn, C::DatabaseTextEncoding, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Internal error: unsupported text encoding cookie value: 4");
  // The refused write must leave the old encoding in place, both for this read and in the file
  // bytes checked below.
  EXPECT_EQ(*read_cookie(f.conn, C::DatabaseTextEncoding), 1);
  f.close();
  const auto bytes = db_test::read_file(f.path);
  // Only the raw bytes can show this, because ReadCookie gives -2000 for a stored 0.
  EXPECT_EQ(be32_at(bytes, 48), 0u);
  EXPECT_EQ(be32_at(bytes, 56), 1u);
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
}

TEST(Cookies, SchemaVersionReachesTheCatalogBeforeCommit) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a);");
  const uint32_t before = f.conn->schema()->schema_version;
  ASSERT_TRUE(run_auto_commit(f.conn, false));
  // Inside the open transaction, so the connection's catalog and the shared one can be seen to
  // differ: before + 10 here, before in f.db until the commit publishes it.
  ASSERT_TRUE(set_cookie(f.conn, C::SchemaVersion, static_cast<int32_t>(before + 10)));
  EXPECT_EQ(f.conn->schema()->schema_version, before + 10);
  EXPECT_TRUE(f.conn->get_tx_state().schema_did_change());
  // Other connections keep the published catalog until the commit.
  EXPECT_EQ(f.db->schema()->schema_version, before);
  ASSERT_TRUE(run_auto_commit(f.conn, true));
  EXPECT_EQ(f.db->schema()->schema_version, before + 10);
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA schema_version;"), std::to_string(before + 10));
}

TEST(Cookies, MaxPageCountNeverBelowTheDatabaseSize) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The 20000-byte blob spills over several pages, so the limit of 1 asked for below really is
  // smaller than the database.
  SchemaDb f("CREATE TABLE t(a); INSERT INTO t VALUES (randomblob(20000));", false);
  const int64_t pages = std::stoll(f.sqlite("PRAGMA page_count;"));
  f.open();
  auto r = run_body(f.conn, [](ProgramBuilder& b) {
    const size_t regs = b.alloc_registers(3);
    b.emit_insn(insn::MaxPgcnt{.db = 0, .dest = regs, .new_max = 1});
    // A new_max of 0 asks for the limit without setting one. It comes after the attempt to set 1,
    // so it shows the limit that attempt left: the page count.
    b.emit_insn(insn::MaxPgcnt{.db = 0, .dest = regs + 1, .new_max = 0});
    b.emit_insn(insn::PageCount{.db = 0, .dest = regs + 2});
    b.emit_insn(insn::ResultRow{.start_reg = regs, .count = 3});
  }, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rows[0][0].as_integer(), pages);
  EXPECT_EQ(r->rows[0][1].as_integer(), pages);
  EXPECT_EQ(r->rows[0][2].as_integer(), pages);
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Builds a catalog without a file, from rows of type, name, table name and SQL. Failures are
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<schema::Schema> catalog_with(const std::vector<std::array<std::string, 4>>& rows) {
  auto s = std::make_shared<schema::Schema>(*schema::Schema::with_options(false));
  schema::SchemaLoadState load;
  ext::SymbolTable syms;
  // Resolves the database name in triggers such as "ON main.t"; any name but main is unknown.
  const schema::DatabaseIdLookup lookup = [](std::string_view n) -> std::optional<size_t> {
    return n == "main" ? std::optional<size_t>(0) : std::nullopt;
  };
  for (const auto& [type, name, tbl, sql] : rows) {
    // Tables get root page 2 and the rest 0. No page is read through these catalogs, but two
    // tables in one list would share a root.
    auto r = s->handle_schema_row(type, name, tbl, type == "table" ? 2 : 0, sql, syms, load, lookup);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // Runs after the last row, with the same load state the rows were given.
  EXPECT_TRUE(s->populate_indices(syms, load, false));
  return s;
}

// Temporary and attached catalogs change through the same copy-on-write
// path; their changes move the connection's change counter, main's reach
// statements through the schema cookie instead.
TEST(SchemaChange, TempAndAttachedCatalogsAndTempTriggersOnMainTables) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a); CREATE TABLE keep(b);");
  // One trigger on the table to be dropped and one on a table that stays, so the test can tell a
  // targeted removal from a cleared catalog.
  auto temp = catalog_with({{"trigger", "tt", "t", "CREATE TEMP TRIGGER tt AFTER INSERT ON main.t BEGIN SELECT 1; END"},
                            {"trigger", "tk", "keep", "CREATE TEMP TRIGGER tk AFTER INSERT ON main.keep BEGIN SELECT 1; END"}});
  auto attached = catalog_with({{"table", "x", "x", "CREATE TABLE x(c)"}, {"view", "xv", "x", "CREATE VIEW xv AS SELECT c FROM x"}});
  f.conn->set_database(Connection::kTempDb, "temp", nullptr, temp);
  f.conn->set_database(2, "Other", nullptr, attached);
  // Lookup by name ignores case, while the name handed back keeps the case it was registered with.
  // Index 3 was never set and gives nothing.
  EXPECT_EQ(f.conn->get_database_id_by_name("OTHER"), 2u);
  EXPECT_EQ(f.conn->get_database_name_by_index(2), "Other");
  EXPECT_FALSE(f.conn->get_database_name_by_index(3));

  // Read after both set_database calls, so only the program's own changes are measured.
  const uint64_t counter = f.conn->schema_change_counter.load();
  auto r = run_body(f.conn, [](ProgramBuilder& b) {
    b.emit_insn(insn::DropTable{.db = 0, ._p2 = 0, ._p3 = 0, .table_name = "t"});
    b.emit_insn(insn::DropView{.db = 2, .view_name = "XV"});
    b.emit_insn(insn::DropTrigger{.db = 1, .trigger_name = "no_such_trigger"});
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(f.conn->schema()->get_table("t"));
  EXPECT_FALSE(f.conn->schema_of(1)->get_trigger("tt")) << "the temporary trigger on the dropped table stays";
  EXPECT_TRUE(f.conn->schema_of(1)->get_trigger("tk"));
  EXPECT_FALSE(f.conn->schema_of(2)->get_view("xv"));
  // The shared catalogs handed in were copied, not changed.
  EXPECT_TRUE(temp->get_trigger("tt"));
  EXPECT_TRUE(attached->get_view("xv"));
  // Dropping main's table does not count by itself. The three steps are the temporary catalog
  // losing tt, the attached one losing its view, and the DropTrigger, which counts although it
  // finds no such trigger.
  EXPECT_EQ(f.conn->schema_change_counter.load(), counter + 3);

  // An unregistered database index must come back as an error from the run.
  auto missing = run_body(f.conn, [](ProgramBuilder& b) { b.emit_insn(insn::DropView{.db = 3, .view_name = "v"}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Internal error: Database ID should be valid");
}

}  // namespace
}  // namespace quarn_test
