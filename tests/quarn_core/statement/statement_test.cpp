// Statements on a connection: preparation, stepping, re-preparation,
// reset, result metadata, and what the busy handler makes of a locked
// database, over databases made by the sqlite3 command.
#include "quarn_core/statement/statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <time.h>

#include "../delayed_read_io.h"
#include "../translate/sql_harness.h"
#include "quarn_core/functions/external_func.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/log.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_ext/types.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::statement;

class StatementTest : public ::testing::Test {
 protected:
  static constexpr const char* kSetup =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b varchar(10), c, d REAL);"
      "CREATE TABLE u(x text, a int);"
      "INSERT INTO t VALUES (1, 'one', 10, 1.5), (2, 'two', 20, 2.5), (3, 'three', 30, 3.5);"
      "INSERT INTO u VALUES ('y', 1);";
  StatementTest() : db_(kSetup) {}

  const std::shared_ptr<Connection>& conn() { return db_.connection(); }

  StatementPtr must_prepare(std::string_view sql) {
    auto s = prepare(conn(), sql);
    EXPECT_TRUE(s.has_value()) << sql << ": " << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
  }

  std::vector<std::vector<Value>> rows(Statement& s) {
    auto r = s.run_collect_rows();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<std::vector<Value>>{};
  }

  quarn_test::SqlDb db_;
};

TEST_F(StatementTest, OnlyTheFirstCommandIsCompiled) {
  const std::string text = "  SELECT 1 ;  SELECT nonsense FROM nowhere; garbage(";
  auto s = must_prepare(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sql(), "SELECT 1 ;");
  // The offset stops where the next command's first token begins.
  EXPECT_EQ(text.substr(s->tail_offset()), "SELECT nonsense FROM nowhere; garbage(");
  EXPECT_EQ(rows(*s).size(), 1u);
}

TEST_F(StatementTest, TextsWithoutCommands) {
  for (const char* text : {"", "   ", ";;", "-- only a comment", "/* c */ ;"}) {
    SCOPED_TRACE(text);
    const int32_t nested = conn()->nesting_depth.load();
    for (auto origin : {PrepareOrigin::User, PrepareOrigin::Internal}) {
      auto s = prepare_with_origin(conn(), text, origin);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().to_string(), "Invalid argument supplied: The supplied SQL string contains no statements");
    }
    EXPECT_EQ(conn()->nesting_depth.load(), nested);
    auto q = query(conn(), text);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(q->has_value());
    EXPECT_TRUE(execute(conn(), text).has_value());
  }
}

TEST_F(StatementTest, InternalStatementsHoldANestedSlotAndAreNeverActive) {
  {
    auto s = prepare_with_origin(conn(), "SELECT a FROM t", PrepareOrigin::Internal);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(conn()->nesting_depth.load(), 1);
    ASSERT_EQ(*(*s)->step(), StepResult::Row);
    EXPECT_EQ(conn()->n_active_statements.load(), 0);
    EXPECT_FALSE((*s)->counted_active());
  }
  EXPECT_EQ(conn()->nesting_depth.load(), 0);
  // A failed internal preparation gives its unit back.
  EXPECT_FALSE(prepare_with_origin(conn(), "SELECT * FROM missing", PrepareOrigin::Internal).has_value());
  EXPECT_EQ(conn()->nesting_depth.load(), 0);
}

TEST_F(StatementTest, ClosedConnectionRefusesEveryEntry) {
  ASSERT_TRUE(conn()->close().has_value());
  const std::string closed = "Internal error: Connection closed";
  EXPECT_EQ(prepare(conn(), "SELECT 1").error().to_string(), closed);
  EXPECT_EQ(prepare(conn(), "").error().to_string(), closed);
  EXPECT_EQ(query(conn(), "SELECT 1").error().to_string(), closed);
  EXPECT_EQ(execute(conn(), "SELECT 1").error().to_string(), closed);
  EXPECT_EQ(pragma_query(conn(), "page_size").error().to_string(), closed);
}

TEST_F(StatementTest, ExplainListingsGetTheirOwnStateAndColumns) {
  auto e = must_prepare("EXPLAIN SELECT a FROM t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query_mode(), QueryMode::Explain);
  EXPECT_EQ(e->state().registers.size(), 8u);
  EXPECT_EQ(e->state().cursors.size(), 0u);
  EXPECT_EQ(e->column_count(), 8u);
  EXPECT_EQ(e->get_column_name(7), "comment");
  EXPECT_EQ(e->get_column_decltype(1), "TEXT");
  EXPECT_GT(rows(*e).size(), 3u);

  auto q = must_prepare("EXPLAIN QUERY PLAN SELECT a FROM t");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query_mode(), QueryMode::ExplainQueryPlan);
  EXPECT_EQ(q->state().registers.size(), 4u);
  EXPECT_EQ(q->column_count(), 4u);
  EXPECT_EQ(q->get_column_name(3), "detail");
  EXPECT_EQ(q->get_column_decltype(0), "INTEGER");
}

TEST_F(StatementTest, ActiveCountingAndInterruptFlag) {
  auto s = must_prepare("SELECT a FROM t");
  ASSERT_TRUE(s);
  ASSERT_EQ(*s->step(), StepResult::Row);
  EXPECT_EQ(conn()->n_active_statements.load(), 1);
  EXPECT_TRUE(s->step_in_progress());
  EXPECT_EQ(s->row()[0].as_integer(), 1);
  ASSERT_EQ(*s->step(), StepResult::Row);
  ASSERT_EQ(*s->step(), StepResult::Row);
  // The last active statement finishing clears a pending interrupt.
  conn()->interrupt_requested.store(true);
  conn()->interrupt_requested.store(false);
  ASSERT_EQ(*s->step(), StepResult::Done);
  EXPECT_EQ(conn()->n_active_statements.load(), 0);
  EXPECT_FALSE(s->step_in_progress());

  // An interrupted statement releases its unit and the flag is cleared.
  auto i = must_prepare("SELECT a FROM t");
  conn()->interrupt_requested.store(true);
  EXPECT_EQ(*i->step(), StepResult::Interrupt);
  EXPECT_EQ(conn()->n_active_statements.load(), 0);
  EXPECT_FALSE(conn()->interrupt_requested.load());
}

TEST_F(StatementTest, ExecuteReportsAnInterruptAsInterrupt) {
  conn()->interrupt_requested.store(true);
  auto r = execute(conn(), "SELECT a FROM t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TolveError::Kind::Interrupt);
  EXPECT_EQ(r.error().to_string(), "interrupt");
}

TEST_F(StatementTest, ExecuteRunsEveryCommandAndStopsAtTheFirstError) {
  auto ok = execute(conn(), "SELECT 1; SELECT a FROM t; SELECT x FROM u");
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
  auto r = execute(conn(), "SELECT 1; SELECT a FROM t; SELECT FROM WHERE");
  ASSERT_FALSE(r.has_value());
  auto missing = execute(conn(), "SELECT 1; SELECT * FROM missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("no such table"), std::string::npos);
}

TEST_F(StatementTest, StaleProgramIsPreparedAgainKeepingBoundValues) {
  auto s = must_prepare("SELECT b FROM t WHERE a = :k");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parameter_index(":k"), 1u);
  EXPECT_EQ(s->parameter_index(":K"), std::nullopt);
  s->bind_at(1, Value::integer(2));
  conn()->schema_change_counter.fetch_add(1);
  auto r = rows(*s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0].to_string(), "two");
  EXPECT_EQ(s->metrics().reprepares, 1u);
  // Reset keeps the binding; the program is current now.
  ASSERT_TRUE(s->reset().has_value());
  EXPECT_EQ(rows(*s).size(), 1u);
  EXPECT_EQ(s->metrics().reprepares, 1u);
}

// Runs after a reset prepare nothing: the program is the one compiled
// first, however often the statement runs with other bindings.
TEST_F(StatementTest, RunsAfterResetPrepareNothing) {
  auto s = must_prepare("SELECT b FROM t WHERE a = ?1");
  ASSERT_TRUE(s);
  const auto* program = s->program().prepared.get();
  for (int64_t k : {1, 2, 3, 4}) {
    s->bind_at(1, Value::integer(k));
    EXPECT_EQ(rows(*s).size(), k <= 3 ? 1u : 0u);
    ASSERT_TRUE(s->reset().has_value());
  }
  EXPECT_EQ(s->metrics().reprepares, 0u);
  EXPECT_EQ(s->program().prepared.get(), program);
}

namespace probe {
quarn_ext::types::Value one(void*, int32_t, const quarn_ext::types::Value*) {
  return quarn_ext::types::Value::from_integer(1);
}
quarn_ext::types::Value two(void*, int32_t, const quarn_ext::types::Value*) {
  return quarn_ext::types::Value::from_integer(2);
}
}  // namespace probe

// Compilations share one copy of the connection's symbol table while it
// stays as it is; a function registered, replaced or dropped between two
// compilations is what the second one sees.
TEST_F(StatementTest, CompilationsSeeTheSymbolTableAsItIsNow) {
  auto set_probe = [&](quarn_ext::types::Value (*fn)(void*, int32_t, const quarn_ext::types::Value*)) {
    std::unique_lock g(conn()->syms_lock);
    if (!fn) {
      conn()->syms.write().functions.erase("probe");
      return;
    }
    auto f = std::make_shared<functions::ExternalFunc>();
    f->name = "probe";
    f->narg = 0;
    auto impl = std::make_shared<quarn_ext::types::ExtFunc>();
    impl->scalar = fn;
    f->impl = impl;
    conn()->syms.write().functions["probe"] = f;
  };
  auto probe_result = [&]() -> std::string {
    auto s = prepare(conn(), "SELECT probe()");
    if (!s) return "error";
    auto r = (*s)->run_collect_rows();
    return r && r->size() == 1 ? (*r)[0][0].to_string() : "no row";
  };
  const auto first = compile_symbols(*conn());
  EXPECT_EQ(compile_symbols(*conn()), first);
  EXPECT_EQ(probe_result(), "error");
  set_probe(probe::one);
  EXPECT_EQ(probe_result(), "1");
  const auto with_one = compile_symbols(*conn());
  EXPECT_NE(with_one, first);
  EXPECT_EQ(compile_symbols(*conn()), with_one);
  set_probe(probe::two);
  EXPECT_EQ(probe_result(), "2");
  set_probe(nullptr);
  EXPECT_EQ(probe_result(), "error");
}

TEST_F(StatementTest, DeadlineFollowsTheConnectionsQueryTimeout) {
  conn()->query_timeout_ms.store(1500);
  auto s = must_prepare("SELECT a FROM t");
  const auto before = conn()->pager()->io()->current_time_monotonic().nanos;
  ASSERT_EQ(*s->step(), StepResult::Row);
  const auto after = conn()->pager()->io()->current_time_monotonic().nanos;
  ASSERT_TRUE(s->state().deadline);
  const unsigned __int128 limit = 1'500'000'000;
  EXPECT_GE((*s->state().deadline).nanos, before + limit);
  EXPECT_LE((*s->state().deadline).nanos, after + limit);
  ASSERT_TRUE(s->reset().has_value());
  EXPECT_FALSE(s->state().deadline);

  conn()->query_timeout_ms.store(0);
  ASSERT_EQ(*s->step(), StepResult::Row);
  EXPECT_FALSE(s->state().deadline);
  ASSERT_TRUE(s->reset().has_value());
}

// A Transaction instruction that reports what the test asks for a number of
// times before it lets the real one (the stand-in) run.
std::atomic<int> g_refusals{0};
TolveError::Kind g_refusal = TolveError::Kind::Busy;
vdbe::InsnHandler g_inner = nullptr;

Result<vdbe::InsnStep> refusing_transaction(const vdbe::Program& p, vdbe::ProgramState& s, const vdbe::Insn& insn,
                                            const std::shared_ptr<storage::Pager>& pager) {
  if (g_refusals.load() > 0) {
    g_refusals.fetch_sub(1);
    return Err(TolveError(g_refusal));
  }
  return g_inner(p, s, insn, pager);
}

class RefusingTransaction {
 public:
  RefusingTransaction(int times, TolveError::Kind kind) {
    g_refusals = times;
    g_refusal = kind;
    g_inner = vdbe::replace_handler(vdbe::insn::Transaction::kNumber, &refusing_transaction);
  }
  ~RefusingTransaction() {
    vdbe::replace_handler(vdbe::insn::Transaction::kNumber, g_inner);
    g_refusals = 0;
  }
};

TEST_F(StatementTest, BusyStepsWaitWithoutRunningTheProgram) {
  {
    // No handler: busy at once.
    RefusingTransaction busy(1, TolveError::Kind::Busy);
    auto s = must_prepare("SELECT a FROM t");
    EXPECT_EQ(*s->step(), StepResult::Busy);
    EXPECT_TRUE(s->busy_wait().has_value());
  }
  {
    // A 50 ms timeout: the lock goes away after three refusals.
    conn()->set_busy_timeout(0, 50'000'000);
    RefusingTransaction busy(3, TolveError::Kind::Busy);
    auto s = must_prepare("SELECT a FROM t");
    int ios = 0;
    StepResult r;
    while ((r = *s->step()) == StepResult::IO) ++ios;
    EXPECT_EQ(r, StepResult::Row);
    EXPECT_GE(ios, 3);
    EXPECT_EQ(g_refusals.load(), 0);
    ASSERT_EQ(rows(*s).size(), 2u);
    EXPECT_FALSE(s->busy_wait().has_value());
  }
  {
    // A lock held longer than the timeout: busy after the schedule.
    conn()->set_busy_timeout(0, 3'000'000);
    RefusingTransaction busy(1000, TolveError::Kind::Busy);
    auto s = must_prepare("SELECT a FROM t");
    StepResult r;
    int ios = 0;
    while ((r = *s->step()) == StepResult::IO) ++ios;
    EXPECT_EQ(r, StepResult::Busy);
    EXPECT_GE(ios, 2);
    EXPECT_EQ(s->busy_wait()->attempt, 2u);
  }
  conn()->set_busy_timeout(0, 0);
}

// A blocking run waiting out a locked database sleeps between its tries:
// spinning to the wake-up instant held a core the lock's holder needed, and
// writers on several threads ran at a fraction of one writer's rate.
TEST_F(StatementTest, BlockingRunSleepsOutTheBusyWait) {
  conn()->set_busy_timeout(0, 200'000'000);
  RefusingTransaction busy(1'000'000, TolveError::Kind::Busy);
  auto s = must_prepare("SELECT a FROM t");
  const auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto wall0 = std::chrono::steady_clock::now();
  const auto cpu0 = thread_cpu();
  auto r = s->run_collect_rows();
  const auto cpu = thread_cpu() - cpu0;
  const auto wall = std::chrono::steady_clock::now() - wall0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(TolveError::Kind::Busy));
  EXPECT_GE(wall, std::chrono::milliseconds(150));
  EXPECT_LT(cpu * 4, wall) << "cpu " << cpu.count() << " ns of " << wall.count() << " ns waited";
  conn()->set_busy_timeout(0, 0);
}

TEST_F(StatementTest, SchemaRetryGivesUpAfterFiftyRepreparations) {
  {
    RefusingTransaction changed(1000, TolveError::Kind::SchemaUpdated);
    auto s = must_prepare("SELECT a FROM t");
    auto r = s->step();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database schema changed");
    EXPECT_EQ(s->metrics().reprepares, 50u);
    EXPECT_EQ(conn()->n_active_statements.load(), 0);
  }
  {
    // Twice is enough to catch up; the step then runs.
    RefusingTransaction changed(2, TolveError::Kind::SchemaUpdated);
    auto s = must_prepare("SELECT a FROM t");
    EXPECT_EQ(*s->step(), StepResult::Row);
    EXPECT_EQ(s->metrics().reprepares, 2u);
    ASSERT_TRUE(s->reset().has_value());
  }
  {
    // Inside an explicit write transaction the retries stop after the
    // second re-preparation.
    RefusingTransaction changed(1000, TolveError::Kind::SchemaUpdated);
    auto s = must_prepare("SELECT a FROM t");
    conn()->auto_commit.store(false);
    conn()->set_tx_state(TransactionState::write());
    auto r = s->step();
    conn()->set_tx_state(TransactionState::none());
    conn()->auto_commit.store(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database schema changed");
    EXPECT_EQ(s->metrics().reprepares, 2u);
  }
}

// A change that returns rows is made whole before its first row: a reset
// after one row keeps every change, as sqlite3 (3.40.1) does (3, 1 and
// [13] rows below are what it leaves).
TEST_F(StatementTest, ResetAfterOneReturnedRowKeepsTheChange) {
  ASSERT_TRUE(execute(conn(), "CREATE TABLE r(a)"));
  const struct {
    const char* change;
    const char* left;
  } cases[] = {
      {"INSERT INTO r VALUES (1), (2), (3) RETURNING a", "3"},
      {"DELETE FROM r WHERE a < 3 RETURNING a", "1"},
      {"UPDATE r SET a = a + 10 RETURNING a", "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto s = must_prepare(c.change);
    ASSERT_EQ(*s->step(), StepResult::Row);
    ASSERT_TRUE(s->reset().has_value());
    EXPECT_EQ(db_.text(std::string_view(c.change).starts_with("UPDATE") ? "SELECT a FROM r" : "SELECT count(*) FROM r"),
              c.left);
    EXPECT_EQ(conn()->n_active_writes.load(), 0);
    EXPECT_TRUE(conn()->get_tx_state().is_none());
  }
  // Dropped after one row without a reset: the same.
  {
    auto s = must_prepare("INSERT INTO r VALUES (4), (5) RETURNING a");
    ASSERT_EQ(*s->step(), StepResult::Row);
  }
  EXPECT_EQ(db_.text("SELECT count(*) FROM r"), "3");
}

TEST_F(StatementTest, ResetOfAnUnstartedOrHalfReadStatement) {
  auto s = must_prepare("SELECT a FROM t");
  EXPECT_TRUE(s->reset().has_value());
  ASSERT_EQ(*s->step(), StepResult::Row);
  ASSERT_TRUE(s->reset().has_value());
  EXPECT_EQ(conn()->n_active_statements.load(), 0);
  EXPECT_FALSE(s->step_in_progress());
  EXPECT_EQ(rows(*s).size(), 3u);
  auto none = must_prepare("SELECT a FROM t WHERE a > 100");
  EXPECT_TRUE(rows(*none).empty());
}

// One prepared write run again and again inside an explicit transaction,
// each run ended by a reset: a run that finished keeps its row, one that
// failed on a constraint loses only its own, a reset before any step does
// nothing; the transaction stays open with no writer counted between runs.
// sqlite3 3.40.1 leaves the same rows.
TEST_F(StatementTest, ResetsInsideATransactionUndoOnlyTheFailedRuns) {
  ASSERT_TRUE(execute(conn(), "CREATE TABLE w(k INTEGER PRIMARY KEY, v TEXT UNIQUE); BEGIN"));
  auto ins = must_prepare("INSERT INTO w(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  const struct {
    int64_t k;
    const char* v;
    bool step;
    bool ok;
  } runs[] = {
      {1, "a", true, true},   {2, "a", true, false}, {1, "b", true, false},
      {5, "e", false, true},  {3, "c", true, true},  {4, "b", true, true},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.k);
    ins->bind_at(1, Value::integer(r.k));
    ins->bind_at(2, Value::text(r.v));
    if (r.step) {
      auto got = ins->step();
      ASSERT_EQ(got.has_value(), r.ok) << (got ? "" : got.error().to_string());
      if (got) {
        EXPECT_EQ(*got, StepResult::Done);
      }
    }
    ASSERT_TRUE(ins->reset().has_value());
    EXPECT_EQ(conn()->n_active_writes.load(), 0);
    EXPECT_EQ(conn()->n_active_statements.load(), 0);
    EXPECT_FALSE(conn()->get_tx_state().is_none());
  }
  ASSERT_TRUE(execute(conn(), "COMMIT"));
  EXPECT_EQ(db_.text("SELECT group_concat(k || v, ',') FROM w"), "'1a,3c,4b'");
}

// A statement run again keeps its B-tree cursors between runs. Whatever
// happened to the trees meanwhile (another statement's writes, a rollback,
// the table dropped and made again, a reset halfway through a scan), each
// run sees the trees as they are.
TEST_F(StatementTest, CursorsKeptAcrossRunsSeeTheTreesAsTheyAre) {
  ASSERT_TRUE(execute(conn(), "CREATE TABLE w(k INTEGER PRIMARY KEY, s TEXT UNIQUE, n INT); CREATE INDEX w_n ON w(n)"));
  auto ins = must_prepare("INSERT INTO w(s, n) VALUES (?1, ?2)");
  auto del = must_prepare("DELETE FROM w WHERE n = ?1");
  auto sum = must_prepare("SELECT count(*), sum(n) FROM w WHERE n >= 0");
  auto scan = must_prepare("SELECT s FROM w ORDER BY k");
  ASSERT_TRUE(ins && del && sum && scan);
  auto run = [&](Statement& st, std::vector<Value> args) {
    for (size_t i = 0; i < args.size(); ++i) st.bind_at(i + 1, args[i]);
    auto r = rows(st);
    EXPECT_TRUE(st.reset().has_value());
    return r;
  };
  auto totals = [&] {
    auto r = run(*sum, {});
    return r.empty() ? std::string() : r[0][0].to_string() + "|" + r[0][1].to_string();
  };
  // Enough rows to split the trees, the deletes taking out every third.
  int64_t expect_count = 0, expect_sum = 0;
  for (int64_t i = 0; i < 600; ++i) {
    run(*ins, {Value::text("key-" + std::to_string(i * 7919 % 600) + std::string(40, 'x')), Value::integer(i)});
    ++expect_count;
    expect_sum += i;
    if (i % 3 == 2) {
      run(*del, {Value::integer(i - 1)});
      --expect_count;
      expect_sum -= i - 1;
    }
    if (i % 100 == 99) {
      ASSERT_EQ(totals(), std::to_string(expect_count) + "|" + std::to_string(expect_sum)) << i;
    }
  }
  EXPECT_EQ(db_.text("PRAGMA integrity_check"), "'ok'");
  // A reset in the middle of a scan, then the rows it stood on deleted.
  ASSERT_EQ(*scan->step(), StepResult::Row);
  ASSERT_TRUE(scan->reset().has_value());
  ASSERT_TRUE(execute(conn(), "DELETE FROM w WHERE k <= 300"));
  EXPECT_EQ(run(*scan, {}).size(), static_cast<size_t>(db_.query("SELECT count(*) FROM w")->rows[0][0].as_integer()));
  // Rows added inside a transaction that rolls back are gone for the
  // kept cursors too; a unique key refused stays refused after it.
  const std::string before = totals();
  ASSERT_TRUE(execute(conn(), "BEGIN"));
  run(*ins, {Value::text("rolled back"), Value::integer(-5)});
  run(*ins, {Value::text("rolled back too"), Value::integer(7)});
  ASSERT_TRUE(execute(conn(), "ROLLBACK"));
  EXPECT_EQ(totals(), before);
  run(*ins, {Value::text("rolled back"), Value::integer(1)});
  ins->bind_at(1, Value::text("rolled back"));
  EXPECT_FALSE(ins->run_collect_rows().has_value());
  (void)ins->reset();
  // The table dropped and made again (its trees elsewhere): the kept
  // statements follow the new ones.
  ASSERT_TRUE(execute(conn(),
                      "DROP TABLE w; CREATE TABLE pad(x); INSERT INTO pad VALUES (zeroblob(20000));"
                      "CREATE TABLE w(k INTEGER PRIMARY KEY, s TEXT UNIQUE, n INT); CREATE INDEX w_n ON w(n)"));
  run(*ins, {Value::text("fresh"), Value::integer(3)});
  EXPECT_EQ(totals(), "1|3");
  EXPECT_EQ(db_.text("SELECT s, n FROM w"), "'fresh'|3");
  EXPECT_EQ(db_.text("PRAGMA integrity_check"), "'ok'");
}

// A statement run again after reset writes its text and record registers
// over the buffers of the last run: nothing of a longer earlier value may
// show through a shorter one, nor a value through NULL or a number.
TEST_F(StatementTest, RunsAfterResetShowNothingOfTheLastRun) {
  ASSERT_TRUE(execute(conn(), "CREATE TABLE v(k INTEGER PRIMARY KEY, s, t); CREATE INDEX v_s ON v(s)"));
  auto ins = must_prepare("INSERT INTO v(s, t) VALUES (?1, ?2)");
  auto echo = must_prepare("SELECT ?1, ?2, length(?1)");
  ASSERT_TRUE(ins && echo);
  const uint8_t bytes[] = {1, 2};
  const std::vector<Value> values = {Value::text(std::string(300, 'a')),
                                     Value::text("bb"),
                                     Value::text(""),
                                     Value::null(),
                                     Value::integer(7),
                                     Value::text(std::string(40, 'c')),
                                     Value::text("d"),
                                     Value::blob(std::span<const uint8_t>(bytes)),
                                     Value::text("long " + std::string(100, 'e'))};
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& a = values[i];
    const Value& b = values[(i + 3) % values.size()];
    ins->bind_at(1, a);
    ins->bind_at(2, b);
    ASSERT_TRUE(rows(*ins).empty());
    ASSERT_TRUE(ins->reset().has_value());
    echo->bind_at(1, a);
    echo->bind_at(2, b);
    auto r = rows(*echo);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].to_string(), a.to_string()) << i;
    EXPECT_EQ(r[0][1].to_string(), b.to_string()) << i;
    ASSERT_TRUE(echo->reset().has_value());
  }
  auto got = db_.query("SELECT s, t FROM v ORDER BY k");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->rows.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got->rows[i][0], values[i]) << i;
    EXPECT_EQ(got->rows[i][1], values[(i + 3) % values.size()]) << i;
  }
  EXPECT_EQ(db_.text("PRAGMA integrity_check"), "'ok'");
}

// One statement object reset from every point of a run (before its first
// step, after a few rows with its scan, join or correlated subquery open,
// at the end, after failing part-way) runs again as a statement just
// prepared runs: the reset leaves nothing of the run it ended (a subquery
// run once per run is run again), and the cursors kept between runs start
// over. The trees span many pages.
TEST_F(StatementTest, ARunAfterAResetFromAnyPointIsAFreshRun) {
  std::string fill = "CREATE TABLE g(a INTEGER PRIMARY KEY, b TEXT, c INT); CREATE INDEX g_c ON g(c);"
                     "CREATE TABLE h(a INT, d TEXT); INSERT INTO g VALUES ";
  std::string h = "; INSERT INTO h VALUES ";
  for (int i = 1; i <= 400; ++i) {
    const std::string sep = i > 1 ? "," : "";
    fill += fmt::format("{}({}, 'b{:03}{}', {})", sep, i, i * 37 % 400, std::string(30, 'x'), i * 13 % 50);
    h += fmt::format("{}({}, 'd{:03}')", sep, i * 7 % 400, i * 11 % 400);
  }
  ASSERT_TRUE(execute(conn(), fill + h));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // ?2 = kMin makes abs() overflow on the row a = 5 (and only there).
  const char* sqls[] = {
      "SELECT a, b FROM g WHERE c >= ?1 % 50 ORDER BY c, a",
      "SELECT g.a, h.d FROM g JOIN h ON h.a = g.a WHERE g.a >= ?1",
      "SELECT a, (SELECT count(*) FROM h WHERE h.a <= g.a AND h.d > g.b) FROM g WHERE a >= ?1",
      "SELECT c % 7, count(*), max(b) FROM g WHERE a >= ?1 GROUP BY 1 ORDER BY 2 DESC, 1",
      "SELECT a, b > (SELECT min(d) FROM h WHERE h.a > ?1 + 200) FROM g WHERE a >= ?1 LIMIT 20",
      "SELECT a, abs(?2 + 5 - a), (SELECT max(d) FROM h WHERE h.a = g.a) FROM g WHERE a >= ?1",
  };
  // Rows to take before the reset: none, a few, all; kFail binds kMin.
  constexpr int kAll = 1 << 20, kFail = -1;
  const int stops[] = {0, 1, 3, kAll, kFail, 2, 0, kAll, kFail, kAll};
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    const bool fails = std::string_view(sql).find("?2") != std::string_view::npos;
    auto bind = [&](Statement& st, int64_t lo, int64_t bias) {
      st.bind_at(1, Value::integer(lo));
      if (fails) st.bind_at(2, Value::integer(bias));
    };
    auto fresh = [&](int64_t lo) {
      auto st = must_prepare(sql);
      bind(*st, lo, 0);
      return rows(*st);
    };
    auto s = must_prepare(sql);
    ASSERT_TRUE(s);
    int64_t lo = 1;
    for (const int stop : stops) {
      SCOPED_TRACE(stop);
      if (stop == kFail && !fails) continue;
      bind(*s, lo, stop == kFail ? kMin : 0);
      bool failed = false;
      for (int taken = 0; taken < (stop == kFail ? kAll : stop);) {
        auto r = s->step();
        if (!r) {
          failed = true;
          break;
        }
        if (*r == StepResult::Done) break;
        if (*r == StepResult::Row) ++taken;
        else ASSERT_TRUE(s->pager()->io()->step());
      }
      EXPECT_EQ(failed, stop == kFail && lo <= 5);
      ASSERT_TRUE(s->reset().has_value());
      bind(*s, lo, 0);
      EXPECT_EQ(rows(*s), fresh(lo)) << "after a run reset at " << stop << ", ?1 = " << lo;
      ASSERT_TRUE(s->reset().has_value());
      lo = lo == 1 ? 3 : 1;
    }
  }
}

// Binds land on their own parameter whatever the order: appended to an
// emptied list, over a value already bound, or past a gap left NULL.
TEST_F(StatementTest, BindsInAnyOrderReachTheirParameters) {
  auto echo = must_prepare("SELECT ?1, ?2, ?3");
  ASSERT_TRUE(echo);
  struct Case {
    std::vector<std::pair<size_t, int64_t>> binds;
    std::vector<std::optional<int64_t>> want;
  };
  const std::vector<Case> cases = {
      {{{1, 10}, {2, 20}, {3, 30}}, {10, 20, 30}},
      {{{3, 30}, {1, 10}, {2, 20}}, {10, 20, 30}},
      {{{1, 10}, {2, 20}, {1, 11}, {3, 30}}, {11, 20, 30}},
      {{{2, 20}}, {std::nullopt, 20, std::nullopt}},
      {{{1, 10}, {3, 30}}, {10, std::nullopt, 30}},
      {{}, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    echo->clear_bindings();
    for (const auto& [at, v] : cases[k].binds) echo->bind_at(at, Value::integer(v));
    // The first bind makes room for the three parameters at once: a list
    // grown a bind at a time held room for four.
    if (!cases[k].binds.empty()) {
      EXPECT_EQ(echo->state().parameters.capacity(), 3u) << k;
    }
    auto r = rows(*echo);
    ASSERT_EQ(r.size(), 1u) << k;
    for (size_t i = 0; i < 3; ++i) {
      const auto& want = cases[k].want[i];
      EXPECT_EQ(r[0][i], want ? Value::integer(*want) : Value::null()) << k << " ?" << i + 1;
    }
    ASSERT_TRUE(echo->reset().has_value());
  }
}

// A run's registers keep their buffers for the next run, never their
// values: blobs and texts of other lengths, a number and NULL bound in turn
// (some runs left after their first row) each come back as bound.
TEST_F(StatementTest, ARunSeesOnlyItsOwnBindings) {
  auto echo = must_prepare("SELECT ?1, typeof(?1) FROM (VALUES (1), (2))");
  ASSERT_TRUE(echo);
  const Value cases[] = {
      Value::blob(std::vector<uint8_t>(40, 7)), Value::blob({1, 2, 3}), Value::blob(std::vector<uint8_t>{}),
      Value::text(std::string(50, 't')),        Value::blob(std::vector<uint8_t>(60, 9)), Value::integer(5),
      Value::null(),                            Value::blob({4}),                         Value::real(2.5),
      Value::text(std::string(30, 'u')),        Value::integer(-3),                       Value::integer(7),
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    if (cases[k].is_null()) echo->clear_bindings();
    else echo->bind_at(1, cases[k]);
    const bool whole = k % 2 == 0;
    std::vector<std::vector<Value>> got;
    if (whole) {
      got = rows(*echo);
    } else {
      auto r = echo->step();
      ASSERT_TRUE(r && *r == vdbe::StepResult::Row) << k;
      got.push_back({echo->column_value(0), echo->column_value(1)});
    }
    ASSERT_EQ(got.size(), whole ? 2u : 1u) << k;
    for (const auto& row : got) {
      EXPECT_EQ(row[0], cases[k]) << k;
      EXPECT_EQ(row[1].to_string(), std::string(cases[k].is_null() ? "null"
                                                : cases[k].is_blob() ? "blob"
                                                : cases[k].is_text() ? "text"
                                                : cases[k].is_float() ? "real"
                                                                      : "integer"))
          << k;
    }
    ASSERT_TRUE(echo->reset().has_value());
  }
}

// A bind between the first step of a run and its reset is refused and
// changes nothing the run reads; after the reset the list is bound again.
TEST_F(StatementTest, BindsDuringARunAreRefused) {
  auto echo = must_prepare("SELECT ?1 FROM (VALUES (1), (2))");
  ASSERT_TRUE(echo);
  for (const Value& late : {Value::integer(9), Value::real(1.5), Value::text("x"), Value::null()}) {
    ASSERT_TRUE(echo->bind_at(1, Value::integer(4)));
    for (int row = 0; row < 2; ++row) {
      auto r = echo->step();
      ASSERT_TRUE(r && *r == vdbe::StepResult::Row);
      EXPECT_EQ(echo->column_value(0), Value::integer(4));
      EXPECT_FALSE(echo->bind_at(1, late));
    }
    ASSERT_TRUE(echo->reset().has_value());
  }
}

// Statements that gather rowids in a row set keep the set, emptied, for
// their next run: each run of a prepared one, some left after their first
// row, finds what a statement prepared for that run alone finds, never the
// rowids an earlier run gathered.
TEST_F(StatementTest, RowSetsGatherOnlyTheirOwnRunsRowids) {
  for (const char* sql : {"CREATE TABLE g(id INTEGER PRIMARY KEY, a INT, b INT)", "CREATE INDEX g_a ON g(a)",
                          "CREATE INDEX g_b ON g(b)"}) {
    auto r = statement::execute(conn(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  auto fill = must_prepare("INSERT INTO g VALUES (?1, ?1 % 7, ?1 % 5)");
  ASSERT_TRUE(fill);
  for (int64_t i = 1; i <= 60; ++i) {
    fill->bind_at(1, Value::integer(i));
    (void)rows(*fill);
    ASSERT_TRUE(fill->reset().has_value());
  }
  const char* kOr = "SELECT id FROM g WHERE a = ?1 OR b = ?2";
  auto kept = must_prepare(kOr);
  ASSERT_TRUE(kept);
  auto bound_rows = [&](Statement& s, int64_t x, int64_t y, bool whole) {
    s.bind_at(1, Value::integer(x));
    s.bind_at(2, Value::integer(y));
    std::vector<std::vector<Value>> got;
    if (whole) {
      got = rows(s);
    } else if (auto r = s.step(); r && *r == vdbe::StepResult::Row) {
      got.push_back({s.column_value(0)});
    }
    EXPECT_TRUE(s.reset().has_value());
    return got;
  };
  const std::pair<int64_t, int64_t> cases[] = {{1, 2}, {3, 9}, {9, 9}, {0, 4}, {6, 0}, {1, 2}};
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto fresh = must_prepare(kOr);
    ASSERT_TRUE(fresh);
    const bool whole = k % 3 != 1;
    const auto want = bound_rows(*fresh, cases[k].first, cases[k].second, true);
    auto got = bound_rows(*kept, cases[k].first, cases[k].second, whole);
    if (whole) EXPECT_EQ(got, want) << k;
    else EXPECT_EQ(got, std::vector<std::vector<Value>>(want.begin(), want.begin() + std::min<size_t>(1, want.size()))) << k;
  }
  // A DELETE gathering the rowids of an index range, run again over ranges
  // that overlap: each run deletes only its own range's rows.
  auto del = must_prepare("DELETE FROM g WHERE a BETWEEN ?1 AND ?2");
  ASSERT_TRUE(del);
  for (const auto& [lo, hi] : {std::pair<int64_t, int64_t>{0, 1}, {5, 6}, {1, 2}}) {
    del->bind_at(1, Value::integer(lo));
    del->bind_at(2, Value::integer(hi));
    (void)rows(*del);
    ASSERT_TRUE(del->reset().has_value());
  }
  auto left = must_prepare("SELECT count(*), min(a), max(a) FROM g");
  ASSERT_TRUE(left);
  EXPECT_EQ(rows(*left), (std::vector<std::vector<Value>>{{Value::integer(18), Value::integer(3), Value::integer(4)}}));
}

// Binds wait for the run to end, as sqlite3 makes them wait (its library,
// 3.40.1, in the same run): from a run's first step until its reset a bind
// is refused and the run goes on with the values it began with. The
// registers of a run show the bound texts in place, so the texts are read
// again after each refusal, a long one (its own allocation) and a short one.
TEST_F(StatementTest, BindsDuringARunAreRefusedAsSqliteRefusesThem) {
  const std::string longer(40, 'q');
  struct Case {
    const char* sql;
    // b<text> bind ?1 to text, i bind ?1 to 7, s step, r reset.
    std::vector<std::string> script;
  };
  const std::vector<Case> cases = {
      {"SELECT ?1, length(?1) FROM (VALUES (1), (2), (3))",
       {"b" + longer, "s", "bx", "i", "s", "s", "s", "by", "r", "by", "s"}},
      {"SELECT ?1 FROM (VALUES (1), (2), (3)) ORDER BY 1", {"bshort", "s", "bz", "s", "s", "r", "s"}},
      {"SELECT max(?1), group_concat(?1) FROM (VALUES (1), (2))", {"b" + longer, "s", "bw", "s", "r", "s"}},
      {"SELECT ?1", {"s", "bafter", "s", "bafter", "r", "bafter", "s", "s", "r", "s"}},
  };
  auto text_of = [](const Value& v) { return v.is_null() ? std::string("NULL") : v.to_string(); };
  for (const Case& c : cases) {
    auto ours = must_prepare(c.sql);
    ASSERT_TRUE(ours);
    sqlite3* db = nullptr;
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &theirs, nullptr), SQLITE_OK);
    std::vector<std::string> got, want;
    for (const std::string& a : c.script) {
      if (a[0] == 'b' || a[0] == 'i') {
        const bool text = a[0] == 'b';
        const bool took = ours->bind_at(1, text ? Value::text(a.substr(1)) : Value::integer(7));
        const int rc = text ? sqlite3_bind_text(theirs, 1, a.c_str() + 1, -1, SQLITE_TRANSIENT)
                            : sqlite3_bind_int(theirs, 1, 7);
        got.push_back(took ? "bound" : "refused");
        want.push_back(rc == SQLITE_OK ? "bound" : rc == SQLITE_MISUSE ? "refused" : "other");
      } else if (a[0] == 's') {
        auto r = ours->step();
        while (r && *r == StepResult::IO) r = ours->step();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        std::string line = "done";
        if (*r == StepResult::Row) {
          line.clear();
          for (size_t i = 0; i < ours->column_count(); ++i) line += (i ? "|" : "") + text_of(ours->column_value(i));
        }
        got.push_back(line);
        line = "done";
        if (sqlite3_step(theirs) == SQLITE_ROW) {
          line.clear();
          for (int i = 0; i < sqlite3_column_count(theirs); ++i) {
            const unsigned char* t = sqlite3_column_text(theirs, i);
            line += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL"));
          }
        }
        want.push_back(line);
      } else {
        ASSERT_TRUE(ours->reset());
        sqlite3_reset(theirs);
      }
    }
    EXPECT_EQ(got, want) << c.sql;
    sqlite3_finalize(theirs);
    sqlite3_close(db);
  }
}

// A clear during a run is taken at once (sqlite3 takes it too, and frees
// the texts its current row still shows). Here the texts the run shows stay
// whole until the run ends: the row read again, and the rows after it, show
// the value the run began with or NULL, never freed bytes.
TEST_F(StatementTest, ClearDuringARunKeepsTheShownTextsWhole) {
  const std::string longer(40, 'q');
  for (const char* sql : {"SELECT ?1, ?1 || '' FROM (VALUES (1), (2), (3))",
                          "SELECT group_concat(?1) OVER (ORDER BY column1) FROM (VALUES (1), (2), (3))"}) {
    auto s = must_prepare(sql);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_at(1, Value::text(longer)));
    ASSERT_EQ(*s->step(), StepResult::Row) << sql;
    const Value first = s->column_value(0);
    s->clear_bindings();
    EXPECT_EQ(s->column_value(0), first) << sql;
    for (StepResult r; (r = *s->step()) == StepResult::Row;) {
      const Value v = s->column_value(0);
      EXPECT_TRUE(v.is_null() || v.to_string().find_first_not_of("q,") == std::string::npos) << sql;
    }
    ASSERT_TRUE(s->reset());
    ASSERT_EQ(*s->step(), StepResult::Row);
    EXPECT_TRUE(s->column_value(0).is_null()) << sql;
  }
}

// An emptied list of bound values keeps the room of a few slots for the
// next run and gives back that of a wide statement, whether cleared after
// the run (lent texts and numbers: nothing is set aside) or set aside
// during it (owned texts: given back at the reset); each rerun, bound
// anew, reads what it was bound.
TEST_F(StatementTest, AnEmptiedBindingListKeepsOnlyTheRoomOfAFewSlots) {
  struct Case {
    size_t width;
    bool owned;
    bool keeps_room;
  };
  const std::string text(40, 't');
  for (const Case c : {Case{3, false, true}, Case{3, true, true}, Case{600, false, false}, Case{600, true, false}}) {
    std::string sql = "SELECT ?1";
    for (size_t i = 2; i <= c.width; ++i) sql += fmt::format(", ?{}", i);
    auto s = must_prepare(sql);
    ASSERT_TRUE(s);
    for (int run = 0; run < 3; ++run) {
      ASSERT_TRUE(s->reset());
      for (size_t i = 1; i <= c.width; ++i) {
        const bool number = i % 2 == 0;
        ASSERT_TRUE(number ? s->bind_at(i, Value::integer(run))
                           : c.owned ? s->bind_at(i, Value::text(text))
                                     : s->bind_at(i, vdbe::BoundValue::lent_text(text)));
      }
      ASSERT_EQ(*s->step(), StepResult::Row);
      std::string got, want;
      for (size_t i = 1; i <= c.width; ++i) {
        got += s->column_value(i - 1).to_string();
        want += i % 2 == 0 ? std::to_string(run) : text;
      }
      EXPECT_EQ(got, want) << c.width << " run " << run;
      ASSERT_EQ(*s->step(), StepResult::Done);
      s->clear_bindings();
      const vdbe::ProgramExtras* x = s->state().extras_if();
      const size_t aside = x ? x->cleared_parameters.capacity() : 0;
      EXPECT_EQ(aside != 0, c.owned) << c.width << " run " << run;
      ASSERT_TRUE(s->reset());
      const size_t room = s->state().parameters.capacity() + (x ? x->cleared_parameters.capacity() : 0);
      EXPECT_EQ(room != 0, c.keeps_room) << c.width << " owned " << c.owned << " run " << run;
    }
  }
}

// The extras of a statement are made by the runs that use them, and a
// run again after the reset reads what the first one read (the JSON
// cache and the EXPLAIN queue emptied between runs, not kept stale).
TEST_F(StatementTest, ExtrasAreMadeOnlyByRunsThatUseThem) {
  struct Case {
    const char* sql;
    bool extras;
    size_t rows;
  };
  for (const Case c : {Case{"SELECT DISTINCT x FROM u WHERE a = 99", false, 0},
                       Case{"SELECT DISTINCT x FROM u", true, 1},
                       Case{"SELECT b FROM t WHERE a = 2", false, 1},
                       Case{"SELECT json_extract(b, '$.k') FROM (SELECT json_object('k', b) AS b FROM t)", true, 3},
                       Case{"EXPLAIN SELECT a FROM t", true, 0}}) {
    auto s = must_prepare(c.sql);
    ASSERT_TRUE(s);
    const auto first = rows(*s);
    if (c.rows) {
      EXPECT_EQ(first.size(), c.rows) << c.sql;
    }
    EXPECT_EQ(s->state().extras_if() != nullptr, c.extras) << c.sql;
    ASSERT_TRUE(s->reset());
    const auto again = rows(*s);
    ASSERT_EQ(again.size(), first.size()) << c.sql;
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i], first[i]) << c.sql << " row " << i;
  }
}

// A row taken out of a run is the caller's: it keeps its texts after the
// run is reset, bound anew and the statement dropped, though the run's
// registers only borrowed the bound text.
TEST_F(StatementTest, RowsTakenOutOfARunOwnTheirBoundTexts) {
  const std::string first(64, 'a'), second(64, 'b');
  std::vector<Value> row;
  {
    auto s = must_prepare("SELECT ?1, 'x' || ?1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_at(1, Value::text(first)));
    ASSERT_EQ(*s->step(), StepResult::Row);
    row = s->row();
    ASSERT_TRUE(s->reset());
    ASSERT_TRUE(s->bind_at(1, Value::text(second)));
    ASSERT_EQ(*s->step(), StepResult::Row);
  }
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].to_string(), first);
  EXPECT_EQ(row[1].to_string(), "x" + first);
}

TEST_F(StatementTest, ResultColumnsMatchSqlite) {
  struct Case {
    const char* sql;
    // Declared types ("" for none). The sqlite3 library (3.40.1) reports
    // the same except that it keeps a type's arguments ("varchar(10)") and
    // upper-cases the names it knows ("TEXT", "INT" for "text", "int").
    std::vector<std::string> decltypes;
  };
  const Case cases[] = {
      {"SELECT a FROM t", {"INTEGER"}},
      {"SELECT a AS z FROM t", {"INTEGER"}},
      {"SELECT t.a FROM t", {"INTEGER"}},
      {"SELECT a+1 FROM t", {""}},
      {"SELECT a + 1 AS s, c FROM t", {"", ""}},
      {"SELECT t.* FROM t", {"INTEGER", "varchar", "", "REAL"}},
      {"SELECT * FROM t, u", {"INTEGER", "varchar", "", "REAL", "text", "int"}},
      {"SELECT u.a, t.a FROM t JOIN u ON t.a = u.a", {"int", "INTEGER"}},
      {"SELECT upper(b) FROM t", {""}},
      {"SELECT 'lit', 1, NULL FROM t", {"", "", ""}},
      {"SELECT x FROM (SELECT a AS x FROM t)", {"INTEGER"}},
      {"SELECT s.b FROM (SELECT b FROM t) s", {"TEXT"}},  // sqlite3: varchar(10)
      {"SELECT (SELECT max(a) FROM t) AS m FROM u", {""}},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u)", {"INTEGER"}},
      {"SELECT count(*) FROM t", {""}},
      {"SELECT a, b FROM t UNION SELECT a, x FROM u", {"INTEGER", "varchar"}},
      {"SELECT CAST(c AS TEXT), b || 'x' FROM t", {"", ""}},
      {"SELECT A, B FROM T", {"INTEGER", "varchar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = must_prepare(c.sql);
    if (!s) continue;
    auto oracle = quarn_test::sqlite3_output(std::string(kSetup) + "\n.headers on\n.mode list\n" + c.sql + " LIMIT 1;");
    oracle = oracle.substr(0, oracle.find('\n'));
    std::string ours;
    for (size_t i = 0; i < s->column_count(); ++i) ours += (i ? "|" : "") + s->get_column_name(i);
    EXPECT_EQ(ours, oracle);
    ASSERT_EQ(s->column_count(), c.decltypes.size());
    for (size_t i = 0; i < c.decltypes.size(); ++i) {
      EXPECT_EQ(s->get_column_decltype(i).value_or(""), c.decltypes[i]) << i;
    }
  }
}

TEST_F(StatementTest, PreparedSqlIsLoggedWithoutKeys) {
  std::vector<std::string> seen;
  const auto old_level = log::level();
  log::set_level(log::Level::Debug);
  auto old = log::set_subscriber([&](log::Level, std::string_view m) { seen.emplace_back(m); });
  (void)prepare(conn(), "PRAGMA hexkey = 'deadbeefcafe'");
  log::set_subscriber(old);
  log::set_level(old_level);
  bool logged = false;
  for (const auto& m : seen) {
    EXPECT_EQ(m.find("deadbeefcafe"), std::string::npos) << m;
    logged = logged || m.rfind("Preparing: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// One prepared statement driven through a script on both engines (sqlite3's
// library, 3.40.1, over the same setup): resets keep the bound values and
// only a clear drops them; a reset in the middle of a scan, after a write
// that failed inside BEGIN, after an error or an interrupt starts the next
// run afresh; and each run sees the rows and the schema as the statements
// run between runs left them (a changed schema prepares the statement
// again, a kept cursor finds rows written since it was parked).
TEST_F(StatementTest, ResetScriptsRunAsSqliteRunsThem) {
  constexpr const char* kFill = "CREATE TABLE w(k INTEGER PRIMARY KEY, v TEXT UNIQUE);"
                                "INSERT INTO w VALUES (1, 'a'), (2, 'b'), (3, 'c');";
  struct Case {
    const char* sql;
    // b<n>=<int> bind ?n, B<n>=<text> bind ?n to text, c clear, s step,
    // r reset, i interrupt the connection, x<sql> run on the connection.
    std::vector<std::string> script;
  };
  const std::vector<Case> cases = {
      {"SELECT ?1, ?2", {"b1=5", "B2=" + std::string(40, 'z'), "s", "r", "s", "s", "r", "c", "s", "r", "b2=7", "s"}},
      {"SELECT k, v FROM w WHERE k >= ?1 ORDER BY k", {"b1=1", "s", "s", "r", "s", "s", "s", "s", "r", "b1=3", "s"}},
      {"SELECT k FROM w ORDER BY k", {"s", "i", "s", "r", "s", "s", "r", "s", "i", "r", "s"}},
      {"SELECT k, abs(?1 + k - 1) FROM w ORDER BY k",
       {"b1=-9223372036854775808", "s", "r", "s", "r", "b1=2", "s", "s"}},
      {"SELECT v FROM w WHERE k = ?1",
       {"b1=4", "s", "r", "xINSERT INTO w VALUES (4, 'd')", "s", "r", "xDELETE FROM w WHERE k = 4", "s", "r",
        "xUPDATE w SET v = 'e' WHERE k = 1", "b1=1", "s"}},
      {"SELECT * FROM w WHERE k = ?1",
       {"b1=2", "s", "r", "xALTER TABLE w ADD COLUMN z DEFAULT 9", "s", "r", "xCREATE INDEX w_z ON w(z)", "s", "r",
        "xDROP TABLE w", "s", "r", "xCREATE TABLE w(k INTEGER PRIMARY KEY, q)", "xINSERT INTO w VALUES (2, 'x')", "s"}},
      // Inside BEGIN: a failed run undoes only itself, a reset run again
      // writes again, a reset before the COMMIT ends nothing.
      {"INSERT INTO w(k, v) VALUES (?1, ?2)",
       {"xBEGIN", "b1=10", "B2=j", "s", "r", "b1=11", "s", "r", "B2=k", "s", "r", "xCOMMIT",
        "xSELECT group_concat(k || v, ',') FROM w"}},
      {"UPDATE w SET v = v || ?1 WHERE k >= 2 RETURNING k",
       {"xBEGIN", "B1=+", "s", "r", "xSELECT group_concat(v, ',') FROM w", "s", "s", "s", "r", "xROLLBACK",
        "xSELECT group_concat(v, ',') FROM w"}},
  };
  auto text_of = [](const Value& v) { return v.is_null() ? std::string("NULL") : v.to_string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    quarn_test::SqlDb ours_db(kFill);
    const std::shared_ptr<Connection>& oc = ours_db.connection();
    auto ours = prepare(oc, c.sql);
    ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
    sqlite3* db = nullptr;
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kFill, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &theirs, nullptr), SQLITE_OK);
    auto their_line = [&](sqlite3_stmt* st, int rc) -> std::string {
      if (rc == SQLITE_DONE) return "done";
      if (rc == SQLITE_INTERRUPT) return "interrupt";
      if (rc != SQLITE_ROW) return "error";
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        line += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL"));
      }
      return line;
    };
    auto our_line = [&](Statement& st) -> std::string {
      auto r = st.step();
      while (r && (*r == StepResult::IO || *r == StepResult::IoYield)) r = st.step();
      if (!r) return r.error().kind() == TolveError::Kind::Interrupt ? "interrupt" : "error";
      if (*r == StepResult::Done) return "done";
      if (*r == StepResult::Interrupt) return "interrupt";
      std::string line;
      for (size_t i = 0; i < st.column_count(); ++i) line += (i ? "|" : "") + text_of(st.column_value(i));
      return line;
    };
    std::vector<std::string> got, want;
    for (const std::string& a : c.script) {
      if (a[0] == 'b' || a[0] == 'B') {
        const int at = a[1] - '0';
        const std::string v = a.substr(3);
        ASSERT_TRUE((*ours)->bind_at(at, a[0] == 'b' ? Value::integer(std::stoll(v)) : Value::text(v)));
        ASSERT_EQ(a[0] == 'b' ? sqlite3_bind_int64(theirs, at, std::stoll(v))
                              : sqlite3_bind_text(theirs, at, v.c_str(), -1, SQLITE_TRANSIENT),
                  SQLITE_OK);
      } else if (a[0] == 'c') {
        (*ours)->clear_bindings();
        sqlite3_clear_bindings(theirs);
      } else if (a[0] == 's') {
        got.push_back(our_line(**ours));
        want.push_back(their_line(theirs, sqlite3_step(theirs)));
      } else if (a[0] == 'r') {
        // The reset's own answer differs by design (sqlite3 repeats the
        // last step's error); what it leaves behind is compared.
        (void)(*ours)->reset();
        sqlite3_reset(theirs);
      } else if (a[0] == 'i') {
        oc->interrupt_requested.store(true);
        sqlite3_interrupt(db);
      } else {
        const std::string sql = a.substr(1);
        auto once = prepare(oc, sql);
        got.push_back(once ? our_line(**once) : "error");
        sqlite3_stmt* st = nullptr;
        want.push_back(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK
                           ? their_line(st, sqlite3_step(st))
                           : "error");
        sqlite3_finalize(st);
      }
    }
    EXPECT_EQ(got, want);
    sqlite3_finalize(theirs);
    sqlite3_close(db);
  }
}

// A point lookup run again keeps the pages of its last descent between
// runs. Another connection's commits meanwhile (a changed row, splits that
// move rows to new pages, a deleted row, a tree emptied) must show in the
// next run: each one is compared with a statement prepared afresh.
TEST(StatementReset, KeptLookupsSeeOtherConnectionsCommits) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "k.db";
  db_test::sqlite(path,
                  "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                  "CREATE INDEX t_v ON t(v);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                  "INSERT INTO t SELECT i * 10, printf('%0100d', i) FROM n;");
  auto db = Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt);
  ASSERT_TRUE(db) << db.error().to_string();
  auto reader = (*db)->connect();
  auto writer = (*db)->connect();
  ASSERT_TRUE(reader && writer);
  auto by_id = prepare(*reader, "SELECT v FROM t WHERE id = ?1");
  auto by_v = prepare(*reader, "SELECT id FROM t WHERE v >= ?1 ORDER BY v LIMIT 1");
  ASSERT_TRUE(by_id && by_v);
  auto text = [](Statement& st, const Value& arg) {
    st.bind_at(1, arg);
    auto r = st.run_collect_rows();
    EXPECT_TRUE(r.has_value());
    (void)st.reset();
    return r && !r->empty() ? (*r)[0][0].to_string() : std::string("none");
  };
  auto fresh = [&](const char* sql, const Value& arg) {
    auto st = prepare(*reader, sql);
    EXPECT_TRUE(st.has_value());
    return st ? text(**st, arg) : std::string();
  };
  const std::vector<std::string> changes = {
      "UPDATE t SET v = 'changed' || v WHERE id = 1500",
      "INSERT INTO t SELECT id - 5, v || 'x' FROM t",
      "INSERT INTO t SELECT id - 2, v || 'y' FROM t",
      "DELETE FROM t WHERE id BETWEEN 1400 AND 1600",
      "DELETE FROM t",
      "INSERT INTO t VALUES (1500, 'back')",
  };
  const Value id = Value::integer(1500);
  const Value v = Value::text(std::string(97, '0') + "150");
  // The kept statements descend once before anything changes.
  EXPECT_EQ(text(**by_id, id), fresh("SELECT v FROM t WHERE id = ?1", id));
  EXPECT_EQ(text(**by_v, v), fresh("SELECT id FROM t WHERE v >= ?1 ORDER BY v LIMIT 1", v));
  for (const std::string& change : changes) {
    auto done = execute(*writer, change);
    ASSERT_TRUE(done) << change << ": " << done.error().to_string();
    EXPECT_EQ(text(**by_id, id), fresh("SELECT v FROM t WHERE id = ?1", id)) << change;
    EXPECT_EQ(text(**by_v, v), fresh("SELECT id FROM t WHERE v >= ?1 ORDER BY v LIMIT 1", v)) << change;
  }
  EXPECT_NE(text(**by_id, id), "none");
  // The reader's own savepoint rolled back: the pages it restores are new
  // copies, while the lookups kept the changed ones.
  for (const char* change : {"UPDATE t SET v = 'sp' || v", "DELETE FROM t"}) {
    ASSERT_TRUE(execute(*reader, "SAVEPOINT s"));
    ASSERT_TRUE(execute(*reader, change));
    EXPECT_EQ(text(**by_id, id), fresh("SELECT v FROM t WHERE id = ?1", id)) << change;
    EXPECT_EQ(text(**by_v, v), fresh("SELECT id FROM t WHERE v >= ?1 ORDER BY v LIMIT 1", v)) << change;
    ASSERT_TRUE(execute(*reader, "ROLLBACK TO s"));
    EXPECT_EQ(text(**by_id, id), fresh("SELECT v FROM t WHERE id = ?1", id)) << change << " rolled back";
    EXPECT_EQ(text(**by_v, v), fresh("SELECT id FROM t WHERE v >= ?1 ORDER BY v LIMIT 1", v)) << change << " rolled back";
    EXPECT_EQ(text(**by_id, id), "back");
    ASSERT_TRUE(execute(*reader, "RELEASE s"));
  }
}

// A write without RETURNING left waiting on a read halfway through its rows
// is undone by the reset: only a RETURNING statement keeps what it did.
TEST(StatementReset, UnfinishedWriteIsUndone) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "w.db";
  db_test::sqlite(path,
                  "PRAGMA journal_mode=WAL; CREATE TABLE r(a INTEGER PRIMARY KEY, b TEXT);"
                  "CREATE TABLE r2(a INTEGER PRIMARY KEY, b TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                  "INSERT INTO r SELECT i, printf('%0200d', i) FROM n;");
  {
    auto io = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
    auto db = Database::open_file_with_flags(io, path, OpenFlags::Create(), {}, std::nullopt);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    auto rows_in_r2 = [&] {
      auto check = prepare(*conn, "SELECT count(*) FROM r2");
      auto got = check ? (*check)->run_collect_rows() : Result<std::vector<std::vector<Value>>>(Err(check.error()));
      EXPECT_TRUE(got && got->size() == 1u) << (got ? "" : got.error().to_string());
      return got && got->size() == 1u ? (*got)[0][0] : Value();
    };
    // Ended by a reset, or dropped without one (which takes its own road:
    // nothing of its state is kept for another run).
    for (const bool dropped : {false, true}) {
      SCOPED_TRACE(dropped ? "dropped" : "reset");
      {
        auto s = prepare(*conn, "INSERT INTO r2 SELECT a, b FROM r");
        ASSERT_TRUE(s) << s.error().to_string();
        // Each read of a leaf of r waits, so the copy stops partway.
        for (int pending = 0; pending < 30; ++pending) {
          auto r = (*s)->step();
          ASSERT_TRUE(r) << r.error().to_string();
          ASSERT_EQ(*r, StepResult::IO);
          ASSERT_TRUE(io->step());
        }
        ASSERT_TRUE((*conn)->get_tx_state().is_write());
        EXPECT_NE(rows_in_r2(), Value::integer(0));
        if (!dropped) {
          ASSERT_TRUE((*s)->reset());
        }
      }
      EXPECT_EQ((*conn)->n_active_writes.load(), 0);
      EXPECT_EQ((*conn)->n_active_statements.load(), 0);
      EXPECT_TRUE((*conn)->get_tx_state().is_none());
      EXPECT_EQ(rows_in_r2(), Value::integer(0));
    }
    ASSERT_TRUE((*conn)->close());
  }
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check; SELECT count(*) FROM r2;"), "ok\n0");
}

}  // namespace
