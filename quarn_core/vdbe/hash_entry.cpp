#include "quarn_core/vdbe/hash_entry.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {

// A streaming 64-bit hash: a multiply-rotate step per word and a final
// avalanche, so that the top bits (which choose spill partitions) are as
// well mixed as the low ones (which choose buckets).
class Hasher {
 public:
  explicit Hasher(uint64_t seed = 0) : h_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  void word(uint64_t w) { h_ = (std::rotl(h_, 5) ^ w) * 0x517CC1B727220A95ULL; }
  void bytes(const uint8_t* p, size_t n) {
    const size_t len = n;
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      word(w);
      p += 8;
      n -= 8;
    }
    uint64_t tail = 0;
    if (n) std::memcpy(&tail, p, n);  // an empty blob may have no bytes at all
    word(tail);
    word(len);
  }
  void bytes(std::string_view s) { bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  uint64_t finish() const {
    uint64_t k = h_;
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDULL;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ULL;
    k ^= k >> 33;
    return k;
  }

 private:
  uint64_t h_;
};

constexpr uint8_t kTagNull = 0, kTagInt = 1, kTagReal = 2, kTagText = 3, kTagBlob = 4;

// An integer that a double holds exactly, as that double.
std::optional<double> exact_double(int64_t i) {
  const double d = static_cast<double>(i);
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  if (static_cast<int64_t>(d) != i) return std::nullopt;
  return d;
}

void hash_real(Hasher& h, double d) {
  if (d == 0) d = 0.0;  // -0.0 hashes as +0.0
  h.word(kTagReal);
  h.word(std::bit_cast<uint64_t>(d));
}

void hash_value(Hasher& h, const ValueRef& v, CollationSeq c) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: h.word(kTagNull); return;
    case ValueRef::Kind::Numeric:
      if (v.is_float()) return hash_real(h, v.as_float());
      if (auto d = exact_double(v.as_integer())) return hash_real(h, *d);
      h.word(kTagInt);
      h.word(static_cast<uint64_t>(v.as_integer()));
      return;
    case ValueRef::Kind::Text: {
      h.word(kTagText);
      std::string_view s = v.as_text();
      switch (c.kind) {
        case CollationSeq::Kind::NoCase: {
          h.word(s.size());
          for (char ch : s) {
            uint8_t b = static_cast<uint8_t>(ch);
            if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
            h.word(b);
            if (b == 0) break;
          }
          return;
        }
        case CollationSeq::Kind::Rtrim:
          while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
          return h.bytes(s);
        case CollationSeq::Kind::Locale: return h.bytes(LocaleCollationRegistry::global().hash_key(c.id, s));
        // A host comparator offers no key: every text hashes alike and
        // equality is the comparator's (slow, but never wrong).
        case CollationSeq::Kind::Custom: return;
        default: return h.bytes(s);
      }
    }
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

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}


void put_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

TolveError corrupt(const char* what) { return TolveError::corrupt(what); }

Result<std::pair<uint64_t, size_t>> read_count(std::span<const uint8_t> b) {
  VarintRead r = decode_varint(b.data(), b.size());
  if (r.len == 0) return Err(corrupt("Invalid varint"));
  return std::pair<uint64_t, size_t>{r.value, r.len};
}

Result<size_t> read_values(std::span<const uint8_t> b, uint64_t count, std::vector<Value>& out) {
  // Every value takes at least one byte: a count beyond that is caught by
  // the reads below, without reserving for it first.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, b.size())));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto [v, n] = QTRY(HashEntry::deserialize_value(b.subspan(pos)));
    out.push_back(std::move(v));
    pos += n;
  }
  return pos;
}

}  // namespace

size_t serialized_value_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Numeric: return 9;
    case Value::Kind::Text: {
      const size_t n = v.as_text().as_str().size();
      return 1 + varint_len(n) + n;
    }
    case Value::Kind::Blob: {
      const size_t n = v.as_blob().size();
      return 1 + varint_len(n) + n;
    }
  }
  return 1;
}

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
  uint64_t n = 16;
  for (const Value& v : key_values) n += accounted_value_size(v.as_ref());
  for (const Value& v : payload_values) n += accounted_value_size(v.as_ref());
  return n;
}

size_t HashEntry::serialized_size() const {
  size_t n = 16 + varint_len(key_values.size()) + varint_len(payload_values.size());
  for (const Value& v : key_values) n += serialized_value_size(v);
  for (const Value& v : payload_values) n += serialized_value_size(v);
  return n;
}

size_t HashEntry::serialize_value_to_slice(const Value& v, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  switch (v.kind()) {
    case Value::Kind::Null: p[0] = kTagNull; return 1;
    case Value::Kind::Numeric:
      if (v.is_integer()) {
        p[0] = kTagInt;
        put_le(p + 1, static_cast<uint64_t>(v.as_integer()));
      } else {
        p[0] = kTagReal;
        put_le(p + 1, std::bit_cast<uint64_t>(v.as_float()));
      }
      return 9;
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      const bool text = v.kind() == Value::Kind::Text;
      const uint8_t* src = text ? reinterpret_cast<const uint8_t*>(v.as_text().as_str().data()) : v.as_blob().data();
      const size_t n = text ? v.as_text().as_str().size() : v.as_blob().size();
      p[0] = text ? kTagText : kTagBlob;
      const size_t vl = write_varint(out.subspan(1), n);
      if (n) std::memcpy(p + 1 + vl, src, n);
      return 1 + vl + n;
    }
  }
  return 0;
}

size_t HashEntry::serialize_to_slice(std::span<uint8_t> out) const {
  put_le(out.data(), hash);
  put_le(out.data() + 8, static_cast<uint64_t>(rowid));
  size_t pos = 16;
  pos += write_varint(out.subspan(pos), key_values.size());
  for (const Value& v : key_values) pos += serialize_value_to_slice(v, out.subspan(pos));
  pos += write_varint(out.subspan(pos), payload_values.size());
  for (const Value& v : payload_values) pos += serialize_value_to_slice(v, out.subspan(pos));
  return pos;
}

Result<std::pair<Value, size_t>> HashEntry::deserialize_value(std::span<const uint8_t> b) {
  using R = std::pair<Value, size_t>;
  if (b.empty()) return Err(corrupt("HashEntry: unexpected end of buffer"));
  switch (b[0]) {
    case kTagNull: return R{Value(), 1};
    case kTagInt:
      if (b.size() < 9) return Err(corrupt("HashEntry: buffer too small for integer"));
      return R{Value::integer(static_cast<int64_t>(get_le(b.data() + 1))), 9};
    case kTagReal:
      if (b.size() < 9) return Err(corrupt("HashEntry: buffer too small for float"));
      return R{Value::real(std::bit_cast<double>(get_le(b.data() + 1))), 9};
    case kTagText:
    case kTagBlob: {
      const bool text = b[0] == kTagText;
      VarintRead l = decode_varint(b.data() + 1, b.size() - 1);
      if (l.len == 0) return Err(corrupt("Invalid varint"));
      if (l.value > b.size() - 1 - l.len) {
        return Err(corrupt(text ? "HashEntry: buffer too small for text" : "HashEntry: buffer too small for blob"));
      }
      const uint8_t* p = b.data() + 1 + l.len;
      const size_t n = static_cast<size_t>(l.value);
      Value v = text ? Value::text(std::string(reinterpret_cast<const char*>(p), n))
                     : Value::blob(std::span<const uint8_t>(p, n));
      return R{std::move(v), 1 + l.len + n};
    }
    default: return Err(TolveError::corrupt(fmt::format("HashEntry: unknown value type {}", b[0])));
  }
}

Result<std::pair<HashEntry, size_t>> HashEntry::deserialize(std::span<const uint8_t> b) {
  if (b.size() < 16) return Err(corrupt("HashEntry: buffer too small for header"));
  HashEntry e;
  e.hash = get_le(b.data());
  e.rowid = static_cast<int64_t>(get_le(b.data() + 8));
  size_t pos = 16;
  auto [nk, kl] = QTRY(read_count(b.subspan(pos)));
  pos += kl;
  pos += QTRY(read_values(b.subspan(pos), nk, e.key_values));
  auto [np, pl] = QTRY(read_count(b.subspan(pos)));
  pos += pl;
  pos += QTRY(read_values(b.subspan(pos), np, e.payload_values));
  return std::pair<HashEntry, size_t>{std::move(e), pos};
}

uint64_t hash_join_key(std::span<const ValueRef> keys, std::span<const CollationSeq> collations, uint64_t seed) {
  Hasher h(seed);
  for (size_t i = 0; i < keys.size(); ++i) {
    hash_value(h, keys[i], i < collations.size() ? collations[i] : CollationSeq::binary());
  }
  return h.finish();
}

uint64_t hash_join_key(std::span<const Value> keys, std::span<const CollationSeq> collations) {
  Hasher h;
  for (size_t i = 0; i < keys.size(); ++i) {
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
    case ValueRef::Kind::Null: return false;
  }
  return false;
}

}  // namespace quarn_core::vdbe
