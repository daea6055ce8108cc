/*
 * Turns a row's key columns into one 64-bit hash and decides whether two key columns are equal,
 * and totals the accounted size that memory budgets use. Each key is fed into a single Hasher
 * stream as a kind tag followed by its content, and the stream is finished once after the last
 * column. Hash and equality are a pair: whatever values_equal() treats as equal must feed
 * identical words here, so a change to one collation branch needs the same change in the other.
 */
#include "quarn_core/vdbe/hash_entry.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace quarn_core::vdbe {

namespace {

using hash_key_detail::Hasher;
using hash_key_detail::kTagReal;
// Tag 2 is taken by kTagReal in the header, so a new kind needs a value other than 0 to 4.
constexpr uint8_t kTagNull = 0, kTagInt = 1, kTagText = 3, kTagBlob = 4;

// An integer that a double holds exactly, as that double.
std::optional<double> exact_double(int64_t i) {
  const double d = static_cast<double>(i);
  // INT64_MAX rounds up to 2^63, which doesn't fit int64_t; casting it back on the next line would
  // be undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  // 2^53 + 1 becomes 2^53 as a double, so the round trip differs and it is rejected.
  if (static_cast<int64_t>(d) != i) return std::nullopt;
  return d;
}

void hash_real(Hasher& h, double d) {
  if (d == 0) d = 0.0;  // -0.0 hashes as +0.0
  h.word(kTagReal);
  h.word(std::bit_cast<uint64_t>(d));
}

// An integer hashes as the real it equals, when a real holds it exactly.
inline void hash_integer(Hasher& h, int64_t i) {
  // Below 2^53 in magnitude every integer is exact as a double, and none
  // is -0.0: the usual keys take neither test of the general case.
  if (hash_key_detail::exact_small(i)) [[likely]]
    return hash_key_detail::small_integer(h, i);
  if (auto d = exact_double(i)) return hash_real(h, *d);
  // No real equals such an integer, so a tag of its own separates no equal pair.
  h.word(kTagInt);
  h.word(static_cast<uint64_t>(i));
}

void hash_value(Hasher& h, const ValueRef& v, CollationSeq c) {
  switch (v.kind()) {
    // NULL equals nothing, yet rows with NULL keys still need a hash when a table tracks matches
    // and keeps them.
    case ValueRef::Kind::Null: h.word(kTagNull); return;
    case ValueRef::Kind::Numeric:
      if (v.is_float()) return hash_real(h, v.as_float());
      return hash_integer(h, v.as_integer());
    case ValueRef::Kind::Text: {
      h.word(kTagText);
      std::string_view s = v.as_text();
      switch (c.kind) {
        case CollationSeq::Kind::NoCase: {
          // The full length goes in first because nocase_equal() rejects texts of different
          // lengths.
          h.word(s.size());
          for (char ch : s) {
            uint8_t b = static_cast<uint8_t>(ch);
            if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
            h.word(b);
            // nocase_equal() stops at a shared NUL byte, so 'a\0b' and 'A\0c' are equal; hashing
            // further would split them.
            if (b == 0) break;
          }
          return;
        }
        case CollationSeq::Kind::Rtrim:
          while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
          // bytes() also mixes in the length, so the spaces must be gone before this call.
          return h.bytes(s);
        case CollationSeq::Kind::Locale: return h.bytes(LocaleCollationRegistry::global().hash_key(c.id, s));
        // A host comparator offers no key: every text hashes alike and
        // equality is the comparator's (slow, but never wrong).
        case CollationSeq::Kind::Custom: return;
        default: return h.bytes(s);
      }
    }
    // The tag keeps a blob apart from a text of the same bytes.
    case ValueRef::Kind::Blob: h.word(kTagBlob); return h.bytes(v.as_blob().data(), v.as_blob().size());
  }
}

bool nocase_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

// Strips spaces only, not tabs; a text of nothing but spaces becomes empty and equals ''.
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

uint64_t accounted_value_size(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return 1;
    case ValueRef::Kind::Numeric: return 8;
    case ValueRef::Kind::Text: return v.as_text().size();
    case ValueRef::Kind::Blob: return v.as_blob().size();
  }
  return 1;
}

uint64_t HashEntry::accounted_size() const {
  // An integer key with a 3-byte text payload gives 16 + 8 + 3 = 27. The hash table's inserts add
  // up the same figures themselves, so both must change together.
  uint64_t n = 16;
  for (const Value& v : key_values) n += accounted_value_size(v.as_ref());
  for (const Value& v : payload_values) n += accounted_value_size(v.as_ref());
  return n;
}

// Integer keys, the usual ones, skip the general dispatch (every probe row
// hashes its keys).
uint64_t hash_join_key(std::span<const ValueRef> keys, std::span<const CollationSeq> collations, uint64_t seed) {
  Hasher h(seed);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].is_integer()) {
      hash_integer(h, keys[i].as_integer());
      continue;
    }
    hash_value(h, keys[i], i < collations.size() ? collations[i] : CollationSeq::binary());
  }
  return h.finish();
}

// Must feed the same words as the ValueRef overload with seed 0, or stored rows and looked-up keys
// would land in different buckets.
uint64_t hash_join_key(std::span<const Value> keys, std::span<const CollationSeq> collations) {
  Hasher h;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].is_integer()) {
      hash_integer(h, keys[i].as_integer());
      continue;
    }
    hash_value(h, keys[i].as_ref(), i < collations.size() ? collations[i] : CollationSeq::binary());
  }
  return h.finish();
}

bool values_equal(const ValueRef& a, const ValueRef& b, CollationSeq c) {
  if (a.is_null() || b.is_null() || a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueRef::Kind::Numeric: return a == b;
    case ValueRef::Kind::Blob: return a.as_text() == b.as_text();
    case ValueRef::Kind::Text:
      switch (c.kind) {
        case CollationSeq::Kind::NoCase: return nocase_equal(a.as_text(), b.as_text());
        case CollationSeq::Kind::Rtrim: return rtrim(a.as_text()) == rtrim(b.as_text());
        case CollationSeq::Kind::Locale:
          return LocaleCollationRegistry::global().compare(c.id, a.as_text(), b.as_text()) == 0;
        case CollationSeq::Kind::Custom: return collate_text(c, a.as_text(), b.as_text()) == 0;
        default: return a.as_text() == b.as_text();
      }
    // Not reached, since NULLs returned above; it completes the switch.
    case ValueRef::Kind::Null: return false;
  }
  return false;
}

}  // namespace quarn_core::vdbe
