#include "quarn_ext/types.h"

#include <charconv>
#include <cmath>

#include "quarn_common/utf8_lossy.h"

namespace quarn_ext::types {

bool is_valid_utf8(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return quarn_common::utf8_lossy(bytes) == bytes;
  return true;
}

const char* vtab_kind_text(VTabKind k) {
  return k == VTabKind::TableValuedFunction ? "table-valued function" : "virtual table";
}

namespace {
// Shortest text that reads back as the same double, in plain positional
// notation: 1e21 is a 1 and 21 zeros, 5e-324 a point and 323 zeros first.
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];  // the longest such text (the smallest subnormal) has 326 characters
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::optional<std::string> Value::to_text_coerced() const {
  switch (value_type) {
    case ValueType::Integer: return std::to_string(value.integer);
    case ValueType::Float: return plain_float(value.real);
    case ValueType::Text: {
      const TextValue* t = text();
      if (!t) return std::nullopt;
      return t->text ? std::string(t->text, t->len) : std::string();
    }
    case ValueType::Blob: {
      const Blob* b = blob();
      if (!b) return std::nullopt;
      if (!b->data) return std::string();
      std::string_view bytes(reinterpret_cast<const char*>(b->data), b->size);
      if (!is_valid_utf8(bytes)) return std::nullopt;
      return std::string(bytes);
    }
    default: return std::nullopt;
  }
}

}  // namespace quarn_ext::types
