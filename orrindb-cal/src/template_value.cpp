#include "orrindb-cal/src/template_value.h"

#include <charconv>
#include <cmath>

namespace orrindb_cal {

std::string_view disclosure_level_name(DisclosureLevel level) {
  switch (level) {
    case DisclosureLevel::Summary: return "summary";
    case DisclosureLevel::Headlines: return "headlines";
    case DisclosureLevel::Full: return "full";
  }
  return "full";
}

int64_t saturating_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it converts without
  // overflow.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool ResolvedValue::is_truthy() const {
  switch (kind()) {
    case Kind::Str: return !as_str().empty();
    case Kind::Float: return as_float() != 0.0;  // NaN != 0 holds
    case Kind::Int: return as_int() != 0;
    case Kind::Bool: return as_bool();
    case Kind::List: return !as_list().empty();
    case Kind::Null: return false;
  }
  return false;
}

namespace {

std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // A whole number inside the integer range is written as that integer (so
  // -0.0 gives "0"). 2^63 itself saturates to 2^63 - 1 and would be written
  // one less than it is, so it takes the two-decimal form as larger numbers
  // do.
  if (v < 9223372036854775808.0) {
    const int64_t i = saturating_to_i64(v);
    if (static_cast<double>(i) == v) return std::to_string(i);
  }
  // The largest double has 309 integer digits.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  size_t size = 0;
  for (const std::string& item : items) size += item.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string ResolvedValue::to_display() const {
  switch (kind()) {
    case Kind::Str: return as_str();
    case Kind::Float: return float_display(as_float());
    case Kind::Int: return std::to_string(as_int());
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::List: return join_texts(as_list(), ", ");
    case Kind::Null: return {};
  }
  return {};
}

}  // namespace orrindb_cal
