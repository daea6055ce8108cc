/*
 * Maps declared column types to affinities and applies them to values. Text goes through
 * try_for_float, which classifies it as a whole integer, a whole real, a number with something
 * after it, or no number. The two convert functions act only on whole numbers and answer nullopt
 * when the value is to stay as it is. Value::exec_cast is the forceful counterpart: it yields a
 * value for whatever it is given, falling back to zero or a range limit where text does not parse.
 */
#include "quarn_core/affinity.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "quarn_core/numeric/format_float.h"
#include "quarn_core/numeric/text_to_number.h"
#include "quarn_core/numeric/text_to_numeric.h"

namespace quarn_core {

Affinity affinity(std::string_view name) {
  // One pass over the declared type, its last four letters (upper-cased)
  // in one word, compared only when the letter just read ends one of the
  // words: the affinity is asked for every column a statement touches, so
  // no copy of the name is made. INT anywhere decides at once; the other
  // words rank as written below.
  constexpr auto word = [](const char (&w)[5]) {
    return uint32_t(uint8_t(w[0])) << 24 | uint32_t(uint8_t(w[1])) << 16 | uint32_t(uint8_t(w[2])) << 8 |
           uint32_t(uint8_t(w[3]));
  };
  bool text = false, blob = false, real = false;
  // Starting from zero means a name shorter than four letters cannot match a four-letter word.
  uint32_t last = 0;
  for (const char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    last = last << 8 | c;
    switch (c) {
      case 'T':
        // The mask drops the letter before INT, so both "INT" and "POINT" match.
        if ((last & 0xFFFFFF) == word("\0INT")) return Affinity::Integer;
        text = text || last == word("TEXT");
        break;
      case 'R': text = text || last == word("CHAR"); break;
      case 'B':
        text = text || last == word("CLOB");
        blob = blob || last == word("BLOB");
        // The window holds four letters, so DOUB stands for DOUBLE, and FLOA below for FLOAT.
        real = real || last == word("DOUB");
        break;
      case 'L': real = real || last == word("REAL"); break;
      case 'A': real = real || last == word("FLOA"); break;
      default: break;
    }
  }
  // Text outranks blob and blob outranks real, wherever the words stand in the name. A name with
  // none of them, such as "DECIMAL", ends as Numeric, but an empty one is Blob.
  if (text) return Affinity::Text;
  if (blob || name.empty()) return Affinity::Blob;
  if (real) return Affinity::Real;
  return Affinity::Numeric;
}

Affinity affinity_from_letter(char c) {
  switch (c) {
    case 'B': return Affinity::Text;
    case 'C': return Affinity::Numeric;
    case 'D': return Affinity::Integer;
    case 'E': return Affinity::Real;
    default: return Affinity::Blob;
  }
}

const char* affinity_canonical_name(Affinity a) {
  switch (a) {
    case Affinity::Blob: return "BLOB";
    case Affinity::Text: return "TEXT";
    case Affinity::Numeric: return "NUMERIC";
    case Affinity::Integer: return "INTEGER";
    case Affinity::Real: return "REAL";
  }
  return "BLOB";
}

const char* debug(Affinity a) {
  switch (a) {
    case Affinity::Blob: return "Blob";
    case Affinity::Text: return "Text";
    case Affinity::Numeric: return "Numeric";
    case Affinity::Integer: return "Integer";
    case Affinity::Real: return "Real";
  }
  return "Blob";
}

namespace {
// Vertical tab is not white space here.
inline bool aff_space(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace

// sig and exponent only decide whether the result is zero or an exact integer; any other value is
// parsed afresh from number, the unsigned text, so digits dropped from sig cost no precision here.
// The kind is passed through unchanged: a WholeInteger too large for int64 carries a double, so
// callers must test is_integer() and not the kind.
TextNumber create_result_from_significand(uint64_t sig, bool negative, int64_t exponent, bool seen_point,
                                          bool seen_exponent, TextNumberKind kind, std::string_view number) {
  // Zero ignores the sign, so "-0.0" gives 0.0 and not negative zero.
  if (sig == 0) {
    if (kind == TextNumberKind::WholeInteger) return {kind, int64_t{0}};
    return {kind, 0.0};
  }
  if (sig < (uint64_t{1} << 63) && exponent == 0 && !seen_point && !seen_exponent) {
    int64_t v = static_cast<int64_t>(sig);
    return {kind, negative ? -v : v};
  }
  double r = numeric::decimal_text_to_f64(number);
  return {kind, negative ? -r : r};
}

// Reads optional space, a sign, digits, a fraction and an exponent. i marks the end of the
// accepted number throughout, and the scan never reads s[n].
TextNumber try_for_float(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const TextNumber none{TextNumberKind::NoNumber, int64_t{0}};
  size_t i = 0;
  while (i < n && aff_space(s[i])) ++i;
  if (i == n) return none;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
    if (i == n) return none;
  }
  const size_t start = i;
  // Evaluated at each return, so it covers the text from after the sign up to wherever i then
  // stands.
  auto number = [&] { return text.substr(start, i - start); };
  uint64_t sig = 0;
  int64_t exp = 0;
  bool seen_point = false, seen_exp = false, int_digits = false;
  // Below this limit sig * 10 + 9 still fits in 64 bits: the largest case is 18446744073709551609.
  constexpr uint64_t kLimit = 1844674407370955161ULL;
  if (digit(s[i])) {
    int_digits = true;
    while (i < n && digit(s[i])) {
      if (sig < kLimit) {
        sig = sig * 10 + (s[i] - '0');
      } else {
        // A dropped integer digit raises the exponent, and the nonzero exponent rules out the
        // exact integer result.
        ++exp;
      }
      ++i;
    }
    if (i == n)
      return create_result_from_significand(sig, neg, exp, false, false, TextNumberKind::WholeInteger, number());
  } else if (s[i] != '.') {
    return none;
  }
  if (s[i] == '.') {
    seen_point = true;
    ++i;
    if (i < n && digit(s[i])) {
      while (i < n && digit(s[i])) {
        if (sig < kLimit) {
          sig = sig * 10 + (s[i] - '0');
          // "12.5" gives sig 125 and exp -1. Fraction digits past the limit change neither.
          --exp;
        }
        ++i;
      }
      if (i == n)
        return create_result_from_significand(sig, neg, exp, true, false, TextNumberKind::WholeReal, number());
    } else if (!int_digits) {
      return none;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    if (i + 1 == n) {
      return create_result_from_significand(sig, neg, exp, seen_point, true, TextNumberKind::NumberPrefix, number());
    }
    // j looks ahead while i stays on the "e", so when no exponent digits follow, number() ends
    // before it: "12ex" is the prefix 12.
    size_t j = i + 1;
    bool eneg = false;
    if (s[j] == '+' || s[j] == '-') {
      eneg = s[j] == '-';
      ++j;
    }
    if (j >= n || !digit(s[j])) {
      return create_result_from_significand(sig, neg, exp, seen_point, false, TextNumberKind::NumberPrefix, number());
    }
    int64_t ev = 0;
    while (j < n && digit(s[j])) {
      // Once ev passes 9999 another digit sets it to 10000, so a long run of digits cannot
      // overflow it.
      ev = ev > 9999 ? 10000 : ev * 10 + (s[j] - '0');
      ++j;
    }
    exp += eneg ? -ev : ev;
    seen_exp = true;
    i = j;
  }
  // Trailing space leaves the number whole and outside number(); anything else makes it a prefix,
  // so "12 " is whole and "12 x" is not.
  for (size_t k = i; k < n; ++k) {
    if (!aff_space(s[k])) {
      return create_result_from_significand(sig, neg, exp, seen_point, seen_exp,
                                            TextNumberKind::NumberPrefix, number());
    }
  }
  auto kind = (seen_point || seen_exp) ? TextNumberKind::WholeReal : TextNumberKind::WholeInteger;
  return create_result_from_significand(sig, neg, exp, seen_point, seen_exp, kind, number());
}

namespace {
Value number_value(const TextNumber& t) {
  if (t.is_integer()) return Value::integer(std::get<int64_t>(t.number));
  return Value::real(std::get<double>(t.number));
}
Value number_text(ValueRef v) {
  if (v.is_integer()) return Value::text(std::to_string(v.as_integer()));
  return Value::text(numeric::format_float(v.as_float()));
}
}  // namespace

// Applies a column's affinity. Text that is only partly a number, such as "12abc", stays text, and
// blobs and nulls are left alone.
std::optional<Value> convert(Affinity a, ValueRef v) {
  switch (a) {
    case Affinity::Blob: return std::nullopt;
    case Affinity::Text:
      if (v.is_numeric()) return number_text(v);
      return std::nullopt;
    case Affinity::Numeric:
    case Affinity::Integer: {
      if (!v.is_text()) return std::nullopt;
      TextNumber t = try_for_float(v.as_text());
      if (t.kind == TextNumberKind::WholeInteger || t.kind == TextNumberKind::WholeReal) return number_value(t);
      return std::nullopt;
    }
    case Affinity::Real: {
      // Real affinity turns integers into doubles too, whether they arrive as integers or as text:
      // 5 and "5" both become 5.0.
      if (v.is_integer()) return Value::real(static_cast<double>(v.as_integer()));
      if (!v.is_text()) return std::nullopt;
      TextNumber t = try_for_float(v.as_text());
      if (t.kind != TextNumberKind::WholeInteger && t.kind != TextNumberKind::WholeReal) return std::nullopt;
      if (t.is_integer()) return Value::real(static_cast<double>(std::get<int64_t>(t.number)));
      return Value::real(std::get<double>(t.number));
    }
  }
  return std::nullopt;
}

// Unlike convert, this treats Real like Numeric and Integer: an integer is left alone and the text
// "5" becomes the integer 5, not 5.0.
std::optional<Value> convert_for_compare(Affinity a, ValueRef v) {
  switch (a) {
    case Affinity::Blob: return std::nullopt;
    case Affinity::Text:
      if (v.is_numeric()) return number_text(v);
      return std::nullopt;
    default: {
      if (!v.is_text()) return std::nullopt;
      TextNumber t = try_for_float(v.as_text());
      if (t.kind == TextNumberKind::WholeInteger || t.kind == TextNumberKind::WholeReal) return number_value(t);
      return std::nullopt;
    }
  }
}

namespace types {

namespace {
int64_t cast_real_to_integer(double d) {
  // The literal rounds to 2^63, which int64 cannot hold, so equality must saturate as well;
  // converting a double beyond the range would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Converts without refusing: unparsable text becomes 0 or 0.0 where convert would have kept it as
// text.
Value cast_text(std::string_view s, Affinity a) {
  switch (a) {
    case Affinity::Text: return Value::text(std::string(s));
    case Affinity::Blob: return Value::blob(Value::Blob(s.begin(), s.end()));
    case Affinity::Numeric: {
      auto r = numeric::checked_cast_text_to_numeric(s, false);
      return r ? Value::numeric(*r) : Value::integer(0);
    }
    case Affinity::Integer: {
      auto r = numeric::str_to_i64_checked(s);
      if (r) return Value::integer(*r);
      // The error carries the sign, which picks the limit to saturate to.
      return Value::integer(r.error().negative ? std::numeric_limits<int64_t>::min()
                                               : std::numeric_limits<int64_t>::max());
    }
    case Affinity::Real: {
      auto r = numeric::str_to_f64(s);
      return Value::real(r ? r->value : 0.0);
    }
  }
  return Value();
}
}  // namespace

// Null stays null under every type name. The name is resolved by affinity(), so an empty one casts
// to a blob.
Value Value::exec_cast(std::string_view type_name) const {
  if (is_null()) return Value();
  Affinity a = affinity(type_name);
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Numeric:
      switch (a) {
        case Affinity::Text: return number_text(as_ref());
        case Affinity::Blob: {
          // A number becomes a blob by way of its text: 12 gives the two bytes "1" and "2", not
          // its binary form.
          std::string t = number_text(as_ref()).as_text().to_string();
          return Value::blob(Blob(t.begin(), t.end()));
        }
        case Affinity::Numeric: return *this;
        case Affinity::Integer:
          return is_integer() ? *this : Value::integer(cast_real_to_integer(as_float()));
        case Affinity::Real: return is_float() ? *this : Value::real(static_cast<double>(as_integer()));
      }
      return *this;
    case Kind::Text:
      return cast_text(as_text().as_str(), a);
    case Kind::Blob: {
      // Must come before the UTF-8 repair below, which would alter bytes that are not valid text.
      if (a == Affinity::Blob) return *this;
      std::string t = utf8_lossy(std::span<const uint8_t>(as_blob()));
      return cast_text(t, a);
    }
  }
  return Value();
}

}  // namespace types

}  // namespace quarn_core
