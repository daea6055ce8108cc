/*
 * Builds and orders weighted rows, and folds change lists into net weights. A HashableRow computes
 * its hash when it is made, a DeltaSet groups lists by table, and SimpleZSet::from_delta sums a
 * list into a map sorted by HashableRowLess. Because that order puts the rowid first, all rows of
 * one rowid lie side by side, which SimpleZSet::seek relies on.
 */
#include "quarn_core/incremental/z_set.h"

#include <cstdint>
#include <optional>

namespace quarn_core::incremental {

namespace {

Hash128 row_hash(int64_t rowid, const std::vector<Value>& values) {
  std::vector<Value> all;
  all.reserve(values.size() + 1);
  all.push_back(Value::integer(rowid));
  all.insert(all.end(), values.begin(), values.end());
  return Hash128::hash_values(all);
}

}  // namespace

// hash_ is computed from the members, so rowid_ and values_ must stay declared before it in the
// class; members are initialized in declaration order.
HashableRow::HashableRow(int64_t rowid, std::vector<Value> values)
    : rowid_(rowid), values_(std::move(values)), hash_(row_hash(rowid_, values_)) {}

bool operator==(const HashableRow& a, const HashableRow& b) {
  return a.rowid_ == b.rowid_ && a.values_ == b.values_ && a.hash_ == b.hash_;
}

bool HashableRowLess::operator()(const HashableRow& a, const HashableRow& b) const {
  if (a.rowid() != b.rowid()) return a.rowid() < b.rowid();
  const auto& x = a.values();
  const auto& y = b.values();
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const auto c = x[i] <=> y[i];
    if (c != 0) return c < 0;
  }
  return x.size() < y.size();
}

bool DeltaSet::all_empty() const {
  for (const auto& [table, delta] : deltas_) {
    if (!delta.empty()) return false;
  }
  return true;
}

Delta DeltaSet::get(const std::string& table) const {
  auto it = deltas_.find(table);
  return it == deltas_.end() ? Delta{} : it->second;
}

SimpleZSet SimpleZSet::from_delta(const std::vector<std::pair<HashableRow, int64_t>>& changes) {
  SimpleZSet z;
  for (const auto& [row, w] : changes) {
    auto it = z.map_.find(row);
    if (it == z.map_.end()) {
      // Skipping a zero weight here and erasing at a zero sum below keep the map free of zero
      // weights.
      if (w != 0) z.map_.emplace(row, w);
      continue;
    }
    // Wrapping, as the weights of a change list add up in machine words.
    const int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(w));
    // +1 followed by -1 removes the row; another +1 later enters it afresh.
    if (sum == 0) z.map_.erase(it);
    else it->second = sum;
  }
  return z;
}

std::vector<std::pair<HashableRow, int64_t>> SimpleZSet::seek(int64_t rowid, SeekOp op) const {
  // Rows sort by rowid first, and a row without values first among those
  // of its rowid: the bounds of a rowid are found in the map's order (a
  // cursor asks once per row it steps to).
  const auto first_at = [&](int64_t r) { return map_.lower_bound(HashableRow(r, {})); };
  // Picks one rowid first, then gathers its rows. With rowids 3, 5 and 9, GE 4 picks 5, GT 5 picks
  // 9, LE 8 picks 5, and LT 3 picks none.
  std::optional<int64_t> target;
  switch (op.kind) {
    case SeekOp::Kind::GE:
    case SeekOp::Kind::GT: {
      // No rowid is greater than INT64_MAX, and rowid + 1 would overflow.
      if (op.kind == SeekOp::Kind::GT && rowid == INT64_MAX) break;
      auto it = first_at(op.kind == SeekOp::Kind::GT ? rowid + 1 : rowid);
      if (it != map_.end() && (!op.eq_only || it->first.rowid() == rowid)) target = it->first.rowid();
      break;
    }
    case SeekOp::Kind::LE:
    case SeekOp::Kind::LT: {
      // Finds the first row past the qualifying ones and steps back one. For LE INT64_MAX every
      // row qualifies, so that place is the end.
      auto it = op.kind == SeekOp::Kind::LE && rowid == INT64_MAX ? map_.end()
                                                                  : first_at(op.kind == SeekOp::Kind::LE ? rowid + 1 : rowid);
      if (it == map_.begin()) break;
      --it;
      if (!op.eq_only || it->first.rowid() == rowid) target = it->first.rowid();
      break;
    }
  }
  std::vector<std::pair<HashableRow, int64_t>> out;
  if (!target) return out;
  // Several rows may share the rowid with different values; all of them are returned.
  for (auto it = first_at(*target); it != map_.end() && it->first.rowid() == *target; ++it) out.emplace_back(*it);
  return out;
}

}  // namespace quarn_core::incremental
