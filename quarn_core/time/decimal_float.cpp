/*
 * Turns decimal text into a double or a float in two steps: classify checks the whole text against
 * the accepted syntax, then strtod or strtof converts what passed. The check comes first because
 * those functions would also take hexadecimal numbers, leading blanks and trailing text. The sign
 * is split off by classify and put back at the end.
 */
#include "quarn_core/time/decimal_float.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace quarn_core::time {

namespace {

// Folds a alone, so b must be given in lower case.
bool eq_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

enum class Shape { Bad, Inf, NaN, Number };

// Checks the syntax; on success `body` is the text without its sign.
Shape classify(std::string_view s, bool& neg, std::string_view& body) {
  neg = false;
  if (s.empty()) return Shape::Bad;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  body = s;
  if (s.empty()) return Shape::Bad;
  if (eq_ci(s, "inf") || eq_ci(s, "infinity")) return Shape::Inf;
  if (eq_ci(s, "nan")) return Shape::NaN;
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while "." is refused.
  if (digits == 0) return Shape::Bad;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    if (ed == 0) return Shape::Bad;
  }
  return i == s.size() ? Shape::Number : Shape::Bad;
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view s) {
  bool neg;
  std::string_view body;
  switch (classify(s, neg, body)) {
    case Shape::Bad: return std::nullopt;
    case Shape::Inf: return neg ? -HUGE_VAL : HUGE_VAL;
    case Shape::NaN: return std::nan("");
    case Shape::Number: break;
  }
  // strtod rounds correctly; overflow gives infinity, underflow zero.
  std::string copy(body);
  // body need not end in a null, which strtod requires, hence the copy.
  double v = std::strtod(copy.c_str(), nullptr);
  return neg ? -v : v;
}

std::optional<float> parse_decimal_float32(std::string_view s) {
  bool neg;
  std::string_view body;
  switch (classify(s, neg, body)) {
    case Shape::Bad: return std::nullopt;
    case Shape::Inf: return neg ? -HUGE_VALF : HUGE_VALF;
    case Shape::NaN: return std::nanf("");
    case Shape::Number: break;
  }
  std::string copy(body);
  // Converting straight to float avoids rounding twice, first to double and then to float.
  float v = std::strtof(copy.c_str(), nullptr);
  return neg ? -v : v;
}

}  // namespace quarn_core::time
