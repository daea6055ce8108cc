#pragma once
// The built-in aggregate accumulators: the payload each keeps in its
// register, one step per input row, and the value of a payload (final or
// running). Payload layouts, slot by slot (I integer, R real):
//   avg                  R sum, R compensation, I count
//   count, count(*)      I count
//   group_concat,
//   string_agg           text so far (NULL until the first non-NULL input)
//   max, min             the extreme so far
//   sum, total           sum (NULL, integer or real; total starts at 0.0),
//                        R compensation, I approximate flag, I overflow flag
//   json(b)_group_array  blob: JSONB array header byte, then the elements
//   json(b)_group_object blob: JSONB object header byte, then key/value pairs
//   array_agg            I count n, then the n values (NULLs included)
//   mode                 I collation code, I count n, then the n values
//   percentile_cont/disc I collation code, I count n, the fraction, values
//   row_number (window)  I row counter
// Sums are Kahan-Babuska-Neumaier compensated; a sum or compensation that
// would be NaN is kept as NULL. The JSON header sizes stay 0 until the final
// step closes the bytes.
#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/numeric/decimal.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// The collation in force as the ordered-set aggregates record it.
int64_t collation_code(CollationSeq c);
CollationSeq decode_collation_code(int64_t code);

// The payload the first step of a group creates (not for External).
std::vector<Value> initial_payload(const AccumulatorFunc& f);

struct AggStepEnv {
  // The collation in force (CollSeq); absent means Binary.
  CollationSeq collation = CollationSeq::binary();
  // The ordering max and min use instead of the collation (a custom column
  // type's sort order, a connection-registered collation).
  std::function<Result<std::weak_ordering>(const ValueRef&, const ValueRef&)> compare;
};

// One input row. `second` is the delimiter/member/fraction input of the
// functions that take one (nullptr for the others, and for group_concat
// without a separator). Window functions other than row_number fail.
Result<void> agg_step(const AccumulatorFunc& f, std::vector<Value>& payload, const ValueRef& v,
                      const ValueRef* second, const AggStepEnv& env);

// The step of sum and total (kAvg false) or avg (kAvg true) for a real
// input once the running sum is real: what agg_step does for that row,
// without its dispatch and checks, for the interpreter to run per row. False,
// with the payload untouched, for any other state (the first row, an
// integer sum, a NaN sum, a full avg count): agg_step answers those.
template <bool kAvg>
[[gnu::noinline]] inline bool step_real_sum_of(std::vector<Value>& p, double x) {
  // The slots the layout gives the kind, counted in bytes: the element
  // count would take a division.
  constexpr size_t kSlots = kAvg ? 3 : 4;
  if (static_cast<size_t>(reinterpret_cast<const char*>(p.data() + p.size()) -
                          reinterpret_cast<const char*>(p.data())) < kSlots * sizeof(Value))
    return false;
  Value* const v = p.data();
  if (!v[0].is_float() || !v[1].is_float() || !v[2].is_integer()) return false;
  if constexpr (!kAvg) {
    if (!v[3].is_integer()) return false;
  }
  // Sum and total: the approximate flag is set once the sum is real;
  // avg: its count has room for one more.
  if (kAvg ? v[2].as_integer() == INT64_MAX : v[2].as_integer() == 0) return false;
  const double s = v[0].as_float();
  const double t = s + x;
  if (std::isnan(t)) return false;  // the sum becomes NULL the long way
  double c = v[1].as_float();
  if (std::isfinite(t)) c += std::fabs(s) > std::fabs(x) ? (s - t) + x : (x - t) + s;
  if (std::isnan(c)) return false;
  // Neither is NaN: both are stored without the check.
  v[0].set_numeric(numeric::Numeric::from_float(numeric::NonNan::unchecked(t)));
  v[1].set_numeric(numeric::Numeric::from_float(numeric::NonNan::unchecked(c)));
  if constexpr (kAvg) v[2].set_integer(v[2].as_integer() + 1);
  return true;
}

// step_real_sum_of for the kind `k` (sum, total or avg); false for another.
[[gnu::always_inline]] inline bool step_real_sum(AggFunc::Kind k, std::vector<Value>& p, double x) {
  if (k == AggFunc::Kind::Avg) return step_real_sum_of<true>(p, x);
  if (k != AggFunc::Kind::Sum && k != AggFunc::Kind::Total) return false;
  return step_real_sum_of<false>(p, x);
}

// The result of a group no step ran for (not for External).
Value agg_empty_result(const AccumulatorFunc& f);
// The value of a payload; the payload is left as it was (AggValue).
Result<Value> agg_payload_value(const AccumulatorFunc& f, const std::vector<Value>& payload);

// Kahan-Babuska-Neumaier steps on a sum (NULL, integer or real) and its
// compensation.
void apply_kbn_step(Value& sum, double& compensation, double x);
void apply_kbn_step_int(Value& sum, int64_t i, double& compensation);

// The ordered-set computations over the collected values.
std::weak_ordering ordered_set_compare(const ValueRef& a, const ValueRef& b, CollationSeq c);
Value ordered_set_mode(std::span<const Value> values, CollationSeq c);
Value ordered_set_percentile_cont(std::span<const Value> values, double fraction);
Value ordered_set_percentile_disc(std::span<const Value> values, CollationSeq c, double fraction);

// A value as an exact decimal: integers exactly, reals through their
// shortest round-trip text, texts parsed, blobs read as NUMERIC blobs.
Result<numeric::decimal::BigDecimal> value_to_bigdecimal(const ValueRef& v);

}  // namespace quarn_core::functions
