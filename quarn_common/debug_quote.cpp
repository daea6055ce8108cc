/*
 * Renders text as a double-quoted, escaped literal; the returning form reserves room for the two
 * quotes and delegates to the appending one.
 */
#include "quarn_common/debug_quote.h"

#include <fmt/core.h>

namespace quarn_common {

void append_debug_quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quote(out, s);
  return out;
}

}  // namespace quarn_common
