#include "quarn_sdk_kit/src/handle_api/statement.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "tests/quarn_sdk_kit/src/handle_api/handle_test_util.h"

namespace {

using namespace handle_test;
using quarn_core::Value;

class QuarnStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = connect(dir / "s.db");
    exec(*conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  }
  TempDir dir;
  std::shared_ptr<QuarnConnection> conn;
};

TEST_F(QuarnStatementTest, BindStepAndReset) {
  auto ins = prepare(*conn, "INSERT INTO t(b) VALUES (?1), (?2), (:x)");
  EXPECT_EQ(ins->parameters_count(), 3u);
  EXPECT_EQ(ins->bind_positional(0, Value::integer(1)).error().message(), "bind index must be non-zero");
  EXPECT_EQ(ins->bind_positional(4, Value::integer(1)).error().message(), "bind index 4 is out of bounds");
  ASSERT_TRUE(ins->bind_positional(1, Value::text("one")));
  ASSERT_TRUE(ins->bind_positional(2, Value::text("two")));
  ASSERT_TRUE(ins->bind_positional(3, Value::text("three")));
  auto r = ins->execute();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, QuarnStepStatus::Done);
  EXPECT_EQ(r->rows_changed, 3u);
  EXPECT_EQ(ins->n_change(), 3);
  // Reset unbinds: the same statement now inserts NULLs.
  ASSERT_TRUE(ins->reset());
  EXPECT_EQ(ins->n_change(), 0);
  ASSERT_TRUE(ins->execute());
  auto sel = prepare(*conn, "SELECT a, b FROM t ORDER BY a");
  EXPECT_EQ(rows(*sel), (std::vector<std::string>{"1|one", "2|two", "3|three", "4|", "5|", "6|"}));
  EXPECT_EQ(sel->row_width(), 0u);
  EXPECT_FALSE(sel->row_value_ref(0));
}

// From a run's first step until its reset every bind is refused with the
// misuse sqlite3 reports (3.40.1 says so for any position, even one out of
// range, and after the end of the run too); the run keeps its values.
TEST_F(QuarnStatementTest, BindsDuringARunAreMisuse) {
  auto sel = prepare(*conn, "SELECT ?1 FROM (VALUES (1), (2))");
  ASSERT_TRUE(sel->bind_positional(1, Value::text("first")));
  auto refused = [&](const char* when) {
    for (const auto& e : {sel->bind_positional(1, Value::text("second")).error(),
                          sel->bind_positional(9, Value::integer(1)).error(),
                          sel->bind_positionals(1, [](size_t) { return Value::null(); }).error()}) {
      EXPECT_EQ(e.kind(), QuarnError::Kind::Misuse) << when;
      EXPECT_EQ(e.message(), "bad parameter or other API misuse") << when;
    }
  };
  ASSERT_EQ(*sel->step(), QuarnStepStatus::Row);
  refused("between steps");
  EXPECT_EQ(sel->row_value_ref(0)->as_text(), "first");
  ASSERT_EQ(*sel->step(), QuarnStepStatus::Row);
  EXPECT_EQ(sel->row_value_ref(0)->as_text(), "first");
  ASSERT_EQ(*sel->step(), QuarnStepStatus::Done);
  refused("after the end");
  ASSERT_TRUE(sel->reset());
  ASSERT_TRUE(sel->bind_positional(1, Value::text("third")));
  EXPECT_EQ(rows(*sel), (std::vector<std::string>{"third", "third"}));
}

TEST_F(QuarnStatementTest, NamedPositions) {
  auto s = prepare(*conn, "SELECT ?3, :name, ?5");
  struct Case {
    const char* name;
    std::optional<size_t> position;
  };
  const Case cases[] = {
      {"?3", 3},      {"?+3", 3},      {":name", 4},    {"?5", 5},     {"?", std::nullopt},
      {"?+", std::nullopt}, {"?-", std::nullopt}, {"?0", std::nullopt}, {"?-3", std::nullopt},
      {"?3a", std::nullopt}, {"?4", std::nullopt}, {"?1", std::nullopt}, {"name", std::nullopt},
      {"?99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = s->named_position(c.name);
    if (c.position) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().debug();
      EXPECT_EQ(*p, *c.position) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().kind(), QuarnError::Kind::Error);
      EXPECT_EQ(p.error().message(), fmt::format("named parameter {} not found", c.name));
    }
  }
  EXPECT_EQ(s->parameter_name(0), std::nullopt);
  EXPECT_EQ(s->parameter_name(4), ":name");
}

TEST_F(QuarnStatementTest, ColumnMetadata) {
  auto s = prepare(*conn, "SELECT a, b AS bee, a + 1 FROM t");
  EXPECT_EQ(s->column_count(), 3u);
  EXPECT_EQ(*s->column_name(1), "bee");
  EXPECT_EQ(s->column_decltype(1), "TEXT");
  EXPECT_EQ(s->column_decltype(2), std::nullopt);
  EXPECT_EQ(s->column_name(3).error().message(), "column index out of bounds");
  EXPECT_EQ(s->column_decltype(3), std::nullopt);
  EXPECT_EQ(prepare(*conn, "EXPLAIN SELECT a FROM t")->column_count(), 8u);
  EXPECT_EQ(prepare(*conn, "EXPLAIN QUERY PLAN SELECT a FROM t")->column_count(), 4u);
}

// Finalizing a started statement ends it as reset does: a data change whose
// RETURNING rows were read is completed; a half-read query simply stops.
TEST_F(QuarnStatementTest, FinalizeEndsAStartedRun) {
  auto ins = prepare(*conn, "INSERT INTO t(b) VALUES ('x'), ('y'), ('z') RETURNING a");
  ASSERT_EQ(*ins->step(), QuarnStepStatus::Row);
  ASSERT_EQ(*ins->finalize(), QuarnStepStatus::Done);
  EXPECT_TRUE(ins->is_finalized());
  EXPECT_EQ(rows(*prepare(*conn, "SELECT count(*) FROM t")), std::vector<std::string>{"3"});

  auto sel = prepare(*conn, "SELECT a FROM t");
  ASSERT_EQ(*sel->step(), QuarnStepStatus::Row);
  ASSERT_EQ(*sel->finalize(), QuarnStepStatus::Done);
  EXPECT_TRUE(conn->engine()->auto_commit.load());
  exec(*conn, "DELETE FROM t");

  // Everything on a finalized statement is refused or neutral.
  ASSERT_EQ(*sel->finalize(), QuarnStepStatus::Done);
  for (const auto& e : {sel->step().error(), sel->execute().error(), sel->reset().error(), sel->run_io().error(),
                        sel->bind_positional(1, Value::null()).error(), sel->named_position("?1").error(),
                        sel->column_name(0).error()}) {
    EXPECT_EQ(e.kind(), QuarnError::Kind::Misuse);
    EXPECT_EQ(e.message(), "statement has been finalized");
  }
  EXPECT_EQ(sel->column_count(), 0u);
  EXPECT_EQ(sel->parameters_count(), 0u);
  EXPECT_EQ(sel->n_change(), 0);
  EXPECT_EQ(sel->column_decltype(0), std::nullopt);
}

TEST_F(QuarnStatementTest, CloseEmptiesEveryStatement) {
  auto a = prepare(*conn, "SELECT 1");
  auto b = prepare(*conn, "SELECT 2");
  EXPECT_EQ(a->id(), 1u);  // the fixture's CREATE TABLE was 0
  EXPECT_EQ(b->id(), 2u);
  a.reset();
  EXPECT_EQ(prepare(*conn, "SELECT 3")->id(), 3u);
  EXPECT_EQ(conn->tracked_statements()->slots.size(), 1u);
  ASSERT_TRUE(conn->close());
  EXPECT_TRUE(conn->tracked_statements()->slots.empty());
  EXPECT_EQ(b->step().error().message(), "statement has been finalized");
  EXPECT_EQ(*b->finalize(), QuarnStepStatus::Done);
}

// Every statement of the connection, singly prepared or from a script,
// shares its guard: while the connection is in use each guarded operation
// is refused without touching the engine, and afterwards all work.
TEST_F(QuarnStatementTest, GuardRefusesConcurrentUse) {
  exec(*conn, "INSERT INTO t(b) VALUES ('x'), ('y')");
  auto single = prepare(*conn, "SELECT b FROM t");
  auto first = conn->prepare_first("SELECT 2; SELECT 3");
  ASSERT_TRUE(first && *first);
  auto& [script, tail] = **first;
  EXPECT_EQ(tail, 10u);  // the start of the next statement
  ASSERT_EQ(*single->step(), QuarnStepStatus::Row);
  ASSERT_TRUE(conn->concurrent_guard()->try_acquire());
  for (QuarnStatement* s : {single.get(), script.get()}) {
    EXPECT_EQ(s->step().error().message(), "concurrent use forbidden");
    EXPECT_EQ(s->step().error().kind(), QuarnError::Kind::Misuse);
    EXPECT_EQ(s->execute().error().message(), "concurrent use forbidden");
    EXPECT_EQ(s->reset().error().message(), "concurrent use forbidden");
    EXPECT_EQ(s->finalize().error().message(), "concurrent use forbidden");
  }
  conn->concurrent_guard()->release();
  EXPECT_EQ(*single->step(), QuarnStepStatus::Row);
  EXPECT_EQ(rows(*single), std::vector<std::string>{});
  EXPECT_EQ(*script->step(), QuarnStepStatus::Row);
  ASSERT_TRUE(script->reset());
  ASSERT_TRUE(single->reset());
  EXPECT_EQ(rows(*single), (std::vector<std::string>{"x", "y"}));
  exec(*conn, "INSERT INTO t(b) VALUES ('z')");
}

// A host stepping, resetting and preparing on one connection from several
// threads at once: each call either works or is refused as concurrent use,
// nothing crashes, and the connection goes on working afterwards with no
// read or write left open.
TEST_F(QuarnStatementTest, ThreadsSharingAConnection) {
  std::vector<std::string> values(400, "(hex(randomblob(40)))");
  exec(*conn, fmt::format("INSERT INTO t(b) VALUES {}", fmt::join(values, ", ")));
  constexpr int kThreads = 4;
  std::atomic<int> refused{0}, worked{0}, failed{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto note = [&](const QuarnError& e) {
    if (e.kind() == QuarnError::Kind::Misuse && e.message() == "concurrent use forbidden") {
      ++refused;
      return;
    }
    ++failed;
    std::lock_guard g(failures_mu);
    if (failures.size() < 5) failures.push_back(e.debug());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 pick(static_cast<uint32_t>(i + 1));
      std::unique_ptr<QuarnStatement> s;
      // Each thread starts with a statement of its own: a refusal costs
      // nothing, so threads without one would spend their calls refused
      // while another prepares, and a run could end with none of them
      // having worked at all.
      while (!s) {
        auto p = conn->prepare_single("SELECT a, b FROM t WHERE a % 7 = 3 ORDER BY a DESC");
        if (p) s = std::move(*p);
        else if (p.error().kind() != QuarnError::Kind::Misuse) { note(p.error()); break; }
      }
      for (int op = 0; op < 600; ++op) {
        if (!s || pick() % 50 == 0) {
          if (pick() % 2) {
            auto p = conn->prepare_single("SELECT a, b FROM t WHERE a % 7 = 3 ORDER BY a DESC");
            if (!p) { note(p.error()); continue; }
            s = std::move(*p);
          } else {
            auto p = conn->prepare_first("SELECT count(*), max(b) FROM t WHERE a > 10; SELECT 1");
            if (!p) { note(p.error()); continue; }
            s = std::move((*p)->first);
          }
        }
        switch (pick() % 4) {
          case 0:
          case 1: {
            auto r = s->step();
            if (!r) note(r.error());
            else ++worked;
            break;
          }
          case 2: {
            auto r = s->reset();
            if (!r) note(r.error());
            else ++worked;
            break;
          }
          case 3: {
            auto r = s->execute();
            if (!r) note(r.error());
            else ++worked;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << fmt::format("{}", fmt::join(failures, "\n"));
  EXPECT_GT(worked.load(), 0);
  // Every statement above is gone: the connection holds no read, so a
  // write and a read both go through.
  exec(*conn, "INSERT INTO t(b) VALUES ('after')");
  auto check = prepare(*conn, "SELECT count(*), (SELECT b FROM t ORDER BY a DESC LIMIT 1) FROM t");
  EXPECT_EQ(rows(*check), std::vector<std::string>{"401|after"});
  auto integrity = prepare(*conn, "PRAGMA integrity_check");
  EXPECT_EQ(rows(*integrity), std::vector<std::string>{"ok"});
}

TEST_F(QuarnStatementTest, ErrorsKeepTheirKinds) {
  exec(*conn, "INSERT INTO t VALUES (1, 'a')");
  auto dup = prepare(*conn, "INSERT INTO t VALUES (1, 'b')");
  auto r = dup->execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Constraint);
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: t.a (19)");
  auto bad = conn->prepare_single("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QuarnError::Kind::Error);
  auto none = conn->prepare_first("  ;  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A locked database is waited out for the busy timeout, then reported busy.
TEST(QuarnStatement, BusyTimeoutWaitsThenReportsBusy) {
  TempDir dir;
  QuarnDatabaseConfig c;
  c.path = dir / "busy.db";
  auto db = open_db(c);
  auto conn = *db->connect();
  auto other = *db->connect();
  exec(*conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  exec(*conn, "BEGIN IMMEDIATE");
  exec(*conn, "INSERT INTO t(b) VALUES ('held')");
  other->set_busy_timeout_ms(150);
  auto ins = prepare(*other, "INSERT INTO t(b) VALUES ('waiting')");
  const auto start = std::chrono::steady_clock::now();
  auto r = ins->step();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Busy);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  exec(*conn, "COMMIT");
  ASSERT_TRUE(ins->reset());
  EXPECT_EQ(*ins->step(), QuarnStepStatus::Done);
}

}  // namespace
