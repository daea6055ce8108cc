// Opening a database with the multiprocess log: the refusals of the mode,
// the guards between plain and multiprocess opens of one file in different
// processes, and one coordination file per database and process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "quarn_core/database_shared_wal.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/storage/shared_wal_test_util.h"

namespace {

using namespace db_test;
using shared_wal_test::Child;

DatabaseOptions multiprocess() {
  DatabaseOptions o;
  o.enable_multiprocess_wal = 1;
  return o;
}

#define CK(x)                                                                   \
  do {                                                                          \
    if (!(x)) {                                                                 \
      std::fprintf(stderr, "child check failed, line %d: %s\n", __LINE__, #x); \
      return 100 + __LINE__ % 100;                                              \
    }                                                                           \
  } while (0)

TEST(MultiprocessWalOpen, RefusalsOfTheMode) {
  auto memory = open_path(":memory:", OpenFlags::Create(), multiprocess());
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().to_string(),
            "Invalid argument supplied: experimental multiprocess WAL is not supported for in-memory database path "
            "':memory:'");
  TempDir dir;
  const std::string p = dir / "mp.db";
  auto no_backend = Database::effective_open_flags_for_path(*io::MemoryIO::new_(), p, OpenFlags::Create(), true);
  ASSERT_FALSE(no_backend);
  EXPECT_EQ(no_backend.error().to_string(),
            "Invalid argument supplied: experimental multiprocess WAL is not supported by the active IO backend for '" +
                p + "'");
  // A read-write open takes no exclusive lock of the file; a read-only one
  // keeps its flags.
  auto unix_io = io::UnixIO::new_();
  EXPECT_EQ(*Database::effective_open_flags_for_path(*unix_io, p, OpenFlags::Create(), true),
            OpenFlags::Create() | OpenFlags::NoLock());
  EXPECT_EQ(*Database::effective_open_flags_for_path(*unix_io, p, OpenFlags::ReadOnly(), true), OpenFlags::ReadOnly());
  EXPECT_EQ(*Database::effective_open_flags_for_path(*unix_io, p, OpenFlags::Create(), false), OpenFlags::Create());
  // File systems: by type name, a missing file by its directory, no NUL.
  for (const char* refused : {"nfs", "cifs", "acfs", "smbfs", "afpfs", "webdav"})
    EXPECT_FALSE(filesystem_type_allows_shared_wal(refused)) << refused;
  EXPECT_TRUE(filesystem_type_allows_shared_wal("ext4"));
  auto later = path_allows_shared_wal_coordination(dir / "later.db");
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_TRUE(*later);
  auto nul = path_allows_shared_wal_coordination(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().to_string().find("path contains interior NUL bytes"), std::string::npos);
  // A multi-version file (format versions 255) is refused in this mode
  // before anything is published for it.
  if (!quarn_test::have_sqlite3()) return;
  const std::string mv = dir / "mv.db";
  sqlite(mv, "CREATE TABLE t(x);");
  patch(mv, 18, {255, 255});
  auto refused = open_path(mv, OpenFlags::Create(), multiprocess());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid argument supplied: cannot open MVCC database '" + mv +
                "' with experimental multiprocess WAL: MVCC does not support multiprocess access");
}

// A read-only open without a coordination file runs in-process and makes
// none; a read-write one makes it (or fills one left all zeros) with the
// log it scanned, and keeps one per database.
class MultiprocessWalCoordinationFile : public ::testing::TestWithParam<bool> {};

TEST_P(MultiprocessWalCoordinationFile, OfTheDatabase) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string p = dir / "mp.db";
  const bool zeros = GetParam();
  // The log stays behind sqlite3, unchecked-pointed.
  sqlite(p, ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=wal; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  const uint64_t frames = (fs::file_size(p + "-wal") - 32) / (4096 + 24);
  ASSERT_GT(frames, 0u);
  {
    auto ro = open_path(p, OpenFlags::ReadOnly(), multiprocess());
    ASSERT_TRUE(ro) << ro.error().to_string();
    auto c = open_shared_wal_coordination_inner(**ro);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    EXPECT_FALSE(fs::exists(p + "-qshm"));
  }
  // A coordination file of the new file's size holding nothing but zeros
  // (left by a process that died before it initialised it).
  if (zeros) write_file(p + "-qshm", std::vector<uint8_t>(86016, 0));
  auto db = open_path(p, OpenFlags::Create(), multiprocess());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(fs::exists(p + "-qshm"));
  // The slot is filled once: threads asking at once for the first time
  // (the open's object forgotten) end with one object, and none is refused
  // as a second mapping of the file in this process.
  release_shared_wal_coordination(db->get());
  std::vector<std::shared_ptr<storage::MappedSharedWalCoordination>> seen(4);
  std::vector<std::string> errors(seen.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = open_shared_wal_coordination_inner(**db);
      if (!c) errors[i] = c.error().to_string();
      if (c && *c) seen[i] = **c;
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(seen[0]);
  // The open published the log it scanned, and its frames, into the new file.
  EXPECT_EQ(seen[0]->read_header_snapshot().page_size, 4096u);
  EXPECT_EQ(seen[0]->read_header_snapshot().max_frame, frames);
  EXPECT_EQ(seen[0]->frame_index_len(), frames);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn) << conn.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Made, MultiprocessWalCoordinationFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromZeros" : "New"; });

// A plain open is refused while a live process uses the file with the
// multiprocess log, and the other way round; a stale coordination file
// refuses nothing.
TEST(MultiprocessWalOpen, PlainAndMultiprocessOpensExcludeEachOther) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string p = dir / "mp.db";
  sqlite(p, "PRAGMA journal_mode=wal; CREATE TABLE t(x);");
  // Children are forked before this process opens the database: its
  // registry of open databases would otherwise be inherited.
  {
    Child holder([p](Child& ch) {
      auto d = open_path(p, OpenFlags::Create(), multiprocess());
      if (!d) std::fprintf(stderr, "%s\n", d.error().to_string().c_str());
      CK(d);
      auto c = (*d)->connect();
      CK(c);
      ch.send('o');
      ch.recv();
      return 0;
    });
    ASSERT_EQ(holder.recv(), 'o');
    auto plain = open_path(p);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().to_string(),
              "Locking error: Failed opening database '" + p +
                  "'. Database is already open with experimental multiprocess WAL in another process");
    // Another multiprocess user is welcome.
    {
      auto second = open_path(p, OpenFlags::Create(), multiprocess());
      ASSERT_TRUE(second) << second.error().to_string();
      ASSERT_TRUE((*second)->connect());
    }
    holder.send('q');
    EXPECT_EQ(holder.wait(), 0);
  }
  ASSERT_TRUE(fs::exists(p + "-qshm"));
  {
    Child plain_holder([p](Child& ch) {
      auto d = open_path(p);
      if (!d) std::fprintf(stderr, "%s\n", d.error().to_string().c_str());
      CK(d);
      ch.send('o');
      ch.recv();
      return 0;
    });
    ASSERT_EQ(plain_holder.recv(), 'o');
    auto mp = open_path(p, OpenFlags::Create(), multiprocess());
    ASSERT_FALSE(mp);
    EXPECT_EQ(mp.error().to_string(),
              "Locking error: Failed opening database '" + p +
                  "'. Database is already open without experimental multiprocess WAL in another process");
    plain_holder.send('q');
    EXPECT_EQ(plain_holder.wait(), 0);
  }
  auto plain = open_path(p);
  EXPECT_TRUE(plain) << plain.error().to_string();
}

}  // namespace
