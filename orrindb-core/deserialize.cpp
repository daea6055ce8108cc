#include "orrindb-core/deserialize.h"

#include <bit>
#include <cmath>
#include <algorithm>
#include <array>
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

// Each field-table pair's place in byte order of the full names (which the
// table holds once each: it maps them back to their keys).
constexpr auto kKeyOrder = [] {
  const auto pairs = REVERSE_FIELD_MAP.pairs();
  std::array<uint16_t, kFieldMapSize> order{};
  for (size_t i = 0; i < pairs.size(); ++i) {
    size_t below = 0;
    for (size_t j = 0; j < pairs.size(); ++j) below += pairs[j].full < pairs[i].full ? 1 : 0;
    order[i] = static_cast<uint16_t>(below);
  }
  return order;
}();
static_assert([] {
  for (size_t i = 0; i < kFieldMapSize; ++i)
    for (size_t j = 0; j < i; ++j)
      if (kKeyOrder[i] == kKeyOrder[j]) return false;
  return true;
}(), "two pairs of the field table share a full name");
static_assert(kFieldMapSize < FieldView::kUnknownKey);

// The field table's keys of up to four bytes (every compact key a grain
// writes), each as one number of its bytes and length: a root key is found
// with one multiplication and an integer comparison or two, where the
// table's own lookup hashes the text byte by byte and compares texts.
class ShortKeys {
 public:
  static constexpr size_t kMaxLen = 4;
  static constexpr size_t kSlots = 512;

  constexpr ShortKeys() {
    const auto pairs = REVERSE_FIELD_MAP.pairs();
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string_view k = pairs[i].key;
      if (k.size() > kMaxLen) continue;
      size_t s = slot(code(k));
      while (codes_[s] != 0) s = (s + 1) % kSlots;
      codes_[s] = code(k);
      index_[s] = static_cast<int16_t>(i);
    }
  }
  // The pair's index in the table for a key of at most kMaxLen bytes, or
  // -1 when the table has no such key.
  constexpr int index_of(std::string_view k) const {
    const uint64_t c = code(k);
    for (size_t s = slot(c);; s = (s + 1) % kSlots) {
      if (codes_[s] == c) return index_[s];
      if (codes_[s] == 0) return -1;
    }
  }

 private:
  // Never 0 (an empty slot): the length plus one is part of it.
  static constexpr uint64_t code(std::string_view k) {
    uint64_t c = static_cast<uint64_t>(k.size() + 1) << 32;
    for (size_t i = 0; i < k.size(); ++i) c |= static_cast<uint64_t>(static_cast<uint8_t>(k[i])) << (8 * i);
    return c;
  }
  static constexpr size_t slot(uint64_t c) { return static_cast<size_t>((c * 0x9E3779B97F4A7C15ull) >> 55); }

  std::array<uint64_t, kSlots> codes_{};
  std::array<int16_t, kSlots> index_{};
};
static_assert(ShortKeys::kSlots == size_t{1} << (64 - 55));
constexpr ShortKeys kShortKeys;
static_assert([] {
  // Every key the table knows is found alike both ways, and only those.
  const auto pairs = REVERSE_FIELD_MAP.pairs();
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string_view k = pairs[i].key;
    if (k.size() <= ShortKeys::kMaxLen && kShortKeys.index_of(k) != REVERSE_FIELD_MAP.index_of(k)) return false;
  }
  return kShortKeys.index_of("zzzz") == REVERSE_FIELD_MAP.index_of("zzzz") && kShortKeys.index_of("") == -1;
}());

// A scalar or text view as the JSON value the map reader holds.
Json json_of(const FieldView& f) {
  switch (f.kind) {
    case FieldView::Kind::Null: return nullptr;
    case FieldView::Kind::Boolean: return f.boolean;
    case FieldView::Kind::Integer: return f.integer;
    case FieldView::Kind::Unsigned: return f.unsigned_integer;
    case FieldView::Kind::Float: return f.floating;
    case FieldView::Kind::Text: return f.text;
    case FieldView::Kind::Composite: break;
  }
  return nullptr;
}

// Decodes one value at a time from a payload the guard has accepted; every
// read is still bounds-checked so that a fault in the guard cannot turn into
// an overread.
class Decoder {
 public:
  // `shape_known`: the payload passed the shape guard and ends where its
  // value does. Otherwise only the viewing root read may run, and it
  // guards the shape itself before the first value that nests.
  explicit Decoder(std::span<const uint8_t> p, bool shape_known = true) : p_(p), shape_known_(shape_known) {}

  // The root value: a map goes straight into `fields`.
  bool read_root(DeserializedGrain& g, bool& is_map) {
    GrainFields& fields = g.fields;
    if (!need(1)) return false;
    uint64_t n;
    if (!map_count(p_[pos_], n)) return read_non_map_root(is_map);
    is_map = true;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view full;
      if (!read_root_key(full)) return false;
      // Canonical blobs hold their keys in an order that mostly matches
      // the full names' order, so the end is the usual place of a new
      // field; the value is decoded in place. A repeated key keeps the
      // last value, as an insert-or-assign would.
      Json& slot = fields.try_emplace(fields.end(), std::string(full))->second;
      if (!read(slot, full == "context" ? Level::Context : Level::Plain)) return false;
    }
    return true;
  }

  // The same, each member viewed in the blob's order into `g`: scalars and
  // texts in the view itself, only other values built.
  bool read_root(ViewedGrain& g, bool& is_map) {
    if (!need(1)) return false;
    uint64_t n;
    if (!map_count(p_[pos_], n)) return shape_known_ && read_non_map_root(is_map);
    // Every member takes two bytes at least: a count beyond that is the
    // guard's to refuse, before anything is reserved for it.
    if (!shape_known_ && n > (p_.size() - pos_) / 2) return false;
    is_map = true;
    // The guard proved (or the check above) every member has bytes behind
    // it, so the count is bounded by the payload.
    g.fields.reserve(std::min<uint64_t>(n, p_.size()));
    for (uint64_t i = 0; i < n; ++i) {
      FieldView& f = g.fields.emplace_back();
      if (!read_root_key(f.key, &f.key_order)) return false;
      // A short text, the usual member, is read here rather than through
      // the scalar read's chain of markers.
      if (pos_ < p_.size() && (p_[pos_] & 0xe0) == 0xa0) {
        const uint64_t len = p_[pos_++] & 0x1f;
        if (!read_str_body(len, f.text)) return false;
        f.kind = FieldView::Kind::Text;
        continue;
      }
      switch (read_scalar(f)) {
        case Scalar::Read: continue;
        case Scalar::Failed: return false;
        case Scalar::Other: break;
      }
      // Nesting is bounded only by the guard: run it now, over the whole
      // payload, so that its verdict comes first as it would have.
      if (!shape_known_ && !guard_shape()) return false;
      f.kind = FieldView::Kind::Composite;
      f.composite = g.composites.size();
      if (!read(g.composites.emplace_back(), f.key == "context" ? Level::Context : Level::Plain)) return false;
    }
    return true;
  }

  OrrinDbError& error() { return *err_; }
  bool shape_known() const { return shape_known_; }
  // Whether the read stopped at the payload's end.
  bool at_end() const { return pos_ == p_.size(); }

 private:
  enum class Scalar { Read, Other, Failed };

  // A root value that is no map is still decoded, so that its own faults
  // are reported before the shape's.
  bool read_non_map_root(bool& is_map) {
    is_map = false;
    Json v;
    return read(v, Level::Plain);
  }

  bool need(uint64_t n) {
    if (n <= p_.size() - pos_) return true;
    return fail(OrrinDbError::serialization("msgpack decode error: unexpected end of data"));
  }
  bool fail(OrrinDbError e) {
    err_ = std::move(e);
    return false;
  }
  // A big-endian number of 1, 2, 4 or 8 bytes at the cursor (the markers'
  // widths), read as one load: the 8-byte ones are every timestamp.
  uint64_t be(int bytes) {
    const uint8_t* at = p_.data() + pos_;
    pos_ += bytes;
    switch (bytes) {
      case 1: return at[0];
      case 2: return load_be<uint16_t>(at);
      case 4: return load_be<uint32_t>(at);
      case 8: return load_be<uint64_t>(at);
      default: break;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | at[i];
    return v;
  }
  template <class U>
  static U load_be(const uint8_t* at) {
    U v;
    std::memcpy(&v, at, sizeof v);
    return std::endian::native == std::endian::little ? std::byteswap(v) : v;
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
  // `order`, when given, learns the name's place (FieldView::key_order).
  bool read_root_key(std::string_view& full, uint16_t* order = nullptr) {
    uint64_t len;
    if (!key_len(len)) return false;
    if (!need(len)) return false;
    const std::string_view raw(reinterpret_cast<const char*>(p_.data() + pos_), len);
    pos_ += len;
    const int known = raw.size() <= ShortKeys::kMaxLen ? kShortKeys.index_of(raw) : REVERSE_FIELD_MAP.index_of(raw);
    if (known >= 0) [[likely]] {
      full = REVERSE_FIELD_MAP.pairs()[static_cast<size_t>(known)].full;
      if (order) *order = kKeyOrder[static_cast<size_t>(known)];
      return true;
    }
    full = unknown_key(raw);
    return true;
  }
  // Kept out of the key read, which every member takes: its check of the
  // text made the read too large to be folded into the member loop.
  [[gnu::noinline]] static std::string_view unknown_key(std::string_view raw) {
    return orrindb_text::is_valid_utf8(raw) ? raw : std::string_view();
  }

  // The scalar or text at the cursor into `f`: Read, Other for a value of
  // another kind (nothing consumed), or Failed.
  Scalar read_scalar(FieldView& f) {
    using Kind = FieldView::Kind;
    if (!need(1)) return Scalar::Failed;
    const uint8_t m = p_[pos_];
    if (m <= 0x7f) {
      ++pos_;
      f.kind = Kind::Unsigned;
      f.unsigned_integer = m;
      return Scalar::Read;
    }
    if (m >= 0xe0) {
      ++pos_;
      f.kind = Kind::Integer;
      f.integer = static_cast<int8_t>(m);
      return Scalar::Read;
    }
    uint64_t n;
    if (str_len(m, n)) {
      if (!read_str_body(n, f.text)) return Scalar::Failed;
      f.kind = Kind::Text;
      return Scalar::Read;
    }
    if (err_) return Scalar::Failed;
    auto sized = [&](int b) {
      ++pos_;
      return be(b);
    };
    auto unsigned_value = [&](uint64_t u) {
      f.kind = Kind::Unsigned;
      f.unsigned_integer = u;
      return Scalar::Read;
    };
    // Non-negative values of the signed markers are unsigned, as the
    // positive fixints are.
    auto signed_value = [&](int64_t v) {
      if (v >= 0) return unsigned_value(static_cast<uint64_t>(v));
      f.kind = Kind::Integer;
      f.integer = v;
      return Scalar::Read;
    };
    switch (m) {
      case 0xc0: ++pos_; f.kind = Kind::Null; return Scalar::Read;
      case 0xc2: case 0xc3:
        ++pos_;
        f.kind = Kind::Boolean;
        f.boolean = m == 0xc3;
        return Scalar::Read;
      case 0xcc: if (!need(2)) return Scalar::Failed; return unsigned_value(sized(1));
      case 0xcd: if (!need(3)) return Scalar::Failed; return unsigned_value(sized(2));
      case 0xce: if (!need(5)) return Scalar::Failed; return unsigned_value(sized(4));
      case 0xcf: if (!need(9)) return Scalar::Failed; return unsigned_value(sized(8));
      case 0xd0: if (!need(2)) return Scalar::Failed; return signed_value(static_cast<int8_t>(sized(1)));
      case 0xd1: if (!need(3)) return Scalar::Failed; return signed_value(static_cast<int16_t>(sized(2)));
      case 0xd2: if (!need(5)) return Scalar::Failed; return signed_value(static_cast<int32_t>(sized(4)));
      case 0xd3: if (!need(9)) return Scalar::Failed; return signed_value(static_cast<int64_t>(sized(8)));
      case 0xca: {
        if (!need(5)) return Scalar::Failed;
        float x = std::bit_cast<float>(static_cast<uint32_t>(sized(4)));
        if (!std::isfinite(x)) {
          fail(OrrinDbError::format("invalid float"));
          return Scalar::Failed;
        }
        f.kind = Kind::Float;
        f.floating = static_cast<double>(x);
        return Scalar::Read;
      }
      case 0xcb: {
        if (!need(9)) return Scalar::Failed;
        double d = std::bit_cast<double>(sized(8));
        if (!std::isfinite(d)) {
          fail(OrrinDbError::format("invalid float (NaN/Inf)"));
          return Scalar::Failed;
        }
        f.kind = Kind::Float;
        f.floating = d;
        return Scalar::Read;
      }
      default: return Scalar::Other;
    }
  }

  bool read(Json& out, Level level) {
    FieldView f;
    switch (read_scalar(f)) {
      case Scalar::Read: out = json_of(f); return true;
      case Scalar::Failed: return false;
      case Scalar::Other: break;
    }
    const uint8_t m = p_[pos_];
    uint64_t n;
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

  // The guard's checks, for a payload read without them so far.
  bool guard_shape() {
    auto end = guard_msgpack_shape(p_);
    if (!end) return fail(std::move(end).error());
    if (*end < p_.size())
      return fail(OrrinDbError::format(
          fmt::format("non-canonical blob: {} trailing byte(s) after the grain payload", p_.size() - *end)));
    shape_known_ = true;
    return true;
  }

  std::span<const uint8_t> p_;
  size_t pos_ = 0;
  bool shape_known_;
  std::optional<OrrinDbError> err_;
};

std::string hex_byte(uint8_t b) { return fmt::format("0x{:x}", b); }

}  // namespace

namespace {

template <class Grain>
Result<void> decode_into(std::span<const uint8_t> blob, const Hash* key, Grain& g) {
  if (!blob.empty() && blob[0] == 0x84)
    return format_error("blob is a COSE Sign1 envelope but the 'signing' feature is not enabled");
  if (blob.size() < kHeaderSize + 1) return format_error("blob too short (minimum 10 bytes)");
  if (blob.size() > kMaxBlobSize)
    return format_error(fmt::format("blob too large ({} bytes, maximum {})", blob.size(), kMaxBlobSize));
  if (blob[0] != kFormatVersion) return format_error("unsupported version: " + hex_byte(blob[0]));
  std::optional<GrainType> type = from_code(blob[2]);
  if (!type) return format_error("unknown grain type byte: " + hex_byte(blob[2]));

  g.header = MgHeader::decode(blob.first<kHeaderSize>());
  g.grain_type = *type;
  auto payload = blob.subspan(kHeaderSize);
  if constexpr (std::is_same_v<Grain, ViewedGrain>) {
    // Most grains are one map of scalars and texts, which the reader's own
    // bounds checks cover: such a map read to the payload's end is what
    // the guard would have passed, and it is read once instead of twice.
    // A map that nests is guarded on meeting its first nested value;
    // anything else that fails is read again the guarded way, so that the
    // error is the one the guard and the reader give in their order.
    Decoder fast(payload, false);
    bool is_map = false;
    const bool read = fast.read_root(g, is_map);
    if (read && is_map && (fast.shape_known() || fast.at_end())) {
      g.hash = key ? *key : Hash::of(blob);
      return {};
    }
    if (fast.shape_known()) return Err(std::move(fast.error()));
    g.fields.clear();
    g.composites.clear();
  }
  auto end = guard_msgpack_shape(payload);
  if (!end) return Err(std::move(end).error());
  if (*end < payload.size())
    return format_error(fmt::format("non-canonical blob: {} trailing byte(s) after the grain payload",
                                    payload.size() - *end));
  Decoder d(payload.first(*end));
  bool is_map = false;
  if (!d.read_root(g, is_map)) return Err(std::move(d.error()));
  if (!is_map) return format_error("payload must be a map");
  g.hash = key ? *key : Hash::of(blob);
  return {};
}

Result<DeserializedGrain> decode(std::span<const uint8_t> blob, const Hash* key) {
  DeserializedGrain g;
  if (auto r = decode_into(blob, key, g); !r) return Err(std::move(r).error());
  return g;
}

}  // namespace

Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob) { return decode(blob, nullptr); }

Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob, const Hash& key) { return decode(blob, &key); }

Result<void> deserialize_viewed(std::span<const uint8_t> blob, const Hash& key, ViewedGrain& out) {
  out.fields.clear();
  out.composites.clear();
  return decode_into(blob, &key, out);
}

Json ViewedGrain::json(const FieldView& f) const {
  if (f.kind == FieldView::Kind::Composite) return f.composite < composites.size() ? composites[f.composite] : Json();
  return json_of(f);
}

const FieldView* ViewedGrain::find(std::string_view key) const {
  const FieldView* found = nullptr;
  for (const auto& f : fields)
    if (f.key == key) found = &f;
  return found;
}

std::optional<std::string_view> ViewedGrain::str(const FieldView& f) const {
  if (f.kind == FieldView::Kind::Text) return f.text;
  if (f.kind == FieldView::Kind::Composite && f.composite < composites.size())
    if (const auto* s = composites[f.composite].get_ptr<const Json::string_t*>()) return std::string_view(*s);
  return std::nullopt;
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
