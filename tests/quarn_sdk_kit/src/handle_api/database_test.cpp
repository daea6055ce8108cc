/*
 * Covers the life of a database handle from configuration to open to connect, including the
 * refusals on the way. A configuration is turned into options and a back end, open moves the
 * handle from Init to Opened, and connect works only after that. The asynchronous case repeats
 * open while the test itself runs the I/O, and the encryption case reopens one file with its key,
 * without it, and through the sqlite3 command if there is one.
 */
#include "quarn_sdk_kit/src/handle_api/database.h"

#include <gtest/gtest.h>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "tests/quarn_core/storage/btree_test_harness.h"
#include "tests/quarn_sdk_kit/src/handle_api/handle_test_util.h"

namespace {

using namespace handle_test;
using quarn_core::DatabaseOptions;

TEST(QuarnDatabase, FeatureListSwitchesNamedFeaturesOnly) {
  QuarnDatabaseConfig c;
  EXPECT_EQ(c.database_opts(), DatabaseOptions{});
  // Blanks around a name are trimmed and empty entries are skipped, so this list switches on
  // exactly two features.
  c.experimental_features = " encryption , views,,";
  DatabaseOptions want;
  want.enable_encryption = 1;
  want.enable_views = 1;
  EXPECT_EQ(c.database_opts(), want);
  // Names are matched by exact case and unknown ones are ignored without an error, so nothing here
  // changes the defaults.
  c.experimental_features = "ENCRYPTION,Views,unknown";
  EXPECT_EQ(c.database_opts(), DatabaseOptions{});
  c.experimental_features = "index_method,index_method,multiprocess_wal";
  want = {};
  want.enable_index_method = 1;
  want.enable_multiprocess_wal = 1;
  EXPECT_EQ(c.database_opts(), want);
}

TEST(QuarnDatabase, OpenRefusals) {
  struct Case {
    const char* vfs;
    const char* features;
    bool encrypted;
    QuarnError::Kind kind;
    const char* message;
  };
  // The last row names a feature other than encryption, so it shows that a non-empty list is not
  // enough: encryption itself has to be in it.
  const Case cases[] = {
      {"io_uring", nullptr, false, QuarnError::Kind::Error, "io_uring is only available on Linux targets"},
      {"experimental_win_iocp", nullptr, false, QuarnError::Kind::Error, "win_iocp is only available on Windows targets"},
      {"nowhere", nullptr, false, QuarnError::Kind::Error, "Invalid argument supplied: no such VFS: nowhere"},
      {nullptr, "views", true, QuarnError::Kind::Error,
       "encryption is experimental and must be explicitly enabled through experimental features list"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    QuarnDatabaseConfig config;
    config.path = dir / "refused.db";
    if (c.vfs) config.vfs = c.vfs;
    if (c.features) config.experimental_features = c.features;
    if (c.encrypted) config.encryption = quarn_core::EncryptionOpts("aes256gcm", std::string(64, 'a'));
    auto db = QuarnDatabase::create(config);
    auto r = db->open();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // A refused open leaves the phase at Init, which is why connect then gives the same answer as
    // for a handle that was never opened.
    EXPECT_EQ(db->phase(), QuarnDatabaseOpenPhase::Init);
    auto conn = db->connect();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "database must be opened first");
  }
}

TEST(QuarnDatabase, ChoosesTheBackEnd) {
  QuarnDatabaseConfig memory;
  memory.path = ":memory:";
  auto db = open_db(memory);
  // The cast yields null for any other back end, so the check is on the concrete type.
  EXPECT_TRUE(std::dynamic_pointer_cast<quarn_core::io::MemoryIO>(*db->io()));
  memory.vfs = "syscall";
  TempDir dir;
  memory.path = dir / "sys.db";
  db = open_db(memory);
  EXPECT_TRUE(std::dynamic_pointer_cast<quarn_core::io::UnixIO>(*db->io()));
  // Created but not opened: the back end is chosen by open, so io() has only an error to give
  // before it.
  auto fresh = QuarnDatabase::create(memory);
  EXPECT_EQ(fresh->io().error().message(), "io must be opened");
}

// The asynchronous mode hands every pending read back to the caller; the
// back end is run between calls until the open completes.
TEST(QuarnDatabase, AsynchronousOpenReturnsPendingReads) {
  TempDir dir;
  const std::string path = dir / "async.db";
  {
    auto conn = connect(path);
    // Twenty defaults of 200 characters make more than 4,000 bytes of schema text, so that the
    // open has several reads to wait for.
    for (int i = 0; i < 20; ++i) exec(*conn, fmt::format("CREATE TABLE t{}(a, b TEXT DEFAULT '{}')", i, std::string(200, 'x')));
    ASSERT_TRUE(conn->close());
  }
  auto io = std::make_shared<quarn_test::DelayedReadIO>(quarn_core::io::UnixIO::new_());
  QuarnDatabaseConfig c;
  c.path = path;
  c.io = io;
  c.async_io = true;
  auto db = QuarnDatabase::create(c);
  size_t pending = 0;
  for (;;) {
    // A pending open is a success that is not done, so the assertion lets it through. Each round
    // runs the back end one step and calls open on the same handle again, which goes on from where
    // it stopped; io() already answers while the open is pending.
    auto r = db->open();
    ASSERT_TRUE(r) << r.error().debug();
    if (r->is_done()) break;
    ++pending;
    ASSERT_TRUE((*db->io())->step());
  }
  EXPECT_GT(pending, 1u);
  EXPECT_EQ(db->phase(), QuarnDatabaseOpenPhase::Opened);
  // Opening an opened database is done at once: the unchanged count of delayed reads shows that
  // the file is not read again.
  const size_t reads = io->delayed();
  auto again = db->open();
  ASSERT_TRUE(again && again->is_done());
  EXPECT_EQ(io->delayed(), reads);
  auto conn = db->connect();
  ASSERT_TRUE(conn);
  auto s = prepare(**conn, "SELECT count(*) FROM sqlite_schema");
  EXPECT_EQ(rows(*s), std::vector<std::string>{"20"});
}

TEST(QuarnDatabase, EncryptedFileNeedsItsKey) {
  TempDir dir;
  const std::string path = dir / "secret.db";
  const std::string key(64, 'b');
  QuarnDatabaseConfig c;
  c.path = path;
  c.experimental_features = "encryption,index_method";
  // The key is given as hex: 64 digits make 32 bytes.
  c.encryption = quarn_core::EncryptionOpts("aes256gcm", key);
  {
    auto conn = *open_db(c)->connect();
    exec(*conn, "CREATE TABLE t(a)");
    exec(*conn, "INSERT INTO t VALUES('hidden')");
    ASSERT_TRUE(conn->close());
  }
  {
    auto conn = *open_db(c)->connect();
    auto s = prepare(*conn, "SELECT a FROM t");
    EXPECT_EQ(rows(*s), std::vector<std::string>{"hidden"});
    ASSERT_TRUE(conn->close());
  }
  if (quarn_test::have_sqlite3()) {
    EXPECT_NE(db_test::sqlite(path, "SELECT a FROM t;").find("file is not a database"), std::string::npos);
  }
  {
    // Without the key the file is no database.
    QuarnDatabaseConfig plain;
    plain.path = path;
    auto db = QuarnDatabase::create(plain);
    auto opened = db->open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), QuarnError::Kind::NotAdb) << opened.error().debug();
  }
  // Copying the configuration keeps encryption enabled, so the key length is the only thing left
  // to refuse: 48 hex digits make 24 bytes. When open accepts the handle, connect has to report
  // the bad length.
  QuarnDatabaseConfig short_key = c;
  short_key.path = dir / "short.db";
  short_key.encryption = quarn_core::EncryptionOpts("aes256gcm", std::string(48, 'c'));
  auto s = QuarnDatabase::create(short_key);
  if (auto r = s->open(); r) {
    auto conn = s->connect();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "Invalid argument supplied: Hex string must decode to exactly 16 or 32 bytes, got 24");
  }
}

}  // namespace
