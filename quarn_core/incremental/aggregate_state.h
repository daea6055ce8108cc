#pragma once
// The running state of one group of a view's aggregate, and the blob it is
// kept in between commits (the value column of the group's row in the
// view's state table).
//
// Blob: one record, [k, the k group key values, count, n, then per aggregate
// its descriptor and its values]. A descriptor is the aggregate's code and,
// for all but COUNT(*), its input column:
//
//   code  aggregate        values after the descriptor
//   0     COUNT(*)         none (the group's count above)
//   1     SUM(c)           the sum: R finite real part, I non-NULL count,
//                          I real count, I integer part low 64 bits, I high
//                          64 bits, I count of +inf, I count of -inf
//   2     AVG(c)           the sum, as SUM's
//   3     MIN(c)           I has-value flag, then the value when it is 1
//   4     MAX(c)           likewise
//   5     COUNT(DISTINCT)  I distinct count
//   6     SUM(DISTINCT)    I distinct count, then the sum as SUM's without
//                          its non-NULL count
//   7     AVG(DISTINCT)    as SUM(DISTINCT)
//   8     COUNT(c)         I non-NULL count
//
// (I an integer, R a real, or NULL for a sum that is not a number.)
// COUNT(*) + AVG(x) GROUP BY a, b over finite reals is [2, a, b, count, 2,
// 0, 2, x, sum, n, n, 0, 0, 0, 0].
//
// Why SUM carries more than a real: SQL's SUM of integers is an exact
// integer and NULL over no value, so the state counts the non-NULL values,
// the values that make the sum real (reals, texts, blobs), and keeps the
// integers apart in 128 bits (a sum that leaves 64 bits on the way and comes
// back by a delete is still exact, and so is an AVG of large integers).
// Infinities are counted, not added: +inf and -inf make a sum that is not a
// number only while both are present.
// AVG and COUNT(c) count non-NULL values only. SUM and AVG(DISTINCT) over
// one column share the distinct sum and write it alike.
//
// The blob is read from the file: every damage is an error naming what is
// wrong, never a crash, and a count read from it allocates nothing.
#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/incremental/z_set.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::incremental {

struct AggregateFunction {
  // In the order of the variants; `code` gives the stored codes.
  enum class Kind : uint8_t { Count, CountDistinct, Sum, SumDistinct, Avg, AvgDistinct, Min, Max, CountColumn };
  Kind kind = Kind::Count;
  uint32_t column = 0;  // the input column; unused for Count

  static AggregateFunction count() { return {}; }
  static AggregateFunction of(Kind k, uint32_t column) { return {k, column}; }

  int64_t code() const;
  bool is_distinct() const {
    return kind == Kind::CountDistinct || kind == Kind::SumDistinct || kind == Kind::AvgDistinct;
  }
  // [code] for COUNT(*), else [code, column].
  std::vector<Value> to_values() const;
  // The descriptor at `pos`, which moves past it.
  static Result<AggregateFunction> from_values(std::span<const Value> values, size_t& pos);
  // "Count", "Sum(3)", ...
  std::string debug() const;

  friend bool operator==(const AggregateFunction&, const AggregateFunction&) = default;
};

// Counts and sums wrap rather than overflow: a stored state is read from
// the file, and no count a real table reaches comes near the limits.
inline void add_wrapping(int64_t& a, int64_t b) {
  a = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The numbers SUM and AVG keep of one column: the engine's SUM and AVG over
// the same values, whatever was inserted and deleted before.
struct SumState {
  int64_t values = 0;      // non-NULL inputs
  int64_t reals = 0;       // inputs that make SUM real
  __int128 integers = 0;   // exact sum of the integer inputs
  double real = 0.0;       // sum of the other finite inputs; NaN once not a number
  int64_t pos_inf = 0;     // +inf inputs
  int64_t neg_inf = 0;     // -inf inputs

  // Adds `v` with weight `w` (negative removes). NULL adds nothing.
  void add(const Value& v, int64_t w);
  void add_integer(int64_t i, int64_t w);
  // NULL over no value or for a sum that is not a number; an integer when
  // no input made it real and it fits 64 bits; a real otherwise.
  Value sum() const;
  // NULL over no value; the mean as a real.
  Value avg() const;
  // The sum of every input as one real (NaN when not a number).
  double total() const;

  friend bool operator==(const SumState&, const SumState&) = default;
};

// The row under which a DISTINCT value's weight is kept (in the state and
// in the state table): rowid the column, the value itself.
HashableRow distinct_value_row(uint32_t column, const Value& v);
// The rows of every value SQL's DISTINCT takes for `v`, the integer form
// first: 1 with 1.0 (and 0 with 0.0 and -0.0); any other value alone.
std::vector<HashableRow> distinct_value_rows(uint32_t column, const Value& v);

struct DistinctKeyLess {
  bool operator()(const std::pair<uint32_t, HashableRow>& a, const std::pair<uint32_t, HashableRow>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return a.second.cached_hash() < b.second.cached_hash();
  }
};

struct AggregateState {
  int64_t count = 0;                      // net weight of the group's rows
  std::map<uint32_t, SumState> sums;      // SUM(c)
  std::map<uint32_t, SumState> avgs;      // AVG(c)
  std::map<uint32_t, Value> mins;         // MIN(c); absent without a value
  std::map<uint32_t, Value> maxs;         // MAX(c)
  std::map<uint32_t, int64_t> distinct_counts;  // distinct non-NULL values of c
  std::map<uint32_t, SumState> distinct_sums;   // their sum
  std::map<uint32_t, int64_t> counts;     // COUNT(c): non-NULL values of c
  // Weights of the DISTINCT values the evaluation fetched; not in the blob
  // (each value has its own row in the state table).
  std::map<std::pair<uint32_t, HashableRow>, int64_t, DistinctKeyLess> distinct_value_weights;

  // count, n, then each aggregate's descriptor and values.
  std::vector<Value> to_value_vector(std::span<const AggregateFunction> aggregates) const;
  Result<std::vector<uint8_t>> to_blob(std::span<const AggregateFunction> aggregates,
                                       std::span<const Value> group_key) const;
  static Result<AggregateState> from_value_vector(std::span<const Value> values);
  // The state and the group key values.
  static Result<std::pair<AggregateState, std::vector<Value>>> from_blob(std::span<const uint8_t> blob);
  // One value per aggregate: the view row's aggregate columns.
  std::vector<Value> to_values(std::span<const AggregateFunction> aggregates) const;
};

}  // namespace quarn_core::incremental
