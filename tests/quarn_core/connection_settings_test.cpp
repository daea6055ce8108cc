// The connection's setters: each change moves the schema-change counter, so
// that statements prepared before it are prepared again; a setter that
// changes nothing leaves it alone.
#include <gtest/gtest.h>

#include <functional>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/storage/pager.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {

using namespace db_test;
using quarn_core::Connection;

TEST(ConnectionSettings, EveryChangeMovesTheSchemaChangeCounter) {
  TempDir dir;
  auto db = *open_path(dir / "fresh.db");
  auto conn = *db->connect();
  // The page size can change only while the database has no pages, so this must hold for the
  // reset_page_size rows below.
  ASSERT_FALSE(conn->is_db_initialized());
  struct Case {
    const char* what;
    std::function<void(Connection&)> act;
    uint64_t moves;
    uint16_t page_size_after;  // the connection's stored page size
  };
  // The rows share one connection and build on each other: timeout 0 has a handler to remove
  // because the row before set one, and 8192 remains after the ignored 1000, which is not a power
  // of two. 65536 is too big for 16 bits and becomes 1.
  const Case cases[] = {
      {"busy timeout", [](Connection& c) { c.set_busy_timeout(1, 0); }, 1, 4096},
      {"busy timeout 0 removes the handler", [](Connection& c) { c.set_busy_timeout(0, 0); }, 1, 4096},
      {"page size 8192 while empty", [](Connection& c) { ASSERT_TRUE(c.reset_page_size(8192)); }, 1, 8192},
      {"page size 1000 is ignored", [](Connection& c) { ASSERT_TRUE(c.reset_page_size(1000)); }, 0, 8192},
      {"page size 65536 is stored as 1", [](Connection& c) { ASSERT_TRUE(c.reset_page_size(65536)); }, 1, 1},
      {"cipher None", [](Connection& c) { ASSERT_TRUE(c.set_encryption_cipher(quarn_core::storage::CipherMode::None)); },
       1, 1},
  };
  for (const auto& c : cases) {
    const uint64_t before = conn->schema_change_counter.load();
    // A failing ASSERT inside act leaves just the lambda, so the two checks below still run for
    // that case.
    c.act(*conn);
    EXPECT_EQ(conn->schema_change_counter.load() - before, c.moves) << c.what;
    EXPECT_EQ(conn->page_size.load(), c.page_size_after) << c.what;
  }
}

TEST(ConnectionSettings, PageSizeOfAFileWithPagesIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "made.db";
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  sqlite(path, "CREATE TABLE t(a);");
  auto db = *open_path(path);
  auto conn = *db->connect();
  ASSERT_TRUE(conn->is_db_initialized());
  const uint64_t before = conn->schema_change_counter.load();
  const uint16_t size = conn->page_size.load();
  // Success does not mean that the size was applied: once the file has pages, neither the counter
  // nor the size moves.
  ASSERT_TRUE(conn->reset_page_size(8192));
  EXPECT_EQ(conn->schema_change_counter.load(), before);
  EXPECT_EQ(conn->page_size.load(), size);
}

}  // namespace
