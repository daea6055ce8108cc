// The temporary database: where it is made, what temp_store changes, its
// page size, and its catalog across commit and rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "tests/quarn_core/database_test_util.h"

namespace {

using namespace db_test;
namespace fs = std::filesystem;

// The entries of `dir` as "name/child" (one level of children).
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  // Each entry of dir must itself be a directory, since the inner iterator throws on a plain file.
  // The order of the entries is unspecified.
  for (const auto& e : fs::directory_iterator(dir)) {
    for (const auto& f : fs::directory_iterator(e.path())) {
      out.push_back(e.path().filename().string() + "/" + f.path().filename().string());
    }
  }
  return out;
}

class ScopedEnv {
 public:
  // The pointer is kept, not a copy of the text, so name must outlive the object; the 1 lets
  // setenv replace an existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Members are destroyed in reverse order: the connection first, then the database handle, and last
// the directory that holds the files.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  Fixture() {
    db = *open_path(dir / "main.db");
    conn = *db->connect();
  }
};

TEST(TempDatabase, MadeOnFirstUseInItsOwnDirectory) {
  for (const char* var : {"QUARN_TMPDIR", "SQLITE_TMPDIR"}) {
    TempDir where;
    ScopedEnv env(var, where / "");
    {
      // The inner scope ends the connection before the check that its directory is gone, while env
      // and where are still in place.
      Fixture f;
      EXPECT_FALSE(f.conn->has_temp_database());
      ASSERT_TRUE(f.conn->ensure_temp_database());
      ASSERT_TRUE(f.conn->has_temp_database());
      // One ".tmp" directory with six random characters; the file (and
      // its log) inside.
      const auto files = listing(where / "");
      ASSERT_FALSE(files.empty()) << var;
      // ".tmp" and six characters make 10, and with the slash the common prefix is 11 long. The
      // emptiness check above keeps files[0] valid.
      const std::string dir = files[0].substr(0, 10);
      EXPECT_EQ(dir.substr(0, 4), ".tmp");
      for (const auto& f : files) EXPECT_EQ(f.substr(0, 11), dir + "/") << f;
      EXPECT_NE(std::find(files.begin(), files.end(), dir + "/quarndb-temp.db"), files.end());
      EXPECT_EQ(f.conn->list_all_databases().size(), 2u);
    }
    EXPECT_TRUE(fs::is_empty(where / "")) << "the directory goes with the connection";
  }
}

TEST(TempDatabase, TempStoreMemoryMakesNoDirectoryAndAChangeDropsTheDatabase) {
  TempDir where;
  ScopedEnv env("QUARN_TMPDIR", where / "");
  Fixture f;
  f.conn->set_temp_store(2);
  ASSERT_TRUE(f.conn->ensure_temp_database());
  EXPECT_TRUE(fs::is_empty(where / ""));
  const uint64_t before = f.conn->schema_change_counter.load();
  f.conn->set_temp_store(2);  // the same mode keeps it
  EXPECT_TRUE(f.conn->has_temp_database());
  EXPECT_EQ(f.conn->schema_change_counter.load(), before);
  f.conn->set_temp_store(1);
  EXPECT_FALSE(f.conn->has_temp_database());
  EXPECT_EQ(f.conn->schema_change_counter.load(), before + 1);
}

TEST(TempDatabase, PageSizeFollowsTheConnectionSetting) {
  // The setting 1 stands for 65536, and 1000, which is not a power of two, falls back to 4096.
  for (auto [setting, want] : std::vector<std::pair<uint16_t, uint32_t>>{{1, 65536}, {1000, 4096}, {8192, 8192}}) {
    Fixture f;
    f.conn->set_temp_store(2);
    // The value is stored straight into the field because reset_page_size would ignore 1000.
    f.conn->page_size.store(setting);
    ASSERT_TRUE(f.conn->ensure_temp_database());
    EXPECT_EQ((*f.conn->get_pager_from_database_index(Connection::kTempDb))->page_size(), want) << setting;
  }
}

TEST(TempDatabase, CatalogFollowsCommitAndRollback) {
  Fixture f;
  f.conn->set_temp_store(2);
  ASSERT_TRUE(f.conn->ensure_temp_database());
  auto bump = [&](uint32_t v) {
    return f.conn->change_schema(Connection::kTempDb, [v](schema::Schema& s) -> Result<void> {
      s.schema_version = v;
      return {};
    });
  };
  ASSERT_TRUE(bump(5));
  f.conn->schema_rolled_back();  // never committed: back to empty
  EXPECT_EQ(f.conn->schema_of(Connection::kTempDb)->schema_version, 0u);
  ASSERT_TRUE(bump(7));
  // The commit makes 7 the state to fall back to, so rolling back 9 gives 7 and not the empty
  // catalog.
  f.conn->schema_committed();
  ASSERT_TRUE(bump(9));
  f.conn->schema_rolled_back();
  EXPECT_EQ(f.conn->schema_of(Connection::kTempDb)->schema_version, 7u);
}

}  // namespace
