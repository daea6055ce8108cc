#include "tessor/src/unicode_text.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace tessor {

std::string normalize_text(std::string_view s) { return to_lower_full(trim_white_space(s)); }

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) (void)next_scalar(s, i);
  return n;
}

std::string_view first_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) (void)next_scalar(s, i);
  return s.substr(0, i);
}

namespace {

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_form_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_form(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace tessor
