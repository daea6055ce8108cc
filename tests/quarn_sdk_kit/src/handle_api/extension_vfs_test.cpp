// A database opened through an extension's file system named in the
// configuration: every page it reads and writes goes through the C file
// system, and the sqlite3 command reads the file it wrote.
#include <cstring>
#include <string>

#include "quarn_core/ext/extension_api.h"
#include "quarn_core/ext/vfs_list.h"
#include "tests/quarn_core/ext/test_vfs.h"
#include "tests/quarn_sdk_kit/src/handle_api/handle_test_util.h"

namespace {

using namespace handle_test;
namespace ffi = quarn_ext::types;

// The static makes the registration happen once per process, however many tests call this, while
// the assertion repeats its outcome for every caller. The cast checks nothing, so the record must
// have the layout of VfsImpl.
void register_test_vfs() {
  static const bool once = [] {
    ffi::ExtensionCtx ctx{};
    const ffi::ExtensionApi api = quarn_core::ext::make_extension_api(&ctx);
    auto* rec = reinterpret_cast<const ffi::VfsImpl*>(test_vfs_record(1, "testfs"));
    return api.register_vfs(strdup("testfs"), rec) == ffi::ResultCode::OK;
  }();
  ASSERT_TRUE(once);
}

// The local database handle is released on return, and the connection goes on without it. On
// failure the result is null, so callers test it before use.
std::shared_ptr<QuarnConnection> connect_through(const std::string& path) {
  QuarnDatabaseConfig c;
  c.path = path;
  c.vfs = "testfs";
  auto db = open_db(std::move(c));
  auto conn = db->connect();
  EXPECT_TRUE(conn) << conn.error().debug();
  return conn ? *conn : nullptr;
}

// A failed prepare comes back as a row of text, so the caller's comparison fails instead of a null
// statement being used.
std::vector<std::string> query(QuarnConnection& conn, const std::string& sql) {
  auto s = prepare(conn, sql);
  return s ? rows(*s) : std::vector<std::string>{"prepare failed"};
}

// Runs with the file system's deferred switch off and on. The switches and call counters are
// global, hence the reset on both sides of each test.
class ExtensionVfsDatabase : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    register_test_vfs();
    test_vfs_reset();
    // Set after the reset, so that the reset cannot undo it.
    test_vfs_ctl.deferred = GetParam();
  }
  void TearDown() override { test_vfs_reset(); }
};

TEST_P(ExtensionVfsDatabase, CreateInsertReopenCheckpointAndCheck) {
  TempDir dir;
  const std::string path = dir / "ext.db";
  {
    auto conn = connect_through(path);
    ASSERT_TRUE(conn);
    exec(*conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, blob BLOB)");
    exec(*conn, "CREATE INDEX t_name ON t(name)");
    exec(*conn, "BEGIN");
    for (int i = 1; i <= 300; ++i)
      exec(*conn, "INSERT INTO t(name, blob) VALUES ('row" + std::to_string(i) + "', zeroblob(200))");
    exec(*conn, "COMMIT");
  }
  const int64_t writes = test_vfs_calls.writes;
  EXPECT_GT(test_vfs_calls.opens, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(test_vfs_calls.syncs, 0);
  // Holds only because the connection went out of scope above; while it lives, its files are still
  // open.
  EXPECT_EQ(test_vfs_calls.opens, test_vfs_calls.closes);

  {
    auto conn = connect_through(path);
    ASSERT_TRUE(conn);
    // Taken after connecting, so that the growth checked below comes from the query and not from
    // the open.
    const int64_t reads = test_vfs_calls.reads;
    // Names compare as text: "row99" is above "row300" because '9' sorts after '3'.
    EXPECT_EQ(query(*conn, "SELECT count(*), max(name) FROM t"), std::vector<std::string>{"300|row99"});
    EXPECT_GT(test_vfs_calls.reads, reads);
    exec(*conn, "INSERT INTO t(name, blob) VALUES ('row0', zeroblob(200))");
    // Separates the writes of the insert from those of the checkpoint, which must add its own when
    // it copies pages into the database file.
    const int64_t logged = test_vfs_calls.writes;
    EXPECT_GT(logged, writes);
    EXPECT_EQ(query(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0|0|0"});
    EXPECT_GT(test_vfs_calls.writes, logged);
    EXPECT_GT(test_vfs_calls.truncates, 0);
    EXPECT_EQ(query(*conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(test_vfs_pending(), 0);
  if (GetParam()) {
    EXPECT_GT(test_vfs_calls.run_onces, 0);
  }
  // 300 rows and the later "row0" make 301, and 301 blobs of 200 bytes make 60200.
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check; SELECT count(*), sum(length(blob)) FROM t;"),
            "ok\n301|60200");
}

INSTANTIATE_TEST_SUITE_P(Finishing, ExtensionVfsDatabase, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Later") : std::string("InTheCall"); });

TEST(ExtensionVfs, FailingFileSystemGivesErrorsNotCrashes) {
  register_test_vfs();
  test_vfs_reset();
  TempDir dir;
  const std::string path = dir / "fail.db";
  auto conn = connect_through(path);
  ASSERT_TRUE(conn);
  exec(*conn, "CREATE TABLE t(x)");
  // Writes reporting made-up lengths, failing writes and syncs: the
  // statement fails with an error.
  for (int32_t skew : {-1, 1}) {
    test_vfs_ctl.length_skew = skew;
    // Prepared with the skew already on: preparing must still succeed, and only the execution may
    // fail.
    auto s = prepare(*conn, "INSERT INTO t VALUES (randomblob(5000))");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->execute()) << skew;
  }
  test_vfs_ctl.length_skew = 0;
  for (int32_t op : {TEST_VFS_WRITE, TEST_VFS_SYNC}) {
    test_vfs_ctl.fail = op;
    auto s = prepare(*conn, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->execute()) << op;
    // Cleared before the next round, so that each failure has a single cause.
    test_vfs_ctl.fail = 0;
  }
  // Reads that fail or claim more than asked, on a fresh connection.
  for (int32_t skew : {0, 7}) {
    // A skew of 0 marks the round with failing reads; in the other round reads succeed but report
    // a wrong length.
    test_vfs_ctl.fail = skew == 0 ? TEST_VFS_READ : 0;
    test_vfs_ctl.length_skew = skew;
    QuarnDatabaseConfig c;
    c.path = dir / "fail.db";
    c.vfs = "testfs";
    auto db = QuarnDatabase::create(c);
    auto opened = db->open();
    // The error may surface at open, connect or prepare, and each of these is accepted. Only a
    // statement that gets as far as execution is required to fail there.
    if (opened) {
      auto conn2 = db->connect();
      if (conn2) {
        auto s = (*conn2)->prepare_single("SELECT count(*) FROM t");
        if (s) {
          EXPECT_FALSE((*s)->execute()) << skew;
        }
      }
    }
  }
  // The first connection is still open and is destroyed after this line, so it closes over a file
  // system that works again.
  test_vfs_reset();
}

TEST(ExtensionVfs, MultiprocessModeIsRefused) {
  register_test_vfs();
  test_vfs_reset();
  TempDir dir;
  QuarnDatabaseConfig c;
  c.path = dir / "mp.db";
  c.vfs = "testfs";
  c.experimental_features = "multiprocess_wal";
  auto db = QuarnDatabase::create(c);
  // The feature name itself is accepted; the refusal comes at open, where the back end is known,
  // and names the path.
  auto r = db->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument supplied: experimental multiprocess WAL is not supported by the "
                                 "active IO backend for '" + c.path + "'");
}

}  // namespace
