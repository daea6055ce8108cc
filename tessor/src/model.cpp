/*
 * Packs one grain's data into a single run of bytes and reads it back on demand; also parses and
 * names target references, severities, action kinds and origins. RecordEntry chooses the form of
 * each part, takes memory from the buffer and writes head and tail; the caller then copies the
 * field values in, and finish yields the GrainRecord. The accessors go by the flags byte, which
 * says what form a part has and where the tail members and values lie. The setters gather the
 * parts and write a new entry, so writer and accessors must agree on the layout.
 */
#include "tessor/src/model.h"

#include <bit>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

// The order of `names` is their priority. A name whose value is not a string does not end the
// search, but an empty string does. The view points into the record's packed values, so it lives
// no longer than their buffer.
template <size_t N>
std::optional<std::string_view> first_text(const FieldMap& fields, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    auto it = fields.find(name);
    if (it != fields.end() && it->second.is_string()) return it->second.text();
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A record's entry: a head of fixed size, a tail of 8-byte members behind
// flags, then the packed field values. Nothing in it is aligned (entries
// lie back to back), so every member is read and written by memcpy.
constexpr size_t kKeysAt = 0;       // const FieldKeys*
constexpr size_t kCreatedAt = 8;    // int64_t
constexpr size_t kDigestAt = 16;    // the hash's 32 bytes
constexpr size_t kNamespaceAt = 48; // uint16_t: the namespace text's place among the values
constexpr size_t kTypeAt = 50;      // uint8_t: a place in kTypeNames
constexpr size_t kFlagsAt = 51;     // uint8_t
// 48 + 2 + 1 + 1: the end of the flags byte, where the tail starts, or the values when no flag is
// set.
constexpr size_t kHeadSize = 52;
// Reserved as "no place", so the largest place the head can hold is 0xFFFE; a text further in is
// reached by its address under kNamespaceText.
constexpr uint16_t kNoNamespace = 0xFFFF;

// The tail's members, in this order, each present under its flag.
enum Tail : uint8_t {
  // Each flag must be a single bit, because tail_at counts the set bits below it; the bit order is
  // thereby the order of the members in the tail.
  kValidTo = 1,        // int64_t
  kSupersededBy = 2,   // const char*, NUL-ended
  kHashText = 4,       // const char*, NUL-ended, in place of the digest
  kTypeText = 8,       // const char*, NUL-ended, in place of the type number
  kNamespaceText = 16, // a packed text's address, in place of the place among the values
};

// The store's type names and the engine's own, literals ending at a NUL.
constexpr const char* kTypeNames[] = {"fact", "event", "tool", "observation", "goal", "skill", "recommendation"};

template <class T>
T load(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <class T>
void store(uint8_t* at, const T& v) {
  std::memcpy(at, &v, sizeof v);
}

uint8_t flags_of(const uint8_t* e) { return e[kFlagsAt]; }
// Where the tail member under `flag` lies (present or not).
size_t tail_at(uint8_t flags, uint8_t flag) {
  // flag - 1 masks the lower flags, and each one that is set puts 8 bytes in front. With flags 5
  // (kValidTo and kHashText), the hash text lies at 52 + 8 * 1 = 60 and the values start at 52 + 8
  // * 2 = 68.
  return kHeadSize + 8 * static_cast<size_t>(std::popcount(static_cast<unsigned>(flags & (flag - 1))));
}
size_t values_at(uint8_t flags) {
  return kHeadSize + 8 * static_cast<size_t>(std::popcount(static_cast<unsigned>(flags)));
}

// Capitals give -1 on purpose of the format: a hash spelled with them stays a text, and so comes
// back exactly as it was given.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void spell_digest(char* out, const uint8_t* digest) {
#if defined(__SSE2__)
  // Sixteen bytes' digits at a time: each nibble plus '0', plus the gap to
  // 'a' where it is above 9, the high nibbles interleaved before the low.
  const __m128i low_nibbles = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
  // The gap is 97 - 48 - 10 = 39. Nibble 11 becomes 11 + 48 + 39 = 98, which is 'b'; nibble 9 gets
  // no gap and becomes 57, '9'.
  const __m128i zero = _mm_set1_epi8('0'), gap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) { return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), gap)); };
  for (size_t half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + 16 * half));
    // SSE2 has no shift of single bytes, so the shift works on 16-bit lanes and drags bits of the
    // neighbouring byte in; the mask removes them.
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles));
    const __m128i lo = digits(_mm_and_si128(v, low_nibbles));
    // Interleaving yields high, low, high, low: the first store spells bytes 0 to 7 of this half,
    // the second bytes 8 to 15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(hi, lo));
  }
#else
  // Both digits of a byte at once, as they lie in memory, and four bytes'
  // digits stored as one word.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<uint16_t, 256> t{};
    for (size_t b = 0; b < t.size(); ++b) {
      const auto first = static_cast<uint16_t>(static_cast<unsigned char>(kDigits[b >> 4]));
      const auto second = static_cast<uint16_t>(static_cast<unsigned char>(kDigits[b & 0x0f]));
      // Byte 0x3a must lie in memory as '3' then 'a', so on a little-endian machine the first
      // digit goes into the low half of the number, on a big-endian one into the high half.
      t[b] = std::endian::native == std::endian::little ? static_cast<uint16_t>(first | second << 8)
                                                        : static_cast<uint16_t>(first << 8 | second);
    }
    return t;
  }();
  const uint8_t* bytes = digest;
  for (size_t i = 0; i < HashText::kDigestSize; i += 4) {
    const uint64_t a = kPairs[bytes[i]], b = kPairs[bytes[i + 1]], c = kPairs[bytes[i + 2]], d = kPairs[bytes[i + 3]];
    // The same rule for four pairs: the pair of the first byte must land at the lowest address.
    // Four digest bytes give eight characters, hence the step to out + 2 * i.
    const uint64_t word = std::endian::native == std::endian::little ? a | b << 16 | c << 32 | d << 48
                                                                     : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(out + 2 * i, &word, sizeof word);
  }
#endif
}

// The length is checked before any digit is read. On false, `digest` may already hold the bytes
// decoded before the bad digit, so it must not be used. The digits "a7" give 10 << 4 | 7 = 167.
bool parse_lower_digest(std::string_view text, uint8_t* digest) {
  if (text.size() != HashText::kDigits) return false;
  for (size_t i = 0; i < HashText::kDigestSize; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

HashText::HashText(const uint8_t* digest) : spelled_(true) { spell_digest(digits_, digest); }

// Settles the form of every part before taking memory, because the flags decide the entry's size.
// The field values are left for the caller to write, and the record exists only after finish.
RecordEntry::RecordEntry(RecordBuffer& buffer, const RecordParts& parts, size_t values_size) {
  uint8_t digest[HashText::kDigestSize] = {};
  const uint8_t* bytes = parts.digest;
  // Bytes given by the builder win over the text. Otherwise a text of 64 lower-case digits is
  // turned into bytes, and any other text, an empty one included, is kept as text.
  if (!bytes && parse_lower_digest(parts.hash, digest)) bytes = digest;
  uint8_t type = 0;
  while (type < std::size(kTypeNames) && parts.grain_type != kTypeNames[type]) ++type;
  // A namespace text of its own wins over a place among the values. A place is kept in the head
  // only below 0xFFFF; from there on ns_text takes over and the tail holds an address.
  const bool ns_in_values = !parts.namespace_ && parts.namespace_in_values && *parts.namespace_in_values < kNoNamespace;
  const bool ns_text = parts.namespace_ || (parts.namespace_in_values && !ns_in_values);
  const uint8_t flags = static_cast<uint8_t>(
      (parts.valid_to_ms ? kValidTo : 0) | (parts.superseded_by ? kSupersededBy : 0) | (bytes ? 0 : kHashText) |
      (type < std::size(kTypeNames) ? 0 : kTypeText) | (ns_text ? kNamespaceText : 0));
  // The texts of the tail first: the entry is then one piece.
  const char* superseded = parts.superseded_by ? buffer.c_text(*parts.superseded_by) : nullptr;
  // For each part this takes the opposite choice to the flag computed above; a flag set without
  // its member stored would make an accessor load a stray pointer.
  const char* hash_text = bytes ? nullptr : buffer.c_text(parts.hash);
  const char* type_text = type < std::size(kTypeNames) ? nullptr : buffer.c_text(parts.grain_type);
  const uint8_t* ns = parts.namespace_ ? buffer.packed_text(*parts.namespace_).address() : nullptr;

  // One request covers head, tail and values. With no flags and 100 bytes of values it is 52 + 100
  // = 152 bytes.
  entry_ = reinterpret_cast<uint8_t*>(buffer.chars(values_at(flags) + values_size));
  values_ = entry_ + values_at(flags);
  // Only possible now that the values have an address. The text itself is not there yet: the
  // caller packs it in afterwards, and only its address is stored here.
  if (ns_text && !ns) ns = values_ + *parts.namespace_in_values;
  // Holds the slot until finish sets the real key list.
  store(entry_ + kKeysAt, static_cast<const FieldKeys*>(nullptr));
  store(entry_ + kCreatedAt, parts.created_at_ms);
  if (bytes) {
    std::memcpy(entry_ + kDigestAt, bytes, HashText::kDigestSize);
  } else {
    std::memset(entry_ + kDigestAt, 0, HashText::kDigestSize);
  }
  store(entry_ + kNamespaceAt, ns_in_values ? static_cast<uint16_t>(*parts.namespace_in_values) : kNoNamespace);
  // An unknown type leaves 7 here, one past the end of kTypeNames; grain_type must therefore test
  // kTypeText before using it as an index.
  entry_[kTypeAt] = type;
  entry_[kFlagsAt] = flags;
  if (parts.valid_to_ms) store(entry_ + tail_at(flags, kValidTo), *parts.valid_to_ms);
  if (superseded) store(entry_ + tail_at(flags, kSupersededBy), superseded);
  if (hash_text) store(entry_ + tail_at(flags, kHashText), hash_text);
  if (type_text) store(entry_ + tail_at(flags, kTypeText), type_text);
  if (ns_text) store(entry_ + tail_at(flags, kNamespaceText), ns);
}

// Call it once the values are in place. `storage` must own the buffer the entry was written in,
// since the record keeps its entry alive through it alone.
GrainRecord RecordEntry::finish(const RecordStorage& storage, const FieldKeys* keys) {
  store(entry_ + kKeysAt, keys);
  return GrainRecord(entry_, storage);
}

// A digest is spelled into the returned value itself, while a hash kept as text is only viewed in
// the buffer. A default record gives an empty hash.
HashText GrainRecord::hash() const {
  if (!entry_) return {};
  const uint8_t flags = flags_of(entry_);
  if (flags & kHashText) return HashText(CText(load<const char*>(entry_ + tail_at(flags, kHashText))));
  return HashText(entry_ + kDigestAt);
}

// Null has two causes, a default record and a hash kept as text; hash() tells them apart where it
// matters.
const uint8_t* GrainRecord::digest() const {
  return entry_ && !(flags_of(entry_) & kHashText) ? entry_ + kDigestAt : nullptr;
}

CText GrainRecord::grain_type() const {
  if (!entry_) return {};
  if (flags_of(entry_) & kTypeText) return load<const char*>(entry_ + tail_at(flags_of(entry_), kTypeText));
  return kTypeNames[entry_[kTypeAt]];
}

// Tries the address in the tail first, then the place in the head. A place is counted from the
// start of the values, so with no tail, place 10 lies at entry + 52 + 10.
PackedText GrainRecord::namespace_() const {
  if (!entry_) return {};
  const uint8_t flags = flags_of(entry_);
  if (flags & kNamespaceText) return PackedText::at(load<const uint8_t*>(entry_ + tail_at(flags, kNamespaceText)));
  const auto at = load<uint16_t>(entry_ + kNamespaceAt);
  return at == kNoNamespace ? PackedText() : PackedText::at(entry_ + values_at(flags) + at);
}

int64_t GrainRecord::created_at_ms() const { return entry_ ? load<int64_t>(entry_ + kCreatedAt) : 0; }

std::optional<int64_t> GrainRecord::valid_to_ms() const {
  if (!entry_ || !(flags_of(entry_) & kValidTo)) return std::nullopt;
  return load<int64_t>(entry_ + tail_at(flags_of(entry_), kValidTo));
}

CText GrainRecord::superseded_by() const {
  if (!entry_ || !(flags_of(entry_) & kSupersededBy)) return {};
  return load<const char*>(entry_ + tail_at(flags_of(entry_), kSupersededBy));
}

FieldMap GrainRecord::fields() const {
  if (!entry_) return {};
  return FieldMap(load<const FieldKeys*>(entry_ + kKeysAt), entry_ + values_at(flags_of(entry_)));
}

RecordParts GrainRecord::parts() const {
  RecordParts p;
  // Handing the bytes on spares the new entry from spelling and parsing the hash again.
  p.digest = digest();
  // Views into this record's buffer, where the rewrite copies them from.
  const uint8_t flags = entry_ ? flags_of(entry_) : 0;
  if (flags & kHashText) p.hash = CText(load<const char*>(entry_ + tail_at(flags, kHashText))).view();
  p.grain_type = grain_type().view();
  p.created_at_ms = created_at_ms();
  p.valid_to_ms = valid_to_ms();
  if (auto s = superseded_by()) p.superseded_by = s.view();
  // This also covers a text too far among the values for the head: the new entry gets a copy of it
  // as a text of its own.
  if (flags & kNamespaceText) {
    p.namespace_ = namespace_().view();
  } else if (entry_ && load<uint16_t>(entry_ + kNamespaceAt) != kNoNamespace) {
    // The place stays right in the new entry even if its tail grows or shrinks, as the values are
    // copied byte for byte and it counts from their start.
    p.namespace_in_values = load<uint16_t>(entry_ + kNamespaceAt);
  }
  return p;
}

void GrainRecord::rewrite(const RecordParts& parts) {
  // A default record has no buffer yet and gets a fresh one. Otherwise the local handle keeps
  // alive the buffer that `parts` and fields() point into while this record is replaced. Each call
  // writes a whole entry, values included.
  RecordStorage buffer = storage_ ? storage_ : RecordStorage::make();
  *this = make_record(buffer, parts, fields());
}

void GrainRecord::set_created_at_ms(int64_t at) {
  RecordParts p = parts();
  p.created_at_ms = at;
  rewrite(p);
}

void GrainRecord::set_valid_to_ms(std::optional<int64_t> at) {
  RecordParts p = parts();
  p.valid_to_ms = at;
  rewrite(p);
}

// Passing nullopt drops the member, which makes the new entry's tail 8 bytes shorter.
void GrainRecord::set_superseded_by(std::optional<std::string_view> hash) {
  RecordParts p = parts();
  p.superseded_by = hash;
  rewrite(p);
}

// Compares through the accessors and not the raw bytes, because equal records can differ in form:
// one may hold its namespace as a place among the values, the other as a text of its own.
bool operator==(const GrainRecord& a, const GrainRecord& b) {
  return a.hash() == b.hash() && a.grain_type() == b.grain_type() && a.namespace_() == b.namespace_() &&
         a.created_at_ms() == b.created_at_ms() && a.valid_to_ms() == b.valid_to_ms() &&
         a.superseded_by() == b.superseded_by() && a.fields() == b.fields();
}

GrainRecord make_record(const RecordStorage& buffer, const RecordParts& parts, const FieldMap& fields) {
  const size_t size = fields.packed_size();
  RecordEntry entry(*buffer, parts, size);
  // With no fields there may be no packed bytes to point at, and memcpy must not get a null
  // pointer even for a size of 0. The values are copied here, but the key list is passed on by
  // address.
  if (size) std::memcpy(entry.values(), fields.packed(), size);
  return entry.finish(buffer, fields.keys());
}

// The fields are packed into the new buffer first and then copied once more into the entry. The
// namespace is set as a text of its own, even when empty or when a "namespace" field holds the
// same text.
GrainRecord make_record(std::string_view hash, std::string_view grain_type, std::string_view namespace_,
                        int64_t created_at_ms, const JsonMap& fields, std::optional<std::string_view> superseded_by) {
  RecordStorage buffer = RecordStorage::make();
  const FieldMap packed = buffer->fields(fields);
  RecordParts parts;
  parts.hash = hash;
  parts.grain_type = grain_type;
  parts.created_at_ms = created_at_ms;
  parts.superseded_by = superseded_by;
  parts.namespace_ = namespace_;
  return make_record(buffer, parts, packed);
}

std::optional<std::string_view> GrainRecord::text_field(std::string_view name) const {
  return first_text<1>(fields(), {name});
}

std::optional<std::string_view> GrainRecord::goal_state() const {
  return first_text<2>(fields(), {"goal_state", "state"});
}

std::optional<std::string_view> GrainRecord::skill_name() const {
  return first_text<2>(fields(), {"name", "skill_name"});
}

std::optional<std::string_view> GrainRecord::tool_name() const {
  return first_text<2>(fields(), {"tool_name", "name"});
}

// With a list under "content" and the string "timeout" under "error", and no other of these names,
// the answer is "timeout".
std::optional<std::string_view> GrainRecord::tool_content() const {
  return first_text<5>(fields(), {"tool_content", "content", "result", "error", "body"});
}

std::optional<double> GrainRecord::skill_proficiency() const {
  for (std::string_view name : {"proficiency", "confidence"}) {
    const FieldMap f = fields();
    auto it = f.find(name);
    // A "proficiency" given as a string is passed over, so a numeric "confidence" can still
    // answer. The number is returned as it stands, with no check of its range.
    if (it != f.end() && it->second.is_number()) return it->second.get<double>();
  }
  return std::nullopt;
}

Result<TargetRef> TargetRef::parse(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Err(ErrorKind::InvalidTargetRef, fmt::format("missing scheme in {}", quoted_form(text)));
  std::string_view scheme = text.substr(0, colon);
  std::string_view opaque = text.substr(colon + 1);
  // Runs before the scheme is looked up, so "foo:" is reported as empty and not as unknown.
  // "doc:a:b" passes with the opaque part "a:b".
  if (scheme.empty() || opaque.empty())
    return Err(ErrorKind::InvalidTargetRef, fmt::format("empty scheme or opaque in {}", quoted_form(text)));
  static constexpr std::string_view kSchemes[] = {"doc", "host", "grain", "query", "entity", "template"};
  for (std::string_view known : kSchemes)
    if (known == scheme) return TargetRef{std::string(scheme), std::string(opaque)};
  return Err(ErrorKind::InvalidTargetRef, fmt::format("unknown scheme {} in {}", quoted_form(scheme), quoted_form(text)));
}

std::string_view TargetRef::target_class(std::string_view scheme) {
  if (scheme == "doc") return "prompt";
  if (scheme == "grain" || scheme == "entity") return "memory";
  if (scheme == "query" || scheme == "template") return "query";
  return "host";
}

// The enum value is the index, so the order of the enumerators and of the names must stay the
// same; the decoders below cast back by the same rule.
std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<size_t>(s)]; }
std::string_view action_kind_name(ActionKind a) { return kActionKindNames[static_cast<size_t>(a)]; }

std::optional<Severity> severity_from_name(std::string_view name) {
  for (size_t i = 0; i < kSeverityNames.size(); ++i)
    if (kSeverityNames[i] == name) return static_cast<Severity>(i);
  return std::nullopt;
}

Decoded<Severity> decode_severity(const JsonNode& node) {
  auto i = decode_enum(node, kSeverityNames);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Severity>(*i);
}

Decoded<ActionKind> decode_action_kind(const JsonNode& node) {
  auto i = decode_enum(node, kActionKindNames);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<ActionKind>(*i);
}

Json Origin::to_json() const {
  switch (kind) {
    case Kind::Builtin: return Json{{"kind", "builtin"}};
    case Kind::Command: return Json{{"kind", "command"}, {"id", id}};
    case Kind::Llm: return Json{{"kind", "llm"}, {"model", model}};
  }
  // Reached only if `kind` holds a value outside the enum; it keeps the function from ending
  // without a return.
  return Json{{"kind", "builtin"}};
}

namespace {

// In the order of Origin::Kind, as origin_kind casts the index found here to the enum.
constexpr std::array<std::string_view, 3> kOriginKinds = {"builtin", "command", "llm"};

Decoded<Origin::Kind> origin_kind(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "variant identifier"));
  for (size_t i = 0; i < kOriginKinds.size(); ++i)
    if (kOriginKinds[i] == node.text) return static_cast<Origin::Kind>(i);
  return std::unexpected(unknown_variant(node.text, kOriginKinds, node.offset));
}

}  // namespace

// Takes two forms: an array with the tag first, such as ["command", "x"], or an object with "kind"
// at any place. Both use origin_kind for the tag and fail if it is missing.
Decoded<Origin> decode_origin(const JsonNode& node) {
  if (node.is_array()) {
    if (node.items.empty()) return std::unexpected(missing_field("kind", node.end_offset));
    auto kind = origin_kind(node.items[0]);
    if (!kind) return std::unexpected(std::move(kind).error());
    size_t rest = node.items.size() - 1;
    if (*kind == Origin::Kind::Builtin) {
      // The array form refuses anything after "builtin", whereas the object form further down
      // returns without looking at the other members.
      if (rest != 0) return std::unexpected(invalid_length(rest, "0 elements in sequence", node.end_offset));
      return Origin::builtin();
    }
    std::string_view variant = *kind == Origin::Kind::Command ? "Command" : "Llm";
    if (rest == 0)
      return std::unexpected(invalid_length(
          0, fmt::format("struct variant Origin::{} with 1 element", variant), node.end_offset));
    // The text is decoded before the surplus is counted, so ["llm", 5, 6] fails on the type of 5
    // and not on the length.
    auto text = decode_string(node.items[1]);
    if (!text) return std::unexpected(std::move(text).error());
    if (rest > 1) return std::unexpected(invalid_length(rest, "1 element in sequence", node.end_offset));
    return *kind == Origin::Kind::Command ? Origin::command(std::move(*text)) : Origin::llm(std::move(*text));
  }
  if (!node.is_object()) return std::unexpected(invalid_type(node, "internally tagged enum Origin"));
  // The tag first; the other members are the variant's.
  const JsonNode* kind_node = nullptr;
  // Walks all keys even after a hit, so that a second "kind" is an error. keys and items run in
  // parallel; key_offsets may be empty, and then the error carries kNoOffset.
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (node.keys[i] != "kind") continue;
    if (kind_node) return std::unexpected(duplicate_field("kind", node.key_offsets.empty() ? kNoOffset : node.key_offsets[i]));
    kind_node = &node.items[i];
  }
  if (!kind_node) return std::unexpected(missing_field("kind", node.end_offset));
  auto kind = origin_kind(*kind_node);
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == Origin::Kind::Builtin) return Origin::builtin();
  std::string_view member = *kind == Origin::Kind::Command ? "id" : "model";
  static constexpr std::string_view kIdField[] = {"id"};
  static constexpr std::string_view kModelField[] = {"model"};
  RecordShape shape{*kind == Origin::Kind::Command ? "variant Origin::Command" : "variant Origin::Llm",
                    *kind == Origin::Kind::Command ? std::span<const std::string_view>(kIdField)
                                                   : std::span<const std::string_view>(kModelField)};
  std::string text;
  // The shape has a single field, so the callback needs no index. The node still contains "kind",
  // which the shape does not list.
  auto visit = visit_record(node, shape, [&](size_t, const JsonNode& v) -> DecodeStatus {
    auto s = decode_string(v);
    if (!s) return std::unexpected(std::move(s).error());
    text = std::move(*s);
    return {};
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // Tells a missing member from one that holds an empty text; `text` alone would be empty in both
  // cases.
  if (!visit->has(0)) return std::unexpected(missing_field(member, node.end_offset));
  return *kind == Origin::Kind::Command ? Origin::command(std::move(text)) : Origin::llm(std::move(text));
}

}  // namespace tessor
