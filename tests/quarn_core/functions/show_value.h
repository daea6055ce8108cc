#pragma once
// A compact rendering of a function result for tables of cases:
// NULL, i:5, r:2.5, t:abc (j:... for JSON text), b:0A1B, or the error text.
#include <cstdio>
#include <string>
#include <string_view>

#include "quarn_core/numeric/non_nan.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_test {

// Bytes as upper-case hexadecimal, two digits each.
inline std::string hex_of(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

inline std::string show_value(const quarn_core::Value& v) {
  using K = quarn_core::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "NULL";
    case K::Numeric:
      if (v.is_integer()) return "i:" + std::to_string(v.as_integer());
      return "r:" + quarn_core::numeric::format_shortest(v.as_float());
    case K::Text: return (v.as_text().is_json() ? "j:" : "t:") + v.as_text().to_string();
    case K::Blob: {
      auto b = v.as_blob();
      return "b:" + hex_of(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }
  return "?";
}

inline std::string show_value(const quarn_core::Result<quarn_core::Value>& r) {
  if (!r) return "E:" + r.error().to_string();
  return show_value(*r);
}

}  // namespace quarn_test
