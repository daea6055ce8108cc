/*
 * Runs the built-in aggregates over a payload, a plain vector of values whose leading slots hold
 * the running state and whose tail, for the collecting aggregates, holds the gathered inputs.
 * initial_payload lays the slots out, agg_step folds one row into them, and agg_payload_value
 * reads a result without changing them, so it can be asked for a running value between steps.
 * These three must agree on slot positions for each kind. The step gets an environment with the
 * collation but the final read does not, which is why mode and the percentiles store a collation
 * code in the payload itself.
 */
#include "quarn_core/functions/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quarn_core/affinity.h"
#include "quarn_core/functions/text_functions.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/length_limit.h"
#include "quarn_core/json/json_value.h"

namespace quarn_core::functions {

namespace {

using K = AggFunc::Kind;

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }
TolveError overflow() { return TolveError(TolveError::Kind::IntegerOverflow); }

// The kind of a built-in aggregate, or nothing for a window function.
std::optional<K> agg_kind(const AccumulatorFunc& f) {
  if (auto* a = std::get_if<AggFunc>(&f.f)) return a->kind();
  return std::nullopt;
}

// Expects f to hold a WindowFunc, since std::get throws otherwise; callers come here after
// agg_kind has returned nothing. Success means row_number, whose state is a bare counter.
Result<void> window_check(const AccumulatorFunc& f) {
  auto w = std::get<WindowFunc>(f.f);
  if (w != WindowFunc::RowNumber) {
    return Err(internal(fmt::format("window function {} reached runtime dispatch but has no handler", to_string(w))));
  }
  return {};
}

// The default covers NULL, text and blob. The sum code passes 0.0, so a sum that has seen no input
// starts from zero when it turns real.
double as_real_or(const Value& v, double dflt) {
  if (v.is_float()) return v.as_float();
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  return dflt;
}

Value nan_to_null(double d) { return Value::real(d); }

// A text or blob read for its leading number.
TextNumber leading_number(const ValueRef& v) {
  if (v.is_text()) return try_for_float(v.as_text());
  auto b = v.as_blob();
  return try_for_float(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// sum/total over text and blob inputs.
void handle_text_sum(Value& sum, double& c, bool& approx, bool& ovf, const TextNumber& t, bool is_blob) {
  // Turning the sum real maps NULL to 0.0 and an integer to its double, so the compensated steps
  // below, which ignore a NULL sum, have something to add to.
  auto to_real = [&] { sum.set_real(as_real_or(sum, 0.0)); };
  // Input without a leading number counts as zero but still makes the result real: summing only
  // 'abc' gives 0.0 rather than NULL. Once approx is set the sum is already real, or NULL after a
  // NaN, and needs no change.
  if (t.kind == TextNumberKind::NoNumber) {
    if (!approx) {
      to_real();
      approx = true;
    }
    return;
  }
  if (!t.is_integer()) {
    to_real();
    approx = true;
    apply_kbn_step(sum, c, std::get<double>(t.number));
    return;
  }
  int64_t i = std::get<int64_t>(t.number);
  // Text that is wholly an integer acts like an integer input, so '2' and '3' add up to the
  // integer 5. A blob, or text with just an integer prefix, goes on to the approximate path below.
  if (!is_blob && t.kind == TextNumberKind::WholeInteger) {
    if (sum.is_null()) {
      sum.set_integer(i);
    } else if (sum.is_float()) {
      apply_kbn_step_int(sum, i, c);
    } else {
      int64_t r;
      if (!__builtin_add_overflow(sum.as_integer(), i, &r)) {
        sum.set_integer(r);
      } else {
        // Overflow caused by a text operand moves the sum to real and goes on, for sum as well as
        // total. The old sum is converted before the new operand is added, so neither is lost.
        to_real();
        approx = ovf = true;
        apply_kbn_step_int(sum, i, c);
      }
    }
    return;
  }
  approx = true;
  if (sum.is_null()) {
    sum.set_real(static_cast<double>(i));
    return;
  }
  to_real();
  apply_kbn_step_int(sum, i, c);
}

// Slot 0 is NULL in two different states: with the approximate flag clear, no input has arrived
// yet; with it set, the sum became NaN. The flags are therefore written back together with the sum
// at the end of each step that changes it.
Result<void> step_sum(bool total, std::vector<Value>& p, const ValueRef& v) {
  // An integer sum has seen only integers: no flag or compensation to touch.
  if (v.is_integer() && p.size() >= 4 && p[0].is_integer()) {
    int64_t r;
    // On overflow nothing has been stored yet, so control falls through to the general path, which
    // repeats the addition and picks between an error and a real sum.
    if (!__builtin_add_overflow(p[0].as_integer(), v.as_integer(), &r)) {
      p[0].set_integer(r);
      return {};
    }
  }
  if (p.size() < 4) return Err(internal("Sum/Total: payload too short"));
  if (!p[2].is_integer()) return Err(internal("Sum/Total: payload[2] is not an integer"));
  if (!p[3].is_integer()) return Err(internal("Sum/Total: payload[3] is not an integer"));
  bool approx = p[2].as_integer() != 0, ovf = p[3].as_integer() != 0;
  Value& sum = p[0];
  // A sum that became NaN stays NULL for the rest of the group. Without this return, the next
  // input would be taken for the first one and restart the sum.
  if (approx && sum.is_null()) return {};
  double c = as_real_or(p[1], 0.0);
  switch (v.kind()) {
    case ValueRef::Kind::Null: return {};
    case ValueRef::Kind::Numeric:
      if (v.is_float()) {
        if (sum.is_null()) {
          sum.set_real(v.as_float());
        } else {
          sum.set_real(as_real_or(sum, 0.0));
          apply_kbn_step(sum, c, v.as_float());
        }
        approx = true;
      } else if (sum.is_null()) {
        sum.set_integer(v.as_integer());
      } else if (sum.is_float()) {
        apply_kbn_step_int(sum, v.as_integer(), c);
      } else {
        int64_t r;
        if (!__builtin_add_overflow(sum.as_integer(), v.as_integer(), &r)) {
          sum.set_integer(r);
        } else {
          // Integer overflow on integer input fails the sum aggregate, while total carries on with
          // a real sum.
          if (!total) return Err(overflow());
          sum.set_real(static_cast<double>(sum.as_integer()));
          approx = ovf = true;
          apply_kbn_step_int(sum, v.as_integer(), c);
        }
      }
      break;
    case ValueRef::Kind::Text:
    case ValueRef::Kind::Blob:
      handle_text_sum(sum, c, approx, ovf, leading_number(v), v.is_blob());
      break;
  }
  p[1].set_real(c);
  p[2].set_integer(approx);
  p[3].set_integer(ovf);
  return {};
}

// The count in slot 2 goes up for each non-NULL input, including text without a number, which adds
// 0.0: the average of 'abc' and 4 is 2.0. A sum that has become NULL through NaN stops both the
// adding and the counting.
Result<void> step_avg(std::vector<Value>& p, const ValueRef& v) {
  if (v.is_null()) return {};
  if (p.size() < 3) return Err(internal("Avg: payload too short"));
  if (p[0].is_null()) return {};
  if (!p[2].is_integer()) return Err(internal("Avg: payload[2] is not an integer"));
  double c = as_real_or(p[1], 0.0);
  if (v.is_integer()) {
    apply_kbn_step_int(p[0], v.as_integer(), c);
  } else if (v.is_float()) {
    apply_kbn_step(p[0], c, v.as_float());
  } else {
    TextNumber t = leading_number(v);
    if (t.kind == TextNumberKind::NoNumber) {
      apply_kbn_step(p[0], c, 0.0);
    } else if (!t.is_integer()) {
      apply_kbn_step(p[0], c, std::get<double>(t.number));
    } else if (v.is_text() && t.kind == TextNumberKind::WholeInteger) {
      apply_kbn_step_int(p[0], std::get<int64_t>(t.number), c);
    } else {
      apply_kbn_step(p[0], c, static_cast<double>(std::get<int64_t>(t.number)));
    }
  }
  p[1].set_real(c);
  // Testing for the maximum before adding one avoids signed overflow.
  if (p[2].as_integer() == std::numeric_limits<int64_t>::max()) return Err(overflow());
  p[2].set_integer(p[2].as_integer() + 1);
  return {};
}

// Does not look at the input: for count(x) the caller drops NULLs first, while count(*) comes here
// for each row. The text in what names the function in the error.
Result<void> step_count(std::vector<Value>& p, const char* what) {
  if (p.empty() || !p[0].is_integer()) return Err(internal(fmt::format("{}: payload is not an integer", what)));
  if (p[0].as_integer() == std::numeric_limits<int64_t>::max()) return Err(overflow());
  p[0].set_integer(p[0].as_integer() + 1);
  return {};
}

// A supplied comparison takes precedence for all value types and may fail, hence the Result. The
// collation matters just when both sides are text; mixed or non-text pairs use the general
// ordering of values.
Result<std::weak_ordering> compare_extreme(const ValueRef& a, const ValueRef& b, const AggStepEnv& env) {
  if (env.compare) return env.compare(a, b);
  if (a.is_text() && b.is_text()) return collate_text(env.collation, a.as_text(), b.as_text());
  return a <=> b;
}

// Slot `i` as a count, 0 when it holds no integer.
int64_t count_slot(const std::vector<Value>& p, size_t i) {
  return i < p.size() && p[i].is_integer() ? p[i].as_integer() : 0;
}

// Keeps the invariant that the number of values after the fixed slots equals the count. The count
// slot must already exist; if it holds no integer, counting starts from 0.
void append_collected(std::vector<Value>& p, size_t count_slot_ix, const ValueRef& v) {
  int64_t n = count_slot(p, count_slot_ix);
  p[count_slot_ix].set_integer(n + 1);
  p.push_back(v.to_owned());
}

// Maps a double to an integer whose unsigned order is the numeric order. Setting the top bit lifts
// positives above negatives, and inverting negatives puts larger magnitudes lower. So -1.0 becomes
// 0x400FFFFFFFFFFFFF and 1.0 becomes 0xBFF0000000000000, and -0.0 lands just below +0.0. NaN gets
// a place too, which keeps std::sort's ordering requirement intact where a plain < would not.
uint64_t total_order_key(double d) {
  uint64_t u = std::bit_cast<uint64_t>(d);
  return (u >> 63) ? ~u : (u | (1ull << 63));
}

}  // namespace

// Codes 0 to 3 are the fixed collations and locales start at 4, so locale id 7 is stored as 11.
// The code is cut to 16 bits, so a locale id survives the round trip up to 65531. A custom
// collation is recorded as unset.
int64_t collation_code(CollationSeq c) {
  switch (c.kind) {
    case CollationSeq::Kind::Unset: return 0;
    case CollationSeq::Kind::Binary: return 1;
    case CollationSeq::Kind::NoCase: return 2;
    case CollationSeq::Kind::Rtrim: return 3;
    case CollationSeq::Kind::Locale: return static_cast<int64_t>((4 + c.id) & 0xFFFF);
    case CollationSeq::Kind::Custom: return 0;
  }
  return 0;
}

CollationSeq decode_collation_code(int64_t code) {
  // A bit above the lowest two means the code is 4 or more, thus a locale: 11 & 0xFFFC is 8, and
  // 11 - 4 gives back id 7.
  if (code & 0xFFFC) return CollationSeq::locale(static_cast<uint32_t>((code - 4) & 0xFFFF));
  switch (code & 3) {
    case 1: return CollationSeq::binary();
    case 2: return CollationSeq::nocase();
    case 3: return CollationSeq::rtrim();
    default: return CollationSeq::unset();
  }
}

// The sizes matter as much as the values, because the sum, average and count steps reject a
// payload that is too short. Sum starts at NULL so that a group with no non-NULL input yields
// NULL, while total starts at 0.0 and is real from the first row.
std::vector<Value> initial_payload(const AccumulatorFunc& f) {
  auto k = agg_kind(f);
  if (!k) return {Value::integer(0)};
  switch (*k) {
    case K::Avg: return {Value::real(0.0), Value::real(0.0), Value::integer(0)};
    case K::Count:
    case K::Count0:
    case K::ArrayAgg: return {Value::integer(0)};
    case K::GroupConcat:
    case K::StringAgg:
    case K::Max:
    case K::Min: return {Value()};
    case K::Sum: return {Value(), Value::real(0.0), Value::integer(0), Value::integer(0)};
    case K::Total: return {Value::real(0.0), Value::real(0.0), Value::integer(0), Value::integer(0)};
    case K::JsonbGroupArray:
    case K::JsonGroupArray:
    case K::JsonbGroupObject:
    case K::JsonGroupObject: return {Value::blob(Value::Blob{})};
    case K::Mode: return {Value::integer(0), Value::integer(0)};
    case K::PercentileCont:
    case K::PercentileDisc: return {Value::integer(0), Value::integer(0), Value()};
    case K::External: return {};
  }
  return {};
}

// Adds x and collects in c the low digits the rounded addition drops; the final read adds c back.
// With s = 1e16 and x = 1, t rounds to 1e16 and c gains (1e16 - 1e16) + 1 = 1. The operand of
// larger magnitude goes first in the correction, as that is the one t can be subtracted from
// without losing the rest. A NULL sum stays NULL.
void apply_kbn_step(Value& sum, double& c, double x) {
  if (sum.is_null()) return;
  double s = as_real_or(sum, 0.0);
  double t = s + x;
  if (std::isnan(t)) {
    sum = Value();
    return;
  }
  // With an infinite t the correction would be infinity minus infinity, and the NaN would spoil c.
  if (std::isfinite(t)) c += std::fabs(s) > std::fabs(x) ? (s - t) + x : (x - t) + s;
  sum.set_real(t);
}

// Large integers may not fit a double's 53-bit significand, so they are added as two exact parts:
// a multiple of 16384, which needs at most 49 significant bits, and a remainder. For
// 9007199254740993 the parts are 9007199254740992 and 1. The remainder has the sign of i, so the
// subtraction cannot overflow.
void apply_kbn_step_int(Value& sum, int64_t i, double& c) {
  constexpr int64_t kLimit = int64_t{1} << 52;
  if (i <= -kLimit || i >= kLimit) {
    int64_t small = i % 16384;
    apply_kbn_step(sum, c, static_cast<double>(i - small));
    apply_kbn_step(sum, c, static_cast<double>(small));
    return;
  }
  apply_kbn_step(sum, c, static_cast<double>(i));
}

Result<void> agg_step(const AccumulatorFunc& f, std::vector<Value>& p, const ValueRef& v, const ValueRef* second,
                      const AggStepEnv& env) {
  auto k = agg_kind(f);
  if (!k) {
    QTRY_VOID(window_check(f));
    if (p.empty()) p.push_back(Value::integer(0));
    // The unsigned addition makes the counter wrap at the top of its range instead of being
    // undefined behaviour.
    p[0].set_integer(static_cast<int64_t>(static_cast<uint64_t>(count_slot(p, 0)) + 1));
    return {};
  }
  switch (*k) {
    case K::Count:
      if (v.is_null()) return {};
      return step_count(p, "Count");
    case K::Count0: return step_count(p, "Count0");
    case K::Avg: return step_avg(p, v);
    case K::Sum:
    case K::Total: return step_sum(*k == K::Total, p, v);
    case K::Max:
    case K::Min: {
      if (v.is_null()) return {};
      if (p.empty()) p.emplace_back();
      if (p[0].is_null()) {
        p[0] = v.to_owned();
        return {};
      }
      auto c = QTRY(compare_extreme(v, p[0].as_ref(), env));
      // The strict comparison keeps the earlier value on a tie, which shows when a collation
      // treats different texts as equal.
      if (*k == K::Max ? c > 0 : c < 0) p[0] = v.to_owned();
      return {};
    }
    case K::GroupConcat:
    case K::StringAgg: {
      // A NULL value drops its separator as well. The separator of the first non-NULL row is not
      // used either, since a separator is written before a value and not after it.
      if (v.is_null()) return {};
      if (p.empty()) p.emplace_back();
      if (p[0].is_null()) {
        std::string first;
        append_text_form(first, v);
        p[0] = Value::text(std::move(first));
        return {};
      }
      // The append below needs the string alternative of the text variant, index 0; std::get<0>
      // would throw on another one. Anything else is first rewritten as an owned string.
      if (!p[0].is_text() || p[0].as_text().value.index() != 0) {
        std::string owned;
        append_text_form(owned, p[0].as_ref());
        p[0] = Value::text(std::move(owned));
      }
      std::string& acc = std::get<0>(p[0].as_text_mut().value);
      // The text so far and the value are each within the limit: one step
      // builds at most twice it before it is refused.
      if (second) append_text_form(acc, *second);
      else acc.push_back(',');
      exec_group_concat(acc, v);
      return check_length(acc.size());
    }
    case K::JsonGroupArray:
    case K::JsonbGroupArray:
      if (p.empty() || !p[0].is_blob()) return Err(internal("JsonGroupArray: payload[0] is not a blob"));
      QTRY_VOID(json::json_group_array_step(p[0].as_blob_mut(), v));
      return check_length(p[0].as_blob().size());
    case K::JsonGroupObject:
    case K::JsonbGroupObject:
      if (!second) return Err(internal("JsonGroupObject/JsonbGroupObject: no value provided"));
      if (p.empty() || !p[0].is_blob()) return Err(internal("JsonGroupObject: payload[0] is not a blob"));
      QTRY_VOID(json::json_group_object_step(p[0].as_blob_mut(), v, *second));
      return check_length(p[0].as_blob().size());
    case K::ArrayAgg:
      if (p.empty() || !p[0].is_integer()) return Err(internal("array_agg count slot must be an integer"));
      append_collected(p, 0, v);
      return {};
    case K::Mode:
      if (p.size() < 2) p.resize(2);
      // Stored on each row, NULL rows included, so the code is there when agg_payload_value
      // decodes it.
      p[0].set_integer(collation_code(env.collation));
      if (!v.is_null()) append_collected(p, 1, v);
      return {};
    case K::PercentileCont:
    case K::PercentileDisc:
      if (p.size() < 3) p.resize(3);
      p[0].set_integer(collation_code(env.collation));
      // The fraction is overwritten on each row, so the last row's fraction is the one used. Slot
      // 2 must be filled before any value is appended, because collected values start at slot 3.
      p[2] = second ? second->to_owned() : Value();
      if (!v.is_null()) append_collected(p, 1, v);
      return {};
    case K::External: return Err(internal("agg_step called for External aggregate"));
  }
  return {};
}

// Also answers agg_payload_value for a JSON payload that is still an empty blob. Kinds not listed
// give NULL.
Value agg_empty_result(const AccumulatorFunc& f) {
  auto k = agg_kind(f);
  if (!k) return Value();
  switch (*k) {
    case K::Count:
    case K::Count0: return Value::integer(0);
    case K::Total: return Value::real(0.0);
    case K::JsonbGroupArray: return Value::blob(Value::Blob{0x0B});
    case K::JsonGroupArray: return Value::static_text("[]", TextSubtype::Json);
    case K::JsonbGroupObject: return Value::blob(Value::Blob{0x0C});
    case K::JsonGroupObject: return Value::static_text("{}", TextSubtype::Json);
    default: return Value();
  }
}

Result<Value> agg_payload_value(const AccumulatorFunc& f, const std::vector<Value>& p) {
  auto k = agg_kind(f);
  // Reading past the end yields a shared NULL, so a short payload takes the NULL paths below
  // instead of indexing out of bounds.
  auto slot = [&](size_t i) -> const Value& {
    static const Value kNull;
    return i < p.size() ? p[i] : kNull;
  };
  if (!k) {
    QTRY_VOID(window_check(f));
    return slot(0);
  }
  switch (*k) {
    case K::Avg: {
      int64_t n = count_slot(p, 2);
      if (n == 0 || slot(0).is_null()) return Value();
      double s = as_real_or(slot(0), 0.0), c = as_real_or(slot(1), 0.0);
      return nan_to_null((s + c) / static_cast<double>(n));
    }
    case K::Count:
    case K::Count0:
    case K::GroupConcat:
    case K::StringAgg:
    case K::Max:
    case K::Min: return slot(0);
    case K::Sum: {
      const Value& s = slot(0);
      double c = as_real_or(slot(1), 0.0);
      if (s.is_null()) return Value();
      // An integer sum with both flags clear is exact and returned as an integer. Otherwise the
      // compensation is added and the result is real.
      if (s.is_integer() && count_slot(p, 2) == 0 && count_slot(p, 3) == 0) return s;
      return nan_to_null(c + as_real_or(s, 0.0));
    }
    case K::Total: {
      const Value& s = slot(0);
      // Tells a sum that was never started, which is 0.0, from one that turned NaN, which is NULL.
      if (s.is_null()) return count_slot(p, 2) == 0 ? Value::real(0.0) : Value();
      return nan_to_null(as_real_or(slot(1), 0.0) + as_real_or(s, 0.0));
    }
    case K::JsonGroupArray:
    case K::JsonbGroupArray:
    case K::JsonGroupObject:
    case K::JsonbGroupObject: {
      if (!slot(0).is_blob() || slot(0).as_blob().empty()) return agg_empty_result(f);
      bool binary = *k == K::JsonbGroupArray || *k == K::JsonbGroupObject;
      return check_value_length(QTRY(json::json_from_raw_bytes_agg(slot(0).as_blob(), binary)));
    }
    case K::ArrayAgg: {
      if (!slot(0).is_integer() || slot(0).as_integer() == 0) return Value();
      int64_t n = slot(0).as_integer();
      // The one extra slot is the count itself. The check comes before subspan, which has
      // undefined behaviour when the range runs past the end.
      if (n < 0 || static_cast<uint64_t>(n) + 1 > p.size()) {
        return Err(internal(fmt::format("ArrayAgg: count ({}) exceeds payload length ({})", n, p.size() - 1)));
      }
      auto bytes = QTRY(record::serialize(std::span<const Value>(p).subspan(1, static_cast<size_t>(n))));
      return Value::blob(std::move(bytes));
    }
    case K::Mode: {
      if (!slot(1).is_integer()) return Value();
      int64_t n = slot(1).as_integer();
      if (n <= 0 || static_cast<uint64_t>(n) + 2 > p.size()) return Value();
      return ordered_set_mode(std::span<const Value>(p).subspan(2, static_cast<size_t>(n)),
                              decode_collation_code(count_slot(p, 0)));
    }
    case K::PercentileCont:
    case K::PercentileDisc: {
      const Value& frac = slot(2);
      if (!frac.is_numeric()) return Value();
      int64_t n = count_slot(p, 1);
      if (n <= 0) return Value();
      if (static_cast<uint64_t>(n) + 3 > p.size()) {
        return Err(internal(fmt::format("percentile: count ({}) exceeds payload length ({})", n, p.size())));
      }
      auto values = std::span<const Value>(p).subspan(3, static_cast<size_t>(n));
      double fr = frac.as_numeric().to_f64();
      if (*k == K::PercentileCont) return ordered_set_percentile_cont(values, fr);
      return ordered_set_percentile_disc(values, decode_collation_code(count_slot(p, 0)), fr);
    }
    case K::External: return Err(internal("finalize_agg_payload called for External aggregate"));
  }
  return Value();
}

std::weak_ordering ordered_set_compare(const ValueRef& a, const ValueRef& b, CollationSeq c) {
  if (!a.is_text() || !b.is_text()) return a <=> b;
  return collate_text(c, a.as_text(), b.as_text());
}

// Sorting pointers brings equal values together without copying them, and the longest run wins.
// Only a strictly longer run replaces the best, so ties go to the value that sorts first: 3, 1, 3,
// 1 gives 1. The stable sort makes the result the earliest collected member of its run.
Value ordered_set_mode(std::span<const Value> values, CollationSeq c) {
  if (values.empty()) return Value();
  std::vector<const Value*> sorted;
  sorted.reserve(values.size());
  for (const Value& v : values) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Value* a, const Value* b) { return ordered_set_compare(a->as_ref(), b->as_ref(), c) < 0; });
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && ordered_set_compare(sorted[j]->as_ref(), sorted[i]->as_ref(), c) == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  return *sorted[best];
}

// Ignores non-numeric values and interpolates between neighbours. For 1, 2, 3, 4 and p = 0.5 the
// position is 0.5 * 3 = 1.5, so indexes 1 and 2 are weighted by half each, giving 2.5.
Value ordered_set_percentile_cont(std::span<const Value> values, double p) {
  std::vector<double> nums;
  for (const Value& v : values)
    if (v.is_numeric()) nums.push_back(v.as_numeric().to_f64());
  if (nums.empty() || std::isnan(p)) return Value();
  std::sort(nums.begin(), nums.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  // The compiler keeps the fraction within 0..1; clamp all the same.
  double f = std::clamp(p * static_cast<double>(nums.size() - 1), 0.0, static_cast<double>(nums.size() - 1));
  size_t lo = static_cast<size_t>(std::floor(f)), hi = static_cast<size_t>(std::ceil(f));
  // An exact position needs no interpolation, which for an infinite value would compute 0 *
  // infinity and give NaN.
  if (lo == hi) return Value::real(nums[lo]);
  double w = f - static_cast<double>(lo);
  return Value::real((1 - w) * nums[lo] + w * nums[hi]);
}

// Returns one of the collected values, not a blend, so it works for text too. The index is ceil(p
// * n) - 1: four values and p = 0.5 give index 1, the second in order. A p of 0 or below, or NaN,
// selects the first.
Value ordered_set_percentile_disc(std::span<const Value> values, CollationSeq c, double p) {
  if (values.empty()) return Value();
  std::vector<const Value*> sorted;
  sorted.reserve(values.size());
  for (const Value& v : values) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Value* a, const Value* b) { return ordered_set_compare(a->as_ref(), b->as_ref(), c) < 0; });
  const size_t n = sorted.size();
  size_t ix = 0;
  if (p > 0) {
    double ce = std::ceil(p * static_cast<double>(n));
    // The bounds are tested while the number is still a double, since converting one outside
    // size_t's range is undefined.
    ix = ce <= 0 ? 0 : (ce >= static_cast<double>(n) ? n - 1 : static_cast<size_t>(ce) - 1);
  }
  return *sorted[std::min(ix, n - 1)];
}

Result<numeric::decimal::BigDecimal> value_to_bigdecimal(const ValueRef& v) {
  using numeric::decimal::BigDecimal;
  switch (v.kind()) {
    case ValueRef::Kind::Null: return Err(TolveError::constraint("cannot convert to numeric: \"\""));
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) return BigDecimal{boost::multiprecision::cpp_int(v.as_integer()), 0};
      // Going through the shortest text makes the real 0.1 the decimal 0.1 instead of its long
      // binary expansion. A text that does not parse becomes a constraint error.
      std::string s = numeric::format_shortest(v.as_float());
      auto d = BigDecimal::parse(s);
      if (!d) return Err(TolveError::constraint("invalid numeric value: " + s));
      return std::move(*d);
    }
    case ValueRef::Kind::Text: {
      auto d = BigDecimal::parse(v.as_text());
      if (!d) return Err(TolveError::constraint(fmt::format("invalid numeric value: \"{}\"", v.as_text())));
      return std::move(*d);
    }
    case ValueRef::Kind::Blob: return numeric::decimal::blob_to_bigdecimal(v.as_blob());
  }
  return Err(internal("unreachable"));
}

}  // namespace quarn_core::functions
