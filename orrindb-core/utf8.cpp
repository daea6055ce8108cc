/*
 * Checks and repairs UTF-8 on top of one decoder step, sequence_length. Validation stops at the
 * first ill-formed sequence; the repair uses the reported bad length to skip it and carry on. Pure
 * ASCII takes a faster path in validation.
 */
#include "orrindb-core/utf8.h"

#include <cstdint>
#include <cstring>

namespace orrindb_core {

namespace {

// The length of the well-formed sequence at s[i], or 0 when it is ill-formed;
// `bad` then receives the length of its maximal ill-formed prefix (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  auto at = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  size_t n;
  // The lead byte narrows these bounds, as the second byte is where the remaining bad values show:
  // E0 80 is overlong, ED A0 a surrogate, F4 90 above U+10FFFF. C0 and C1 could only start
  // overlong forms and are refused as leads.
  uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    uint8_t c = at(i + k);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
    if (!ok) {
      // The failing byte is not counted, as it may start a new sequence: E2 82 41 gives bad = 2,
      // so the repair writes one U+FFFD and still keeps the 41.
      bad = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy allows reading from an unaligned address. The mask tests the top bit of all eight
    // bytes at once, whatever the byte order.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<uint8_t>(p[i]) & 0x80) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  if (is_ascii(s)) return true;
  for (size_t i = 0, bad = 0; i < s.size();) {
    size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0, bad = 0; i < s.size();) {
    size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace orrindb_core
