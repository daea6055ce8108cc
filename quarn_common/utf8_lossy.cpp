/*
 * Copies valid UTF-8 sequences through and writes U+FFFD for each broken one, in a single forward
 * pass.
 */
#include "quarn_common/utf8_lossy.h"

namespace quarn_common {

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could begin only overlong forms, so they fall to the last branch and are replaced
    // singly, like stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix of the sequence; an incomplete one is
    // replaced as a whole and reading resumes at the offending byte.
    size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= n) { ok = false; break; }
      unsigned char cc = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) { ok = false; break; }
    }
    if (ok) {
      out.append(in.data() + i, need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      // j counts the lead byte and the continuation bytes accepted so far, so it is at least 1 and
      // the loop advances. E2 82 41 gives one replacement, skips two bytes and then reads 41 as
      // "A".
      i += j;
    }
  }
  return out;
}

}  // namespace quarn_common
