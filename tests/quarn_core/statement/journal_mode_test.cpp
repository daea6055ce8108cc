// PRAGMA journal_mode and PRAGMA wal_checkpoint through SQL: the mode the
// header's versions name, the requests that change nothing, the refusals,
// and the switch between the write-ahead log and the multi-version mode
// with a stand-in store, on a back end that holds reads, writes and syncs
// of the database file back until the caller runs it. After a switch back
// to the log sqlite3 reads the file.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "../mv_store_double.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// ---- a back end that holds requests back and fails the database file's
// writes and syncs on demand

struct SwitchFaults {
  bool hold = false;
  bool fail_db_writes = false;
  // Syncs of the database file fail once page 1 was written on its own.
  bool fail_db_syncs = false;
  bool page1_written = false;
};

class SwitchIO;

class SwitchFile final : public io::File {
 public:
  SwitchFile(io::FileRef inner, SwitchIO* owner, bool is_db) : inner_(std::move(inner)), io_(owner), db_(is_db) {}
  Result<void> lock_file(bool e) override { return inner_->lock_file(e); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override;
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override;
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) override;
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override;
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  static Result<io::Completion> fail(io::Completion c, const char* op) {
    c.error(CompletionError::io_error(EIO, op));
    return c;
  }
  io::FileRef inner_;
  SwitchIO* io_;
  bool db_;
};

class SwitchIO final : public io::IO {
 public:
  SwitchFaults faults;
  size_t held = 0;

  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    io::FileRef f = QTRY(inner_->open_file(path, flags, direct));
    const bool is_db = path.ends_with(".db");
    return io::FileRef(std::make_shared<SwitchFile>(std::move(f), this, is_db));
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  Result<void> step() override {
    if (queue_.empty()) return {};
    auto run = std::move(queue_.front());
    queue_.pop_front();
    run();
    return {};
  }
  // Runs `op` at once, or later from step() while requests are held.
  io::Completion later(io::Completion c, std::function<void()> op) {
    if (!faults.hold) {
      op();
      return c;
    }
    ++held;
    queue_.push_back(std::move(op));
    return c;
  }

 private:
  std::shared_ptr<io::IO> inner_ = io::UnixIO::new_();
  std::deque<std::function<void()>> queue_;
};

Result<io::Completion> SwitchFile::pread(uint64_t pos, io::Completion c) {
  return io_->later(c, [f = inner_, pos, c] { (void)f->pread(pos, c); });
}
Result<io::Completion> SwitchFile::pwrite(uint64_t pos, io::BufferRef b, io::Completion c) {
  if (db_ && io_->faults.fail_db_writes) return fail(c, "write");
  if (db_ && pos == 0) io_->faults.page1_written = true;
  if (!db_) return inner_->pwrite(pos, std::move(b), std::move(c));
  return io_->later(c, [f = inner_, pos, b, c] { (void)f->pwrite(pos, b, c); });
}
Result<io::Completion> SwitchFile::pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) {
  if (db_ && io_->faults.fail_db_writes) return fail(c, "write");
  if (!db_) return inner_->pwritev(pos, std::move(b), std::move(c));
  return io_->later(c, [f = inner_, pos, b, c] { (void)f->pwritev(pos, b, c); });
}
Result<io::Completion> SwitchFile::sync(io::Completion c, io::FileSyncType t) {
  if (db_ && io_->faults.fail_db_syncs && io_->faults.page1_written) return fail(c, "sync");
  if (!db_) return inner_->sync(std::move(c), t);
  return io_->later(c, [f = inner_, c, t] { (void)f->sync(c, t); });
}

// ---- a database file made by sqlite3 and opened here

constexpr const char* kRows =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
    "INSERT INTO t SELECT value, printf('row %d', value) FROM generate_series(1, 300);";

struct File {
  db_test::TempDir dir;
  std::string path;
  std::shared_ptr<SwitchIO> io = std::make_shared<SwitchIO>();
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit File(const std::string& setup = std::string("PRAGMA journal_mode=WAL;") + kRows) : path(dir / "j.db") {
    db_test::sqlite(path, setup);
  }
  ~File() { close(); }
  void open(io::OpenFlags flags = io::OpenFlags::Create(), DatabaseOptions opts = {}) {
    auto d = Database::open_file_with_flags(io, path, flags, opts, std::nullopt);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    ASSERT_TRUE(c) << c.error().to_string();
    conn = *c;
  }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  // Rows as "a|b" lines, or "error: " and the error's display text.
  std::string sql(const std::string& text) { return rows_of(conn, text, RowsStyle{"NULL", false}); }
  // The same, counting the times the statement stopped to wait for I/O.
  std::string stepped(const std::string& text, size_t& waits) {
    auto s = statement::prepare(conn, text);
    if (!s) return "error: " + s.error().to_string();
    std::string out;
    for (;;) {
      auto r = (*s)->step();
      if (!r) return "error: " + r.error().to_string();
      if (*r == StepResult::Done) return out;
      if (*r == StepResult::Row) {
        out += (*s)->row().at(0).to_string();
        continue;
      }
      ++waits;
      if ((*s)->state().io_completions) {
        auto w = io->wait_for_completion(*(*s)->state().io_completions);
        if (!w) return "error: " + w.error().to_string();
      } else {
        (void)io->step();
      }
    }
  }
  std::pair<int, int> versions_on_disk() const {
    const auto b = db_test::read_file(path);
    return {b.at(18), b.at(19)};
  }
  uint64_t wal_size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path + "-wal", ec);
    return ec ? 0 : n;
  }
  // Makes the next read of page 1 go to the file.
  void forget_cached_pages() { ASSERT_TRUE(conn->pager()->clear_page_cache(false)); }
};

mvcc::HeaderBytes header_with_read_version(uint8_t v) {
  mvcc::HeaderBytes h{};
  h[18] = v;
  h[19] = v;
  return h;
}

// ---- the mode a header names

TEST(JournalMode, HeaderVersionsNameTheMode) {
  if (!have_sqlite3()) GTEST_SKIP();
  struct Case {
    const char* journal;
    io::OpenFlags flags;
    int patch;  // read and write version written while the file is open; -1 none
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DELETE", io::OpenFlags::ReadOnly(), -1, "delete"},  // a read-only open keeps version 1
      {"DELETE", io::OpenFlags::Create(), -1, "wal"},       // a writable open moves it to the log
      {"WAL", io::OpenFlags::Create(), -1, "wal"},
      {"WAL", io::OpenFlags::Create(), 255, "mvcc"},
      {"WAL", io::OpenFlags::Create(), 7, "error: Corrupt database: Invalid read_version: 7"},
      {"WAL", io::OpenFlags::Create(), 0, "error: Corrupt database: Invalid read_version: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} patch {}", c.journal, c.patch));
    File f(fmt::format("PRAGMA journal_mode={}; {}", c.journal, kRows));
    // sqlite3 names the mode of the file it made the same way.
    EXPECT_EQ(f.versions_on_disk().second == 1 ? "delete" : "wal", db_test::sqlite(f.path, "PRAGMA journal_mode;"));
    f.open(c.flags);
    if (c.patch >= 0) {
      db_test::patch(f.path, 18, {static_cast<uint8_t>(c.patch), static_cast<uint8_t>(c.patch)});
      f.forget_cached_pages();
    }
    EXPECT_EQ(f.sql("PRAGMA journal_mode"), c.expected);
    EXPECT_EQ(f.sql("PRAGMA main.journal_mode"), c.expected);
  }
}

// With a store the header is the store's: the transaction's copy when the
// connection holds one, else the committed one.
TEST(JournalMode, StoreHeadersNameTheMode) {
  if (!have_sqlite3()) GTEST_SKIP();
  File f;
  f.open();
  auto store = std::make_shared<FakeMvStore>(mvcc::MvStoreOpenArgs{.io = f.io, .path = f.path}, FakeStoreScript{});
  (void)f.db->exchange_mv_store(store);
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "error: Internal error: global_header not initialized");
  store->global = header_with_read_version(255);
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
  store->global = header_with_read_version(3);
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "error: Corrupt database: Invalid read_version: 3");
  f.conn->set_mv_tx_for_db(0, Connection::MvTx{.id = 9, .mode = 2});
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "error: No such transaction ID: 9");
  store->tx_headers.emplace_back(9, header_with_read_version(2));
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
  f.conn->set_mv_tx_for_db(0, std::nullopt);
  (void)f.db->exchange_mv_store(nullptr);
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
}

// A file whose header names the multi-version mode opens with its store,
// bootstrapped on a connection of its own before the open returns.
TEST(JournalMode, MultiVersionFileOpensWithItsStore) {
  if (!have_sqlite3()) GTEST_SKIP();
  InstallFakeStores fakes;
  File f;
  db_test::patch(f.path, 18, {255, 255});
  f.open();
  ASSERT_EQ(fakes.opened.size(), 1u);
  FakeMvStore& store = *fakes.opened[0];
  EXPECT_EQ(f.db->mv_store().get(), &store);
  EXPECT_EQ(store.counters->bootstraps_done, 1);
  EXPECT_TRUE(store.counters->bootstrap_flag_seen);
  EXPECT_FALSE(f.conn->is_mvcc_bootstrap_connection.load());
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "300");
  EXPECT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; PRAGMA journal_mode;"), "ok\nwal");
}

// ---- requests that change nothing, and refusals

TEST(JournalMode, RequestsThatChangeNothing) {
  if (!have_sqlite3()) GTEST_SKIP();
  InstallFakeStores fakes;
  File f;
  File other;
  DatabaseOptions opts;
  opts.enable_attach = 1;
  f.open(io::OpenFlags::Create(), opts);
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('in the log')"), "");
  const uint64_t wal = f.wal_size();
  ASSERT_GT(wal, 0u);
  for (const char* mode : {"DELETE", "truncate", "Persist", "MEMORY", "off", "nonsense", "'wal'", "WAL"}) {
    EXPECT_EQ(f.sql(fmt::format("PRAGMA journal_mode = {}", mode)), "wal") << mode;
  }
  // Asking for the mode in force does not checkpoint: the frames stay.
  EXPECT_EQ(f.wal_size(), wal);
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");

  // Inside a transaction the mode stays, and so does the transaction.
  ASSERT_EQ(f.sql("BEGIN"), "");
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('kept')"), "");
  EXPECT_EQ(f.sql("PRAGMA journal_mode = mvcc"), "wal");
  ASSERT_EQ(f.sql("COMMIT"), "");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t WHERE b = 'kept'"), "1");

  // Attached databases are never switched.
  ASSERT_EQ(f.sql(fmt::format("ATTACH '{}' AS aux", other.path)), "");
  EXPECT_EQ(f.sql("PRAGMA aux.journal_mode = experimental_mvcc"), "wal");
  EXPECT_EQ(f.sql("PRAGMA temp.journal_mode = mvcc").substr(0, 5), f.sql("PRAGMA temp.journal_mode").substr(0, 5));
  EXPECT_TRUE(fakes.opened.empty());
  EXPECT_EQ(f.versions_on_disk(), std::make_pair(2, 2));
  EXPECT_EQ(other.versions_on_disk(), std::make_pair(2, 2));
}

TEST(JournalMode, Refusals) {
  if (!have_sqlite3()) GTEST_SKIP();
  {
    File f;
    f.open(io::OpenFlags::ReadOnly());
    EXPECT_EQ(f.sql("PRAGMA journal_mode = mvcc"), "error: Error: Resource is read-only");
    EXPECT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  }
  {
    File f;
    f.open();
    f.db->opts.enable_multiprocess_wal = 1;
    EXPECT_EQ(f.sql("PRAGMA journal_mode = experimental_mvcc"),
              "error: Invalid argument supplied: journal_mode=mvcc is not supported with experimental multiprocess "
              "WAL: MVCC does not support multiprocess access");
  }
  {
    // Without a store to open (the build's opener removed after the open
    // installed it) the switch fails after page 1 was written: the old
    // versions go back, on disk and in what is read next.
    File f;
    f.open();
    const mvcc::MvStoreOpener installed = mvcc::install_mv_store_opener(nullptr);
    EXPECT_EQ(f.sql("PRAGMA journal_mode = mvcc"),
              "error: Invalid argument supplied: multi-version concurrency is not supported by this build");
    (void)mvcc::install_mv_store_opener(installed);
    EXPECT_EQ(f.versions_on_disk(), std::make_pair(2, 2));
    EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(f.db->mv_store(), nullptr);
    EXPECT_FALSE(f.conn->is_mvcc_bootstrap_connection.load());
    EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "300");
    f.close();
    EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check;"), "ok");
  }
}

// ---- the switch

TEST(JournalMode, SwitchesToMvccAndBackResumingAfterEveryWait) {
  if (!have_sqlite3()) GTEST_SKIP();
  InstallFakeStores fakes;
  File f;
  f.open();
  ASSERT_EQ(f.sql("INSERT INTO t(b) SELECT 'logged ' || a FROM t WHERE a <= 50"), "");
  ASSERT_GT(f.wal_size(), 0u);
  f.forget_cached_pages();
  f.io->faults.hold = true;

  size_t waits = 0;
  EXPECT_EQ(f.stepped("PRAGMA journal_mode = experimental_mvcc", waits), "mvcc");
  // Page 1's read, the checkpoint's reads, writes and sync, page 1's
  // write and sync, and the bootstrap's two waits.
  EXPECT_GE(waits, 9u);
  ASSERT_EQ(fakes.opened.size(), 1u);
  FakeMvStore& store = *fakes.opened[0];
  EXPECT_EQ(f.db->mv_store().get(), &store);
  EXPECT_EQ(f.wal_size(), 0u);
  EXPECT_EQ(f.versions_on_disk(), std::make_pair(255, 255));
  EXPECT_EQ(store.counters->bootstrap_calls, 3);
  EXPECT_EQ(store.counters->bootstraps_done, 1);
  EXPECT_TRUE(store.counters->bootstrap_flag_seen);
  EXPECT_FALSE(f.conn->is_mvcc_bootstrap_connection.load());
  EXPECT_EQ(store.args.path, std::filesystem::canonical(f.path).string());
  ASSERT_TRUE(store.global);
  EXPECT_EQ((*store.global)[19], 255);
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
  // Asking again for the mode in force changes nothing.
  EXPECT_EQ(f.sql("PRAGMA journal_mode = MVCC"), "mvcc");
  EXPECT_EQ(fakes.opened.size(), 1u);

  // The store checkpoints; it truncates unless passive checkpoints are on.
  f.io->faults.hold = false;
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('while mvcc')"), "");
  // A truncated log reports no frames, as sqlite3's TRUNCATE does.
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint"), "0|0|0");
  EXPECT_EQ(f.wal_size(), 0u);
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)"),
            "error: Invalid argument supplied: PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint");
  EXPECT_EQ(store.counters->checkpoints, 1);
  EXPECT_EQ(store.counters->modes.at(0), storage::CheckpointMode::Kind::Truncate);
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('while mvcc, in the log')"), "");

  f.io->faults.hold = true;
  waits = 0;
  const int steps_before = store.counters->checkpoint_steps;
  EXPECT_EQ(f.stepped("PRAGMA journal_mode = wal", waits), "wal");
  EXPECT_GE(waits, 5u);  // the store's two waits, page 1's read, write and sync
  EXPECT_EQ(store.counters->checkpoints, 2);
  EXPECT_EQ(store.counters->checkpoint_steps - steps_before, 4);
  EXPECT_EQ(store.counters->cleanups, 0);
  EXPECT_EQ(f.db->mv_store(), nullptr);
  EXPECT_EQ(f.versions_on_disk(), std::make_pair(2, 2));
  EXPECT_EQ(f.wal_size(), 0u);
  f.io->faults.hold = false;
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "352");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; PRAGMA journal_mode; SELECT count(*) FROM t;"),
            "ok\nwal\n352");
}

// A connection that asked for the store before a switch by another one
// answers the database's store after it, each time (a store it kept from
// before would take writes the file no longer reads); the stores it handed
// out live as long as the connection, as its other threads may still use
// one.
TEST(JournalMode, AnotherConnectionFollowsEverySwitch) {
  if (!have_sqlite3()) GTEST_SKIP();
  InstallFakeStores fakes;
  File f;
  f.open();
  auto other = f.db->connect();
  ASSERT_TRUE(other) << other.error().to_string();
  const auto store_of = [&] { return (*other)->mv_store_for_db(Connection::kMainDb).get(); };
  EXPECT_EQ(store_of(), nullptr);
  std::vector<std::weak_ptr<FakeMvStore>> stores;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(f.sql("PRAGMA journal_mode = experimental_mvcc"), "mvcc");
    ASSERT_EQ(fakes.opened.size(), stores.size() + 1);
    EXPECT_EQ(store_of(), fakes.opened.back().get());
    EXPECT_EQ(store_of(), f.db->mv_store().get());
    stores.push_back(fakes.opened.back());
    ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(store_of(), nullptr);
  }
  fakes.opened.clear();
  for (const auto& s : stores) EXPECT_FALSE(s.expired());
  (void)(*other)->close();
  other->reset();
  f.close();
  for (const auto& s : stores) EXPECT_TRUE(s.expired());
}

TEST(JournalMode, MultiVersionCheckpointFailures) {
  if (!have_sqlite3()) GTEST_SKIP();
  InstallFakeStores fakes;
  File f;
  f.open();
  ASSERT_EQ(f.sql("PRAGMA journal_mode = mvcc"), "mvcc");
  FakeMvStore& store = *fakes.opened.at(0);
  // A failed wait is handed to the checkpoint's clean-up, then returned.
  store.script.fail_wait = true;
  const std::string failed = f.sql("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_NE(failed.find("fake read"), std::string::npos) << failed;
  EXPECT_EQ(store.counters->cleanups, 1);
  store.script.fail_wait = false;
  // A failed step is returned as it is.
  store.script.fail_checkpoint_step = 1;
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(FULL)"), "error: Internal error: fake checkpoint failed");
  store.script.fail_checkpoint_step = 0;
  ASSERT_EQ(f.sql("BEGIN"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint"), "error: Runtime error: database table is locked");
  ASSERT_EQ(f.sql("COMMIT"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(RESTART)"), "0|0|0");
  EXPECT_EQ(store.counters->checkpoints, 3);
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
}

// A switch that fails leaves a header that names the mode the database is
// in, the store as it was (or none), and no bootstrap flag; the next try
// starts afresh and succeeds.
TEST(JournalMode, FailureInEachPhaseKeepsTheHeaderTrue) {
  if (!have_sqlite3()) GTEST_SKIP();
  enum class Fault { BusyReader, PageWrite, PageSync, StoreOpen, Bootstrap, StoreCheckpoint, PageWriteBack };
  struct Case {
    const char* name;
    Fault fault;
    bool from_mvcc;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"truncate checkpoint blocked by a reader", Fault::BusyReader, false, "error: Database is busy"},
      {"page 1 write fails", Fault::PageWrite, false, "write"},
      {"page 1 sync fails", Fault::PageSync, false, "sync"},
      {"store cannot open", Fault::StoreOpen, false, "error: Internal error: fake open failed"},
      {"bootstrap fails", Fault::Bootstrap, false, "error: Internal error: fake bootstrap failed"},
      {"store checkpoint fails", Fault::StoreCheckpoint, true, "error: Internal error: fake checkpoint failed"},
      {"page 1 write fails on the way back", Fault::PageWriteBack, true, "write"},
  };
  // With the stand-in store, then with the build's own store (which the
  // open installs) for the faults that are not the stand-in's.
  for (const bool real : {false, true}) {
  for (const Case& c : cases) {
    const bool scripted = c.fault == Fault::StoreOpen || c.fault == Fault::Bootstrap || c.fault == Fault::StoreCheckpoint;
    if (real && scripted) continue;
    SCOPED_TRACE(std::string(c.name) + (real ? ", the build's store" : ""));
    std::optional<InstallFakeStores> fakes;
    if (!real) fakes.emplace();
    File f;
    f.open();
    if (c.from_mvcc) {
      ASSERT_EQ(f.sql("PRAGMA journal_mode = mvcc"), "mvcc");
    }
    std::shared_ptr<Connection> reader;
    switch (c.fault) {
      case Fault::BusyReader:
        ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('in the log')"), "");
        reader = *f.db->connect();
        ASSERT_EQ(run(reader, "BEGIN"), "");
        ASSERT_EQ(rows_of(reader, "SELECT count(*) FROM t"), "301");
        break;
      case Fault::PageWrite:
      case Fault::PageWriteBack: f.io->faults.fail_db_writes = true; break;
      case Fault::PageSync: f.io->faults.fail_db_syncs = true; break;
      case Fault::StoreOpen: fakes->script_.fail_open = true; break;
      case Fault::Bootstrap: fakes->script_.fail_bootstrap_call = 2; break;
      case Fault::StoreCheckpoint: fakes->opened.at(0)->script.fail_checkpoint_step = 2; break;
    }
    const std::string target = c.from_mvcc ? "wal" : "mvcc";
    const std::string now = c.from_mvcc ? "mvcc" : "wal";
    const int version = c.from_mvcc ? 255 : 2;
    const std::string got = f.sql("PRAGMA journal_mode = " + target);
    if (c.error.starts_with("error: ")) {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_TRUE(got.starts_with("error: ") && got.find(c.error) != std::string::npos) << got;
    }
    f.io->faults = {};
    if (fakes) fakes->script_ = {};
    if (reader) {
      ASSERT_EQ(run(reader, "COMMIT"), "");
      ASSERT_TRUE(reader->close());
      reader.reset();
    }
    EXPECT_EQ(f.versions_on_disk(), std::make_pair(version, version));
    EXPECT_EQ(f.sql("PRAGMA journal_mode"), now);
    EXPECT_EQ(f.db->mv_store() != nullptr, c.from_mvcc);
    EXPECT_FALSE(f.conn->is_mvcc_bootstrap_connection.load());
    if (c.from_mvcc && fakes) fakes->opened.at(0)->script = {};
    // The next request starts again from the header and goes through.
    EXPECT_EQ(f.sql("PRAGMA journal_mode = " + target), target);
    if (!c.from_mvcc) {
      EXPECT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
    }
    EXPECT_EQ(f.versions_on_disk(), std::make_pair(2, 2));
    f.close();
    EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check;"), "ok");
  }
  }
}

// The build's own store through the ordinary open: the switch both ways
// resumes after every wait of its checkpoints, its bootstrap and page 1,
// the mode's rows survive a reopen, and sqlite3 reads the file afterwards.
TEST(JournalMode, TheBuildsStoreSwitchesResumingAfterEveryWait) {
  if (!have_sqlite3()) GTEST_SKIP();
  File f;
  f.open();
  ASSERT_EQ(f.sql("INSERT INTO t(b) SELECT 'logged ' || a FROM t WHERE a <= 50"), "");
  f.forget_cached_pages();
  f.io->faults.hold = true;
  size_t waits = 0;
  EXPECT_EQ(f.stepped("PRAGMA journal_mode = 'mvcc'", waits), "mvcc");
  EXPECT_GE(waits, 5u);
  f.io->faults.hold = false;
  ASSERT_NE(f.db->mv_store(), nullptr);
  ASSERT_NE(f.db->mv_store()->versions(), nullptr) << "the stand-in is not installed here";
  EXPECT_EQ(f.versions_on_disk(), std::make_pair(255, 255));
  EXPECT_EQ(f.wal_size(), 0u);
  EXPECT_FALSE(f.conn->is_mvcc_bootstrap_connection.load());
  EXPECT_EQ(f.sql("SELECT k, v FROM __quarn_internal_mvcc_meta"), "persistent_tx_ts_max|0");
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('while mvcc')"), "");
  ASSERT_EQ(f.sql("DELETE FROM t WHERE a <= 10"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('while mvcc, in the log')"), "");
  f.close();
  f.open();
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "342");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");

  f.io->faults.hold = true;
  waits = 0;
  EXPECT_EQ(f.stepped("PRAGMA journal_mode = wal", waits), "wal");
  EXPECT_GE(waits, 3u);
  f.io->faults.hold = false;
  EXPECT_EQ(f.db->mv_store(), nullptr);
  EXPECT_EQ(f.versions_on_disk(), std::make_pair(2, 2));
  EXPECT_EQ(f.wal_size(), 0u);
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "342");
  f.close();
  EXPECT_FALSE(std::filesystem::exists(f.path + "-log") && std::filesystem::file_size(f.path + "-log") > 0);
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; PRAGMA journal_mode; SELECT count(*) FROM t;"
                                    "SELECT b FROM t ORDER BY a DESC LIMIT 1;"),
            "ok\nwal\n342\nwhile mvcc, in the log");
}

}  // namespace
}  // namespace quarn_test
