// The aggregate merge against the engine's own aggregates: after every
// delta of a sequence of inserts and deletes, each aggregate of the view
// row equals `SELECT agg(x)` over the rows that remain, with the state
// written to its blob and read back between deltas as a commit does. Then
// what the merge emits per group, DISTINCT by value, and the work counter.
#include <gtest/gtest.h>

#include <sstream>

#include "circuit_test_util.h"
#include "quarn_core/incremental/aggregate_merge.h"

namespace {

namespace inc = quarn_core::incremental;
using quarn_core::Value;
using K = inc::AggregateFunction::Kind;
using Weights = std::map<std::pair<uint32_t, inc::HashableRow>, int64_t, inc::DistinctKeyLess>;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// One view, SELECT <aggregates of x> FROM t, kept as its commits keep it:
// the group's state as a blob and the weights of its DISTINCT values.
class EngineComparison {
 public:
  EngineComparison() { db_.exec("CREATE TABLE t(x)"); }

  // `deltas`: deltas split by '|', each a ';' list of "+lit" (insert a row
  // of the SQL literal) or "-lit" (delete a row inserted with that literal).
  void run(const std::string& deltas) {
    for (const std::string& d : split(deltas, '|')) {
      SCOPED_TRACE(deltas + " at " + d);
      inc::Delta delta;
      for (const std::string& op : split(d, ';')) {
        const std::string lit = op.substr(1);
        const Value v = db_.rows("SELECT " + lit).at(0).at(0);
        if (op[0] == '+') {
          rows_.emplace_back(++next_id_, lit);
          db_.exec("INSERT INTO t(rowid, x) VALUES(" + std::to_string(next_id_) + ", " + lit + ")");
          delta.insert(inc::HashableRow(next_id_, {v}), 1);
        } else {
          auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.second == lit; });
          ASSERT_NE(it, rows_.end()) << op;
          db_.exec("DELETE FROM t WHERE rowid = " + std::to_string(it->first));
          delta.insert(inc::HashableRow(it->first, {v}), -1);
          rows_.erase(it);
        }
      }
      merge(delta);
      compare();
    }
  }

 private:
  void merge(const inc::Delta& delta) {
    std::map<std::string, inc::AggregateState> groups;
    if (blob_) {
      auto s = inc::AggregateState::from_blob(*blob_);
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      groups[""] = std::move(s->first);
      for (const auto& [k, w] : weights_) groups[""].distinct_value_weights.insert_or_assign(k, w);
    }
    std::map<std::string, std::vector<Value>> old;
    if (row_) old[""] = *row_;
    auto r = inc::merge_delta_with_existing(shape_, delta, groups, old, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Without GROUP BY: the old row out, the new one in, both rowid 0.
    const auto& changes = r->output.changes;
    ASSERT_EQ(changes.size(), row_ ? 2u : 1u);
    if (row_) {
      EXPECT_EQ(changes.front().second, -1);
    }
    EXPECT_EQ(changes.back().second, 1);
    EXPECT_EQ(changes.back().first.rowid(), 0);
    row_ = changes.back().first.values();
    const auto& [key, state] = r->computed.at("");
    blob_ = *state.to_blob(shape_.aggregates, key);
    for (const auto& [row, w] : delta.changes) {
      const Value& v = row.values().at(0);
      if (v.is_null()) continue;
      auto k = std::pair{0u, inc::distinct_value_row(0, v)};  // the row's own form
      if ((weights_[k] += w) <= 0) weights_.erase(k);
    }
  }

  void compare() {
    ASSERT_EQ(row_->size(), kSql.size());
    for (size_t i = 0; i < kSql.size(); ++i) {
      auto s = quarn_core::statement::prepare(db_.conn, "SELECT " + kSql[i] + " FROM t");
      ASSERT_TRUE(s.has_value());
      auto rows = (*s)->run_collect_rows();
      const Value& got = (*row_)[i];
      if (!rows) {
        // SUM past 64 bits: the query stops, the view shows a real.
        EXPECT_NE(rows.error().to_string().find("overflow"), std::string::npos) << rows.error().to_string();
        EXPECT_TRUE(got.is_float()) << kSql[i] << " " << got.debug();
        continue;
      }
      EXPECT_EQ(got.debug(), rows->at(0).at(0).debug()) << kSql[i];
    }
  }

  const std::vector<std::string> kSql = {"count(*)", "count(x)", "sum(x)", "avg(x)", "count(DISTINCT x)",
                                         "sum(DISTINCT x)", "avg(DISTINCT x)"};
  const inc::AggregateShape shape_{{},
                                   {inc::AggregateFunction::count(), inc::AggregateFunction::of(K::CountColumn, 0),
                                    inc::AggregateFunction::of(K::Sum, 0), inc::AggregateFunction::of(K::Avg, 0),
                                    inc::AggregateFunction::of(K::CountDistinct, 0),
                                    inc::AggregateFunction::of(K::SumDistinct, 0),
                                    inc::AggregateFunction::of(K::AvgDistinct, 0)},
                                   nullptr};
  quarn_test::MemDb db_;
  std::vector<std::pair<int64_t, std::string>> rows_;
  int64_t next_id_ = 0;
  std::optional<std::vector<uint8_t>> blob_;
  std::optional<std::vector<Value>> row_;
  Weights weights_;
};

TEST(AggregateMerge, EqualsTheEnginesAggregates) {
  const char* sequences[] = {
      // integers, down to no row (COUNT 0, SUM NULL) and back
      "+1|+2|+3|-2|-1|-3|+7",
      // NULLs count for COUNT(*) only
      "+NULL|+4|+NULL|-4|+-2;+NULL|-NULL;-NULL;-NULL",
      // integral reals, with integers of the same value
      "+2.0|+3.0|+2|-2.0|-3.0|+-0.0",
      // large integers: a sum that leaves 64 bits and comes back
      "+9223372036854775807|+9223372036854775807|-9223372036854775807|+-9223372036854775808|+-1|"
      "-9223372036854775807",
      "+4611686018427387904;+4611686018427387904|+4611686018427387904|-4611686018427387904",
      // texts and blobs by their leading number
      "+'12'|+'abc'|+'3.5'|+x'3132'|-'abc'|-'3.5'|+'7'|+'12'|-'12'",
      // DISTINCT: copies in one delta and across deltas
      "+5;+5|-5|+5;+6|-5|-5|-6|+5",
      "+1;-1|+1;+1;-1|-1",
      // 1 and 1.0 are one DISTINCT value
      "+1;+1.0|-1|-1.0|+2;+2.0;+3|-2.0|+0;+0.0|-0",
      // a sum that is not a number
      "+1e999|+-1e999|+1|--1e999|-1e999|+-1e999",
  };
  for (const char* s : sequences) {
    EngineComparison c;
    c.run(s);
  }
}
inc::HashableRow row(int64_t id, std::vector<Value> v) { return inc::HashableRow(id, std::move(v)); }
Value I(int64_t i) { return Value::integer(i); }
Value T(const char* s) { return Value::text(s); }

std::string changes(const inc::Delta& d) {
  std::string out;
  for (const auto& [r, w] : d.changes) {
    out += (w > 0 ? "+" : "") + std::to_string(w) + (r.rowid() < 0 ? " neg" : " " + std::to_string(r.rowid()));
    for (const Value& v : r.values()) out += " " + v.to_string();
    out += "; ";
  }
  return out;
}

TEST(AggregateMerge, GroupedRows) {
  // SELECT g, count(*), sum(x), sum(x), count(DISTINCT x) ... GROUP BY g;
  // the two SUMs share one entry, added to once per row.
  auto tracker = std::make_shared<inc::ComputationTracker>();
  const inc::AggregateShape shape{{0},
                                  {inc::AggregateFunction::count(), inc::AggregateFunction::of(K::Sum, 1),
                                   inc::AggregateFunction::of(K::Sum, 1),
                                   inc::AggregateFunction::of(K::CountDistinct, 1)},
                                  tracker};
  std::map<std::string, inc::AggregateState> groups;
  inc::Delta d;
  d.insert(row(1, {T("a"), I(5)}), 1);
  d.insert(row(2, {T("a"), I(5)}), 1);
  d.insert(row(3, {T("b"), I(1)}), 1);
  d.insert(row(4, {T("b"), I(9)}), 0);
  auto r = inc::merge_delta_with_existing(shape, d, groups, {}, {});
  ASSERT_TRUE(r.has_value());
  // New groups: insertions only, under negative rowids.
  EXPECT_EQ(changes(r->output), "+1 neg a 2 10 10 1; +1 neg b 1 1 1 1; ");
  EXPECT_EQ(tracker->get(inc::ComputationTracker::Counter::AggregationUpdates), 4u);
  EXPECT_EQ(r->output.changes[0].first.rowid(),
            inc::group_rowid(true, inc::group_key_text(std::vector<Value>{T("a")})));

  // Stored: the old rows and states; DISTINCT weights as fetched.
  std::map<std::string, std::vector<Value>> old;
  for (const auto& c : r->output.changes) old[inc::group_key_text(std::span(c.first.values()).first(1))] = c.first.values();
  std::map<std::string, inc::AggregateState> stored;
  for (const auto& [k, v] : r->computed) stored[k] = v.second;
  for (auto& [k, st] : stored) st.distinct_value_weights.clear();
  stored[inc::group_key_text(std::vector<Value>{T("a")})].distinct_value_weights[{1u, inc::distinct_value_row(1, I(5))}] = 2;
  stored[inc::group_key_text(std::vector<Value>{T("b")})].distinct_value_weights[{1u, inc::distinct_value_row(1, I(1))}] = 1;
  // Group a: a row in and an equal row out (unchanged, retracted and
  // inserted again); one copy of 5 out still leaves 5. Group b to no row:
  // only retracted.
  inc::Delta e;
  e.insert(row(5, {T("a"), I(5)}), 1);
  e.insert(row(5, {T("a"), I(5)}), -1);
  e.insert(row(1, {T("a"), I(5)}), -1);
  e.insert(row(3, {T("b"), I(1)}), -1);
  auto r2 = inc::merge_delta_with_existing(shape, e, stored, old, {});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(changes(r2->output), "-1 neg a 2 10 10 1; +1 neg a 1 5 5 1; -1 neg b 1 1 1 1; ");
}

TEST(AggregateMerge, StoredStatesAtTheLimits) {
  // A state read from the file may hold any counts: the merge wraps them
  // rather than overflowing.
  const inc::AggregateShape shape{{},
                                  {inc::AggregateFunction::count(), inc::AggregateFunction::of(K::Sum, 0),
                                   inc::AggregateFunction::of(K::CountColumn, 0),
                                   inc::AggregateFunction::of(K::CountDistinct, 0)},
                                  nullptr};
  std::map<std::string, inc::AggregateState> groups;
  auto& s = groups[""];
  s.count = INT64_MAX;
  s.counts[0] = INT64_MAX;
  s.sums[0].values = INT64_MAX;
  s.sums[0].integers = (static_cast<__int128>(INT64_MAX) << 64) | static_cast<__int128>(UINT64_MAX);
  s.distinct_counts[0] = INT64_MAX;
  s.distinct_value_weights[{0u, inc::distinct_value_row(0, I(1))}] = INT64_MAX;
  inc::Delta d;
  d.insert(row(1, {I(1)}), INT64_MAX);
  d.insert(row(2, {I(INT64_MAX)}), INT64_MAX);
  ASSERT_TRUE(inc::merge_delta_with_existing(shape, d, groups, {}, {}).has_value());
}

TEST(AggregateMerge, DistinctOnly) {
  // SELECT DISTINCT g: a group is emitted when it appears and retracted
  // when it leaves; a group still present emits nothing.
  const inc::AggregateShape shape{{0}, {}, nullptr};
  std::map<std::string, inc::AggregateState> groups;
  const std::string a = inc::group_key_text(std::vector<Value>{T("a")});
  const std::string b = inc::group_key_text(std::vector<Value>{T("b")});
  groups[a].count = 2;
  groups[b].count = 1;
  std::map<std::string, std::vector<Value>> old = {{a, {T("a")}}, {b, {T("b")}}};
  inc::Delta d;
  d.insert(row(1, {T("a")}), -1);
  d.insert(row(2, {T("b")}), -1);
  d.insert(row(3, {T("c")}), 1);
  auto r = inc::merge_delta_with_existing(shape, d, groups, old, {a, b});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(changes(r->output), "-1 neg b; +1 neg c; ");
}

}  // namespace
