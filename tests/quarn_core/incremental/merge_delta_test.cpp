// A circuit's commit into the view's stored rows: each row's values and
// weight in a table sqlite3 made and reads back; the weight rules, damaged
// stored rows, resumption after every pending read, and the evaluation of
// uncommitted changes, which writes nothing.
#include <gtest/gtest.h>

#include "../delayed_read_io.h"
#include "../storage/btree_write_test_harness.h"
#include "circuit_test_util.h"
#include "quarn_core/incremental/aggregate_operator.h"
#include "quarn_core/incremental/compiler.h"
#include "quarn_core/incremental/stateless_operators.h"

namespace btree_write_test {
namespace {

namespace inc = quarn_core::incremental;

inc::Delta delta(std::initializer_list<std::tuple<int64_t, std::string, int64_t>> rows) {
  inc::Delta d;
  for (const auto& [id, b, w] : rows) d.insert(inc::HashableRow(id, {Value::integer(id), Value::text(b)}), w);
  return d;
}
inc::DeltaSet on_t(inc::Delta d) {
  inc::DeltaSet s;
  s.insert("t", std::move(d));
  return s;
}

class MergeDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "v.db";
    ASSERT_EQ(sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE vrows(a, b, w);"), "wal");
    plans.exec("CREATE TABLE t(a, b)");
    open();
  }
  void open(std::shared_ptr<quarn_test::DelayedReadIO> delayed = nullptr) {
    db = delayed ? std::make_unique<Db>(path, 4096, IOContext{}, 16, delayed) : std::make_unique<Db>(path);
    auto plan = plans.plan("SELECT a, b FROM t");
    ASSERT_TRUE(plan.has_value());
    auto c = inc::DbspCompiler::compile(**plan, inc::DbspCircuit(roots(path).at("vrows")));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    circuit = std::make_unique<inc::DbspCircuit>(std::move(*c));
  }
  // One transaction that merges `changes`.
  Result<void> merge(const inc::DeltaSet& changes) {
    db->begin();
    auto r = run(*db->io, [&] { return circuit->merge_delta(changes, db->pager); });
    if (!r) {
      db->rollback();
      return std::unexpected(r.error());
    }
    EXPECT_TRUE(db->commit());
    return {};
  }
  // sqlite3's answer, the file closed for it (it does not see our log) and
  // opened again after.
  std::string sql(const std::string& q) {
    db->close();
    db.reset();
    std::string out = sqlite(path, q);
    db = std::make_unique<Db>(path);
    return out;
  }
  std::string stored() { return sql("SELECT rowid, a, b, w FROM vrows ORDER BY rowid;"); }
  // Writes a raw record under `rowid`, as a damaged file could hold it.
  void store_raw(int64_t rowid, std::vector<uint8_t> payload) {
    db->begin();
    auto cursor = *BTreeCursor::new_(db->pager, roots(path).at("vrows"));
    ASSERT_TRUE(run(*db->io, [&] { return cursor->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
    ASSERT_TRUE(run(*db->io, [&] {
      return cursor->insert(BTreeKey::table(rowid, ImmutableRecord::from_payload(payload)));
    }));
    cursor.reset();
    ASSERT_TRUE(db->commit());
  }

  TempDir dir;
  fs::path path;
  quarn_test::MemDb plans;
  std::unique_ptr<Db> db;
  std::unique_ptr<inc::DbspCircuit> circuit;
};

TEST_F(MergeDeltaTest, WeightsAddUpAndTheLastEntryWritesTheValues) {
  struct Step {
    inc::DeltaSet changes;
    const char* stored;
  };
  inc::DeltaSet empty;
  empty.insert("t", {});
  empty.insert("u", {});
  Step steps[] = {
      {empty, ""},
      {on_t(delta({{1, "x", 1}})), "1|1|x|1"},
      {on_t(delta({{1, "x", 1}})), "1|1|x|2"},
      {on_t(delta({{1, "y", -1}})), "1|1|y|1"},  // still stored, with the entry's values
      {on_t(delta({{1, "y", -1}})), ""},
      {on_t(delta({{2, "z", -1}})), ""},  // nothing stored: nothing written
      {on_t(delta({{5, "old", 1}, {6, "six", 3}})), "5|5|old|1\n6|6|six|3"},
      // A changed row, as an aggregate group emits it: old out, new in.
      {on_t(delta({{5, "old", -1}, {5, "new", 1}, {6, "six", -5}})), "5|5|new|1"},
  };
  for (auto& s : steps) {
    ASSERT_TRUE(merge(s.changes));
    EXPECT_EQ(circuit->commit_state(), inc::CircuitCommitState::Kind::Init);
    EXPECT_EQ(stored(), s.stored);
  }
}

TEST_F(MergeDeltaTest, DamagedStoredRowsAreErrorsAndAResetCommitStartsAfresh) {
  const std::vector<Value> text_weight = {Value::integer(1), Value::text("x"), Value::text("heavy")};
  auto payload = [](const std::vector<Value>& v) {
    auto rec = ImmutableRecord::from_values(v);
    return std::vector<uint8_t>(rec->get_payload().begin(), rec->get_payload().end());
  };
  store_raw(1, payload(text_weight));
  store_raw(2, payload({}));
  store_raw(3, {0x05, 0x01});  // a header longer than the record
  store_raw(4, {0x02, 0xff});  // a serial type cut short
  struct Case {
    int64_t rowid;
    const char* error;
  };
  const Case cases[] = {
      {1, "Invalid weight value in storage for key 1"},
      {2, "No weight value found in storage for key 2"},
      {3, "Payload too small for indicated header size"},
      {4, "Invalid varint"},
  };
  for (const auto& c : cases) {
    auto r = merge(on_t(delta({{c.rowid, "x", 1}})));
    ASSERT_FALSE(r.has_value()) << c.rowid;
    EXPECT_EQ(r.error().text(), c.error);
    // The failed commit stays where it stopped until it is abandoned.
    EXPECT_EQ(circuit->commit_state(), inc::CircuitCommitState::Kind::UpdateView);
    circuit->reset_commit();
  }
  // After the reset the next commit uses its own changes, not the abandoned ones.
  ASSERT_TRUE(merge(on_t(delta({{7, "seven", 1}}))));
  EXPECT_EQ(sql("SELECT rowid, w FROM vrows WHERE rowid > 4"), "7|1");
}

TEST_F(MergeDeltaTest, ResumesAfterEveryPendingRead) {
  db->close();
  db.reset();
  auto delayed = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
  open(delayed);
  inc::Delta in;
  for (int i = 1; i <= 300; ++i) in.insert(inc::HashableRow(i, {Value::integer(i), Value::text(std::string(50, 'a'))}), 1);
  ASSERT_TRUE(merge(on_t(in)));
  // Every third row changes its value, every third other one goes.
  inc::Delta change;
  for (int i = 1; i <= 300; i += 3) {
    change.insert(inc::HashableRow(i, {Value::integer(i), Value::text(std::string(50, 'a'))}), -1);
    change.insert(inc::HashableRow(i, {Value::integer(i), Value::text("b")}), 1);
  }
  for (int i = 2; i <= 300; i += 3) {
    change.insert(inc::HashableRow(i, {Value::integer(i), Value::text(std::string(50, 'a'))}), -1);
  }
  ASSERT_TRUE(merge(on_t(change)));
  EXPECT_GT(delayed->delayed(), 0u);
  db->close();
  db.reset();
  // No entry applied twice: each survivor has weight 1.
  EXPECT_EQ(sqlite(path, "SELECT count(*), sum(w), sum(b = 'b') FROM vrows; PRAGMA integrity_check;"),
            "200|200|100\nok");
}

TEST_F(MergeDeltaTest, UncommittedChangesAreEvaluatedAndWrittenNowhere) {
  ASSERT_TRUE(merge(on_t(delta({{1, "x", 1}}))));
  db->begin();
  inc::ExecuteState st;
  auto out = run(*db->io, [&] { return circuit->execute_with_uncommitted(on_t(delta({{2, "y", 1}})), db->pager, st); });
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->value().changes.size(), 1u);
  EXPECT_EQ(out->value().changes[0].first.rowid(), 2);
  EXPECT_EQ(out->value().changes[0].second, 1);
  db->rollback();
  EXPECT_EQ(stored(), "1|1|x|1");

  auto missing = circuit->execute_node(99, db->pager, st = inc::ExecuteState::init({}), false, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Node not found");
  inc::DbspCircuit rootless;
  auto none = rootless.execute_with_uncommitted({}, db->pager, st);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Circuit has no root node");
}

// An operator whose commit waits once before it answers, and which counts
// the pairs it was given.
struct WaitingOperator final : inc::IncrementalOperator {
  std::vector<size_t> seen;  // left sizes, per call
  bool waited = false;
  io::IOStep<inc::Delta> eval(inc::EvalState&, inc::DbspStateCursors&) override { return inc::Delta{}; }
  io::IOStep<inc::Delta> commit(inc::DeltaPair& d, inc::DbspStateCursors&) override {
    seen.push_back(d.left.changes.size());
    if (!waited) {
      waited = true;
      return io::IOResult<inc::Delta>::io(io::Completion::new_yield());
    }
    return d.left;
  }
  void set_tracker(std::shared_ptr<inc::ComputationTracker>) override {}
  std::string debug() const override { return "WaitingOperator"; }
};

TEST_F(MergeDeltaTest, AnOperatorCommitThatWaitsIsGivenTheSamePairAgain) {
  inc::DbspCircuit c(roots(path).at("vrows"));
  const int64_t input = c.add_node(inc::DbspOperator{inc::DbspOperator::Input{"t", {}}}, {},
                                   std::make_unique<WaitingOperator>());
  auto waiting = std::make_unique<WaitingOperator>();
  auto* op = waiting.get();
  c.root = c.add_node(inc::DbspOperator{inc::DbspOperator::Merge{{}}}, {input}, std::move(waiting));
  db->begin();
  const auto changes = on_t(delta({{1, "x", 1}, {2, "y", 1}}));
  auto first = c.merge_delta(changes, db->pager);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_io());
  EXPECT_EQ(c.commit_state(), inc::CircuitCommitState::Kind::CommitOperators);
  // The resuming call passes nothing new: the commit goes on with its own.
  auto second = run(*db->io, [&] { return c.merge_delta({}, db->pager); });
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(op->seen, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(stored(), "1|1|x|1\n2|2|y|1");
}


// A stateful operator's state goes into the state table in the write
// transaction that stores the view's rows: both come with the commit and
// both go with a rollback, so a view never holds rows its state does not
// explain (or the reverse).
TEST(MergeDeltaState, OperatorStateCommitsAndRollsBackWithTheViewRows) {
  TempDir dir;
  const fs::path path = dir / "agg.db";
  ASSERT_EQ(sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE vrows(k, n, w); CREATE TABLE st (operator_id INTEGER "
                         "NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER NOT "
                         "NULL, PRIMARY KEY (operator_id, zset_id, element_id));"),
            "wal");
  const auto r = roots(path);
  inc::DbspCircuit c(r.at("vrows"), r.at("st"), r.at("sqlite_autoindex_st_1"));
  const int64_t input =
      c.add_node(inc::DbspOperator{inc::DbspOperator::Input{"t", {}}}, {}, std::make_unique<inc::InputOperator>("t"));
  auto agg = inc::AggregateOperator::create(c.next_id(), {1}, {inc::AggregateFunction::count()}, {"a", "b"});
  ASSERT_TRUE(agg) << agg.error().to_string();
  c.root = c.add_node(inc::DbspOperator{inc::DbspOperator::Merge{{}}}, {input}, std::move(*agg));
  const auto three = on_t(delta({{1, "x", 1}, {2, "x", 1}, {3, "y", 1}}));
  const char* kSeen = "SELECT (SELECT group_concat(k || ':' || n || ':' || w, ',') FROM (SELECT * FROM vrows ORDER BY k)), "
                      "(SELECT count(*) FROM st);";

  auto db = std::make_unique<Db>(path);
  db->begin();
  ASSERT_TRUE(run(*db->io, [&] { return c.merge_delta(three, db->pager); }));
  db->rollback();
  c.reset_commit();
  db->close();
  db.reset();
  EXPECT_EQ(sqlite(path, kSeen), "|0");

  db = std::make_unique<Db>(path);
  db->begin();
  ASSERT_TRUE(run(*db->io, [&] { return c.merge_delta(three, db->pager); }));
  ASSERT_TRUE(db->commit());
  db->close();
  db.reset();
  const std::string after = sqlite(path, kSeen);
  EXPECT_EQ(after.substr(0, after.find('|')), "x:2:1,y:1:1");
  EXPECT_NE(after.substr(after.find('|')), "|0");

  // The next batch reads the committed state: x goes from 2 to 1.
  db = std::make_unique<Db>(path);
  db->begin();
  ASSERT_TRUE(run(*db->io, [&] { return c.merge_delta(on_t(delta({{1, "x", -1}})), db->pager); }));
  ASSERT_TRUE(db->commit());
  db->close();
  db.reset();
  const std::string last = sqlite(path, kSeen + std::string(" PRAGMA integrity_check;"));
  EXPECT_EQ(last.substr(0, last.find('|')), "x:1:1,y:1:1");
  EXPECT_EQ(last.substr(last.size() - 2), "ok");
}

}  // namespace
}  // namespace btree_write_test
