// Statements, rows and connections of the embedding interface on an
// in-memory database, every operation run under the blocking wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "tests/quarn/src/sdk_test_util.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"

namespace {

using quarn::Error;
using quarn::Value;
using quarn::block_on;
using Rows = std::vector<std::vector<Value>>;

class SdkStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = block_on(quarn::Builder(":memory:").build());
    ASSERT_TRUE(d) << d.error().to_string();
    db_.emplace(std::move(*d));
    auto c = db_->connect();
    ASSERT_TRUE(c) << c.error().to_string();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(block_on(conn_->execute("CREATE TABLE t(a, b)")));
  }

  static quarn::Result<Rows> drain(quarn::rows::Rows& rows) {
    Rows out;
    for (;;) {
      auto r = block_on(rows.next());
      if (!r) return quarn::Err(r.error());
      if (!*r) return out;
      std::vector<Value> row;
      for (size_t i = 0; i < (*r)->column_count(); i++) row.push_back(*(*r)->get_value(i));
      out.push_back(std::move(row));
    }
  }
  // The rows as `each` lends them, every value copied during its own visit.
  static quarn::Result<Rows> lent(quarn::rows::Rows& rows) {
    Rows out;
    auto visit = [&](quarn::rows::RowView row) {
      std::vector<Value> copy;
      for (const auto& v : row) copy.push_back(quarn::value::from_engine(v.to_owned()));
      out.push_back(std::move(copy));
    };
    auto done = block_on(rows.each(visit));
    if (!done) return quarn::Err(done.error());
    return out;
  }
  template <class P = std::tuple<>>
  quarn::Result<Rows> select(std::string_view sql, P params = {}) {
    auto rows = block_on(conn_->query(sql, std::move(params)));
    if (!rows) return quarn::Err(rows.error());
    return drain(*rows);
  }

  std::optional<quarn::Database> db_;
  std::optional<quarn::Connection> conn_;
};

TEST_F(SdkStatement, ExecuteCountsTheRowsOfThisRunAlone) {
  auto n = block_on(conn_->execute("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 3u);
  auto st = block_on(conn_->prepare("INSERT INTO t VALUES (?, ?), (?, ?)"));
  ASSERT_TRUE(st) << st.error().to_string();
  for (int run = 0; run < 2; run++) {
    auto m = block_on(st->execute(std::tuple(run, "x", run, "y")));
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(*m, 2u) << "run " << run;
  }
  EXPECT_EQ(*select("SELECT count(*) FROM t"), Rows{{Value::integer(7)}});
}

TEST_F(SdkStatement, ExecuteRefusesRowsAndTheNextRunStartsAfresh) {
  auto st = block_on(conn_->prepare("SELECT 42"));
  ASSERT_TRUE(st);
  auto n = block_on(st->execute());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Error::misuse("unexpected row during execution"));
  auto rows = block_on(st->query());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*drain(*rows), Rows{{Value::integer(42)}});
  auto again = block_on(conn_->execute("SELECT * FROM t UNION ALL SELECT 1, 2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::misuse("unexpected row during execution"));
}

TEST_F(SdkStatement, EveryRunUnbindsTheLastRunsValues) {
  auto st = block_on(conn_->prepare("INSERT INTO t VALUES (?1, ?2)"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(block_on(st->execute(std::tuple(5, "five"))));
  ASSERT_TRUE(block_on(st->execute()));
  EXPECT_EQ(*select("SELECT a, b FROM t ORDER BY rowid"),
            (Rows{{Value::integer(5), Value::text("five")}, {Value(), Value()}}));
}

// Lent texts and blobs are read where they lie during the run and let go
// when it ends: after a run that finished, one whose step failed, one whose
// binding failed and one that met a row, the caller's bytes are
// overwritten and the statement stepped on without a new binding; it must
// find NULL, never the overwritten bytes.
TEST_F(SdkStatement, LentValuesAreReadOnlyUntilTheirRunEnds) {
  ASSERT_TRUE(block_on(conn_->execute("CREATE UNIQUE INDEX ta ON t(a)")));
  auto st = block_on(conn_->prepare("INSERT INTO t VALUES (?1, ?2)"));
  auto ret = block_on(conn_->prepare("INSERT INTO t VALUES (?1, ?2) RETURNING a"));
  ASSERT_TRUE(st && ret);
  std::string text(40, 'a');
  std::vector<uint8_t> blob(40, 1);
  auto poison = [&] {
    std::fill(text.begin(), text.end(), 'Z');
    std::fill(blob.begin(), blob.end(), 0xEE);
  };
  auto lent = [&] { return std::tuple(quarn::lend(text), quarn::lend(std::span<const uint8_t>(blob))); };
  // Steps the statement on from where the last run left it.
  auto step_on = [&](quarn::Statement& s) { (void)block_on(quarn::Execute(s)); };

  ASSERT_TRUE(block_on(st->execute(lent())));  // a run, then a rebind of new bytes
  text.assign(3, 'b'), blob.assign(3, 2);
  ASSERT_TRUE(block_on(st->execute(lent())));
  poison(), step_on(*st);

  text.assign(40, 'a'), blob.assign(40, 1);
  auto dup = block_on(st->execute(lent()));  // the step fails on the index
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.a (19)");
  poison(), step_on(*st);

  text.assign(5, 'c');
  auto too_many = block_on(st->execute(std::tuple(quarn::lend(text), 1, 2)));  // the binding fails
  ASSERT_FALSE(too_many);
  poison(), step_on(*st);

  text.assign(5, 'd'), blob.assign(5, 4);
  auto row = block_on(ret->execute(lent()));  // the run stops on a row
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), Error::misuse("unexpected row during execution"));
  poison(), step_on(*ret);
  ASSERT_TRUE(ret->reset());  // the step on met a row again

  // Reset and cleared bindings let go as well.
  text.assign(5, 'e');
  ASSERT_TRUE(block_on(st->execute(std::tuple(quarn::lend(text), quarn::Lent()))));
  ASSERT_TRUE(st->reset());
  poison(), step_on(*st);

  auto rows = *select("SELECT a, b FROM t WHERE a IS NOT NULL OR b IS NOT NULL ORDER BY rowid");
  EXPECT_EQ(rows, (Rows{{Value::text(std::string(40, 'a')), Value::blob(std::vector<uint8_t>(40, 1))},
                        {Value::text("bbb"), Value::blob({2, 2, 2})},
                        {Value::text("ddddd"), Value::blob({4, 4, 4, 4, 4})},
                        {Value::text("eeeee"), Value()}}));
}

// A list of values lent whole: execute reads its texts and blobs in place
// and lets go when the run ends; a query, whose rows come later, binds
// copies.
TEST_F(SdkStatement, LentListsAreLetGoByExecuteAndCopiedByQuery) {
  auto st = block_on(conn_->prepare("INSERT INTO t VALUES (?1, ?2)"));
  ASSERT_TRUE(st);
  std::vector<Value> values{Value::text(std::string(30, 'a')), Value::blob({1, 2})};
  ASSERT_TRUE(block_on(st->execute(quarn::Params::lent(values))));
  // One too many: the first two were bound when the third was refused.
  values.push_back(Value::integer(3));
  ASSERT_FALSE(block_on(st->execute(quarn::Params::lent(values))));
  values = {Value::text("Z"), Value::integer(7)};
  (void)block_on(quarn::Execute(*st));  // steps on unbound
  auto q = block_on(conn_->prepare("SELECT ?1, ?2"));
  ASSERT_TRUE(q);
  auto rows = block_on(q->query(quarn::Params::lent(values)));
  ASSERT_TRUE(rows);
  values = {Value::text("overwritten"), Value()};
  EXPECT_EQ(*drain(*rows), (Rows{{Value::text("Z"), Value::integer(7)}}));
  EXPECT_EQ(*select("SELECT a, b FROM t ORDER BY rowid"),
            (Rows{{Value::text(std::string(30, 'a')), Value::blob({1, 2})}, {Value(), Value()}}));
}

// A tuple given to a prepared statement's execute binds from the run
// itself: every kind arrives as a list would bring it, one value too many
// fails the run before it changes anything, and the next run starts afresh.
TEST_F(SdkStatement, ExecuteWithATupleBindsEveryKindAndRefusesOneTooMany) {
  auto st = block_on(conn_->prepare("INSERT INTO t VALUES (?1, ?2)"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(block_on(st->execute(std::tuple(std::optional<int>(), 2.5))));
  ASSERT_TRUE(block_on(st->execute(std::tuple(std::string_view("sv"), std::vector<uint8_t>{0, 7}))));
  ASSERT_TRUE(block_on(st->execute(std::tuple(Value::integer(-3), std::string(40, 'x')))));
  auto too_many = block_on(st->execute(std::tuple(1, 2, 3)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), Error::misuse("bind index 3 is out of bounds"));
  ASSERT_TRUE(block_on(st->execute(std::tuple(9, "nine"))));
  EXPECT_EQ(*select("SELECT a, b FROM t ORDER BY rowid"),
            (Rows{{Value(), Value::real(2.5)},
                  {Value::text("sv"), Value::blob({0, 7})},
                  {Value::integer(-3), Value::text(std::string(40, 'x'))},
                  {Value::integer(9), Value::text("nine")}}));
}

TEST_F(SdkStatement, ErrorsOfPreparingComeFromQueryAndErrorsOfRunningFromTheRows) {
  ASSERT_TRUE(block_on(conn_->execute("CREATE UNIQUE INDEX ta ON t(a)")));
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1)")));
  auto bad = block_on(conn_->query("SELEC 1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Error);
  auto empty = block_on(conn_->query(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::general("Invalid argument supplied: The supplied SQL string contains no statements"));

  auto rows = block_on(conn_->query("INSERT INTO t VALUES (1, 2) RETURNING a"));
  ASSERT_TRUE(rows) << "a constraint is checked when the statement runs";
  auto r = block_on(rows->next());
  ASSERT_FALSE(r);
  // The engine's constraint text, without its "Runtime error: " prefix.
  EXPECT_EQ(r.error(), Error(Error::Kind::Constraint, "UNIQUE constraint failed: t.a (19)"));
}

TEST_F(SdkStatement, RowsEndWithNoRowAndKeepTheirValues) {
  EXPECT_EQ(*select("SELECT * FROM t"), Rows{});
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 'one'), (2, 'two')")));
  std::optional<quarn::rows::Row> first;
  {
    auto st = block_on(conn_->prepare("SELECT a, b FROM t ORDER BY a"));
    ASSERT_TRUE(st);
    auto rows = block_on(st->query());
    ASSERT_TRUE(rows);
    auto r = block_on(rows->next());
    ASSERT_TRUE(r && *r);
    first = std::move(**r);
    ASSERT_TRUE(block_on(rows->next()));
    auto end = block_on(rows->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    auto after = block_on(rows->next());
    ASSERT_TRUE(after) << after.error().to_string();
    ASSERT_TRUE(st->reset());
  }
  // The statement, its stream and its run are gone; the row stays.
  EXPECT_EQ(first->get_value(0), Value::integer(1));
  EXPECT_EQ(first->get_value(1), Value::text("one"));
}

TEST_F(SdkStatement, ColumnIndexPastTheEnd) {
  auto rows = block_on(conn_->query("SELECT 1, 2, 3"));
  auto row = block_on(rows->next());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_value(2), Value::integer(3));
  EXPECT_EQ((*row)->get_value(3).error(), Error::misuse("column index 3 out of bounds (row has 3 columns)"));
  EXPECT_EQ(quarn::rows::Row({}).get_value(0).error(),
            Error::misuse("column index 0 out of bounds (row has 0 columns)"));
}

TEST_F(SdkStatement, ValuesReadBackInTheirOwnForm) {
  auto rows = select("SELECT ?1, typeof(?1), ?2, ?3, json_object('a', 1), 2.0, 7, x'00ff', ?4",
                     std::tuple(std::nan(""), 1.5, "t", std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (Rows{{Value(), Value::text("null"), Value::real(1.5), Value::text("t"),
                          Value::text("{\"a\":1}"), Value::real(2.0), Value::integer(7), Value::blob({0, 255}),
                          Value::blob({1, 2})}}));
}

TEST_F(SdkStatement, NamedParameters) {
  using quarn::Params;
  auto rows = select("SELECT :a, $b, ?3", Params::named({{":a", 1}, {"$b", "two"}, {"?3", 3.5}}));
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (Rows{{Value::integer(1), Value::text("two"), Value::real(3.5)}}));
  auto missing = block_on(conn_->query("SELECT :a", Params::named({{":zz", 1}})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::general("named parameter :zz not found"));
  auto too_far = block_on(conn_->query("SELECT ?", std::tuple(1, 2)));
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error(), Error::misuse("bind index 2 is out of bounds"));
}

TEST_F(SdkStatement, ClosedConnectionFinalizesItsStatements) {
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1)")));
  auto st = block_on(conn_->prepare("SELECT a FROM t"));
  ASSERT_TRUE(st);
  auto rows = block_on(st->query());
  ASSERT_TRUE(rows);
  ASSERT_TRUE(conn_->inner()->close());
  const Error finalized = Error::misuse("statement has been finalized");
  EXPECT_EQ(block_on(rows->next()).error(), finalized);
  EXPECT_EQ(st->reset().error(), finalized);
  EXPECT_EQ(block_on(st->execute()).error(), finalized);
}

TEST_F(SdkStatement, AStepWhileAnotherIsInProgressIsRefusedAtOnce) {
  auto st = block_on(conn_->prepare("SELECT 1"));
  ASSERT_TRUE(st);
  // Another statement of this connection is inside its step.
  auto& guard = *conn_->inner()->concurrent_guard();
  auto r = block_on(st->query());
  ASSERT_TRUE(r);
  ASSERT_TRUE(guard.try_acquire());
  EXPECT_EQ(block_on(r->next()).error(), Error::misuse("concurrent use forbidden"));
  // Starting over resets the statement, which is refused the same way.
  auto again = block_on(st->query());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::misuse("concurrent use forbidden"));
  guard.release();
  auto row = block_on(r->next());
  ASSERT_TRUE(row && *row);
}

TEST_F(SdkStatement, APendingTransactionActionRunsBeforeTheNextStatement) {
  ASSERT_TRUE(block_on(conn_->execute("BEGIN")));
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1)")));
  const quarn::Connection idle_clone = *conn_;
  conn_->set_dangling_tx(quarn::DropBehavior::Rollback);
  EXPECT_EQ(idle_clone.dangling_tx(), quarn::DropBehavior::Idle);
  EXPECT_EQ(*select("SELECT count(*) FROM t"), Rows{{Value::integer(0)}});
  EXPECT_EQ(conn_->dangling_tx(), quarn::DropBehavior::Idle);

  conn_->set_dangling_tx(quarn::DropBehavior::Fatal);
  auto refused = block_on(conn_->execute("INSERT INTO t VALUES (2, 2)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::general("Transaction dropped unexpectedly."));
}

TEST_F(SdkStatement, RowsOutliveTheirConnectionValue) {
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1), (2, 2)")));
  auto rows = block_on(conn_->query("SELECT a FROM t ORDER BY a"));
  ASSERT_TRUE(rows);
  conn_.reset();
  EXPECT_EQ(*drain(*rows), (Rows{{Value::integer(1)}, {Value::integer(2)}}));
}

// Each visit copies what it is lent while it runs: a view left pointing at
// a register the next step refilled shows as a wrong row, and one into
// bytes the step freed as a use after free under the sanitizer. Texts and
// blobs grow and shrink from row to row, so their registers move.
TEST_F(SdkStatement, EachLendsEveryRowInPlaceForItsOwnCall) {
  auto ins = block_on(conn_->prepare("INSERT INTO t VALUES (?1, CASE WHEN ?1 % 7 = 0 THEN NULL ELSE "
                                      "replace(hex(zeroblob((?1 * 37) % 301)), '0', char(97 + ?1 % 26)) || ?1 END)"));
  ASSERT_TRUE(ins) << ins.error().to_string();
  for (int i = 1; i <= 300; i++) ASSERT_TRUE(block_on(ins->execute(std::tuple(i))));
  static const char* kQueries[] = {
      "SELECT a, b, a * 0.5, CAST(b AS BLOB), NULL FROM t",
      // Through the sorter: the rows come out of its records.
      "SELECT b, a FROM t ORDER BY (a * 7919) % 300",
      // Wider than the row views kept on the stack.
      "SELECT a, b, a, b, a, b, a, b, a, b, a + 1 FROM t ORDER BY b DESC",
      "SELECT group_concat(b, '/') FROM t",
      "SELECT * FROM t WHERE a < 0",
  };
  for (const char* sql : kQueries) {
    SCOPED_TRACE(sql);
    const auto expected = select(sql);
    ASSERT_TRUE(expected) << expected.error().to_string();
    auto rows = block_on(conn_->query(sql));
    ASSERT_TRUE(rows);
    const auto got = lent(*rows);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *expected);
  }
}

TEST_F(SdkStatement, EachGoesOnFromTheLastStepAndStopsAtTheStatementsError) {
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5)")));
  const char* sql = "SELECT CASE WHEN a = 4 THEN abs(-9223372036854775808) ELSE a END FROM t";
  const auto stepped = select(sql);
  ASSERT_FALSE(stepped);
  auto rows = block_on(conn_->query(sql));
  ASSERT_TRUE(rows);
  auto first = block_on(rows->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->get_value(0), Value::integer(1));
  // The rows before the error are visited, then the error is the one the
  // steps report.
  Rows seen;
  auto visit = [&](quarn::rows::RowView row) {
    ASSERT_EQ(row.size(), 1u);
    seen.push_back({quarn::value::from_engine(row[0].to_owned())});
  };
  auto failed = block_on(rows->each(visit));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), stepped.error());
  EXPECT_EQ(seen, (Rows{{Value::integer(2)}, {Value::integer(3)}}));

  // A finished stream lends nothing more.
  auto done = block_on(conn_->query("SELECT a FROM t WHERE a > 3 ORDER BY a"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*lent(*done), (Rows{{Value::integer(4)}, {Value::integer(5)}}));
  EXPECT_EQ(*lent(*done), Rows{});
}

// A visit the visitor ends stops at the row it answered false for: the
// stream goes on from the next row, and a write waits for nothing the
// stopped read still holds once the stream is gone.
TEST_F(SdkStatement, EachWhileStopsWhereTheVisitorSays) {
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5)")));
  {
    auto rows = block_on(conn_->query("SELECT a FROM t ORDER BY a"));
    ASSERT_TRUE(rows);
    Rows seen;
    auto visit = [&](quarn::rows::RowView row) {
      seen.push_back({quarn::value::from_engine(row[0].to_owned())});
      return seen.size() < 2;
    };
    auto done = block_on(rows->each_while(visit));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(seen, (Rows{{Value::integer(1)}, {Value::integer(2)}}));
    EXPECT_EQ(*lent(*rows), (Rows{{Value::integer(3)}, {Value::integer(4)}, {Value::integer(5)}}));
  }
  {
    auto rows = block_on(conn_->query("SELECT a FROM t ORDER BY a"));
    ASSERT_TRUE(rows);
    auto stop = [](quarn::rows::RowView) { return false; };
    ASSERT_TRUE(block_on(rows->each_while(stop)));
  }
  ASSERT_TRUE(block_on(conn_->execute("DELETE FROM t WHERE a > 1")));
  EXPECT_EQ(*select("SELECT a FROM t"), (Rows{{Value::integer(1)}}));
}

// The visitor may run the connection's other statements between the rows:
// a visit does not keep the connection to itself.
TEST_F(SdkStatement, EachLetsTheVisitorUseTheConnection) {
  ASSERT_TRUE(block_on(conn_->execute("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)")));
  auto rows = block_on(conn_->query("SELECT a FROM t ORDER BY a"));
  ASSERT_TRUE(rows);
  Rows seen;
  auto visit = [&](quarn::rows::RowView row) {
    auto b = select("SELECT b FROM t WHERE a = ?1", std::tuple(row[0].as_integer()));
    ASSERT_TRUE(b) << b.error().to_string();
    seen.push_back((*b)[0]);
  };
  auto done = block_on(rows->each(visit));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(seen, (Rows{{Value::integer(10)}, {Value::integer(20)}, {Value::integer(30)}}));
}

}  // namespace
