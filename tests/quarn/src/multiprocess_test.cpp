// Several processes on one database file with the multiprocess log, through
// the embedding interface: writers and readers in different processes see
// each other's commits, a reader's snapshot survives other processes'
// writes and checkpoints, a writer killed anywhere leaves exactly its
// committed transactions to the survivors and to a fresh open, with and
// without page encryption; the sqlite3 command reads the file afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "tests/quarn/src/sdk_test_util.h"
#include "tests/quarn_core/killed_writer.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/storage/shared_wal_test_util.h"

namespace {

using quarn_sdk_test::TempDir;
using shared_wal_test::Child;

const std::string kKey = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";

// One process's open database and connection, with a busy timeout long
// enough for the others' transactions.
struct Session {
  std::optional<quarn::Database> db;
  std::optional<quarn::connection::Connection> conn;
  std::string error;

  Session(const std::string& path, bool encrypted, bool vacuum = false) {
    quarn::Builder b(path);
    b.set_feature(quarn::Feature::MultiprocessWal, true);
    if (vacuum) b.set_feature(quarn::Feature::Vacuum, true);
    if (encrypted) b.set_feature(quarn::Feature::Encryption, true).set_encryption({"aes256gcm", kKey});
    auto d = quarn::block_on(b.build());
    if (!d) {
      error = d.error().to_string();
      return;
    }
    db.emplace(std::move(*d));
    auto c = db->connect();
    if (!c) {
      error = c.error().to_string();
      return;
    }
    conn.emplace(std::move(*c));
    if (!integer("PRAGMA busy_timeout = 20000")) error = "busy_timeout: " + error;
  }
  bool ok() const { return conn.has_value(); }

  bool exec(const std::string& sql) {
    auto r = quarn::block_on(conn->execute(sql));
    if (!r) error = sql + ": " + r.error().to_string();
    return bool(r);
  }
  // The first column of the first row.
  std::optional<int64_t> integer(const std::string& sql) {
    auto rows = quarn::block_on(conn->query(sql));
    if (!rows) {
      error = sql + ": " + rows.error().to_string();
      return std::nullopt;
    }
    std::optional<int64_t> first;
    for (;;) {
      auto r = quarn::block_on(rows->next());
      if (!r) {
        error = sql + ": " + r.error().to_string();
        return std::nullopt;
      }
      if (!*r) break;
      if (!first) {
        auto v = (*r)->get_value(0);
        first = v ? v->as_integer().value_or(0) : 0;
      }
    }
    return first ? first : std::optional<int64_t>(0);
  }
  // A checkpoint of `mode`; one that other processes' readers or writer keep
  // from finishing may answer busy, any other failure is one.
  bool checkpoint(const char* mode) {
    if (integer(fmt::format("PRAGMA wal_checkpoint({})", mode))) return true;
    return error.find("database is locked") != std::string::npos || error.find("busy") != std::string::npos;
  }
  // A child's exit code for a failed step, with what failed on stderr.
  int fail(int line) const {
    std::fprintf(stderr, "child failed at line %d: %s\n", line, error.c_str());
    return 100 + line % 100;
  }
};

#define CK(s, x)                   \
  do {                             \
    if (!(x)) return s.fail(__LINE__); \
  } while (0)

class MultiprocessDatabase : public ::testing::TestWithParam<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
  // A fresh open in this process, after every child has gone.
  void expect_rows(const std::string& path, int64_t count, int64_t sum) {
    Session s(path, encrypted());
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(s.integer("SELECT count(*) FROM t"), count) << s.error;
    EXPECT_EQ(s.integer("SELECT coalesce(sum(v), 0) FROM t"), sum) << s.error;
    EXPECT_EQ(s.integer("SELECT count(*) FROM (SELECT v FROM t GROUP BY v HAVING count(*) > 1)"), 0) << s.error;
  }
  void expect_sqlite3_reads(const std::string& path, int64_t count) {
    if (encrypted() || !quarn_test::have_sqlite3()) return;
    EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA integrity_check; SELECT count(*) FROM t;", path),
              fmt::format("ok\n{}\n", count));
  }
};

// Writers take turns under the parent's direction; after each commit,
// another process's next read transaction sees it. Then all write at once,
// with checkpoints of every kind started anywhere, while one process holds
// a read transaction whose answers must not change.
TEST_P(MultiprocessDatabase, CommitsOfEachAreSeenByTheOthers) {
  TempDir dir;
  const std::string path = dir / "mp.db";
  constexpr int kProcs = 3;
  constexpr int kRounds = 60;
  constexpr int kEach = 150;
  const bool enc = encrypted();
  {
    Session s(path, enc);
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.integer("PRAGMA journal_mode=wal")) << s.error;
    ASSERT_TRUE(s.exec("CREATE TABLE t(v INTEGER PRIMARY KEY, who INTEGER, pad TEXT)")) << s.error;
  }
  // The creating process has closed: children start from a file, not from
  // this process's registry of open databases.
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < kProcs; ++i)
    kids.push_back(std::make_unique<Child>([&, i](Child& ch) {
      Session s(path, enc);
      CK(s, s.ok());
      std::mt19937_64 rnd(static_cast<uint64_t>(i) * 7919 + 1);
      for (;;) {
        const char cmd = ch.recv();
        if (cmd == 'w') {
          const uint64_t v = ch.recv_u64();
          CK(s, s.exec(fmt::format("INSERT INTO t VALUES({}, {}, randomblob(300))", v, i)));
          ch.send('k');
        } else if (cmd == 'r') {
          const uint64_t v = ch.recv_u64();
          auto seen = s.integer("SELECT max(v) FROM t");
          CK(s, seen);
          if (*seen != static_cast<int64_t>(v)) {
            s.error = fmt::format("saw max {} after commit of {}", *seen, v);
            return s.fail(__LINE__);
          }
          ch.send('k');
        } else if (cmd == 'b') {
          // Everyone writes at once; one of them also holds a snapshot.
          const bool holder = i == 0;
          int64_t held_count = 0, held_sum = 0;
          if (holder) {
            CK(s, s.exec("BEGIN"));
            auto c = s.integer("SELECT count(*) FROM t");
            auto m = s.integer("SELECT sum(v) FROM t");
            CK(s, c && m);
            held_count = *c;
            held_sum = *m;
          }
          int64_t last_seen = 0;
          for (int k = 0; k < kEach; ++k) {
            const int64_t v = 1000 + static_cast<int64_t>(i) * kEach + k;
            if (holder) {
              // The held snapshot answers the same whatever the others do.
              auto c = s.integer("SELECT count(*) FROM t");
              auto m = s.integer("SELECT sum(v) FROM t");
              CK(s, c && m);
              if (*c != held_count || *m != held_sum) {
                s.error = fmt::format("snapshot moved: {} rows sum {}, held {} sum {}", *c, *m, held_count, held_sum);
                return s.fail(__LINE__);
              }
              continue;
            }
            CK(s, s.exec("BEGIN IMMEDIATE"));
            CK(s, s.exec(fmt::format("INSERT INTO t VALUES({}, {}, randomblob({}))", v, i, 100 + rnd() % 3000)));
            if (rnd() % 4 == 0) CK(s, s.exec(fmt::format("UPDATE t SET pad = 'u' WHERE v = {}", rnd() % kRounds)));
            CK(s, s.exec("COMMIT"));
            // A process's own reads never go back in time.
            auto n = s.integer("SELECT count(*) FROM t");
            CK(s, n);
            if (*n < last_seen) {
              s.error = fmt::format("count went back from {} to {}", last_seen, *n);
              return s.fail(__LINE__);
            }
            last_seen = *n;
            if (rnd() % 16 == 0) {
              static const char* kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
              CK(s, s.checkpoint(kModes[rnd() % 4]));
            }
          }
          if (holder) CK(s, s.exec("COMMIT"));
          ch.send('d');
        } else {
          return 0;
        }
      }
    }));
  for (int r = 0; r < kRounds; ++r) {
    Child& writer = *kids[r % kProcs];
    Child& reader = *kids[(r + 1) % kProcs];
    writer.send('w');
    writer.send_u64(static_cast<uint64_t>(r));
    ASSERT_EQ(writer.recv(), 'k') << "round " << r;
    reader.send('r');
    reader.send_u64(static_cast<uint64_t>(r));
    ASSERT_EQ(reader.recv(), 'k') << "round " << r;
  }
  for (auto& k : kids) k->send('b');
  for (auto& k : kids) EXPECT_EQ(k->recv(), 'd');
  for (auto& k : kids) k->send('q');
  for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
  int64_t sum = kRounds * (kRounds - 1) / 2;
  for (int i = 1; i < kProcs; ++i)
    for (int k = 0; k < kEach; ++k) sum += 1000 + i * kEach + k;
  const int64_t count = kRounds + (kProcs - 1) * kEach;
  expect_rows(path, count, sum);
  expect_sqlite3_reads(path, count);
}

// Two processes write and backfill part of the log, and stay open; a third
// process then opens the file and takes over the state they published
// instead of scanning the log. Its backfill proof reads the database's
// first page, which encryption makes unlike a plain header.
TEST_P(MultiprocessDatabase, LateOpenerAfterABackfillSeesEveryCommit) {
  TempDir dir;
  const std::string path = dir / "late.db";
  const bool enc = encrypted();
  {
    Session s(path, enc);
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.integer("PRAGMA journal_mode=wal")) << s.error;
    ASSERT_TRUE(s.exec("CREATE TABLE t(v INTEGER PRIMARY KEY, pad TEXT)")) << s.error;
  }
  constexpr int kEach = 40;
  auto writer = [&](int who) {
    return std::make_unique<Child>([&, who](Child& ch) {
      Session s(path, enc);
      CK(s, s.ok());
      for (char cmd = ch.recv(); cmd == 'w' || cmd == 'c'; cmd = ch.recv()) {
        if (cmd == 'w') {
          for (int k = 0; k < kEach; ++k)
            CK(s, s.exec(fmt::format("INSERT INTO t VALUES({}, randomblob(700))", who * kEach + k)));
        } else {
          // Nobody else is mid-transaction now: the checkpoint backfills.
          auto busy = s.integer("PRAGMA wal_checkpoint(PASSIVE)");
          CK(s, busy && *busy == 0);
        }
        ch.send('k');
      }
      auto n = s.integer("SELECT count(*) FROM t");
      CK(s, n);
      return *n == 2 * kEach + 1 ? 0 : s.fail(__LINE__);
    });
  };
  auto a = writer(0);
  auto b = writer(1);
  a->send('w');
  ASSERT_EQ(a->recv(), 'k');
  a->send('c');
  ASSERT_EQ(a->recv(), 'k');
  b->send('w');
  ASSERT_EQ(b->recv(), 'k');
  Child late([&](Child&) {
    Session s(path, enc);
    CK(s, s.ok());
    auto n = s.integer("SELECT count(*) FROM t");
    auto sum = s.integer("SELECT sum(v) FROM t");
    CK(s, n && sum);
    if (*n != 2 * kEach || *sum != (2 * kEach) * (2 * kEach - 1) / 2) {
      s.error = fmt::format("late opener saw {} rows, sum {}", *n, *sum);
      return s.fail(__LINE__);
    }
    CK(s, s.exec("INSERT INTO t VALUES(1000000, 'late')"));
    return 0;
  });
  ASSERT_EQ(late.wait(), 0);
  a->send('q');
  b->send('q');
  EXPECT_EQ(a->wait(), 0);
  EXPECT_EQ(b->wait(), 0);
  const int64_t count = 2 * kEach + 1;
  expect_rows(path, count, (2 * kEach) * (2 * kEach - 1) / 2 + 1000000);
  expect_sqlite3_reads(path, count);
}

// A writer killed at a random point, sometimes inside a commit, while
// another process keeps the database open: the survivor sees exactly the
// reported commits (or one more, when the kill fell inside a commit that
// reached the log), writes on without waiting for the dead process's locks,
// and a fresh open agrees.
TEST_P(MultiprocessDatabase, KilledWriterLeavesItsCommitsToTheSurvivors) {
  TempDir dir;
  const std::string path = dir / "kill.db";
  const bool enc = encrypted();
  {
    Session s(path, enc);
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.integer("PRAGMA journal_mode=wal")) << s.error;
    ASSERT_TRUE(s.exec("CREATE TABLE t(v INTEGER PRIMARY KEY, pad TEXT)")) << s.error;
  }
  Child survivor([&](Child& ch) {
    Session s(path, enc);
    CK(s, s.ok());
    for (int64_t next = 0;;) {
      const char cmd = ch.recv();
      if (cmd != 'c') return 0;
      const auto reported = static_cast<int64_t>(ch.recv_u64());
      auto n = s.integer("SELECT count(*) FROM t");
      CK(s, n);
      if (*n != next + reported && *n != next + reported + 1) {
        s.error = fmt::format("{} rows after {} earlier and {} reported", *n, next, reported);
        return s.fail(__LINE__);
      }
      // The dead writer's locks must not hold this one up.
      const auto start = std::chrono::steady_clock::now();
      CK(s, s.exec("BEGIN IMMEDIATE"));
      CK(s, s.exec(fmt::format("INSERT INTO t VALUES({}, 'survivor')", 1'000'000 + *n)));
      CK(s, s.exec("COMMIT"));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        s.error = "waited on a dead writer";
        return s.fail(__LINE__);
      }
      next = *n + 1;
      ch.send_u64(static_cast<uint64_t>(next));
    }
  });
  std::mt19937_64 pick(enc ? 11 : 7);
  constexpr size_t kOps = 40;
  for (int run = 0; run < 12; ++run) {
    const size_t commits = killed_writer::run(pick, run % 2 == 0, kOps, [&](const killed_writer::Child& c) {
      Session s(path, enc);
      if (!s.ok()) ::_exit(s.fail(__LINE__));
      for (size_t op = 0; op < kOps; ++op) {
        c.before(op);
        if (!s.exec("BEGIN IMMEDIATE")) ::_exit(s.fail(__LINE__));
        if (!s.exec("INSERT INTO t SELECT coalesce(max(v), 0) + 1, randomblob(2000) FROM t WHERE v < 1000000"))
          ::_exit(s.fail(__LINE__));
        if (!s.exec("COMMIT")) ::_exit(s.fail(__LINE__));
        c.committed();
        if (op % 7 == 3 && !s.checkpoint(op % 2 ? "PASSIVE" : "FULL")) ::_exit(s.fail(__LINE__));
      }
    });
    survivor.send('c');
    survivor.send_u64(commits);
    ASSERT_NE(survivor.recv_u64(), 0u) << "survivor failed after run " << run;
  }
  survivor.send('q');
  ASSERT_EQ(survivor.wait(), 0);
  int64_t total = 0;
  {
    Session s(path, enc);
    ASSERT_TRUE(s.ok()) << s.error;
    auto writers = s.integer("SELECT count(*) FROM t WHERE v < 1000000");
    auto survivors = s.integer("SELECT count(*) FROM t WHERE v >= 1000000");
    ASSERT_TRUE(writers && survivors) << s.error;
    EXPECT_EQ(*survivors, 12);
    // Writers' rows are numbered without gaps: nothing half-committed.
    EXPECT_EQ(s.integer("SELECT coalesce(max(v), 0) FROM t WHERE v < 1000000"), *writers);
    total = *writers + *survivors;
  }
  expect_sqlite3_reads(path, total);
}

// A process keeps its page cache across read transactions and drops only
// the pages another process's commits wrote: rows changed on pages the
// reader had cached, pages split and freed by the writer, and commits after
// a log restart (a new generation, whose frames name nothing of the old one)
// are all seen on the reader's next read.
TEST_P(MultiprocessDatabase, ACachedPageChangedByAnotherProcessIsReadAgain) {
  TempDir dir;
  const std::string path = dir / "cache.db";
  {
    Session s(path, encrypted());
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.integer("PRAGMA journal_mode=wal")) << s.error;
    ASSERT_TRUE(s.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, pad BLOB)")) << s.error;
    ASSERT_TRUE(s.exec("INSERT INTO t SELECT value, 0, zeroblob(200) FROM generate_series(1, 2000)")) << s.error;
  }
  Child writer([&](Child& ch) {
    Session s(path, encrypted());
    CK(s, s.ok());
    ch.send('o');
    // Each round: one row per page region changed, rows deleted (pages
    // freed and merged) and inserted in the middle (pages split).
    for (char cmd; (cmd = ch.recv()) != 'q';) {
      CK(s, s.exec("UPDATE t SET v = v + 1 WHERE k % 97 = 0"));
      CK(s, s.exec("DELETE FROM t WHERE k BETWEEN 500 AND 520"));
      CK(s, s.exec("INSERT INTO t VALUES(510, 1, zeroblob(3000))"));
      if (cmd == 'r') CK(s, s.checkpoint("TRUNCATE"));
      CK(s, s.exec("UPDATE t SET v = v + 1000 WHERE k = 1 OR k = 2000"));
      ch.send('k');
    }
    return 0;
  });
  Session reader(path, encrypted());
  ASSERT_TRUE(reader.ok()) << reader.error;
  ASSERT_EQ(writer.recv(), 'o');
  const std::string probe = "SELECT sum(v) * 100000 + count(*) FROM t";
  ASSERT_EQ(reader.integer(probe), 2000) << reader.error;
  // Rounds with and without a restart of the log between the commits.
  const std::vector<char> rounds = {'c', 'c', 'r', 'c', 'r', 'r', 'c'};
  int64_t v = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    writer.send(rounds[i]);
    ASSERT_EQ(writer.recv(), 'k');
    // 20 rows with k % 97 == 0 outside 500..520 (k = 97 * n, n = 1..20),
    // 21 deleted, one inserted with v = 1, then rows 1 and 2000.
    v += 20 * 1 + 2000;
    const int64_t rows = 2000 - 21 + 1;
    const int64_t expected = (v + 1) * 100000 + rows;
    EXPECT_EQ(reader.integer(probe), expected) << "round " << i << ": " << reader.error;
    EXPECT_EQ(reader.integer("SELECT length(pad) FROM t WHERE k = 510"), 3000) << reader.error;
  }
  writer.send('q');
  EXPECT_EQ(writer.wait(), 0);
}

// While engine processes share the file, a sqlite3 process must not write
// it: it knows nothing of their coordination file and would append to the
// log under them.
TEST(MultiprocessSqlite3, Sqlite3CannotWriteALiveDatabase) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "live.db";
  {
    Session s(path, false);
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.integer("PRAGMA journal_mode=wal")) << s.error;
    ASSERT_TRUE(s.exec("CREATE TABLE t(v)")) << s.error;
    ASSERT_TRUE(s.exec("INSERT INTO t VALUES(1)")) << s.error;
  }
  Child holder([&](Child& ch) {
    Session s(path, false);
    CK(s, s.ok());
    CK(s, s.exec("INSERT INTO t VALUES(2)"));
    ch.send('o');
    while (ch.recv() == 'w') {
      CK(s, s.exec("INSERT INTO t SELECT max(v) + 1 FROM t"));
      ch.send('k');
    }
    auto n = s.integer("SELECT count(*) FROM t");
    CK(s, n);
    return *n == 4 ? 0 : s.fail(__LINE__);
  });
  ASSERT_EQ(holder.recv(), 'o');
  const std::string out = quarn_test::sqlite3_output("INSERT INTO t VALUES(100);", path);
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  // The engine's processes go on writing, and sqlite3 reads what they wrote.
  for (int i = 0; i < 2; ++i) {
    holder.send('w');
    ASSERT_EQ(holder.recv(), 'k');
  }
  holder.send('q');
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA integrity_check; SELECT group_concat(v) FROM t;", path), "ok\n1,2,3,4\n");
}

// VACUUM would move pages under other processes' readers and frame
// indexes: the mode refuses it even where VACUUM is switched on, and the
// database goes on.
TEST(MultiprocessRefusals, Vacuum) {
  TempDir dir;
  const std::string path = dir / "vacuum.db";
  Session s(path, false, true);
  ASSERT_TRUE(s.ok()) << s.error;
  ASSERT_TRUE(s.exec("CREATE TABLE t(v)")) << s.error;
  ASSERT_TRUE(s.exec("INSERT INTO t VALUES(1)")) << s.error;
  EXPECT_FALSE(s.exec("VACUUM"));
  EXPECT_EQ(s.error, "VACUUM: Parse error: VACUUM is incompatible with experimental multiprocess WAL");
  EXPECT_TRUE(s.exec("INSERT INTO t VALUES(2)")) << s.error;
  EXPECT_EQ(s.integer("SELECT count(*) FROM t"), 2) << s.error;
}

INSTANTIATE_TEST_SUITE_P(Pages, MultiprocessDatabase, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
