// Concurrent writers at synchronous FULL share the logical log's syncs:
// every commit reported is in the log when the files are read again (as a
// crash would leave them: copied while the database is still open), and a
// failed sync fails every commit that was not yet durable, none reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/mvcc/mv_file.h"

namespace {

using namespace quarn_core;
namespace fs = std::filesystem;

// The unix back end, counting the logical log's syncs and writes; a sync
// can be slowed (so that commits gather behind it) and one can be made to
// fail once the other writers appended behind it.
class LogSyncIO final : public io::IO {
 public:
  LogSyncIO() : inner_(io::UnixIO::new_()) {}
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  io::MonotonicInstant current_time_monotonic() const override { return io::system_monotonic_now(); }
  io::WallClockInstant current_time_wall_clock() const override { return io::system_wall_clock_now(); }

  std::atomic<int> log_syncs{0};
  std::atomic<int> log_writes{0};
  std::chrono::microseconds sync_pause{0};
  // The log sync with this number fails, once `writes_behind` more frames
  // were written to the log while it ran (0: none fails).
  std::atomic<int> fail_sync{0};
  int writes_behind = 0;

 private:
  std::shared_ptr<io::IO> inner_;
};

class LogSyncFile final : public io::File {
 public:
  LogSyncFile(io::FileRef inner, LogSyncIO* io, bool log) : inner_(std::move(inner)), io_(io), log_(log) {}
  Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override { return inner_->pread(pos, std::move(c)); }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef buffer, io::Completion c) override {
    if (log_) io_->log_writes.fetch_add(1);
    return inner_->pwrite(pos, std::move(buffer), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override {
    if (!log_) return inner_->sync(std::move(c), t);
    const int n = io_->log_syncs.fetch_add(1) + 1;
    const int writes_at_start = io_->log_writes.load();
    if (io_->sync_pause.count() > 0) std::this_thread::sleep_for(io_->sync_pause);
    if (n != io_->fail_sync.load()) return inner_->sync(std::move(c), t);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (io_->log_writes.load() < writes_at_start + io_->writes_behind && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    c.error(CompletionError::io_error(EIO, "fsync"));
    return c;
  }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, io::Completion c) override {
    if (log_) io_->log_writes.fetch_add(1);
    return inner_->pwritev(pos, std::move(buffers), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  io::FileRef inner_;
  LogSyncIO* io_;
  bool log_;
};

Result<io::FileRef> LogSyncIO::open_file(std::string_view path, io::OpenFlags flags, bool direct) {
  io::FileRef f = QTRY(inner_->open_file(path, flags, direct));
  return io::FileRef(std::make_shared<LogSyncFile>(std::move(f), this, path.ends_with("-log")));
}

Result<void> run_once(statement::Statement& s) {
  auto r = s.run_collect_rows();
  auto reset = s.reset();
  if (!r) return Err(std::move(r).error());
  return reset;
}

struct Writers {
  int threads = 0;
  int commits = 0;  // per thread
  std::vector<std::set<int64_t>> acknowledged;
  std::vector<std::vector<std::string>> failures;
};

// Each thread inserts `commits` rows of its own, one BEGIN CONCURRENT ...
// COMMIT each, and notes which commits were reported and which failed.
void run_writers(const std::shared_ptr<Database>& db, Writers& w) {
  w.acknowledged.assign(w.threads, {});
  w.failures.assign(w.threads, {});
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < w.threads; ++t) {
    pool.emplace_back([&, t] {
      auto conn = db->connect();
      ASSERT_TRUE(conn) << conn.error().to_string();
      ASSERT_TRUE(statement::execute(*conn, "PRAGMA synchronous = FULL"));
      ASSERT_TRUE(statement::execute(*conn, "PRAGMA busy_timeout = 20000"));
      auto begin = statement::prepare(*conn, "BEGIN CONCURRENT");
      auto insert = statement::prepare(*conn, "INSERT INTO t VALUES (?1)");
      auto commit = statement::prepare(*conn, "COMMIT");
      ASSERT_TRUE(begin && insert && commit);
      ready.fetch_add(1);
      while (ready.load() < w.threads) std::this_thread::yield();
      for (int j = 0; j < w.commits; ++j) {
        const int64_t value = int64_t{t} * 100000 + j;
        ASSERT_TRUE(run_once(**begin));
        (*insert)->bind_at(1, Value::integer(value));
        ASSERT_TRUE(run_once(**insert));
        if (auto c = run_once(**commit); c) {
          w.acknowledged[t].insert(value);
        } else {
          w.failures[t].push_back(c.error().to_string());
          if (!(*conn)->auto_commit.load()) (void)statement::execute(*conn, "ROLLBACK");
        }
      }
      (void)(*conn)->close();
    });
  }
  for (auto& th : pool) th.join();
}

// The rows of t as a copy of the files, taken now, reads them back: what
// a crash at this point leaves.
std::set<int64_t> rows_after_crash(const std::string& path, const std::string& copy) {
  for (const char* suffix : {"", "-wal", "-log"})
    if (fs::exists(path + suffix)) fs::copy_file(path + suffix, copy + suffix, fs::copy_options::overwrite_existing);
  auto db = db_test::open_path(copy);
  EXPECT_TRUE(db) << db.error().to_string();
  std::set<int64_t> rows;
  if (!db) return rows;
  auto conn = (*db)->connect();
  EXPECT_TRUE(conn);
  auto s = statement::prepare(*conn, "SELECT a FROM t");
  EXPECT_TRUE(s);
  auto got = (*s)->run_collect_rows();
  EXPECT_TRUE(got) << got.error().to_string();
  if (got)
    for (const auto& row : *got) rows.insert(row.at(0).as_integer());
  (void)(*s)->reset();
  (void)(*conn)->close();
  return rows;
}

struct Fixture {
  mvcc_test::Opener opener;
  db_test::TempDir dir;
  std::string path = dir / "g.db";
  std::shared_ptr<LogSyncIO> io = std::make_shared<LogSyncIO>();
  std::shared_ptr<Database> db;

  Fixture() {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY);");
    auto d = Database::open_file_with_flags(io, path, io::OpenFlags::Create(), {}, std::nullopt);
    EXPECT_TRUE(d) << d.error().to_string();
    db = *d;
    auto conn = db->connect();
    EXPECT_EQ(quarn_test::rows_of(*conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc");
    (void)(*conn)->close();
  }
};

std::set<int64_t> all_of(const std::vector<std::set<int64_t>>& sets) {
  std::set<int64_t> out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}

TEST(GroupCommit, WritersShareSyncsAndEveryReportedCommitIsDurable) {
  Fixture f;
  // A slow disk: commits gather while a sync runs.
  f.io->sync_pause = std::chrono::microseconds(1000);
  Writers w{.threads = 8, .commits = 40};
  const int syncs_before = f.io->log_syncs.load();
  run_writers(f.db, w);
  const int syncs = f.io->log_syncs.load() - syncs_before;
  for (int t = 0; t < w.threads; ++t) {
    EXPECT_TRUE(w.failures[t].empty()) << w.failures[t].front();
    EXPECT_EQ(w.acknowledged[t].size(), size_t(w.commits));
  }
  // Eight writers behind a sync of a millisecond: far fewer syncs than
  // commits (one a commit without the grouping).
  EXPECT_LT(syncs * 2, w.threads * w.commits) << syncs << " syncs";
  EXPECT_EQ(rows_after_crash(f.path, f.dir / "copy.db"), all_of(w.acknowledged));
}

TEST(GroupCommit, AFailedSyncFailsEveryCommitNotYetDurableAndNoneReported) {
  Fixture f;
  Writers w{.threads = 4, .commits = 30};
  // The fourth sync from now fails once every other writer has appended
  // behind it: the commits it covered and those gathered meanwhile are all
  // past the last durable record, one of each thread.
  f.io->writes_behind = w.threads - 1;
  f.io->fail_sync = f.io->log_syncs.load() + 4;
  run_writers(f.db, w);
  for (int t = 0; t < w.threads; ++t) {
    ASSERT_EQ(w.failures[t].size(), 1u) << "thread " << t;
    EXPECT_NE(w.failures[t][0].find("fsync"), std::string::npos) << w.failures[t][0];
    EXPECT_EQ(w.acknowledged[t].size(), size_t(w.commits - 1));
  }
  // The log was cut back over the failed commits: read again, it holds
  // exactly the reported ones, those after the failure included.
  EXPECT_EQ(rows_after_crash(f.path, f.dir / "copy.db"), all_of(w.acknowledged));
  // And the open database agrees.
  auto conn = f.db->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(quarn_test::rows_of(*conn, "SELECT count(*) FROM t"), std::to_string(w.threads * (w.commits - 1)));
  (void)(*conn)->close();
}

}  // namespace
