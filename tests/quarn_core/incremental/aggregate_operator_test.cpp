// The aggregate operator against the engine's own GROUP BY: seeded random
// batches of inserts and deletes fed to the operator, its state committed
// to a state table made by sqlite3; after every batch the view its output
// builds equals the engine's query over the same rows, also across a
// close and reopen of the state's file and on a back end that leaves every
// read pending. Then the stored MIN/MAX rows and their multiplicities,
// group keys that SQL takes as one, and the views the operator refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../delayed_read_io.h"
#include "../storage/btree_write_test_harness.h"
#include "circuit_test_util.h"
#include "quarn_core/incremental/aggregate_operator.h"

namespace {

namespace inc = quarn_core::incremental;
using btree_write_test::BTreeCursor;
using btree_write_test::Db;
using btree_write_test::fs::path;
using quarn_core::CollationSeq;
using quarn_core::Value;
using K = inc::AggregateFunction::Kind;

constexpr const char* kState = "state";
constexpr int64_t kNode = 3;

inc::AggregateFunction agg(K k, uint32_t column = 0) { return inc::AggregateFunction::of(k, column); }

// The operator with its state table in a file: commits batches, reopens.
class StoredOperator {
 public:
  using Make = std::function<std::unique_ptr<inc::AggregateOperator>()>;
  StoredOperator(path file, bool delayed, Make make) : file_(std::move(file)), delayed_(delayed), make_(std::move(make)) {
    EXPECT_EQ(btree_write_test::sqlite(
                  file_, fmt::format("PRAGMA journal_mode=WAL; CREATE TABLE {} (operator_id INTEGER NOT NULL, zset_id "
                                     "BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER NOT NULL, "
                                     "PRIMARY KEY (operator_id, zset_id, element_id));",
                                     kState)),
              "wal");
    open();
  }
  ~StoredOperator() { close(); }

  void open() {
    auto r = btree_write_test::roots(file_);
    io_ = delayed_ ? std::make_shared<quarn_test::DelayedReadIO>(quarn_core::io::UnixIO::new_()) : nullptr;
    db_ = io_ ? std::make_unique<Db>(file_, 4096, quarn_core::storage::IOContext{}, 16, io_) : std::make_unique<Db>(file_);
    db_->begin();
    table_ = *BTreeCursor::new_(db_->pager, r.at(kState));
    index_ = *BTreeCursor::new_index(db_->pager, r.at(std::string("sqlite_autoindex_") + kState + "_1"),
                                     inc::dbsp_state_index_info());
    op_ = make_();
  }
  void close() {
    if (!db_) return;
    table_.reset();
    index_.reset();
    EXPECT_TRUE(db_->commit());
    db_->close();
    db_.reset();
  }
  void reopen() {
    close();
    open();
  }

  // The output of eval (which writes nothing) and of commit, which must agree.
  quarn_core::Result<inc::Delta> commit(const inc::Delta& batch) {
    inc::DbspStateCursors c{table_.get(), index_.get()};
    inc::EvalState state = inc::EvalState::init(inc::DeltaPair{batch, {}});
    auto evaluated = btree_write_test::run(*db_->io, [&] { return op_->eval(state, c); });
    if (!evaluated) return std::unexpected(evaluated.error());
    inc::DeltaPair pair{batch, {}};
    auto committed = btree_write_test::run(*db_->io, [&] { return op_->commit(pair, c); });
    if (!committed) return std::unexpected(committed.error());
    EXPECT_EQ(rows_text(evaluated->value()), rows_text(committed->value())) << "eval and commit differ";
    return std::move(*committed).value();
  }
  // One call of commit, left where it stops (pending I/O).
  bool start_commit(const inc::Delta& batch) {
    inc::DbspStateCursors c{table_.get(), index_.get()};
    inc::DeltaPair pair{batch, {}};
    auto r = op_->commit(pair, c);
    return r && r->is_io();
  }
  size_t waits() const { return io_ ? io_->delayed() : 0; }
  inc::AggregateOperator& op() { return *op_; }

  static std::string rows_text(const inc::Delta& d) {
    std::vector<std::string> rows;
    for (const auto& [r, w] : d.changes) {
      std::string s = std::to_string(w) + "@" + std::to_string(r.rowid()) + ":";
      for (const Value& v : r.values()) s += v.debug() + ";";
      rows.push_back(std::move(s));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& s : rows) out += s + "\n";
    return out;
  }

 private:
  path file_;
  bool delayed_;
  Make make_;
  std::shared_ptr<quarn_test::DelayedReadIO> io_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<BTreeCursor> table_;
  std::unique_ptr<BTreeCursor> index_;
  std::unique_ptr<inc::AggregateOperator> op_;
};

// The view as its output builds it: net weight per (rowid, values).
class ViewModel {
 public:
  void apply(const inc::Delta& d) {
    for (const auto& [r, w] : d.changes) {
      auto [it, added] = rows_.try_emplace(r, 0);
      it->second += w;
      if (it->second == 0) rows_.erase(it);
    }
  }
  // Each row once, rendered by `render`, sorted; a weight other than 1 shows.
  std::vector<std::string> rows(const std::function<std::string(size_t, const Value&)>& render) const {
    std::vector<std::string> out;
    for (const auto& [r, w] : rows_) {
      std::string s = w == 1 ? "" : "weight " + std::to_string(w) + ": ";
      for (size_t i = 0; i < r.values().size(); ++i) s += render(i, r.values()[i]) + "|";
      out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<inc::HashableRow, int64_t, inc::HashableRowLess> rows_;
};

struct ViewCase {
  const char* name;
  std::vector<size_t> group_by;  // columns of t(g, x, y, z)
  std::vector<inc::AggregateFunction> aggregates;
  const char* query;  // the engine's query of the same view
  // Output columns compared as SQL compares them (1 = 1.0, under the
  // collation): group keys, MIN/MAX and SUM(DISTINCT), which hold
  // whichever of the equal values the engine met first.
  std::vector<std::pair<size_t, CollationSeq>> loose;
};

// g mixes values GROUP BY takes as one; x numbers SUM and AVG see; z texts
// under NOCASE.
const char* const kG[] = {"1", "1.0", "2", "'a'", "NULL", "2.0", "'b'"};
const char* const kX[] = {"NULL", "1", "2", "2.0", "3", "-4", "2.5", "1e12", "7", "3"};
const char* const kZ[] = {"'a'", "'A'", "'b'", "'B'", "NULL"};

void run_case(const ViewCase& vc, bool delayed, uint32_t seed) {
  SCOPED_TRACE(std::string(vc.name) + (delayed ? " (reads pending)" : "") + " seed " + std::to_string(seed));
  quarn_test::MemDb engine;
  engine.exec("CREATE TABLE t(g, x, y, z TEXT COLLATE NOCASE)");
  btree_write_test::TempDir dir;
  std::vector<CollationSeq> collations = {CollationSeq::binary(), CollationSeq::binary(), CollationSeq::binary(),
                                          CollationSeq::nocase()};
  StoredOperator stored(dir / "v.db", delayed, [&] {
    auto op = inc::AggregateOperator::create(kNode, vc.group_by, vc.aggregates, {"g", "x", "y", "z"}, collations);
    EXPECT_TRUE(op) << op.error().to_string();
    return std::move(*op);
  });
  ViewModel view;
  view.apply(stored.op().empty_row());

  auto render = [&](size_t column, const Value& v) {
    for (const auto& [c, seq] : vc.loose) {
      if (c == column) return inc::group_key_text(std::vector<Value>{v}, std::vector<CollationSeq>{seq});
    }
    return v.debug();
  };
  auto compare = [&](const std::string& when) {
    std::vector<std::string> want;
    for (const auto& row : engine.rows(vc.query)) {
      std::string s;
      for (size_t i = 0; i < row.size(); ++i) s += render(i, row[i]) + "|";
      want.push_back(std::move(s));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(view.rows(render), want) << when;
  };
  compare("before any row");

  std::mt19937 rng(seed);
  std::map<int64_t, std::pair<std::vector<std::string>, std::vector<Value>>> rows;  // rowid -> literals, values
  int64_t next_rowid = 0;
  std::map<std::string, Value> literals;  // the value of each literal, as the table stores it
  constexpr int kBatches = 36;
  for (int b = 0; b < kBatches; ++b) {
    if (b == kBatches / 2) stored.reopen();
    inc::Delta batch;
    const int changes = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < changes; ++i) {
      const bool remove = !rows.empty() && rng() % 3 == 0;
      if (remove) {
        auto it = rows.begin();
        std::advance(it, rng() % rows.size());
        engine.exec("DELETE FROM t WHERE rowid = " + std::to_string(it->first));
        batch.insert(inc::HashableRow(it->first, it->second.second), -1);
        rows.erase(it);
        continue;
      }
      std::vector<std::string> lits = {kG[rng() % std::size(kG)], kX[rng() % std::size(kX)],
                                       kX[rng() % std::size(kX)], kZ[rng() % std::size(kZ)]};
      const int64_t id = ++next_rowid;
      engine.exec(fmt::format("INSERT INTO t(rowid, g, x, y, z) VALUES ({}, {}, {}, {}, {})", id, lits[0], lits[1],
                              lits[2], lits[3]));
      std::vector<Value> values;
      for (const std::string& lit : lits) {
        auto [it, added] = literals.try_emplace(lit);
        if (added) it->second = engine.rows("SELECT " + lit).at(0).at(0);
        values.push_back(it->second);
      }
      batch.insert(inc::HashableRow(id, values), 1);
      rows[id] = {std::move(lits), std::move(values)};
    }
    auto out = stored.commit(batch);
    ASSERT_TRUE(out) << out.error().to_string();
    view.apply(*out);
    compare("after batch " + std::to_string(b));
    if (::testing::Test::HasFailure()) return;
  }
  if (delayed) {
    EXPECT_GT(stored.waits(), 0u);
  }
  stored.close();
  EXPECT_EQ(btree_write_test::sqlite(dir / "v.db", "PRAGMA integrity_check;"), "ok");
}

TEST(AggregateOperator, FollowsTheEnginesGroupByAcrossBatchesReopenAndPendingReads) {
  const std::vector<inc::AggregateFunction> all = {
      agg(K::Count),    agg(K::CountColumn, 1), agg(K::Sum, 1),         agg(K::Avg, 1),         agg(K::Min, 1),
      agg(K::Max, 1),   agg(K::CountDistinct, 1), agg(K::SumDistinct, 1), agg(K::AvgDistinct, 1)};
  const char* aggs_sql = "count(*), count(x), sum(x), avg(x), min(x), max(x), count(DISTINCT x), sum(DISTINCT x), "
                         "avg(DISTINCT x)";
  const CollationSeq bin = CollationSeq::binary();
  const std::vector<ViewCase> cases = {
      {"grouped", {0}, all, "", {{0, bin}, {5, bin}, {6, bin}, {8, bin}}},
      {"ungrouped", {}, all, "", {{4, bin}, {5, bin}, {7, bin}}},
      {"two keys, MIN and MAX of two columns", {0, 3}, {agg(K::Min, 2), agg(K::Max, 1), agg(K::Max, 2), agg(K::Count)},
       "SELECT g, z, min(y), max(x), max(y), count(*) FROM t GROUP BY g, z",
       {{0, bin}, {1, CollationSeq::nocase()}, {2, bin}, {3, bin}, {4, bin}}},
      {"select distinct", {0, 3}, {}, "SELECT DISTINCT g, z FROM t", {{0, bin}, {1, CollationSeq::nocase()}}},
  };
  std::vector<std::string> queries = {fmt::format("SELECT g, {} FROM t GROUP BY g", aggs_sql),
                                      fmt::format("SELECT {} FROM t", aggs_sql)};
  for (size_t i = 0; i < cases.size(); ++i) {
    ViewCase vc = cases[i];
    if (i < queries.size()) vc.query = queries[i].c_str();
    for (bool delayed : {false, true}) run_case(vc, delayed, 1 + static_cast<uint32_t>(delayed) + 10 * static_cast<uint32_t>(i));
  }
}


Value I(int64_t i) { return Value::integer(i); }
Value T(const char* s) { return Value::text(s); }

std::string hex(const inc::Hash128& h) {
  std::string out;
  for (uint8_t b : h.uuid) out += fmt::format("{:02X}", b);
  return out;
}

// A batch from "+v" / "-v" entries of rows (group "g", x = v), rowid v.
inc::Delta batch_of(const std::vector<int>& xs) {
  inc::Delta d;
  for (int x : xs) d.insert(inc::HashableRow(std::abs(x), {T("g"), I(std::abs(x))}), x > 0 ? 1 : -1);
  return d;
}
// The rows a delta inserts, "v|v|...".
std::string inserted(const inc::Delta& d) {
  std::string out;
  for (const auto& [r, w] : d.changes) {
    if (w <= 0) continue;
    for (const Value& v : r.values()) out += v.to_string() + "|";
  }
  return out;
}

TEST(AggregateOperator, MinMaxWalksFromTheOldExtremeAndCountsMultiplicities) {
  struct Case {
    std::vector<std::vector<int>> batches;  // after {3, 5, 8} committed
    const char* row;                                   // g, MIN, MAX after the last batch
  };
  const Case cases[] = {
      {{{-3}}, "g|5|8|"},
      {{{+1}}, "g|1|8|"},
      {{{-8, +6}}, "g|3|6|"},
      {{{+13}, {-3}}, "g|3|8|"},        // rowid 13 holds 3 again: one of two minima goes, 3 stays
      {{{+13}, {-13}, {-3}}, "g|5|8|"},  // ... and both
      {{{-3, -5, -8}}, ""},              // the group goes: only its retraction
      {{{-3, -5}, {+2}}, "g|2|8|"},
  };
  for (const Case& c : cases) {
    btree_write_test::TempDir dir;
    StoredOperator stored(dir / "v.db", false, [] {
      return std::move(*inc::AggregateOperator::create(kNode, {0}, {agg(K::Min, 1), agg(K::Max, 1)}, {"g", "x"}));
    });
    ASSERT_TRUE(stored.commit(batch_of({3, 5, 8})));
    std::string last;
    for (const auto& b : c.batches) {
      inc::Delta d = batch_of(b);
      // Rowid 13 stands for a second row holding 3.
      for (auto& [r, w] : d.changes) {
        if (r.rowid() == 13) r = inc::HashableRow(13, {T("g"), I(3)});
      }
      auto out = stored.commit(d);
      ASSERT_TRUE(out) << out.error().to_string();
      last = inserted(*out);
    }
    EXPECT_EQ(last, c.row);
  }
}

TEST(AggregateOperator, StateRowsHoldMultiplicitiesAndGoWithTheirGroup) {
  btree_write_test::TempDir dir;
  const path file = dir / "v.db";
  StoredOperator stored(file, false, [] {
    return std::move(*inc::AggregateOperator::create(
        kNode, {0}, {agg(K::Min, 1), agg(K::Max, 1), agg(K::CountDistinct, 2)}, {"g", "x", "y"}));
  });
  auto row = [](int64_t id, int64_t x, Value y) { return inc::HashableRow(id, {T("g"), I(x), std::move(y)}); };
  auto rows = [&] {
    stored.close();
    std::string out = btree_write_test::sqlite(
        file, "SELECT operator_id, length(zset_id), quote(element_id), weight FROM state ORDER BY 1, 3;");
    stored.open();
    return out;
  };
  // MIN and MAX over x share storage index 0: 5, 5, 7 weigh 4 and 2; NULL
  // DISTINCT values are not kept; the group's row weighs 1.
  inc::Delta d;
  d.insert(row(1, 5, Value()), 1);
  d.insert(row(2, 5, Value()), 1);
  d.insert(row(3, 7, Value()), 1);
  ASSERT_TRUE(stored.commit(d));
  EXPECT_EQ(rows(), "196608|16|X'00000000000000000000000000000000'|1\n196609|16|5|4\n196609|16|7|2");
  inc::Delta more;
  more.insert(row(4, 7, I(9)), 1);
  more.insert(row(1, 5, Value()), -1);
  auto out = stored.commit(more);
  ASSERT_TRUE(out);
  EXPECT_EQ(inserted(*out), "g|5|7|1|");
  // Storage id (3 << 16) | (2 << 2) | 2 for y's DISTINCT values.
  EXPECT_EQ(rows(),
            "196608|16|X'00000000000000000000000000000000'|1\n196609|16|5|2\n196609|16|7|4\n"
            "196618|16|X'" + hex(inc::distinct_value_row(2, I(9)).cached_hash()) + "'|1");
}

TEST(AggregateOperator, GroupKeysAreOneWhereSqlCallsThemEqual) {
  const CollationSeq bin = CollationSeq::binary();
  struct Case {
    Value a, b;
    CollationSeq collation;
    bool same;
  };
  const Case cases[] = {
      {I(1), Value::real(1.0), bin, true},
      {I(0), Value::real(-0.0), bin, true},
      {I(1), Value::real(1.5), bin, false},
      {I(9007199254740993), Value::real(9007199254740992.0), bin, false},  // 2^53 + 1 and 2^53
      {Value::real(1e300), Value::real(1e300), bin, true},
      {T("1"), I(1), bin, false},
      {T("a"), Value::blob(std::vector<uint8_t>{'a'}), bin, false},
      {T("a"), Value::text("a", quarn_core::TextSubtype::Json), bin, true},
      {T("a"), T("A"), bin, false},
      {T("a"), T("A"), CollationSeq::nocase(), true},
      {T("\xc3\xa9"), T("\xc3\x89"), CollationSeq::nocase(), false},  // NOCASE folds ASCII only
      {T("a  "), T("a"), CollationSeq::rtrim(), true},
      {T(" a"), T("a"), CollationSeq::rtrim(), false},
      {Value(), Value(), bin, true},
      {Value(), T("Null"), bin, false},
  };
  for (const Case& c : cases) {
    const std::vector<CollationSeq> coll = {c.collation};
    const std::string a = inc::group_key_text(std::vector<Value>{c.a}, coll);
    const std::string b = inc::group_key_text(std::vector<Value>{c.b}, coll);
    EXPECT_EQ(a == b, c.same) << a << " / " << b;
  }
  // Plain values keep their diagnostic rendering, joined by ",".
  EXPECT_EQ(inc::group_key_text(std::vector<Value>{I(5), Value::real(2.5), Value()}),
            "Numeric(Integer(5)),Numeric(Float(NonNan(2.5))),Null");
}

TEST(AggregateOperator, RefusesCollationsItCannotKeep) {
  const auto custom = CollationSeq::register_custom("aggregate_operator_test_order");
  const std::vector<CollationSeq> colls = {custom, CollationSeq::nocase()};
  struct Case {
    std::vector<size_t> group_by;
    std::vector<inc::AggregateFunction> aggregates;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{0}, {agg(K::Count)},
       "GROUP BY and DISTINCT over a column with a custom collation are not supported in incremental views"},
      {{1}, {agg(K::Count), agg(K::Sum, 1), agg(K::CountColumn, 1)}, ""},
      {{}, {agg(K::Min, 1)},
       "MIN, MAX and DISTINCT aggregates over a column whose collation is not BINARY are not supported in "
       "incremental views"},
      {{}, {agg(K::CountDistinct, 1)},
       "MIN, MAX and DISTINCT aggregates over a column whose collation is not BINARY are not supported in "
       "incremental views"},
  };
  for (const Case& c : cases) {
    auto op = inc::AggregateOperator::create(kNode, c.group_by, c.aggregates, {"a", "b"}, colls);
    if (*c.error) {
      ASSERT_FALSE(op);
      EXPECT_EQ(op.error().text(), c.error);
    } else {
      EXPECT_TRUE(op);
    }
  }
}

TEST(AggregateOperator, AnAbandonedCommitIsNotResumedByTheNextBatch) {
  btree_write_test::TempDir dir;
  StoredOperator stored(dir / "v.db", true, [] {
    return std::move(*inc::AggregateOperator::create(kNode, {0}, {agg(K::Count), agg(K::Max, 1)}, {"g", "x"}));
  });
  ASSERT_TRUE(stored.commit(batch_of({3, 5})));
  stored.reopen();  // a cold cache: the first seek waits
  ASSERT_TRUE(stored.start_commit(batch_of({+8})));  // waits for a read, then its transaction is given up
  auto out = stored.commit(batch_of({-5}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(inserted(*out), "g|1|3|");
}

}  // namespace
