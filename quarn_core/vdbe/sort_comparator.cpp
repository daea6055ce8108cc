/*
 * Supplies the three-way orderings a sort can use instead of the plain ValueRef order. The
 * built-in orders settle NULLs first through one helper, then compare their own reading of the two
 * values. They hold no state, so one shared object serves every request for the same order. The
 * other two factories wrap a caller's less-than function or collation callback in a new closure
 * that keeps it alive. Errors travel back through Result instead of being turned into an order,
 * except where array comparison counts a failure as a tie.
 */
#include "quarn_core/vdbe/sort_comparator.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/ext/call_external.h"
#include "quarn_core/functions/aggregate.h"
#include "quarn_core/functions/scalar_dispatch.h"
#include "quarn_core/io/io.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/numeric/decimal.h"

namespace quarn_core::vdbe {

namespace {

using numeric::decimal::BigDecimal;
using Ord = std::weak_ordering;
using Cpp = boost::multiprecision::cpp_int;

// NULL equals NULL and sorts below everything else; nothing for two
// non-NULL values.
std::optional<Ord> null_order(const ValueRef& a, const ValueRef& b) {
  if (a.is_null()) return b.is_null() ? Ord::equivalent : Ord::less;
  if (b.is_null()) return Ord::greater;
  return std::nullopt;
}

size_t digit_count(const Cpp& v) { return v == 0 ? 0 : (v < 0 ? Cpp(-v) : v).str().size(); }

// Exact order of two decimals. The orders of magnitude are compared first,
// so that a hostile exponent ("1e99999999") never makes the alignment
// below build a number of that many digits.
Ord compare_decimals(const BigDecimal& x, const BigDecimal& y) {
  const int sx = x.unscaled.sign(), sy = y.unscaled.sign();
  // Signs settle it before magnitudes, which mean nothing for zero: 0 and 0.00 have different
  // scales but must tie.
  if (sx != sy) return sx < sy ? Ord::less : Ord::greater;
  if (sx == 0) return Ord::equivalent;
  // |v| lies in [10^(d-1-scale), 10^(d-scale)).
  const __int128 mx = static_cast<__int128>(digit_count(x.unscaled)) - x.scale;
  // Widened to 128 bits so that subtracting an extreme scale cannot wrap.
  const __int128 my = static_cast<__int128>(digit_count(y.unscaled)) - y.scale;
  // 150 has magnitude 3 and 2.5 (25, scale 1) has 1, so 150 is greater. For -150 and -2.5 the
  // larger magnitude is the smaller number, hence the test against the sign.
  if (mx != my) {
    const bool x_bigger = mx > my;
    return (x_bigger == (sx > 0)) ? Ord::greater : Ord::less;
  }
  // Equal magnitudes: the scales differ by at most the digit counts.
  Cpp a = x.unscaled, b = y.unscaled;
  // The side with fewer decimals is scaled up: 1.5 against 1.25 becomes 150 against 125.
  if (x.scale < y.scale) {
    a *= boost::multiprecision::pow(Cpp(10), static_cast<unsigned>(y.scale - x.scale));
  } else if (y.scale < x.scale) {
    b *= boost::multiprecision::pow(Cpp(10), static_cast<unsigned>(x.scale - y.scale));
  }
  return a < b ? Ord::less : (a > b ? Ord::greater : Ord::equivalent);
}

Result<Ord> numeric_lt(const ValueRef& a, const ValueRef& b) {
  if (auto n = null_order(a, b)) return *n;
  auto x = functions::value_to_bigdecimal(a);
  auto y = functions::value_to_bigdecimal(b);
  // If either value has no decimal reading, both are compared as they stand.
  if (!x || !y) return a <=> b;
  return compare_decimals(*x, *y);
}

// The text read backwards by characters (an invalid byte counts as one).
std::string reversed_text(const ValueRef& v) {
  if (!v.is_text()) return {};
  std::string_view s = v.as_text();
  std::string out(s.size(), '\0');
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = json::utf8_sequence_length(s, i);
    if (n == 0 || n > s.size() - i) n = 1;
    // Filled from the end, with the bytes of one character kept in order: for "aé" the 'a' goes to
    // offset 2, then the two bytes of 'é' to offset 0.
    w -= n;
    std::copy_n(s.data() + i, n, out.data() + w);
    i += n;
  }
  return out;
}

Result<Ord> string_reverse(const ValueRef& a, const ValueRef& b) {
  if (auto n = null_order(a, b)) return *n;
  return types::compare_bytes(reversed_text(a), reversed_text(b));
}

// An integer of 0 or more, or a text of an optional '+' and decimal digits
// that fits 64 bits unsigned.
std::optional<uint64_t> unsigned_reading(const ValueRef& v) {
  if (v.is_integer()) {
    if (v.as_integer() < 0) return std::nullopt;
    return static_cast<uint64_t>(v.as_integer());
  }
  if (!v.is_text()) return std::nullopt;
  std::string_view s = v.as_text();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A lone "+" has no digits and is no number.
  if (s.empty()) return std::nullopt;
  uint64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 is the largest text accepted; one more overflows in the addition and
    // gives no reading.
    if (__builtin_mul_overflow(r, uint64_t{10}, &r) || __builtin_add_overflow(r, uint64_t(c - '0'), &r))
      return std::nullopt;
  }
  return r;
}

Result<Ord> test_uint_lt(const ValueRef& a, const ValueRef& b) {
  if (auto n = null_order(a, b)) return *n;
  auto x = unsigned_reading(a), y = unsigned_reading(b);
  if (!x || !y) return a <=> b;
  return *x <=> *y;
}

// A failed comparison counts as a tie, so it never stops the sort.
Ord arrays_or_equal(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  auto r = functions::compare_arrays(x, y);
  return r ? *r : Ord::equivalent;
}

Result<Ord> array_lt(const ValueRef& a, const ValueRef& b) {
  if (auto n = null_order(a, b)) return *n;
  if (b.is_text()) {
    if (!a.is_text()) return a <=> b;
    auto xa = functions::parse_text_array(a.as_text());
    auto xb = functions::parse_text_array(b.as_text());
    if (!xa || !xb) return a <=> b;
    // Both texts are encoded as records, so that they are compared in the same byte form as stored
    // array blobs.
    ImmutableRecord ra = QTRY(ImmutableRecord::from_values(*xa));
    Value rb = QTRY(functions::values_to_record_blob(*xb));
    if (!rb.is_blob()) return Err(TolveError::internal("array encoding did not give a blob"));
    return arrays_or_equal(ra.get_payload(), rb.as_blob());
  }
  if (b.is_blob() && a.is_blob()) return arrays_or_equal(a.as_blob(), b.as_blob());
  return a <=> b;
}

// The function is a template argument, so each order gets its own static, built once at first use.
template <Result<Ord> (*F)(const ValueRef&, const ValueRef&)>
SortComparator shared_order() {
  static const SortComparator c = std::make_shared<const SortComparatorFn>(F);
  return c;
}

}  // namespace

SortComparator make_sort_comparator(SortComparatorType t) {
  switch (t) {
    case SortComparatorType::NumericLt: return shared_order<numeric_lt>();
    case SortComparatorType::StringReverse: return shared_order<string_reverse>();
    case SortComparatorType::TestUintLt: return shared_order<test_uint_lt>();
    case SortComparatorType::ArrayLt: return shared_order<array_lt>();
  }
  // Reached only by a value outside the enumerators.
  return shared_order<numeric_lt>();
}

SortComparator less_than_function_comparator(functions::FuncCtx less) {
  struct State {
    functions::FuncCtx f;
    json::JsonCacheCell json_cache;
  };
  // Copies of the comparator share this state, and the JSON cache in it lasts from one comparison
  // to the next.
  auto state = std::make_shared<State>(State{std::move(less), {}});
  return std::make_shared<const SortComparatorFn>([state](const ValueRef& a, const ValueRef& b) -> Result<Ord> {
    // NULLs are ordered here, so the function is never called with one.
    if (a.is_null() || b.is_null()) {
      if (a.is_null() && b.is_null()) return Ord::equivalent;
      return a.is_null() ? Ord::less : Ord::greater;
    }
    auto is_less = [&](const ValueRef& x, const ValueRef& y) -> Result<bool> {
      const std::array<ValueRef, 2> args{x, y};
      Value out;
      if (const auto* ext = state->f.func.get_if<functions::Func::External>()) {
        out = QTRY(ext::call_scalar(**ext, args));
      } else {
        functions::ScalarEnv env;
        env.json_cache = &state->json_cache;
        env.random_i64 = [] { return io::thread_random_i64(); };
        env.fill_random = [](std::span<uint8_t> bytes) { io::thread_random_fill(bytes); };
        auto r = QTRY(functions::call_scalar(state->f, args, env));
        if (r) out = std::move(*r);
      }
      // Only a nonzero number means less; no result, NULL, a text or a blob means not less.
      if (out.is_integer()) return out.as_integer() != 0;
      if (out.is_float()) return out.as_float() != 0.0;
      return false;
    };
    // A less-than answers one direction only, so a tie takes two calls, both false.
    if (QTRY(is_less(a, b))) return Ord::less;
    if (QTRY(is_less(b, a))) return Ord::greater;
    return Ord::equivalent;
  });
}

SortComparator external_collation_comparator(
    std::shared_ptr<const std::function<int(std::string_view, std::string_view)>> collate) {
  return std::make_shared<const SortComparatorFn>(
      [collate = std::move(collate)](const ValueRef& a, const ValueRef& b) -> Result<Ord> {
        // The callback sees only pairs of texts; any other pair keeps the plain order.
        if (!a.is_text() || !b.is_text()) return a <=> b;
        const int c = (*collate)(a.as_text(), b.as_text());
        return c < 0 ? Ord::less : (c > 0 ? Ord::greater : Ord::equivalent);
      });
}

}  // namespace quarn_core::vdbe
