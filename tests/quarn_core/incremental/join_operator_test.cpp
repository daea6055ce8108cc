// The join operator against a join computed from scratch: seeded random
// batches of inserts and deletes on both sides (keys with NULLs, integers
// and the reals equal to them, rows of equal values), committed to a state
// table sqlite3 made; after every batch the rows its output builds are
// exactly the pairs of stored rows whose keys SQL's = matches, each pair
// once, also across a close and reopen and on a back end that leaves every
// read pending.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>

#include "../delayed_read_io.h"
#include "../storage/btree_write_test_harness.h"
#include "circuit_test_util.h"
#include "quarn_core/incremental/join_operator.h"

namespace {

namespace inc = quarn_core::incremental;
using btree_write_test::BTreeCursor;
using btree_write_test::Db;
using btree_write_test::fs::path;
using quarn_core::Value;

constexpr const char* kState = "state";
constexpr int64_t kNode = 5;

class StoredJoin {
 public:
  // `self`: both inputs are one table's rows, joined on their first column
  // with no conversion; otherwise the left column has no affinity and the
  // right one is INTEGER.
  StoredJoin(path file, bool delayed, bool self = false) : file_(std::move(file)), delayed_(delayed), self_(self) {
    EXPECT_EQ(btree_write_test::sqlite(
                  file_, fmt::format("PRAGMA journal_mode=WAL; CREATE TABLE {} (operator_id INTEGER NOT NULL, zset_id "
                                     "BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER NOT NULL, "
                                     "PRIMARY KEY (operator_id, zset_id, element_id));",
                                     kState)),
              "wal");
    open();
  }
  ~StoredJoin() { close(); }

  void open() {
    auto r = btree_write_test::roots(file_);
    io_ = delayed_ ? std::make_shared<quarn_test::DelayedReadIO>(quarn_core::io::UnixIO::new_()) : nullptr;
    db_ = io_ ? std::make_unique<Db>(file_, 4096, quarn_core::storage::IOContext{}, 16, io_) : std::make_unique<Db>(file_);
    db_->begin();
    table_ = *BTreeCursor::new_(db_->pager, r.at(kState));
    index_ = *BTreeCursor::new_index(db_->pager, r.at(std::string("sqlite_autoindex_") + kState + "_1"),
                                     inc::dbsp_state_index_info());
    // Left (k, v) joins right (k, w) on k.
    std::vector<inc::JoinOperator::KeyConversion> conversions;
    if (!self_) conversions.push_back({quarn_core::Affinity::Numeric, quarn_core::Affinity::Blob});
    op_ = std::move(*inc::JoinOperator::create(kNode, inc::JoinType::Inner, {0}, {0}, {"k", "v"}, {"k", "w"},
                                               std::move(conversions)));
  }
  void close() {
    if (!db_) return;
    table_.reset();
    index_.reset();
    EXPECT_TRUE(db_->commit());
    db_->close();
    db_.reset();
  }

  // eval (which writes nothing) and commit must give the same output.
  inc::Delta commit(const inc::DeltaPair& batch) {
    inc::DbspStateCursors c{table_.get(), index_.get()};
    inc::EvalState state = inc::EvalState::init(batch);
    auto evaluated = btree_write_test::run(*db_->io, [&] { return op_->eval(state, c); });
    EXPECT_TRUE(evaluated.has_value()) << (evaluated ? "" : evaluated.error().to_string());
    inc::DeltaPair pair = batch;
    auto committed = btree_write_test::run(*db_->io, [&] { return op_->commit(pair, c); });
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().to_string());
    if (!evaluated || !committed) return {};
    EXPECT_EQ(text(evaluated->value()), text(committed->value()));
    return std::move(*committed).value();
  }
  size_t waits() const { return io_ ? io_->delayed() : 0; }

  static std::string text(const inc::Delta& d) {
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
  bool self_;
  std::shared_ptr<quarn_test::DelayedReadIO> io_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<BTreeCursor> table_;
  std::unique_ptr<BTreeCursor> index_;
  std::unique_ptr<inc::JoinOperator> op_;
};

// SQL's = between the left key (no affinity) and the right one (INTEGER):
// numeric text of the left side compares as its number.
bool sql_equal(const Value& l, const Value& r) {
  if (l.is_null() || r.is_null()) return false;
  Value lv = l;
  if (auto c = quarn_core::convert_for_compare(quarn_core::Affinity::Numeric, l.as_ref())) lv = *c;
  return lv == r;
}

Value random_key(std::mt19937& rng) {
  const int k = std::uniform_int_distribution<int>(0, 3)(rng);
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0: return Value::null();
    case 1: return Value::real(k);  // equal to the integer k
    case 2: return Value::text(std::to_string(k));
    default: return Value::integer(k);
  }
}

TEST(JoinOperator, FollowsAJoinFromScratchAcrossBatchesReopenAndPendingReads) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "every read pending" : "plain");
    btree_write_test::TempDir dir;
    StoredJoin op(dir / "join.db", delayed);
    std::mt19937 rng(delayed ? 11 : 7);
    std::vector<inc::HashableRow> left;
    std::vector<inc::HashableRow> right;
    int64_t next_rowid = 1;
    // The view: per rowid the values and the summed weight.
    std::map<int64_t, std::pair<std::vector<Value>, int64_t>> view;
    for (int batch = 0; batch < 40 && !::testing::Test::HasFailure(); ++batch) {
      if (batch == 20) {
        op.close();
        op.open();
      }
      inc::DeltaPair d;
      for (int side = 0; side < 2; ++side) {
        auto& rows = side == 0 ? left : right;
        inc::Delta& delta = side == 0 ? d.left : d.right;
        const int n = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int i = 0; i < n; ++i) {
          if (!rows.empty() && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            const size_t at = std::uniform_int_distribution<size_t>(0, rows.size() - 1)(rng);
            delta.insert(rows[at], -1);
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
          }
          // The right side's INTEGER column holds numbers only; equal
          // values under new rowids are rows of their own.
          Value key = random_key(rng);
          if (side == 1 && key.is_text()) key = Value::integer(std::stoll(std::string(key.as_text().as_str())));
          if (side == 1 && key.is_float()) key = Value::integer(static_cast<int64_t>(key.as_float()));
          inc::HashableRow row(next_rowid++, {std::move(key), Value::text(side == 0 ? "l" : "r")});
          delta.insert(row, 1);
          rows.push_back(row);
          // Now and then a row in and out in the same batch.
          if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
            delta.insert(row, -1);
            rows.pop_back();
          }
        }
      }
      const inc::Delta out = op.commit(d);
      for (const auto& [row, w] : out.changes) {
        auto& [values, weight] = view[row.rowid()];
        values = row.values();
        weight += w;
        if (weight == 0) view.erase(row.rowid());
      }
      std::multiset<std::string> expected;
      for (const auto& l : left) {
        for (const auto& r : right) {
          if (!sql_equal(l.values()[0], r.values()[0])) continue;
          std::string s;
          for (const auto* v : {&l.values()[0], &l.values()[1], &r.values()[0], &r.values()[1]}) s += v->debug() + ";";
          expected.insert(s);
        }
      }
      std::multiset<std::string> got;
      for (const auto& [rowid, entry] : view) {
        // Each pair of input rows is a row of its own, held once.
        EXPECT_EQ(entry.second, 1) << "rowid " << rowid << " at batch " << batch;
        std::string s;
        for (const Value& v : entry.first) s += v.debug() + ";";
        got.insert(s);
      }
      EXPECT_EQ(got, expected) << "batch " << batch;
    }
    if (delayed) {
      EXPECT_GT(op.waits(), 0u);
    }
  }
}

// One table on both sides: each batch (inserts, deletes, updates of the key
// and of the other column, rows in and out within the batch) is the change
// of both inputs at once, and the output still builds exactly the pairs of
// the table's rows whose keys match, (r, r) included.
TEST(JoinOperator, OneTableOnBothSidesFollowsItsSelfJoin) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "every read pending" : "plain");
    btree_write_test::TempDir dir;
    StoredJoin op(dir / "self.db", delayed, true);
    std::mt19937 rng(delayed ? 5 : 3);
    std::map<int64_t, inc::HashableRow> rows;
    int64_t next_rowid = 1;
    std::map<int64_t, std::pair<std::vector<Value>, int64_t>> view;
    auto key = [&] {
      const int k = std::uniform_int_distribution<int>(0, 3)(rng);
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0: return Value::null();
        case 1: return Value::real(k);
        default: return Value::integer(k);
      }
    };
    for (int batch = 0; batch < 40 && !::testing::Test::HasFailure(); ++batch) {
      if (batch == 20) {
        op.close();
        op.open();
      }
      inc::Delta delta;
      const int n = std::uniform_int_distribution<int>(1, 5)(rng);
      for (int i = 0; i < n; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
        if (rows.empty() || kind < 2) {
          inc::HashableRow row(next_rowid++, {key(), Value::text(kind ? "a" : "b")});
          delta.insert(row, 1);
          rows.emplace(row.rowid(), row);
          continue;
        }
        auto it = rows.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, rows.size() - 1)(rng));
        delta.insert(it->second, -1);
        if (kind == 2) {
          rows.erase(it);
          continue;
        }
        // An update: the same rowid with a new key, or a new other column.
        std::vector<Value> values = it->second.values();
        if (kind == 3) values[0] = key();
        else values[1] = Value::text(values[1].is_text() && values[1].as_text().as_str() == "a" ? "b" : "a");
        inc::HashableRow row(it->first, std::move(values));
        delta.insert(row, 1);
        it->second = row;
        if (kind == 5) {
          delta.insert(row, -1);
          rows.erase(it);
        }
      }
      const inc::Delta out = op.commit(inc::DeltaPair{delta, delta});
      for (const auto& [row, w] : out.changes) {
        auto& [values, weight] = view[row.rowid()];
        values = row.values();
        weight += w;
        if (weight == 0) view.erase(row.rowid());
      }
      std::multiset<std::string> expected;
      for (const auto& [lid, l] : rows) {
        for (const auto& [rid, r] : rows) {
          if (l.values()[0].is_null() || r.values()[0].is_null() || !(l.values()[0] == r.values()[0])) continue;
          std::string s;
          for (const auto* v : {&l.values()[0], &l.values()[1], &r.values()[0], &r.values()[1]}) s += v->debug() + ";";
          expected.insert(s);
        }
      }
      std::multiset<std::string> got;
      for (const auto& [rowid, entry] : view) {
        EXPECT_EQ(entry.second, 1) << "rowid " << rowid << " at batch " << batch;
        std::string s;
        for (const Value& v : entry.first) s += v.debug() + ";";
        got.insert(s);
      }
      EXPECT_EQ(got, expected) << "batch " << batch;
    }
  }
}

}  // namespace
