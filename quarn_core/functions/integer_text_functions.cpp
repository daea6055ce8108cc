/*
 * Computes gcd and lcm over 64-bit integers and builds repeated and padded texts. Numbers arrive
 * by two routes: value_as_i64 turns unusable operands of gcd and lcm into a NULL result, while
 * count_of, used for repeat counts and pad lengths, separates NULL from malformed text, which
 * yields the empty text. Results that do not fit become errors, and text sizes are checked before
 * memory is reserved.
 */
#include "quarn_core/functions/integer_text_functions.h"

#include <cmath>
#include <string>

#include "quarn_common/utf8_chars.h"
#include "quarn_core/functions/printf.h"
#include "quarn_core/functions/printf_directive.h"

namespace quarn_core::functions {

namespace {

TolveError overflow() { return TolveError(TolveError::Kind::IntegerOverflow); }
TolveError too_big() { return TolveError(TolveError::Kind::TooBig); }

int64_t real_toward_zero(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63, the first double too large for int64_t. Clamping comes before the
  // cast because converting an out-of-range double is undefined.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> strict_text_integer(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest integer fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // "-12" runs through 0, -1 and -12. Spaces, a decimal point or an overflow reject the whole
    // text.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (neg) return v;
  // Without a minus sign this is 9223372036854775808, which has no positive int64_t form.
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

// A count or length argument: nothing for NULL/blob (NULL result), and
// the empty text for a text that is not a strict integer.
enum class CountKind { Null, Empty, Value };
CountKind count_of(const ValueRef& v, int64_t& out) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
    case ValueRef::Kind::Blob:
      return CountKind::Null;
    case ValueRef::Kind::Numeric:
      // An infinite real is clamped to the integer limits here, whereas value_as_i64 rejects it.
      out = v.is_integer() ? v.as_integer() : real_toward_zero(v.as_float());
      return CountKind::Value;
    case ValueRef::Kind::Text: {
      auto i = strict_text_integer(v.as_text());
      if (!i) return CountKind::Empty;
      out = *i;
      return CountKind::Value;
    }
  }
  return CountKind::Null;
}

// gcd of two integers neither of which is the smallest integer.
int64_t euclid(int64_t a, int64_t b) {
  // Signs need no care until the end: 12 and -18 pass through remainders 12, -6 and 0, and -6 is
  // returned as 6.
  while (b != 0) {
    int64_t r = a % b;
    a = b;
    b = r;
  }
  return a < 0 ? -a : a;
}

Result<int64_t> gcd_i64(int64_t x, int64_t y) {
  if (x == INT64_MIN || y == INT64_MIN) {
    // The gcd would be 2^63 in these cases, which does not fit.
    if (x == y || x == 0 || y == 0) return Err(overflow());
    int64_t other = x == INT64_MIN ? y : x;
    // Must precede the remainder below, since INT64_MIN % -1 overflows. After one remainder
    // neither value is INT64_MIN, as euclid requires.
    if (other == 1 || other == -1) return 1;
    if (x == INT64_MIN) x %= y;
    else y %= x;
  }
  return euclid(x, y);
}

}  // namespace

std::optional<int64_t> value_as_i64(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
    case ValueRef::Kind::Blob:
      return std::nullopt;
    case ValueRef::Kind::Numeric:
      if (v.is_integer()) return v.as_integer();
      if (!std::isfinite(v.as_float())) return std::nullopt;
      return real_toward_zero(v.as_float());
    case ValueRef::Kind::Text:
      return strict_text_integer(v.as_text());
  }
  return std::nullopt;
}

Result<Value> exec_gcd(const ValueRef& a, const ValueRef& b) {
  auto x = value_as_i64(a), y = value_as_i64(b);
  if (!x || !y) return Value::null();
  return Value::integer(QTRY(gcd_i64(*x, *y)));
}

Result<Value> exec_lcm(const ValueRef& a, const ValueRef& b) {
  auto x = value_as_i64(a), y = value_as_i64(b);
  if (!x || !y) return Value::null();
  // Also keeps the division by g from meeting zero when both operands are 0.
  if (*x == 0 || *y == 0) return Value::integer(0);
  int64_t g = QTRY(gcd_i64(*x, *y));
  int64_t r;
  // Dividing first keeps the product small: 4 and 6 give 4 / 2 * 6 = 12. INT64_MIN is refused
  // because it cannot be negated.
  if (__builtin_mul_overflow(*x / g, *y, &r) || r == INT64_MIN) return Err(overflow());
  return Value::integer(r < 0 ? -r : r);
}

Result<Value> exec_repeat(const ValueRef& text, const ValueRef& count) {
  if (text.is_null()) return Value::null();
  std::string s = coerce_to_string(text);
  int64_t n = 0;
  switch (count_of(count, n)) {
    case CountKind::Null: return Value::null();
    case CountKind::Empty: return Value::text(std::string());
    case CountKind::Value: break;
  }
  if (n < 1) return Value::text(std::string());
  uint64_t total;
  if (__builtin_mul_overflow(static_cast<uint64_t>(s.size()), static_cast<uint64_t>(n), &total) ||
      total > kMaxValueLength)
    return Err(too_big());
  std::string out;
  out.reserve(total);
  // The emptiness test spares a huge count from looping over an empty text, whose total of 0
  // passes the size check.
  for (int64_t i = 0; i < n && !s.empty(); ++i) out += s;
  return Value::text(std::move(out));
}

Result<Value> pad(const ValueRef& text, const ValueRef& length, const ValueRef* pad_arg, bool left) {
  if (text.is_null()) return Value::null();
  std::string s = coerce_to_string(text);
  int64_t len = 0;
  switch (count_of(length, len)) {
    case CountKind::Null: return Value::null();
    case CountKind::Empty: return Value::text(std::string());
    case CountKind::Value: break;
  }
  if (len <= 0) return Value::text(std::string());
  const uint64_t want = static_cast<uint64_t>(len);
  const uint64_t chars = quarn_common::utf8_char_count(s);
  // Lengths count characters, not bytes. A text already long enough returns before the pad
  // argument is read, so a NULL pad does not matter then.
  if (chars >= want) return Value::text(s.substr(0, quarn_common::utf8_prefix_len(s, want)));
  const uint64_t needed = want - chars;
  std::string p = " ";
  if (pad_arg) {
    if (pad_arg->is_null()) return Value::null();
    p = coerce_to_string(*pad_arg);
  }
  // An empty pad cannot fill anything and would make the division below divide by zero.
  if (p.empty()) return Value::text(std::move(s));
  const uint64_t pchars = quarn_common::utf8_char_count(p);
  // Padding "abc" to 10 with "xy" needs 7 characters: 3 full copies and 1 character more,
  // "xyxyxyx".
  const uint64_t full = needed / pchars, rest = needed % pchars;
  const size_t rest_bytes = quarn_common::utf8_prefix_len(p, rest);
  uint64_t total;
  if (__builtin_mul_overflow(full, static_cast<uint64_t>(p.size()), &total) ||
      __builtin_add_overflow(total, rest_bytes + s.size(), &total) || total > kMaxValueLength)
    return Err(too_big());
  std::string padding;
  padding.reserve(total - s.size());
  for (uint64_t i = 0; i < full; ++i) padding += p;
  padding.append(p, 0, rest_bytes);
  return Value::text(left ? padding + s : s + padding);
}

}  // namespace quarn_core::functions
