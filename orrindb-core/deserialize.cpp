#include "orrindb-core/deserialize.h"

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "orrindb-core/field_map.h"
#include "orrindb-core/msgpack_guard.h"
#include "orrindb-core/registry.h"
#include "orrindb-text/utf8.h"

namespace orrindb_core {

namespace {

enum class Level { Root, Context, Plain };

// Decodes one value at a time from a payload the guard has accepted; every
// read is still bounds-checked so that a fault in the guard cannot turn into
// an overread.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> p) : p_(p) {}

  // The root value: a map goes straight into `fields`.
  template <class Fields>
  bool read_root(Fields& fields, bool& is_map) {
    if (!need(1)) return false;
    uint8_t m = p_[pos_];
    uint64_t n;
    if (map_count(m, n)) {
      is_map = true;
      // The guard proved every member has bytes behind it, so the count is
      // bounded by the payload: the list is sized once.
      if constexpr (std::is_same_v<Fields, FieldList>) fields.reserve(std::min<uint64_t>(n, p_.size()));
      for (uint64_t i = 0; i < n; ++i) {
        std::string_view full;
        if (!read_root_key(full)) return false;
        if (!read(slot(fields, full), full == "context" ? Level::Context : Level::Plain)) return false;
      }
      return true;
    }
    is_map = false;
    Json v;
    return read(v, Level::Plain);
  }

  OrrinDbError& error() { return *err_; }

 private:
  // Canonical blobs hold their keys in an order that mostly matches the
  // full names' order, so the end is the usual place of a new field; the
  // value is decoded in place. A repeated key keeps the last value, as an
  // insert-or-assign would.
  static Json& slot(GrainFields& fields, std::string_view full) {
    return fields.try_emplace(fields.end(), std::string(full))->second;
  }
  // In the blob's order: the reader that sorts the list keeps the last of
  // a repeated key.
  static Json& slot(FieldList& fields, std::string_view full) {
    return fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(full), std::forward_as_tuple()).second;
  }

  bool need(uint64_t n) {
    if (n <= p_.size() - pos_) return true;
    return fail(OrrinDbError::serialization("msgpack decode error: unexpected end of data"));
  }
  bool fail(OrrinDbError e) {
    err_ = std::move(e);
    return false;
  }
  uint64_t be(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p_[pos_ + i];
    pos_ += bytes;
    return v;
  }
  // Reads a map header when the marker at the position opens a map.
  bool map_count(uint8_t m, uint64_t& n) {
    if (m >= 0x80 && m <= 0x8f) {
      ++pos_;
      n = m & 0x0f;
      return true;
    }
    if (m == 0xde || m == 0xdf) {
      int b = m == 0xde ? 2 : 4;
      if (!need(1 + b)) return false;
      ++pos_;
      n = be(b);
      return true;
    }
    return false;
  }
  // A string's bytes: the text, or "" when they are not well-formed UTF-8.
  bool read_str_body(uint64_t len, std::string_view& out) {
    if (!need(len)) return false;
    std::string_view s(reinterpret_cast<const char*>(p_.data() + pos_), len);
    pos_ += len;
    out = orrindb_text::is_valid_utf8(s) ? s : std::string_view();
    return true;
  }
  bool str_len(uint8_t m, uint64_t& len) {
    if (m >= 0xa0 && m <= 0xbf) {
      ++pos_;
      len = m & 0x1f;
      return true;
    }
    int b = m == 0xd9 ? 1 : m == 0xda ? 2 : m == 0xdb ? 4 : 0;
    if (b == 0) return false;
    if (!need(1 + b)) return false;
    ++pos_;
    len = be(b);
    return true;
  }
  // The length of the map key at the cursor, which must be a string.
  bool key_len(uint64_t& len) {
    if (!need(1)) return false;
    if (str_len(p_[pos_], len)) return true;
    if (err_) return false;
    return fail(OrrinDbError::format("map key must be string"));
  }
  bool read_key(std::string_view& k) {
    uint64_t len;
    return key_len(len) && read_str_body(len, k);
  }

  // A root key under its full name. A key the table knows is ASCII, so
  // only an unknown one is checked for UTF-8, as read_key checks every key.
  bool read_root_key(std::string_view& full) {
    uint64_t len;
    if (!key_len(len)) return false;
    if (!need(len)) return false;
    const std::string_view raw(reinterpret_cast<const char*>(p_.data() + pos_), len);
    pos_ += len;
    if (const int known = REVERSE_FIELD_MAP.index_of(raw); known >= 0) {
      full = REVERSE_FIELD_MAP.pairs()[static_cast<size_t>(known)].full;
      return true;
    }
    full = orrindb_text::is_valid_utf8(raw) ? raw : std::string_view();
    return true;
  }

  bool read(Json& out, Level level) {
    if (!need(1)) return false;
    const uint8_t m = p_[pos_];
    if (m <= 0x7f) {
      ++pos_;
      out = static_cast<uint64_t>(m);
      return true;
    }
    if (m >= 0xe0) {
      ++pos_;
      out = static_cast<int64_t>(static_cast<int8_t>(m));
      return true;
    }
    uint64_t n;
    if (str_len(m, n)) {
      std::string_view s;
      if (!read_str_body(n, s)) return false;
      out = s;
      return true;
    }
    if (err_) return false;
    if (map_count(m, n)) return read_map(out, n, level);
    if (m >= 0x90 && m <= 0x9f) {
      ++pos_;
      return read_array(out, m & 0x0f);
    }
    auto sized = [&](int b) {
      ++pos_;
      return be(b);
    };
    switch (m) {
      case 0xc0: ++pos_; out = nullptr; return true;
      case 0xc2: ++pos_; out = false; return true;
      case 0xc3: ++pos_; out = true; return true;
      case 0xcc: if (!need(2)) return false; out = sized(1); return true;
      case 0xcd: if (!need(3)) return false; out = sized(2); return true;
      case 0xce: if (!need(5)) return false; out = sized(4); return true;
      case 0xcf: if (!need(9)) return false; out = sized(8); return true;
      case 0xd0: if (!need(2)) return false; return signed_value(out, static_cast<int8_t>(sized(1)));
      case 0xd1: if (!need(3)) return false; return signed_value(out, static_cast<int16_t>(sized(2)));
      case 0xd2: if (!need(5)) return false; return signed_value(out, static_cast<int32_t>(sized(4)));
      case 0xd3: if (!need(9)) return false; return signed_value(out, static_cast<int64_t>(sized(8)));
      case 0xca: {
        if (!need(5)) return false;
        float f = std::bit_cast<float>(static_cast<uint32_t>(sized(4)));
        if (!std::isfinite(f)) return fail(OrrinDbError::format("invalid float"));
        out = static_cast<double>(f);
        return true;
      }
      case 0xcb: {
        if (!need(9)) return false;
        double d = std::bit_cast<double>(sized(8));
        if (!std::isfinite(d)) return fail(OrrinDbError::format("invalid float (NaN/Inf)"));
        out = d;
        return true;
      }
      case 0xc4: case 0xc5: case 0xc6: {
        int b = m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4;
        if (!need(1 + b)) return false;
        uint64_t len = sized(b);
        if (!need(len)) return false;
        std::string hex;
        hex.reserve(2 * len);
        append_hex(hex, p_.subspan(pos_, len));
        pos_ += len;
        out = std::move(hex);
        return true;
      }
      case 0xdc: if (!need(3)) return false; return read_array(out, sized(2));
      case 0xdd: if (!need(5)) return false; return read_array(out, sized(4));
      case 0xc7: case 0xc8: case 0xc9:
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
        return fail(OrrinDbError::format("ext type not supported"));
      default:
        return fail(OrrinDbError::serialization(fmt::format("msgpack decode error: invalid marker 0x{:x}", m)));
    }
  }

  bool signed_value(Json& out, int64_t v) {
    if (v >= 0) {
      out = static_cast<uint64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  bool read_array(Json& out, uint64_t n) {
    // The guard proved every element has at least one byte behind it.
    if (n > p_.size() - pos_) return need(n);
    Json::array_t a;
    a.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      a.emplace_back();
      if (!read(a.back(), Level::Plain)) return false;
    }
    out = std::move(a);
    return true;
  }

  bool read_map(Json& out, uint64_t n, Level level) {
    Json::object_t o;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view k;
      if (!read_key(k)) return false;
      Json v;
      if (!read(v, Level::Plain)) return false;
      if (level == Level::Context) k = expand_context_field(k);
      o.insert_or_assign(std::string(k), std::move(v));
    }
    out = std::move(o);
    return true;
  }

  std::span<const uint8_t> p_;
  size_t pos_ = 0;
  std::optional<OrrinDbError> err_;
};

std::string hex_byte(uint8_t b) { return fmt::format("0x{:x}", b); }

}  // namespace

namespace {

template <class Grain>
Result<Grain> decode(std::span<const uint8_t> blob, const Hash* key) {
  if (!blob.empty() && blob[0] == 0x84)
    return format_error("blob is a COSE Sign1 envelope but the 'signing' feature is not enabled");
  if (blob.size() < kHeaderSize + 1) return format_error("blob too short (minimum 10 bytes)");
  if (blob.size() > kMaxBlobSize)
    return format_error(fmt::format("blob too large ({} bytes, maximum {})", blob.size(), kMaxBlobSize));
  if (blob[0] != kFormatVersion) return format_error("unsupported version: " + hex_byte(blob[0]));
  std::optional<GrainType> type = from_code(blob[2]);
  if (!type) return format_error("unknown grain type byte: " + hex_byte(blob[2]));

  Grain g;
  g.header = MgHeader::decode(blob.first<kHeaderSize>());
  g.grain_type = *type;
  auto payload = blob.subspan(kHeaderSize);
  auto end = guard_msgpack_shape(payload);
  if (!end) return Err(std::move(end).error());
  if (*end < payload.size())
    return format_error(fmt::format("non-canonical blob: {} trailing byte(s) after the grain payload",
                                    payload.size() - *end));
  Decoder d(payload.first(*end));
  bool is_map = false;
  if (!d.read_root(g.fields, is_map)) return Err(std::move(d.error()));
  if (!is_map) return format_error("payload must be a map");
  g.hash = key ? *key : Hash::of(blob);
  return g;
}

}  // namespace

Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob) {
  return decode<DeserializedGrain>(blob, nullptr);
}

Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob, const Hash& key) {
  return decode<DeserializedGrain>(blob, &key);
}

Result<ListedGrain> deserialize_listed(std::span<const uint8_t> blob, const Hash& key) {
  return decode<ListedGrain>(blob, &key);
}

const Json* DeserializedGrain::get(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string_view> DeserializedGrain::get_str(std::string_view name) const {
  const Json* v = get(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(*v->get_ptr<const Json::string_t*>());
}

std::optional<int64_t> DeserializedGrain::get_i64(std::string_view name) const {
  const Json* v = get(name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = *v->get_ptr<const Json::number_unsigned_t*>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return *v->get_ptr<const Json::number_integer_t*>();
  return std::nullopt;
}

std::optional<double> DeserializedGrain::get_f64(std::string_view name) const {
  const Json* v = get(name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<double>(*v->get_ptr<const Json::number_unsigned_t*>());
  if (v->is_number_integer()) return static_cast<double>(*v->get_ptr<const Json::number_integer_t*>());
  if (v->is_number_float()) return *v->get_ptr<const Json::number_float_t*>();
  return std::nullopt;
}

}  // namespace orrindb_core
