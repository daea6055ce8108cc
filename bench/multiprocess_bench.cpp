// Two writer and two reader processes on one database file, here with the
// multiprocess log and in SQLite with its own shared-memory log, one after
// the other in the same run: same schema, page size, synchronous setting,
// busy timeout and statement shapes (a prepared one-row INSERT in its own
// transaction per commit, a prepared point SELECT per read). Reports commits
// and reads per second of both and checks both files hold every row their
// writers reported.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn/src/quarn.h"

namespace {

// Preloaded rows have keys 1 to kPreload. Readers draw from exactly that range, and the final row
// counts start from it.
constexpr int kPreload = 20'000;
constexpr int kWriters = 2;
constexpr int kReaders = 2;
constexpr double kSeconds = 3.0;

// Called in the parent and in forked children alike. _Exit runs no destructors or exit handlers,
// so a failing child doesn't act on state copied from the parent.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_multiprocess: %s\n", what.c_str());
  std::_Exit(1);
}

// What one process does: writer w (0-based) inserts rows numbered from its
// own range; a reader looks up random preloaded rows. Each op is one
// transaction. Returns the ops done before `until`.
struct Work {
  // run destroys the object through this base, and that is what closes the connection.
  virtual ~Work() = default;
  virtual void write(int64_t v) = 0;
  virtual void read(int64_t v) = 0;
};

class SqliteWork : public Work {
 public:
  explicit SqliteWork(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open");
    // A writer that finds the lock taken waits up to 10 seconds; without the timeout, the busy
    // error would end the process. WAL mode needs no setting here because the file keeps it from
    // create.
    exec("PRAGMA busy_timeout = 10000; PRAGMA synchronous = NORMAL;");
    prep("INSERT INTO t VALUES(?1, randomblob(100))", &ins_);
    prep("SELECT length(pad) FROM t WHERE v = ?1", &sel_);
  }
  ~SqliteWork() override {
    sqlite3_finalize(ins_);
    sqlite3_finalize(sel_);
    sqlite3_close(db_);
  }
  void write(int64_t v) override {
    sqlite3_bind_int64(ins_, 1, v);
    // No transaction is open, so the insert commits within this step and its cost falls inside the
    // timed loop.
    if (sqlite3_step(ins_) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(ins_);
  }
  void read(int64_t v) override {
    sqlite3_bind_int64(sel_, 1, v);
    if (sqlite3_step(sel_) != SQLITE_ROW || sqlite3_column_int64(sel_, 0) != 100)
      die(std::string("sqlite read: ") + sqlite3_errmsg(db_));
    // The select has stopped on its row and is still active. The reset ends its read transaction
    // and lets the next key be bound.
    sqlite3_reset(sel_);
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  void prep(const char* sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  sqlite3_stmt* sel_ = nullptr;
};

// Unwraps a result by moving its value out, or dies with the error's text. For a void result there
// is no value to move, so the function returns nothing.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

quarn::Database open_quarn(const std::string& path) {
  quarn::Builder b(path);
  b.set_feature(quarn::Feature::MultiprocessWal, true);
  return must(quarn::block_on(b.build()), "open");
}

// Member order matters: the connection is made from db_, and destruction runs in reverse, so the
// statements go first, then the connection, then the database.
class QuarnWork : public Work {
 public:
  explicit QuarnWork(const std::string& path) : db_(open_quarn(path)), conn_(must(db_.connect(), "connect")) {
    for (const char* p : {"PRAGMA busy_timeout = 10000", "PRAGMA synchronous = NORMAL"}) {
      auto rows = must(quarn::block_on(conn_.query(p)), p);
      while (must(quarn::block_on(rows.next()), p)) {
      }
    }
    ins_.emplace(must(conn_.prepare_now("INSERT INTO t VALUES(?1, randomblob(100))"), "prepare"));
    sel_.emplace(must(conn_.prepare_now("SELECT length(pad) FROM t WHERE v = ?1"), "prepare"));
  }
  void write(int64_t v) override { must(quarn::block_on(ins_->execute(std::tuple(v))), "insert"); }
  void read(int64_t v) override {
    auto rows = must(quarn::block_on(sel_->query(std::tuple(v))), "select");
    auto row = must(quarn::block_on(rows.next()), "step");
    if (!row) die("read: no row");
    auto len = must(row->get_value(0), "column");
    if (len.as_integer() != 100) die("read: wrong row");
  }

 private:
  quarn::Database db_;
  quarn::connection::Connection conn_;
  std::optional<quarn::Statement> ins_, sel_;
};

struct Rates {
  double commits_per_s = 0;
  double reads_per_s = 0;
  int64_t commits = 0;
};

// Forks the writers and readers, lets them open, starts them together and
// collects how many ops each did in kSeconds.
Rates run(const std::function<std::unique_ptr<Work>()>& open) {
  // The parent's view of one child: `to` carries the start signal down, `from` brings back the
  // ready byte and then the count.
  struct Kid {
    pid_t pid;
    int to, from;
    bool writer;
  };
  std::vector<Kid> kids;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) die("pipe");
    const bool writer = i < kWriters;
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      // Opened after the fork, so each process has its own connection; a SQLite connection must
      // not be carried across a fork.
      auto work = open();
      char c = 'r';
      // Reports ready, then blocks until the parent answers, which keeps opening and preparing out
      // of the measured time.
      if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) std::_Exit(2);
      std::mt19937_64 rnd(static_cast<uint64_t>(i) + 1);
      int64_t ops = 0;
      // The clock is checked before each op, so the last one may finish slightly late; the rates
      // still divide by kSeconds.
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
      while (std::chrono::steady_clock::now() < until) {
        // Writer 0 starts at key 1,000,000,000 and writer 1 at 2,000,000,000, so they collide
        // neither with each other nor with the preloaded keys.
        if (writer)
          work->write(1'000'000'000LL * (i + 1) + ops);
        else
          work->read(1 + static_cast<int64_t>(rnd() % kPreload));
        ++ops;
      }
      // _Exit would skip the destructor, so the connection is closed explicitly before the count
      // is sent.
      work.reset();
      if (::write(up[1], &ops, sizeof ops) != sizeof ops) std::_Exit(3);
      // Leaves here, as returning would take the child on into the parent's forking loop.
      std::_Exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    kids.push_back({pid, down[1], up[0], writer});
  }
  // Waits for every child before any is released. The parent has closed its copy of the write end,
  // so a child that dies yields a short read here and not a hang.
  for (auto& k : kids) {
    char c = 0;
    if (::read(k.from, &c, 1) != 1) die("a child failed to open");
  }
  for (auto& k : kids) {
    const char go = 'g';
    if (::write(k.to, &go, 1) != 1) die("go");
  }
  Rates r;
  for (auto& k : kids) {
    int64_t ops = 0;
    if (::read(k.from, &ops, sizeof ops) != sizeof ops) die("a child failed while running");
    int st = 0;
    ::waitpid(k.pid, &st, 0);
    // A child exits with 1 from die, 2 if the handshake fails and 3 if its count can't be sent.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a child exited badly");
    (k.writer ? r.commits_per_s : r.reads_per_s) += static_cast<double>(ops) / kSeconds;
    if (k.writer) r.commits += ops;
    ::close(k.to);
    ::close(k.from);
  }
  return r;
}

int64_t count_rows_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &s, nullptr) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW)
    die("count");
  const int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// Builds the same table and rows for either engine: SQLite numbers them with a recursive query,
// the other with generate_series.
void create(const std::string& path, bool ours) {
  const std::string ddl =
      "PRAGMA journal_mode=wal; CREATE TABLE t(v INTEGER PRIMARY KEY, pad BLOB);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(kPreload) + ") INSERT INTO t SELECT x, randomblob(100) FROM c;";
  if (!ours) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr))
      die("create");
    sqlite3_close(db);
    return;
  }
  // These handles close on return, so the parent holds no open database when run forks.
  auto db = open_quarn(path);
  auto conn = must(db.connect(), "connect");
  auto mode = must(quarn::block_on(conn.query("PRAGMA journal_mode=wal")), "wal");
  while (must(quarn::block_on(mode.next()), "wal")) {
  }
  must(quarn::block_on(conn.execute("CREATE TABLE t(v INTEGER PRIMARY KEY, pad BLOB)")), "create");
  must(quarn::block_on(conn.execute("INSERT INTO t SELECT value, randomblob(100) FROM generate_series(1, " +
                                     std::to_string(kPreload) + ")")),
       "preload");
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_mp_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string ours_path = (dir / "ours.db").string();
  const std::string sqlite_path = (dir / "sqlite.db").string();
  create(ours_path, true);
  create(sqlite_path, false);

  const Rates ours = run([&] { return std::unique_ptr<Work>(new QuarnWork(ours_path)); });
  const Rates theirs = run([&] { return std::unique_ptr<Work>(new SqliteWork(sqlite_path)); });

  // Every commit a writer counted is in the file, read by SQLite in both
  // cases (ours after every process has closed it).
  const int64_t ours_rows = count_rows_sqlite(ours_path);
  const int64_t sqlite_rows = count_rows_sqlite(sqlite_path);
  // With 5,000 counted commits the file must hold 25,000 rows; a lost or uncounted insert breaks
  // the equality.
  if (ours_rows != kPreload + ours.commits) die(fmt::format("ours holds {} rows, expected {}", ours_rows, kPreload + ours.commits));
  if (sqlite_rows != kPreload + theirs.commits) die("sqlite lost rows");

  std::printf("%d writers, %d readers, %.0f s each, %d preloaded rows\n", kWriters, kReaders, kSeconds, kPreload);
  std::printf("%-10s %14s %14s\n", "", "commits/s", "reads/s");
  std::printf("%-10s %14.0f %14.0f\n", "ours", ours.commits_per_s, ours.reads_per_s);
  std::printf("%-10s %14.0f %14.0f\n", "sqlite", theirs.commits_per_s, theirs.reads_per_s);
  // Above 1 means SQLite was faster: 30,000 commits/s against 20,000 prints 1.50x.
  std::printf("time ratio (sqlite rate / ours): commits %.2fx, reads %.2fx\n",
              theirs.commits_per_s / ours.commits_per_s, theirs.reads_per_s / ours.reads_per_s);
  std::filesystem::remove_all(dir);
  return 0;
}
