/*
 * Quotes and escapes a string for JSON in one pass. Bytes that need no change are not copied
 * singly: they collect in a run, which is flushed before each escape or replacement and once at
 * the end.
 */
#include "orrindb-text/json_string.h"

#include "orrindb-text/utf8.h"

namespace orrindb_text {

void append_json_string(std::string& out, std::string_view s, IllFormed ill_formed) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      // With Keep each high byte is stepped over undecoded; otherwise a length of 0 marks an
      // ill-formed byte.
      const size_t n = ill_formed == IllFormed::Keep ? 1 : utf8_decode(s, i, cp);
      if (n == 0) {
        out.append(s.substr(run, i - run));
        out.append("\xEF\xBF\xBD");
        run = ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace orrindb_text
