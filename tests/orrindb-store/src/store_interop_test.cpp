// The memory file as the sqlite3 command sees it: sound, in write-ahead-log
// mode, with the same tables and indexes as a file on which sqlite3 ran
// the store's own schema statements; and a file sqlite3 made opens as ours.
#include <fmt/format.h>

#include <filesystem>

#include "orrindb-store/src/schema.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

std::string schema_script() {
  std::string sql;
  for (auto s : orrindb_store::kSchemaStatements) sql += std::string(s) + ";\n";
  return sql;
}

// Type, name and table of every schema object, and the column lists of
// each table and index, as sqlite3 reports them.
std::string schema_shape(const std::string& path) {
  std::string out = db_test::sqlite(path, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;");
  for (const auto& line : quarn_test::sqlite3_lines("SELECT type || ' ' || name FROM sqlite_schema;", path)) {
    const auto sp = line.find(' ');
    const std::string type = line.substr(0, sp), name = line.substr(sp + 1);
    const char* pragma = type == "table" ? "table_xinfo" : "index_xinfo";
    out += "\n-- " + line + "\n" + db_test::sqlite(path, fmt::format("PRAGMA {}('{}');", pragma, name));
  }
  return out;
}

TEST(StoreInterop, ClosedFileMatchesSqlite3sSchemaAndChecksOk) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string ours = dir / "ours.db", theirs = dir / "theirs.db";
  { ASSERT_TRUE(open_store(ours)); }
  quarn_test::sqlite3_output(schema_script(), theirs);
  EXPECT_EQ(db_test::sqlite(ours, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(db_test::sqlite(ours, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(db_test::sqlite(ours, "SELECT count(*) FROM sqlite_schema WHERE type = 'table';"), "13");
  EXPECT_EQ(db_test::sqlite(ours, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL;"),
            "9");
  EXPECT_EQ(schema_shape(ours), schema_shape(theirs));
  // The stored text is the engine's canonical form of each statement.
  EXPECT_EQ(db_test::sqlite(ours, "SELECT sql FROM sqlite_schema WHERE name = 'idx_spo';"),
            "CREATE INDEX IF NOT EXISTS idx_spo ON triples (ns, s, p, o, seq)");
}

TEST(StoreInterop, FileMadeBySqlite3OpensAndKeepsItsSchema) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "theirs.db";
  quarn_test::sqlite3_output("PRAGMA journal_mode = wal;\n" + schema_script() +
                                 "INSERT INTO meta VALUES ('text_index', '0'), ('entity_relations', '[\"knows\"]');\n",
                             path);
  const std::string before = db_test::sqlite(path, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema;");
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->text_index());
    EXPECT_EQ(s->entity_relations(), std::set<std::string>{"knows"});
    EXPECT_TRUE(s->open_warnings().empty());
  }
  EXPECT_EQ(db_test::sqlite(path, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema;"), before);
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

// Dropping the store closes the file: the log is checkpointed into the main
// file, which alone then holds the data.
TEST(StoreInterop, DroppingTheStoreLeavesTheDataInTheMainFile) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->meta_put("qry:kept", "value"));
  }
  EXPECT_TRUE(!fs::exists(path + "-wal") || fs::file_size(path + "-wal") == 0);
  const std::string alone = dir / "alone.db";
  fs::copy_file(path, alone);
  EXPECT_EQ(db_test::sqlite(alone, "SELECT v FROM meta WHERE k = 'qry:kept';"), "value");
  EXPECT_EQ(db_test::sqlite(alone, "PRAGMA integrity_check;"), "ok");
}

}  // namespace
