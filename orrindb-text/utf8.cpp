/*
 * Works through byte strings one code point at a time. utf8_decode does all the judging;
 * is_valid_utf8_sequences and utf8_lossy loop over it and advance by the length it reports, so
 * checking and repairing agree on what is well formed. append_utf8 is the reverse step and shares
 * nothing with them.
 */
#include "orrindb-text/utf8.h"

#include <cstdint>
#include <cstring>

namespace orrindb_text {

// Reads s[i] without a bounds check, so i must be below s.size(). After a return of 0, cp may hold
// a half-built value.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp, size_t* bad) {
  auto at = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[k]); };
  auto ill_formed = [&](size_t len) -> size_t {
    if (bad) *bad = len;
    return 0;
  };
  const uint8_t b = at(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return ill_formed(1);
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return ill_formed(k);
    const uint8_t c = at(i + k);
    // The rejected byte is not counted, so decoding resumes on it: in E2 82 41 the bad part is 2
    // long and 41 is then read as 'A'.
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return ill_formed(k);
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// Expects a Unicode scalar value and does not check for one. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8_sequences(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0, bad = 0; i < s.size();) {
    const size_t n = utf8_decode(s, i, cp, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 here, so the loop always moves forward.
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace orrindb_text
