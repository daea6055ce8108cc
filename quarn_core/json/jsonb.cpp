/*
 * Encodes and decodes the element headers of the JSONB byte array, and steps over, counts, copies
 * out and checks the elements behind them. An element is a header followed by its payload, and a
 * container's payload is its children laid end to end, so reaching a sibling takes one header
 * decode and an addition. JsonbHeader::from_slice does the decoding but looks at the header alone,
 * so code that touches a payload must first compare its size with the data. Building starts from a
 * one-byte header, appends the payload, and has finalize_unsafe rewrite the header with the real
 * size.
 */
#include "quarn_core/json/jsonb.h"

#include <fmt/core.h>

#include <cstring>

#include "quarn_core/json/utf8.h"

namespace quarn_core::json {

namespace {

TolveError malformed() { return TolveError::parse("malformed JSON"); }

constexpr std::array<uint8_t, 256> make_ws() {
  std::array<uint8_t, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = t[' '] = 1;
  return t;
}
// Classes by value: 1 for whitespace, 2 for a decimal digit, 3 for a hex letter, 0 for the rest. A
// hex digit is therefore a 2 or a 3; a plain nonzero test would let whitespace through.
constexpr std::array<uint8_t, 256> make_ct() {
  std::array<uint8_t, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = t[' '] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = 3;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = 3;
  return t;
}
// Printable ASCII gets 4, a value the other two tables do not use. The loop's range covers the
// quote and the backslash, so they must be cleared after it. Control bytes and bytes from 0x7F up
// stay 0.
constexpr std::array<uint8_t, 256> make_ok() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = 4;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}

// End of the element at `pos` when it lies within [pos, limit); else none.
std::optional<size_t> element_end(std::span<const uint8_t> d, size_t pos, size_t limit) {
  auto h = JsonbHeader::from_slice(d, pos);
  if (!h) return std::nullopt;
  uint64_t end = static_cast<uint64_t>(pos) + h->second;
  // The size is compared with the limit first so that the subtraction cannot wrap, even for a
  // damaged 64-bit size. With limit 10, a one-byte header at 4 and a payload of 5, end is 5 and 5
  // <= 10 - 5, so the element ends at 10.
  if (h->first.payload_size > limit || end > limit - h->first.payload_size) return std::nullopt;
  return static_cast<size_t>(end + h->first.payload_size);
}

}  // namespace

const std::array<uint8_t, 256> WS_TABLE = make_ws();
const std::array<uint8_t, 256> CHARACTER_TYPE = make_ct();
const std::array<uint8_t, 256> CHARACTER_TYPE_OK = make_ok();

Result<ElementType> element_type_from_byte(uint8_t b) {
  if (b <= 12) return static_cast<ElementType>(b);
  if (b <= 15) return Err(TolveError::parse(fmt::format("Invalid element type: {}", b)));
  return Err(TolveError::parse("Failed to recognize jsonvalue type"));
}

std::string_view element_type_name(ElementType t) {
  switch (t) {
    case ElementType::Null: return "null";
    case ElementType::True: return "true";
    case ElementType::False: return "false";
    case ElementType::Int:
    case ElementType::Int5: return "integer";
    case ElementType::Float:
    case ElementType::Float5: return "real";
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw: return "text";
    case ElementType::Array: return "array";
    case ElementType::Object: return "object";
    default: break;
  }
  return "reserved";  // never read: element_type_from_byte refuses reserved types
}

std::string_view element_type_debug(ElementType t) {
  static constexpr const char* kNames[] = {"NULL",    "TRUE",     "FALSE", "INT",    "INT5",
                                           "FLOAT",   "FLOAT5",   "TEXT",  "TEXTJ",  "TEXT5",
                                           "TEXTRAW", "ARRAY",    "OBJECT", "RESERVED1",
                                           "RESERVED2", "RESERVED3"};
  // The mask keeps the index within the sixteen names whatever value was cast to the enum.
  return kNames[static_cast<uint8_t>(t) & 15];
}

Result<std::pair<JsonbHeader, size_t>> JsonbHeader::from_slice(std::span<const uint8_t> d, size_t pos) {
  if (pos >= d.size()) return Err(TolveError::parse("Failed to read header byte"));
  uint8_t b = d[pos];
  uint8_t type = b & 0x0F;
  if (type > 12) return Err(TolveError::parse(fmt::format("Invalid element type: {}", type)));
  JsonbHeader h{static_cast<ElementType>(type), 0};
  // The high four bits are the size itself up to 11, or a code for how many big-endian size bytes
  // follow. 0x5B is an array with 5 payload bytes; 0xC7 0x14 is a text with 20 payload bytes and a
  // header of 2.
  uint8_t code = b >> 4;
  if (code < 12) {
    h.payload_size = code;
    return std::pair{h, size_t{1}};
  }
  // Code 15, an eight-byte size, is accepted here although into_bytes does not produce it, so
  // payload_size can be any 64-bit number and sums with it need an overflow check.
  size_t extra = code == 12 ? 1 : code == 13 ? 2 : code == 14 ? 4 : 8;
  if (code == 12) {
    if (pos + 1 >= d.size()) return Err(TolveError::parse("Failed to read 1-byte size"));
  } else if (d.size() - pos < 1 + extra) {
    return Err(TolveError::parse("Failed to read header size"));
  }
  uint64_t size = 0;
  for (size_t i = 0; i < extra; ++i) size = (size << 8) | d[pos + 1 + i];
  h.payload_size = size;
  return std::pair{h, 1 + extra};
}

Result<std::pair<std::array<uint8_t, 5>, size_t>> JsonbHeader::into_bytes() const {
  std::array<uint8_t, 5> b{};
  uint8_t t = static_cast<uint8_t>(element_type);
  uint64_t s = payload_size;
  // Inline sizes stop at 11 because 12 to 15 are the length codes. An array of 300 bytes (0x012C)
  // takes the third form, 0xDB 0x01 0x2C.
  if (s <= 11) {
    b[0] = static_cast<uint8_t>(t | (s << 4));
    return std::pair{b, size_t{1}};
  }
  if (s <= 0xFF) {
    b[0] = 0xC0 | t;
    b[1] = static_cast<uint8_t>(s);
    return std::pair{b, size_t{2}};
  }
  if (s <= 0xFFFF) {
    b[0] = 0xD0 | t;
    b[1] = static_cast<uint8_t>(s >> 8);
    b[2] = static_cast<uint8_t>(s);
    return std::pair{b, size_t{3}};
  }
  if (s <= 0xFFFFFFFFull) {
    b[0] = 0xE0 | t;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(s >> (8 * (3 - i)));
    return std::pair{b, size_t{5}};
  }
  return Err(TolveError::internal("Payload size too large for encoding"));
}

Result<ElementType> Jsonb::element_type() const {
  auto h = read_header(0);
  if (!h) return Err(malformed());
  uint64_t hl = h->second, ps = h->first.payload_size;
  // Ordered so that neither comparison wraps: the payload must fit the data before it is
  // subtracted. Bytes after the root element are not an error.
  if (ps > data_.size() || hl > data_.size() - ps) return Err(malformed());
  return h->first.element_type;
}

Result<ElementType> Jsonb::element_type_at(size_t pos) const {
  auto h = QTRY(read_header(pos));
  return h.first.element_type;
}

// Guards against overflow only. The position returned may lie past the end of the data, so callers
// compare it with their own limit before reading there.
Result<size_t> Jsonb::skip_element(size_t pos) const {
  auto h = QTRY(read_header(pos));
  uint64_t end = static_cast<uint64_t>(pos) + h.second;
  if (h.first.payload_size > UINT64_MAX - end) return Err(malformed());
  end += h.first.payload_size;
  if (end > SIZE_MAX) return Err(malformed());
  return static_cast<size_t>(end);
}

Result<size_t> Jsonb::array_len() const {
  auto h = QTRY(read_header(0));
  // A value that is not an array counts as empty instead of failing.
  if (h.first.element_type != ElementType::Array) return size_t{0};
  uint64_t end = h.second + h.first.payload_size;
  if (end > data_.size()) end = data_.size();
  size_t pos = h.second, n = 0;
  while (pos < end) {
    // A header is at least one byte long, so each pass moves forward and the loop ends even on
    // damaged data.
    pos = QTRY(skip_element(pos));
    ++n;
  }
  return n;
}

Jsonb Jsonb::make_empty_array(size_t capacity) {
  Jsonb j;
  j.data_.reserve(capacity < 1 ? 1 : capacity);
  // 0x0B is type 11 with size 0, a complete empty array. The same byte is the slot finalize_unsafe
  // fills in once children have been appended.
  j.data_.push_back(0x0B);
  return j;
}

Jsonb Jsonb::make_empty_obj(size_t capacity) {
  Jsonb j;
  j.data_.reserve(capacity < 1 ? 1 : capacity);
  j.data_.push_back(0x0C);
  return j;
}

void Jsonb::append_jsonb_to_end(Jsonb other) {
  data_.insert(data_.end(), other.data_.begin(), other.data_.end());
}

Result<void> Jsonb::finalize_unsafe(ElementType t) {
  // The data must already begin with a one-byte header, which is why 1 is taken off. With 21 bytes
  // in all the payload is 20, the header needs two bytes, and the payload moves up by one.
  QTRY(write_element_header(0, t, data_.size() - 1, false));
  return {};
}

Result<size_t> Jsonb::write_element_header(size_t cursor, ElementType t, uint64_t payload_size,
                                           bool replace) {
  // Without replace, the byte at the cursor is taken to be a one-byte header, or the cursor is at
  // the end and the header is appended. With replace, the old header is decoded for its length,
  // since it may be longer than the new one.
  if (payload_size <= 11 && !replace) {
    uint8_t b = static_cast<uint8_t>(static_cast<uint8_t>(t) | (payload_size << 4));
    if (cursor == data_.size()) {
      data_.push_back(b);
    } else {
      data_[cursor] = b;
    }
    return size_t{1};
  }
  JsonbHeader h{t, payload_size};
  auto [bytes, len] = QTRY(h.into_bytes());
  if (cursor == data_.size()) {
    data_.insert(data_.end(), bytes.begin(), bytes.begin() + len);
    return len;
  }
  size_t old_len = 1;
  if (replace) old_len = QTRY(read_header(cursor)).second;
  // Only the header's room changes; the payload bytes keep their content and shift when the
  // lengths differ. Growing a payload from 11 to 12 bytes widens the header from 1 to 2, so
  // positions after the cursor are stale by one. The returned length lets the caller correct for
  // that.
  if (len == old_len) {
    std::memcpy(data_.data() + cursor, bytes.data(), len);
  } else if (len > old_len) {
    data_.insert(data_.begin() + cursor + old_len, len - old_len, 0);
    std::memcpy(data_.data() + cursor, bytes.data(), len);
  } else {
    data_.erase(data_.begin() + cursor + len, data_.begin() + cursor + old_len);
    std::memcpy(data_.data() + cursor, bytes.data(), len);
  }
  return len;
}

Result<ArrayIteratorState> Jsonb::array_iterator() const {
  auto h = QTRY(read_header(0));
  if (h.first.element_type != ElementType::Array)
    return Err(TolveError::parse("jsonb.array_iterator(): not an array"));
  return ArrayIteratorState{h.second, static_cast<size_t>(std::min<uint64_t>(h.second + h.first.payload_size, data_.size())), 0};
}

Result<ObjectIteratorState> Jsonb::object_iterator() const {
  auto h = QTRY(read_header(0));
  if (h.first.element_type != ElementType::Object)
    return Err(TolveError::parse("jsonb.object_iterator(): not an object"));
  return ObjectIteratorState{h.second, static_cast<size_t>(std::min<uint64_t>(h.second + h.first.payload_size, data_.size())), 0};
}

std::optional<std::pair<std::pair<size_t, Jsonb>, ArrayIteratorState>> Jsonb::array_iterator_next(
    ArrayIteratorState s) const {
  if (s.cursor >= s.end) return std::nullopt;
  // The element is copied out with its header, so it stands as a value of its own. An element that
  // overruns the container ends the iteration in the same way as the real end.
  auto e = element_end(data_, s.cursor, std::min(s.end, data_.size()));
  if (!e) return std::nullopt;
  Jsonb el = from_raw(std::span(data_).subspan(s.cursor, *e - s.cursor));
  return std::pair{std::pair{s.index, std::move(el)}, ArrayIteratorState{*e, s.end, s.index + 1}};
}

std::optional<std::pair<Jsonb::Member, ObjectIteratorState>> Jsonb::object_iterator_next(
    ObjectIteratorState s) const {
  if (s.cursor >= s.end) return std::nullopt;
  size_t limit = std::min(s.end, data_.size());
  auto kt = element_type_at(s.cursor);
  if (!kt || !is_text_type(*kt)) return std::nullopt;
  auto ke = element_end(data_, s.cursor, limit);
  // A key that reaches the limit has no value after it, so no member is produced.
  if (!ke || *ke >= limit) return std::nullopt;
  auto ve = element_end(data_, *ke, limit);
  if (!ve) return std::nullopt;
  Member m{from_raw(std::span(data_).subspan(s.cursor, *ke - s.cursor)),
           from_raw(std::span(data_).subspan(*ke, *ve - *ke)), s.index};
  return std::pair{std::move(m), ObjectIteratorState{*ve, s.end, s.index + 1}};
}

// Opens the container that the given state points at, without advancing that state. In an object
// the cursor is on the key, so the key is skipped to reach the value. The new cursor and end are
// positions in this same byte array; a scalar gives nothing.
std::optional<IteratorState> Jsonb::container_property_iterator(const IteratorState& s) const {
  size_t pos;
  if (auto* a = std::get_if<ArrayIteratorState>(&s)) {
    pos = a->cursor;
  } else {
    auto& o = std::get<ObjectIteratorState>(s);
    auto ke = skip_element(o.cursor);
    if (!ke) return std::nullopt;
    pos = *ke;
  }
  auto h = read_header(pos);
  if (!h) return std::nullopt;
  uint64_t start = static_cast<uint64_t>(pos) + h->second;
  uint64_t end = std::min<uint64_t>(start + h->first.payload_size, data_.size());
  if (h->first.element_type == ElementType::Array)
    return IteratorState{ArrayIteratorState{static_cast<size_t>(start), static_cast<size_t>(end), 0}};
  if (h->first.element_type == ElementType::Object)
    return IteratorState{ObjectIteratorState{static_cast<size_t>(start), static_cast<size_t>(end), 0}};
  return std::nullopt;
}

// The element must fill start to end exactly, with no spare bytes. The depth grows by one per
// level and bounds the recursion, so hostile nesting cannot exhaust the stack.
Result<void> Jsonb::validate_element(size_t start, size_t end, size_t depth) const {
  if (depth > kMaxDepth) return Err(TolveError::parse("Too deep"));
  if (start >= end) return Err(TolveError::parse("Empty element"));
  auto [h, hl] = QTRY(read_header(start));
  uint64_t size = h.payload_size;
  // The first test keeps the sum in the second from wrapping back to a matching end.
  if (size > UINT64_MAX - start - hl || start + hl + size != end)
    return Err(TolveError::parse("Size mismatch"));
  if (end > data_.size()) return Err(TolveError::parse("Payload extends beyond data"));
  size_t ps = start + hl;
  switch (h.element_type) {
    case ElementType::Null:
    case ElementType::True:
    case ElementType::False:
      if (size != 0) return Err(TolveError::parse("Invalid payload for primitive"));
      return {};
    case ElementType::Int:
    case ElementType::Int5:
    case ElementType::Float:
    case ElementType::Float5:
      // Numbers are checked for being non-empty, not for their digits.
      if (size == 0) return Err(TolveError::parse("Empty number payload"));
      return {};
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw:
      if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data_.data() + ps), size)))
        return Err(TolveError::parse("Invalid UTF-8 in text payload"));
      return {};
    case ElementType::Array: {
      size_t pos = ps;
      while (pos < end) {
        auto [ch, chl] = QTRY(read_header(pos));
        uint64_t ce = static_cast<uint64_t>(pos) + chl;
        // The child must end inside its parent before it is validated. Its own end is then passed
        // down as an exact bound.
        if (ch.payload_size > end || ce > end - ch.payload_size)
          return Err(TolveError::parse("Array element exceeds bounds"));
        ce += ch.payload_size;
        QTRY_VOID(validate_element(pos, static_cast<size_t>(ce), depth + 1));
        pos = static_cast<size_t>(ce);
      }
      return {};
    }
    case ElementType::Object: {
      size_t pos = ps, count = 0;
      while (pos < end) {
        auto [ch, chl] = QTRY(read_header(pos));
        // Children alternate key, value, so an even count means a key is due. The parity test
        // after the loop catches a last key left without a value.
        if (count % 2 == 0 && !is_text_type(ch.element_type))
          return Err(TolveError::parse("Object key must be text"));
        uint64_t ce = static_cast<uint64_t>(pos) + chl;
        if (ch.payload_size > end || ce > end - ch.payload_size)
          return Err(TolveError::parse("Object element exceeds bounds"));
        ce += ch.payload_size;
        QTRY_VOID(validate_element(pos, static_cast<size_t>(ce), depth + 1));
        pos = static_cast<size_t>(ce);
        ++count;
      }
      if (count % 2 != 0) return Err(TolveError::parse("Object must have even number of elements"));
      return {};
    }
    default:
      return Err(TolveError::parse("Invalid element type"));
  }
}

}  // namespace quarn_core::json
