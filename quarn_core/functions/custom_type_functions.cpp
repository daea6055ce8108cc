#include "quarn_core/functions/custom_type_functions.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/functions/aggregate.h"
#include "quarn_core/functions/text_functions.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/numeric/non_nan.h"

namespace quarn_core::functions {

namespace {

using numeric::decimal::BigDecimal;
using boost::multiprecision::cpp_int;

// Digits a quotient keeps beyond the scales of its operands.
constexpr int64_t kQuotientDigits = 20;

std::string quoted_text(const ValueRef& v) { return std::string(TextForm(v).view()); }

cpp_int pow10(int64_t n) {
  cpp_int r = 1;
  cpp_int base = 10;
  for (auto e = static_cast<uint64_t>(n); e; e >>= 1) {
    if (e & 1) r *= base;
    if (e > 1) base *= base;
  }
  return r;
}

// Both operands brought to the larger scale.
std::pair<cpp_int, cpp_int> aligned(const BigDecimal& a, const BigDecimal& b, int64_t* scale) {
  *scale = std::max(a.scale, b.scale);
  return {a.unscaled * pow10(*scale - a.scale), b.unscaled * pow10(*scale - b.scale)};
}

BigDecimal strip_zeros(BigDecimal d, int64_t min_scale) {
  while (d.scale > min_scale && d.unscaled != 0 && d.unscaled % 10 == 0) {
    d.unscaled /= 10;
    --d.scale;
  }
  if (d.unscaled == 0) d.scale = std::max<int64_t>(min_scale, 0);
  return d;
}

struct ParsedUint {
  bool present;
  uint64_t value;
};

// An unsigned 64-bit decimal: optional '+', digits only, no overflow.
std::optional<uint64_t> parse_uint_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

Result<ParsedUint> parse_test_uint(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return ParsedUint{false, 0};
    case ValueRef::Kind::Numeric:
      if (!v.is_integer()) break;
      if (v.as_integer() < 0) return Err(TolveError::internal("test_uint: negative value"));
      return ParsedUint{true, static_cast<uint64_t>(v.as_integer())};
    case ValueRef::Kind::Text: {
      auto u = parse_uint_text(v.as_text());
      if (!u) return Err(TolveError::internal(fmt::format("test_uint: invalid uint: {}", v.as_text())));
      return ParsedUint{true, *u};
    }
    case ValueRef::Kind::Blob: break;
  }
  return Err(TolveError::internal("test_uint: unsupported type"));
}

}  // namespace

Result<Value> exec_boolean_to_int(const ValueRef& v) {
  auto bad = [&](std::string_view t) {
    return Err(TolveError::constraint(fmt::format("invalid input for type boolean: \"{}\"", t)));
  };
  if (v.is_null()) return Value();
  if (v.is_integer() && (v.as_integer() == 0 || v.as_integer() == 1)) return Value::integer(v.as_integer());
  if (!v.is_text()) return bad(quoted_text(v));
  std::string s(v.as_text());
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const char* t : {"true", "t", "1", "yes", "on"})
    if (s == t) return Value::integer(1);
  for (const char* f : {"false", "f", "0", "no", "off"})
    if (s == f) return Value::integer(0);
  return bad(v.as_text());
}

Value exec_int_to_boolean(const ValueRef& v) {
  if (v.is_null()) return Value();
  return Value::static_text(v.is_integer() && v.as_integer() == 0 ? "false" : "true");
}

Result<Value> exec_validate_ipaddr(const ValueRef& v) {
  if (v.is_null()) return Value();
  auto bad = [&] {
    return Err(TolveError::constraint(fmt::format("invalid input for type inet: \"{}\"", quoted_text(v))));
  };
  if (!v.is_text()) return bad();
  std::string s(v.as_text());
  if (s.find('\0') != std::string::npos) return bad();
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) != 1 && inet_pton(AF_INET6, s.c_str(), buf) != 1) return bad();
  return v.to_owned();
}

Result<Value> exec_numeric_encode(const ValueRef& v, const ValueRef& precision, const ValueRef& scale) {
  if (v.is_null()) return Value();
  if (!precision.is_integer()) return Err(TolveError::constraint("numeric_encode: precision must be an integer"));
  if (!scale.is_integer()) return Err(TolveError::constraint("numeric_encode: scale must be an integer"));
  std::string text;
  if (v.is_integer()) text = std::to_string(v.as_integer());
  else if (v.is_float()) text = numeric::format_shortest(v.as_float());
  else if (v.is_text()) text = std::string(v.as_text());
  auto invalid = [](std::string_view t) {
    return Err(TolveError::constraint(fmt::format("invalid input for type numeric: \"{}\"", t)));
  };
  if (v.is_blob()) return invalid(quoted_text(v));
  auto d = BigDecimal::parse(text);
  if (!d) return invalid(text);
  BigDecimal fitted = QTRY(numeric::decimal::validate_precision_scale(*d, precision.as_integer(), scale.as_integer()));
  return Value::blob(numeric::decimal::bigdecimal_to_blob(fitted));
}

Result<Value> exec_numeric_decode(const ValueRef& v) {
  if (v.is_null()) return Value();
  if (!v.is_blob()) {
    return Err(TolveError::constraint(fmt::format("numeric_decode: expected blob, got \"{}\"", quoted_text(v))));
  }
  BigDecimal d = QTRY(numeric::decimal::blob_to_bigdecimal(v.as_blob()));
  return Value::text(numeric::decimal::format_numeric(d));
}

Result<Value> exec_numeric_op(ScalarFunc f, const ValueRef& a, const ValueRef& b) {
  if (a.is_null() || b.is_null()) return Value();
  BigDecimal x = QTRY(value_to_bigdecimal(a));
  BigDecimal y = QTRY(value_to_bigdecimal(b));
  int64_t scale;
  BigDecimal r;
  switch (f) {
    case ScalarFunc::NumericAdd:
    case ScalarFunc::NumericSub: {
      auto [p, q] = aligned(x, y, &scale);
      r = BigDecimal{f == ScalarFunc::NumericAdd ? cpp_int(p + q) : cpp_int(p - q), scale};
      break;
    }
    case ScalarFunc::NumericMul: r = BigDecimal{x.unscaled * y.unscaled, x.scale + y.scale}; break;
    case ScalarFunc::NumericDiv: {
      if (y.unscaled == 0) return Err(TolveError::constraint("division by zero"));
      // x / y at scale s: x.u * 10^(s - x.scale + y.scale) / y.u, rounded half away from zero.
      const int64_t s = std::max<int64_t>({x.scale, y.scale, 0}) + kQuotientDigits;
      const int64_t shift = s - x.scale + y.scale;
      cpp_int num = shift >= 0 ? x.unscaled * pow10(shift) * 10 : x.unscaled * 10 / pow10(-shift);
      cpp_int q = num / y.unscaled;
      q = (q + (q < 0 ? -5 : 5)) / 10;
      r = strip_zeros(BigDecimal{q, s}, std::max<int64_t>(std::max(x.scale, y.scale), 0));
      break;
    }
    case ScalarFunc::NumericLt:
    case ScalarFunc::NumericEq: {
      auto [p, q] = aligned(x, y, &scale);
      return Value::integer(f == ScalarFunc::NumericLt ? p < q : p == q);
    }
    default: return Err(TolveError::internal("not a numeric operator"));
  }
  return Value::text(numeric::decimal::format_numeric(r));
}

Result<Value> exec_test_uint_encode(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return Value();
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) {
        if (v.as_integer() < 0) return Err(TolveError::internal("test_uint_encode: negative value"));
        return Value::text(std::to_string(v.as_integer()));
      }
      double d = v.as_float();
      if (d < 0 || d != std::trunc(d)) return Err(TolveError::internal("test_uint_encode: not a non-negative integer"));
      uint64_t u = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
      return Value::text(std::to_string(u));
    }
    case ValueRef::Kind::Text:
      if (!parse_uint_text(v.as_text())) {
        return Err(TolveError::internal(fmt::format("test_uint_encode: invalid uint: {}", v.as_text())));
      }
      return v.to_owned();
    case ValueRef::Kind::Blob: break;
  }
  return Err(TolveError::internal("test_uint_encode: unsupported type"));
}

Result<Value> exec_test_uint_op(ScalarFunc f, const ValueRef& a, const ValueRef& b) {
  ParsedUint x = QTRY(parse_test_uint(a));
  ParsedUint y = QTRY(parse_test_uint(b));
  if (!x.present || !y.present) return Value();
  auto fail = [] { return Err(TolveError::internal("test_uint arithmetic overflow/underflow")); };
  uint64_t r = 0;
  switch (f) {
    case ScalarFunc::TestUintAdd:
      if (__builtin_add_overflow(x.value, y.value, &r)) return fail();
      break;
    case ScalarFunc::TestUintSub:
      if (x.value < y.value) return fail();
      r = x.value - y.value;
      break;
    case ScalarFunc::TestUintMul:
      if (__builtin_mul_overflow(x.value, y.value, &r)) return fail();
      break;
    case ScalarFunc::TestUintDiv:
      if (y.value == 0) return fail();
      r = x.value / y.value;
      break;
    case ScalarFunc::TestUintLt: return Value::integer(x.value < y.value);
    case ScalarFunc::TestUintEq: return Value::integer(x.value == y.value);
    default: return Err(TolveError::internal("not a test_uint operator"));
  }
  return Value::text(std::to_string(r));
}

Value exec_string_reverse(const ValueRef& v) {
  if (v.is_null()) return Value();
  TextForm t(v);
  std::string_view s = t.view();
  std::string out(s.size(), '\0');
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = json::utf8_sequence_length(s, i);
    if (n == 0) n = 1;
    w -= n;
    std::copy_n(s.data() + i, n, out.data() + w);
    i += n;
  }
  return Value::text(std::move(out));
}

}  // namespace quarn_core::functions
