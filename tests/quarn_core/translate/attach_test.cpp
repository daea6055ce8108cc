// ATTACH and DETACH through SQL: files the sqlite3 command made are joined
// and aggregated across databases with sqlite3's results, and every refusal
// of the connection's attach and detach has its text.
#include <gtest/gtest.h>

#include <filesystem>

#include "quarn_core/connection.h"
#include "sql_harness.h"

namespace quarn_test {
namespace {

// Needed by each test that attaches: the feature is off in default options, and the refusal then
// names the missing flag.
DatabaseOptions with_attach() {
  DatabaseOptions o;
  o.enable_attach = 1;
  return o;
}

// One "index:name " per database in the order listed. Indexes are printed because the tests check
// which slot a database gets, not only that it is there.
std::string databases(const Connection& c) {
  std::string out;
  for (const auto& d : c.list_all_databases()) out += std::to_string(d.index) + ":" + d.name + " ";
  return out;
}

TEST(Attach, JoinsAcrossFilesAsSqlite) {
  // sqlite3 both makes the files and gives the expected results, so without the command there is
  // nothing to compare with.
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string aux = dir / "aux.db";
  db_test::sqlite(aux, "CREATE TABLE u(k INTEGER PRIMARY KEY, label TEXT); INSERT INTO u VALUES (1,'one'),(2,'two'),(4,'four');");
  const std::string setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v REAL);"
                            "INSERT INTO t VALUES (1,1,1.5),(2,2,2.5),(3,2,3.0),(4,3,4.0);";
  // sqlite3 reads its own copy: this connection holds the file's lock.
  const std::string copy = dir / "aux_copy.db";
  // Copied before ATTACH opens the original, so both engines start from identical rows.
  std::filesystem::copy_file(aux, copy);
  SqlDb db(setup, with_attach());
  ASSERT_EQ(db.error("ATTACH '" + aux + "' AS Aux"), "");
  const std::string attach_sql = "ATTACH '" + copy + "' AS Aux;\n";
  // u has no k = 3 and t has no k = 4. The inner join thus loses t.id 4, while the left join still
  // yields 'four', counted once with a NULL sum.
  for (const char* q : {"SELECT t.id, u.label FROM t JOIN aux.u ON u.k = t.k ORDER BY t.id",
                        "SELECT u.label, count(*), sum(t.v) FROM aux.u LEFT JOIN t ON t.k = u.k GROUP BY u.label ORDER BY 1",
                        "SELECT label FROM Aux.u WHERE k = 2"}) {
    EXPECT_EQ(db.text(q), db.sqlite_text(attach_sql + q)) << q;
  }
  EXPECT_EQ(databases(*db.connection()), "0:main 2:aux ");  // a bare alias is folded
  // Afterwards the name itself must be unknown, so the error speaks of the database and not of
  // table u.
  ASSERT_EQ(db.error("DETACH Aux"), "");
  EXPECT_EQ(db.error("SELECT * FROM aux.u"), "Invalid argument supplied: no such database: aux");
}

TEST(Attach, RefusalsAndIndexes) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string a = dir / "a.db", b = dir / "b.db", big = dir / "big.db";
  db_test::sqlite(a, "CREATE TABLE x(v);");
  db_test::sqlite(b, "CREATE TABLE y(v);");
  db_test::sqlite(big, "PRAGMA page_size=8192; CREATE TABLE z(v);");
  SqlDb db("CREATE TABLE t(v);", with_attach());
  auto& c = *db.connection();
  ASSERT_TRUE(c.attach_database(a, "a"));
  ASSERT_TRUE(c.attach_database(b, "b"));
  EXPECT_EQ(databases(c), "0:main 2:a 3:b ");
  // The freed index 2 goes to m, and b is not renumbered: an attached database keeps its index
  // until it is detached.
  ASSERT_TRUE(c.detach_database("a"));
  ASSERT_TRUE(c.attach_database(":memory:", "m"));
  EXPECT_EQ(databases(c), "0:main 2:m 3:b ");  // the lowest free index is reused
  EXPECT_EQ(c.get_database_id_by_name("MAIN"), 0u);
  EXPECT_EQ(c.get_database_id_by_name("Temp"), 1u);
  // No database sits at index 7, and the lookup answers with an empty result.
  EXPECT_FALSE(c.get_database_name_by_index(7));

  const std::string p = "Invalid argument supplied: ";
  // Each case must fail without changing the connection, as the listing after the loop is compared
  // with the one before it. The test never creates x.db; those two cases are refused for their URI
  // parameters, and the message names the bad value.
  const struct {
    std::string sql, want;
  } cases[] = {
      {"ATTACH ':memory:' AS m", p + "database m is already in use"},
      {"ATTACH ':memory:' AS 'MAIN'", p + "reserved name MAIN is already in use"},
      {"ATTACH 'file:" + big + "' AS big",
       p + "cannot attach database 'big': page size mismatch (main=PageSize(4096), attached=PageSize(8192))"},
      {"ATTACH 'file:x.db?vfs=nope' AS v", p + "no such VFS: nope"},
      {"ATTACH 'file:x.db?mode=bad' AS v", p + "Invalid mode: 'bad'. Expected one of 'ro', 'rw', 'memory', 'rwc'"},
      {"DETACH main", p + "cannot detach database: main"},
      {"DETACH nothere", p + "no such database: nothere"},
  };
  for (const auto& k : cases) EXPECT_EQ(db.error(k.sql), k.want) << k.sql;
  EXPECT_EQ(databases(c), "0:main 2:m 3:b ");  // failed attaches leave no trace

  SqlDb plain("CREATE TABLE t(v);");
  EXPECT_EQ(plain.error("ATTACH ':memory:' AS m"),
            "Parse error: ATTACH is an experimental feature. Enable with --experimental-attach flag");
  // Nothing called m is attached here, yet the message is about the feature: the option is checked
  // first.
  EXPECT_EQ(plain.error("DETACH m"),
            "Parse error: DETACH is an experimental feature. Enable with --experimental-attach flag");
}

TEST(Attach, ReadOnlyModeAndTheMainFileUnderAnotherName) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string a = dir / "a.db";
  db_test::sqlite(a, "CREATE TABLE x(v); INSERT INTO x VALUES (7);");
  SqlDb db("CREATE TABLE t(v); INSERT INTO t VALUES (1);", with_attach());
  auto& c = *db.connection();
  // The mode travels in the file: URI, and is_readonly(2) then asks about r by its index, the
  // first one free after main and temp.
  ASSERT_TRUE(c.attach_database("file:" + a + "?mode=ro", "r"));
  EXPECT_TRUE(c.is_readonly(2));
  EXPECT_EQ(db.text("SELECT v FROM r.x"), "7");
  // The main file again: the process's open database is shared, no second lock.
  auto again = c.attach_database(db.path(), "self");
  ASSERT_TRUE(again) << again.error().to_string();
  // Reading main's row through the second name shows that self resolves to the same content.
  EXPECT_EQ(db.text("SELECT v FROM self.t"), "1");
}

}  // namespace
}  // namespace quarn_test
