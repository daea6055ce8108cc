// The C interface's threading rule, as a host sees it: connections of
// their own on one file for parallel work (every acknowledged write is
// there at the end, a writer waits out a lock up to its busy timeout), and
// one connection or one statement used from two threads at once (the
// second caller gets QUARN_MISUSE "concurrent use forbidden" and nothing
// breaks). The ThreadSanitizer build runs this binary too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn_sdk_kit/src/capi/quarn.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A status and the error text that came with it.
struct Status {
  quarn_status_code_t code;
  std::string text;
};

Status take(quarn_status_code_t code, const char* err) {
  Status s{code, err ? err : ""};
  quarn_str_deinit(err);
  return s;
}

class Db {
 public:
  explicit Db(const std::string& path) {
    quarn_database_config_t c{};
    c.path = path.c_str();
    const char* err = nullptr;
    auto rc = quarn_database_new(&c, &db_, &err);
    EXPECT_EQ(rc, QUARN_OK) << (err ? err : "");
    quarn_str_deinit(err);
    err = nullptr;
    rc = quarn_database_open(db_, &err);
    EXPECT_EQ(rc, QUARN_OK) << (err ? err : "");
    quarn_str_deinit(err);
  }
  ~Db() { quarn_database_deinit(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  quarn_connection_t* connect() const {
    quarn_connection_t* c = nullptr;
    const char* err = nullptr;
    auto rc = quarn_database_connect(db_, &c, &err);
    EXPECT_EQ(rc, QUARN_OK) << (err ? err : "");
    quarn_str_deinit(err);
    return c;
  }

 private:
  const quarn_database_t* db_ = nullptr;
};

struct Conn {
  explicit Conn(quarn_connection_t* c) : c(c) {}
  ~Conn() {
    const char* err = nullptr;
    EXPECT_EQ(quarn_connection_close(c, &err), QUARN_OK) << (err ? err : "");
    quarn_str_deinit(err);
    quarn_connection_deinit(c);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  quarn_connection_t* c;
};

struct Stmt {
  Stmt() = default;
  explicit Stmt(quarn_statement_t* s) : s(s) {}
  ~Stmt() { quarn_statement_deinit(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  quarn_statement_t* s = nullptr;
};

Status prepare(quarn_connection_t* c, const char* sql, Stmt& out) {
  const char* err = nullptr;
  auto rc = quarn_connection_prepare_single(c, sql, &out.s, &err);
  return take(rc, err);
}

// Runs one statement to its end.
Status run(quarn_connection_t* c, const char* sql) {
  Stmt s;
  Status p = prepare(c, sql, s);
  if (p.code != QUARN_OK) return p;
  const char* err = nullptr;
  auto rc = quarn_statement_execute(s.s, nullptr, &err);
  return take(rc, err);
}

// The single integer a query returns.
int64_t scalar(quarn_connection_t* c, const char* sql) {
  Stmt s;
  Status p = prepare(c, sql, s);
  EXPECT_EQ(p.code, QUARN_OK) << sql << ": " << p.text;
  if (p.code != QUARN_OK) return -1;
  const char* err = nullptr;
  auto rc = quarn_statement_step(s.s, &err);
  Status st = take(rc, err);
  EXPECT_EQ(st.code, QUARN_ROW) << sql << ": " << st.text;
  return quarn_statement_row_value_int(s.s, 0);
}

// The first line of PRAGMA integrity_check.
std::string integrity(quarn_connection_t* c) {
  Stmt s;
  Status p = prepare(c, "PRAGMA integrity_check", s);
  if (p.code != QUARN_OK) return p.text;
  const char* err = nullptr;
  Status st = take(quarn_statement_step(s.s, &err), err);
  if (st.code != QUARN_ROW) return st.text;
  const char* text = quarn_statement_row_value_bytes_ptr(s.s, 0);
  const int64_t n = quarn_statement_row_value_bytes_count(s.s, 0);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

bool is_concurrent_use(const Status& s) { return s.code == QUARN_MISUSE && s.text == "concurrent use forbidden"; }

// Writers and readers, each thread with a connection of its own on one
// file. Every write goes in a transaction of two rows; readers must never
// see half of one, and at the end every write a writer saw acknowledged is
// in the file. A write may find the file locked for longer than the busy
// timeout under a loaded machine: it answers QUARN_BUSY and is tried again;
// nothing else may fail.
TEST(CapiThreads, ConnectionPerThreadOnOneFile) {
  quarn_test::TempDir dir;
  Db db(dir / "shared.db");
  {
    Conn setup(db.connect());
    ASSERT_EQ(run(setup.c, "CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, who INTEGER NOT NULL)").code,
              QUARN_DONE);
    ASSERT_EQ(run(setup.c, "CREATE INDEX t_grp ON t(grp)").code, QUARN_DONE);
  }
  constexpr int kWriters = 3, kReaders = 3, kWritesEach = 40;
  std::mutex mu;
  std::vector<std::string> failures;
  std::set<int64_t> acknowledged;
  std::atomic<int> writers_left{kWriters};
  auto failed = [&](const std::string& what) {
    std::lock_guard g(mu);
    if (failures.size() < 10) failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Conn conn(db.connect());
      quarn_connection_set_busy_timeout_ms(conn.c, 5000);
      for (int i = 0; i < kWritesEach; ++i) {
        const int64_t grp = w * 1000 + i;
        const std::string ins = "INSERT INTO t(grp, who) VALUES (" + std::to_string(grp) + ", " + std::to_string(w) +
                                "), (" + std::to_string(grp) + ", " + std::to_string(w) + ")";
        for (;;) {
          Status b = run(conn.c, "BEGIN IMMEDIATE");
          if (b.code == QUARN_BUSY) continue;
          if (b.code != QUARN_DONE) {
            failed("BEGIN: " + b.text);
            break;
          }
          Status s = run(conn.c, ins.c_str());
          Status c = s.code == QUARN_DONE ? run(conn.c, "COMMIT") : s;
          if (c.code == QUARN_DONE) {
            std::lock_guard g(mu);
            acknowledged.insert(grp);
            break;
          }
          // Not acknowledged: undone, and tried again when the lock was
          // the reason.
          (void)run(conn.c, "ROLLBACK");
          if (c.code != QUARN_BUSY) {
            failed("write: " + c.text);
            break;
          }
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      Conn conn(db.connect());
      quarn_connection_set_busy_timeout_ms(conn.c, 5000);
      int64_t last = 0;
      while (writers_left.load() > 0) {
        const int64_t n = scalar(conn.c, "SELECT count(*) FROM t");
        const int64_t torn = scalar(conn.c, "SELECT count(*) FROM (SELECT grp FROM t GROUP BY grp HAVING count(*) != 2)");
        if (n < last) failed("row count went back from " + std::to_string(last) + " to " + std::to_string(n));
        if (n % 2 != 0 || torn != 0) failed("a reader saw half a transaction");
        last = n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(acknowledged.size(), size_t{kWriters * kWritesEach});
  // A connection opened afterwards, on a database handle of its own, finds
  // every acknowledged write and nothing else.
  Db again(dir / "shared.db");
  Conn check(again.connect());
  EXPECT_EQ(scalar(check.c, "SELECT count(*) FROM t"), int64_t(2 * acknowledged.size()));
  Stmt groups;
  ASSERT_EQ(prepare(check.c, "SELECT DISTINCT grp FROM t ORDER BY grp", groups).code, QUARN_OK);
  std::set<int64_t> found;
  const char* err = nullptr;
  while (quarn_statement_step(groups.s, &err) == QUARN_ROW) found.insert(quarn_statement_row_value_int(groups.s, 0));
  EXPECT_EQ(found, acknowledged);
  EXPECT_EQ(integrity(check.c), "ok");
}

// A writer that finds the file locked waits up to its busy timeout: with
// none it is refused at once, with one it goes through once the holder
// commits.
TEST(CapiThreads, BusyTimeoutWaitsForTheLockHolder) {
  quarn_test::TempDir dir;
  Db db(dir / "busy.db");
  Conn holder(db.connect());
  Conn waiter(db.connect());
  ASSERT_EQ(run(holder.c, "CREATE TABLE t(x)").code, QUARN_DONE);
  ASSERT_EQ(run(holder.c, "BEGIN IMMEDIATE").code, QUARN_DONE);
  ASSERT_EQ(run(holder.c, "INSERT INTO t VALUES (1)").code, QUARN_DONE);

  quarn_connection_set_busy_timeout_ms(waiter.c, 0);
  EXPECT_EQ(run(waiter.c, "INSERT INTO t VALUES (2)").code, QUARN_BUSY);

  quarn_connection_set_busy_timeout_ms(waiter.c, 20000);
  std::thread committer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run(holder.c, "COMMIT").code, QUARN_DONE);
  });
  const auto start = std::chrono::steady_clock::now();
  Status s = run(waiter.c, "INSERT INTO t VALUES (2)");
  const auto waited = std::chrono::steady_clock::now() - start;
  committer.join();
  EXPECT_EQ(s.code, QUARN_DONE) << s.text;
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(scalar(waiter.c, "SELECT count(*) FROM t"), 2);
}

// A host function that holds the step of one thread until released: while
// it runs, the connection is in use.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  quarn_connection_t* conn = nullptr;
  Status nested{QUARN_OK, {}};
};

quarn_ext_value hold(void* context, int32_t, const quarn_ext_value*) {
  auto* l = static_cast<Latch*>(context);
  // A call on the same connection from inside its own step is refused too.
  Stmt nested;
  l->nested = prepare(l->conn, "SELECT 1", nested);
  std::unique_lock g(l->mu);
  l->inside = true;
  l->cv.notify_all();
  l->cv.wait(g, [&] { return l->release; });
  quarn_ext_value v{};
  v.value_type = QUARN_EXT_INTEGER;
  v.value.integer = 7;
  return v;
}

TEST(CapiThreads, SecondCallerOfABusyConnectionIsRefused) {
  quarn_test::TempDir dir;
  Db db(dir / "one.db");
  Conn conn(db.connect());
  ASSERT_EQ(run(conn.c, "CREATE TABLE t(x)").code, QUARN_DONE);
  ASSERT_EQ(run(conn.c, "INSERT INTO t VALUES (1), (2)").code, QUARN_DONE);
  Latch latch;
  latch.conn = conn.c;
  const char* err = nullptr;
  ASSERT_EQ(quarn_connection_register_scalar_function(conn.c, "hold", 0, false, &latch, hold, nullptr, nullptr, &err),
            QUARN_OK);
  Stmt held, other, script, param;
  ASSERT_EQ(prepare(conn.c, "SELECT hold()", held).code, QUARN_OK);
  ASSERT_EQ(prepare(conn.c, "SELECT ?1", param).code, QUARN_OK);
  ASSERT_EQ(prepare(conn.c, "SELECT x FROM t ORDER BY x", other).code, QUARN_OK);
  size_t tail = 0;
  ASSERT_EQ(quarn_connection_prepare_first(conn.c, "SELECT count(*) FROM t; SELECT 2", &script.s, &tail, &err),
            QUARN_OK);
  ASSERT_EQ(quarn_statement_step(other.s, &err), QUARN_ROW);

  Status first{};
  std::thread stepper([&] {
    const char* e = nullptr;
    auto rc = quarn_statement_step(held.s, &e);
    first = take(rc, e);
  });
  {
    std::unique_lock g(latch.mu);
    latch.cv.wait(g, [&] { return latch.inside; });
  }
  EXPECT_TRUE(is_concurrent_use(latch.nested)) << latch.nested.code << " " << latch.nested.text;

  // Everything that runs the connection is refused at once, on every
  // statement of it, the stepped one included.
  struct Call {
    const char* what;
    quarn_status_code_t (*call)(quarn_connection_t*, quarn_statement_t*, quarn_statement_t*, quarn_statement_t*,
                                const char**);
  };
  const Call calls[] = {
      {"prepare_single",
       [](quarn_connection_t* c, quarn_statement_t*, quarn_statement_t*, quarn_statement_t*, const char** e) {
         quarn_statement_t* s = nullptr;
         auto rc = quarn_connection_prepare_single(c, "SELECT 1", &s, e);
         quarn_statement_deinit(s);
         return rc;
       }},
      {"prepare_first",
       [](quarn_connection_t* c, quarn_statement_t*, quarn_statement_t*, quarn_statement_t*, const char** e) {
         quarn_statement_t* s = nullptr;
         size_t tail = 0;
         auto rc = quarn_connection_prepare_first(c, "SELECT 1; SELECT 2", &s, &tail, e);
         quarn_statement_deinit(s);
         return rc;
       }},
      {"close", [](quarn_connection_t* c, quarn_statement_t*, quarn_statement_t*, quarn_statement_t*,
                   const char** e) { return quarn_connection_close(c, e); }},
      // Refused before the path is looked at: no such file is no answer.
      {"load_extension", [](quarn_connection_t* c, quarn_statement_t*, quarn_statement_t*, quarn_statement_t*,
                            const char** e) { return quarn_connection_load_extension(c, "/nonexistent/ext.so", e); }},
      {"step held", [](quarn_connection_t*, quarn_statement_t* h, quarn_statement_t*, quarn_statement_t*,
                       const char** e) { return quarn_statement_step(h, e); }},
      {"step other", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t* o, quarn_statement_t*,
                        const char** e) { return quarn_statement_step(o, e); }},
      {"step script", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t*, quarn_statement_t* s,
                         const char** e) { return quarn_statement_step(s, e); }},
      {"execute other", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t* o, quarn_statement_t*,
                           const char** e) { return quarn_statement_execute(o, nullptr, e); }},
      {"reset other", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t* o, quarn_statement_t*,
                         const char** e) { return quarn_statement_reset(o, e); }},
      {"run_io other", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t* o, quarn_statement_t*,
                          const char** e) { return quarn_statement_run_io(o, e); }},
      {"finalize script", [](quarn_connection_t*, quarn_statement_t*, quarn_statement_t*, quarn_statement_t* s,
                             const char** e) { return quarn_statement_finalize(s, e); }},
  };
  for (const auto& c : calls) {
    const char* e = nullptr;
    auto rc = c.call(conn.c, held.s, other.s, script.s, &e);
    Status s = take(rc, e);
    EXPECT_TRUE(is_concurrent_use(s)) << c.what << ": " << s.code << " " << s.text;
  }
  // What touches only another statement's own state, and the settings,
  // are served meanwhile.
  EXPECT_EQ(quarn_statement_row_value_int(other.s, 0), 1);
  EXPECT_EQ(quarn_statement_column_count(other.s), 1);
  EXPECT_EQ(quarn_statement_bind_positional_int(param.s, 1, 5), QUARN_OK);
  EXPECT_EQ(quarn_statement_parameters_count(param.s), 1);
  EXPECT_TRUE(quarn_connection_get_autocommit(conn.c));
  quarn_connection_set_busy_timeout_ms(conn.c, 100);

  {
    std::lock_guard g(latch.mu);
    latch.release = true;
  }
  latch.cv.notify_all();
  stepper.join();
  ASSERT_EQ(first.code, QUARN_ROW) << first.text;
  EXPECT_EQ(quarn_statement_row_value_int(held.s, 0), 7);
  // The refused calls changed nothing: the other statement goes on from
  // its first row, the script statement was not finalized.
  EXPECT_EQ(quarn_statement_step(other.s, &err), QUARN_ROW);
  EXPECT_EQ(quarn_statement_row_value_int(other.s, 0), 2);
  EXPECT_EQ(quarn_statement_step(script.s, &err), QUARN_ROW);
  EXPECT_EQ(quarn_statement_row_value_int(script.s, 0), 2);
  EXPECT_EQ(quarn_statement_step(held.s, &err), QUARN_DONE);
  EXPECT_EQ(run(conn.c, "INSERT INTO t VALUES (3)").code, QUARN_DONE);
  EXPECT_EQ(scalar(conn.c, "SELECT count(*) FROM t"), 3);
}

// Threads sharing one connection and its statements with no order at all:
// each call works or is refused as concurrent use, nothing else happens,
// and the connection works afterwards with no transaction left open.
TEST(CapiThreads, ThreadsSharingConnectionAndStatement) {
  quarn_test::TempDir dir;
  Db db(dir / "shared_conn.db");
  Conn conn(db.connect());
  ASSERT_EQ(run(conn.c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)").code, QUARN_DONE);
  ASSERT_EQ(run(conn.c, "BEGIN").code, QUARN_DONE);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(run(conn.c, "INSERT INTO t(b) VALUES (hex(randomblob(20)))").code, QUARN_DONE);
  ASSERT_EQ(run(conn.c, "COMMIT").code, QUARN_DONE);
  Stmt shared;
  ASSERT_EQ(prepare(conn.c, "SELECT a, b FROM t WHERE a % 5 = 1 ORDER BY b", shared).code, QUARN_OK);
  std::atomic<int> worked{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 pick(static_cast<uint32_t>(i * 7919 + 1));
      Stmt own;
      for (int op = 0; op < 400; ++op) {
        const char* e = nullptr;
        quarn_status_code_t rc = QUARN_OK;
        switch (pick() % 6) {
          case 0: rc = quarn_statement_step(shared.s, &e); break;
          case 1: rc = quarn_statement_reset(shared.s, &e); break;
          case 2: {
            quarn_statement_deinit(own.s);
            own.s = nullptr;
            rc = quarn_connection_prepare_single(conn.c, "INSERT INTO t(b) VALUES ('x') RETURNING a", &own.s, &e);
            break;
          }
          case 3:
            if (own.s) rc = quarn_statement_step(own.s, &e);
            break;
          case 4:
            if (own.s) rc = quarn_statement_finalize(own.s, &e);
            break;
          case 5:
            (void)quarn_statement_row_value_kind(shared.s, 1);
            (void)quarn_statement_column_count(shared.s);
            break;
        }
        Status s = take(rc, e);
        if (s.code == QUARN_OK || s.code == QUARN_ROW || s.code == QUARN_DONE) {
          ++worked;
        } else if (is_concurrent_use(s)) {
          ++refused;
        } else if (s.text == "cannot start a write statement - SQL statements in progress") {
          // Another thread's INSERT stopped at its first RETURNING row
          // still holds the connection's one write statement.
          ++refused;
        } else if (!(s.code == QUARN_MISUSE && s.text == "statement has been finalized")) {
          std::lock_guard g(mu);
          if (failures.size() < 5) failures.push_back(std::to_string(s.code) + " " + s.text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(worked.load(), 0);
  const char* err = nullptr;
  ASSERT_EQ(quarn_statement_reset(shared.s, &err), QUARN_OK);
  EXPECT_TRUE(quarn_connection_get_autocommit(conn.c));
  EXPECT_EQ(run(conn.c, "INSERT INTO t(b) VALUES ('after')").code, QUARN_DONE);
  EXPECT_EQ(integrity(conn.c), "ok");
}

}  // namespace
