#include "quarn_core/vdbe/hash_buckets.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {

// A row in the arena: next u32 | head | values. The head is one byte when
// the row has fewer than 8 keys and 8 payload values: bits 0-2 the key
// count, 3-5 the payload count, bit 6 set when a rowid other than 0
// follows as a varint. Otherwise it is 0x80 followed by the rowid, the key
// count and the payload count as varints. A value is a tag byte,
// then for an integer its two's complement in the fewest of 0, 1, 2, 3, 4,
// 6 or 8 bytes that hold it (the tag says how many), 8 bytes for a real,
// or a varint length and the bytes of a text or blob. A payload value
// that is one of the first kKeyRefs keys exactly (a join key the query also
// reads, a probe row's key column it carries) is the tag kKeyRef + that
// key's index alone. Little-endian; the arena never leaves the process.
constexpr size_t kLink = 4;
constexpr uint8_t kNull = 0, kInt = 1, kReal = 2, kText = 3, kBlob = 4, kJson = 5;
// Integers of fewer than 8 bytes: kIntShort + index into kIntWidths.
constexpr uint8_t kIntShort = 6;
constexpr size_t kIntWidths[] = {0, 1, 2, 3, 4, 6};
// The bytes an integer's tag says follow it, or -1 for a tag of another kind.
constexpr int int_tag_bytes(uint8_t tag) {
  if (tag >= kIntShort && tag < kIntShort + std::size(kIntWidths)) return static_cast<int>(kIntWidths[tag - kIntShort]);
  return tag == kInt ? 8 : -1;
}
constexpr uint8_t kKeyRef = 12;
constexpr size_t kKeyRefs = 4;
// Payload values past this many are written out even when a key holds them.
constexpr size_t kRefPayload = 8;
constexpr uint8_t kNoRef = 0xFF;
// Blocks grow from kFirstBlock to kBlockSize: a hash table spread over a
// hundred small partitions must not take a large block for each.
constexpr size_t kFirstBlock = 1024;
constexpr size_t kBlockSize = 64 * 1024;

// Index into kIntWidths of the fewest bytes that hold `i`; 6 for 8 bytes.
// From the count of significant bits, since every integer a row stores
// asks it (twice: its size, then its bytes).
inline size_t int_width_index(int64_t i) {
  if (i == 0) return 0;
  // The bytes a two's complement of `i` needs, 1 to 8, to the width index.
  static constexpr uint8_t kOfBytes[9] = {0, 1, 2, 3, 4, 5, 5, 6, 6};
  const auto u = static_cast<uint64_t>(i ^ (i >> 63));
  const auto significant = static_cast<unsigned>(64 - std::countl_zero(u));
  return kOfBytes[significant / 8 + 1];
}

size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Numeric: {
      if (!v.is_integer()) return 9;
      const size_t w = int_width_index(v.as_integer());
      return 1 + (w < std::size(kIntWidths) ? kIntWidths[w] : 8);
    }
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

void put_le(uint8_t* p, uint64_t v, size_t n) {
  for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// `N` little-endian bytes, sign-extended.
template <size_t N>
int64_t le_signed(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t k = 0; k < N; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
  if constexpr (N < 8) {
    const uint64_t sign = uint64_t{1} << (8 * N - 1);
    v = (v ^ sign) - sign;
  }
  return static_cast<int64_t>(v);
}

// `n` of them, one of the widths an integer is stored in: each width's
// loads fixed, since every key compared decodes one.
[[gnu::always_inline]] inline int64_t get_le_signed(const uint8_t* p, size_t n) {
  switch (n) {
    case 1: return le_signed<1>(p);
    case 2: return le_signed<2>(p);
    case 3: return le_signed<3>(p);
    case 4: return le_signed<4>(p);
    case 6: return le_signed<6>(p);
    case 8: return le_signed<8>(p);
    default: return 0;
  }
}

uint8_t* encode(uint8_t* p, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: *p = kNull; return p + 1;
    case Value::Kind::Numeric: {
      if (v.is_integer()) {
        const int64_t i = v.as_integer();
        const size_t w = int_width_index(i);
        const size_t n = w < std::size(kIntWidths) ? kIntWidths[w] : 8;
        *p = w < std::size(kIntWidths) ? static_cast<uint8_t>(kIntShort + w) : kInt;
        put_le(p + 1, static_cast<uint64_t>(i), n);
        return p + 1 + n;
      }
      const double d = v.as_float();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      *p = kReal;
      put_le(p + 1, bits, 8);
      return p + 9;
    }
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      const bool text = v.kind() == Value::Kind::Text;
      const uint8_t* src = text ? reinterpret_cast<const uint8_t*>(v.as_text().as_str().data()) : v.as_blob().data();
      const size_t n = text ? v.as_text().as_str().size() : v.as_blob().size();
      *p = !text ? kBlob : v.as_text().is_json() ? kJson : kText;
      p += 1;
      p += write_varint({p, 9}, n);
      if (n) std::memcpy(p, src, n);
      return p + n;
    }
  }
  return p;
}

// Whether `a` and `b` are the same value, which a decoded copy of either
// gives back byte for byte: the same kind, the same integer, the same bits
// of a real, the same bytes of a text of the same subtype or of a blob.
// NULL, a byte either way, is never shared.
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Numeric:
      if (a.is_integer()) return b.is_integer() && a.as_integer() == b.as_integer();
      return b.is_float() && std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case Value::Kind::Text:
      return a.as_text().is_json() == b.as_text().is_json() && a.as_text().as_str() == b.as_text().as_str();
    case Value::Kind::Blob: return a.as_blob() == b.as_blob();
    default: return false;
  }
}

// For each of the first kRefPayload payload values, the index of the first
// of the first kKeyRefs keys that holds it exactly, or kNoRef.
void key_refs(std::span<const Value> keys, std::span<const Value> payload, uint8_t (&refs)[kRefPayload]) {
  const size_t nk = std::min(keys.size(), kKeyRefs);
  for (size_t i = 0; i < kRefPayload; ++i) {
    refs[i] = kNoRef;
    if (i >= payload.size()) continue;
    for (size_t j = 0; j < nk; ++j) {
      if (same_value(payload[i], keys[j])) {
        refs[i] = static_cast<uint8_t>(j);
        break;
      }
    }
  }
}

// A row's bytes after its link or spill prefix: the head, then the keys,
// then the payload, a value key_refs() found among the first keys written as
// a reference to it. head_size() and the values' encoded sizes measure it.
size_t head_size(uint64_t rowid, uint64_t nk, uint64_t np) {
  return 1 + (nk < 8 && np < 8 ? (rowid != 0 ? varint_len(rowid) : 0)
                               : varint_len(rowid) + varint_len(nk) + varint_len(np));
}

uint8_t* write_body(uint8_t* p, uint64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
                    const uint8_t (&refs)[kRefPayload]) {
  const uint64_t nk = keys.size(), np = payload.size();
  if (nk < 8 && np < 8) {
    *p++ = static_cast<uint8_t>(nk | np << 3 | (rowid != 0 ? 0x40 : 0));
    if (rowid != 0) p += write_varint({p, 9}, rowid);
  } else {
    *p++ = 0x80;
    p += write_varint({p, 9}, rowid);
    p += write_varint({p, 9}, nk);
    p += write_varint({p, 9}, np);
  }
  for (const Value& v : keys) p = encode(p, v);
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i < kRefPayload && refs[i] != kNoRef) {
      *p++ = static_cast<uint8_t>(kKeyRef + refs[i]);
    } else {
      p = encode(p, payload[i]);
    }
  }
  return p;
}

size_t int_width(size_t w) { return w < std::size(kIntWidths) ? kIntWidths[w] : size_t{8}; }

// A row of integers alone with a short head, the usual join and probe row,
// measured and written in one walk each: per value its width's index into
// kIntWidths (6: eight bytes), or for a payload value one of the first keys
// holds, kKeyRef + that key. The row's size after its prefix, or 0 when a
// value is no integer or the head is not short.
size_t integer_row_codes(uint64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
                         uint8_t (&code)[16]) {
  const size_t nk = keys.size(), np = payload.size();
  if (nk >= 8 || np >= 8) return 0;
  size_t n = 1 + (rowid != 0 ? varint_len(rowid) : 0);
  for (size_t k = 0; k < nk; ++k) {
    if (!keys[k].is_integer()) return 0;
    const size_t w = int_width_index(keys[k].as_integer());
    code[k] = static_cast<uint8_t>(w);
    n += 1 + int_width(w);
  }
  const size_t refs = std::min(nk, kKeyRefs);
  for (size_t k = 0; k < np; ++k) {
    if (!payload[k].is_integer()) return 0;
    const int64_t v = payload[k].as_integer();
    size_t j = 0;
    while (j < refs && keys[j].as_integer() != v) ++j;
    if (j < refs) {
      code[nk + k] = static_cast<uint8_t>(kKeyRef + j);
      n += 1;
      continue;
    }
    const size_t w = int_width_index(v);
    code[nk + k] = static_cast<uint8_t>(w);
    n += 1 + int_width(w);
  }
  return n;
}

// The row integer_row_codes() measured, at `p`; where it ends.
uint8_t* write_integer_row(uint8_t* p, uint64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
                           const uint8_t (&code)[16]) {
  const size_t nk = keys.size(), np = payload.size();
  *p++ = static_cast<uint8_t>(nk | np << 3 | (rowid != 0 ? 0x40 : 0));
  if (rowid != 0) p += write_varint({p, 9}, rowid);
  for (size_t k = 0; k < nk + np; ++k) {
    const uint8_t c = code[k];
    if (c >= kKeyRef) {
      *p++ = c;
      continue;
    }
    const int64_t v = k < nk ? keys[k].as_integer() : payload[k - nk].as_integer();
    const size_t bytes = int_width(c);
    *p = c < std::size(kIntWidths) ? static_cast<uint8_t>(kIntShort + c) : kInt;
    put_le(p + 1, static_cast<uint64_t>(v), bytes);
    p += 1 + bytes;
  }
  return p;
}

// The value at `p` (written by encode), and where the next one starts.
const uint8_t* decode_ref(const uint8_t* p, ValueRef& out) {
  const uint8_t tag = *p;
  switch (tag) {
    case kInt: out = ValueRef::integer(get_le_signed(p + 1, 8)); return p + 9;
    case kReal: {
      const auto bits = static_cast<uint64_t>(get_le_signed(p + 1, 8));
      double d;
      std::memcpy(&d, &bits, 8);
      out = ValueRef::real(d);
      return p + 9;
    }
    case kText:
    case kJson:
    case kBlob: {
      const VarintRead l = decode_varint(p + 1, 9);
      const uint8_t* bytes = p + 1 + l.len;
      const auto n = static_cast<size_t>(l.value);
      if (tag == kBlob) {
        out = ValueRef::blob({bytes, n});
      } else {
        out = ValueRef::text({reinterpret_cast<const char*>(bytes), n},
                             tag == kJson ? TextSubtype::Json : TextSubtype::Text);
      }
      return bytes + n;
    }
    default:
      if (tag >= kIntShort && tag < kIntShort + std::size(kIntWidths)) {
        const size_t n = kIntWidths[tag - kIntShort];
        out = ValueRef::integer(get_le_signed(p + 1, n));
        return p + 1 + n;
      }
      out = ValueRef::null();
      return p + 1;
  }
}

// Where the value at `p` (written by encode) ends.
const uint8_t* skip_value(const uint8_t* p) {
  const uint8_t tag = *p;
  switch (tag) {
    case kNull: return p + 1;
    case kInt:
    case kReal: return p + 9;
    case kKeyRef:
    case kKeyRef + 1:
    case kKeyRef + 2:
    case kKeyRef + 3: return p + 1;
    case kText:
    case kJson:
    case kBlob: {
      const VarintRead l = decode_varint(p + 1, 9);
      return p + 1 + l.len + static_cast<size_t>(l.value);
    }
    default:
      if (tag >= kIntShort && tag < kIntShort + std::size(kIntWidths)) return p + 1 + kIntWidths[tag - kIntShort];
      return p + 1;
  }
}

uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The row's counts, and where its values start.
struct RowHead {
  int64_t rowid;
  uint64_t keys;
  uint64_t payload;
  const uint8_t* values;
};

// `p` points past the row's link.
RowHead read_head_at(const uint8_t* p) {
  const uint8_t b = *p++;
  if (b < 0x80) {
    int64_t rowid = 0;
    if (b & 0x40) {
      const VarintRead r = decode_varint(p, 9);
      p += r.len;
      rowid = static_cast<int64_t>(r.value);
    }
    return {rowid, uint64_t{b} & 7, (uint64_t{b} >> 3) & 7, p};
  }
  const VarintRead r = decode_varint(p, 9);
  p += r.len;
  const VarintRead k = decode_varint(p, 9);
  p += k.len;
  const VarintRead n = decode_varint(p, 9);
  p += n.len;
  return {static_cast<int64_t>(r.value), k.value, n.value, p};
}

RowHead read_head(const uint8_t* row) { return read_head_at(row + kLink); }

// The row's keys and payload as owned values, in the entry's reused vectors.
void decode_head_into(const RowHead& head, HashEntry& out) {
  out.hash = 0;
  out.rowid = head.rowid;
  const uint8_t* p = head.values;
  // One value onto `vs`: an integer of fewer than eight bytes, the usual
  // one, made at once; any other through its borrowed form.
  auto one = [&p](std::vector<Value>& vs) {
    if (const uint8_t tag = *p; tag >= kIntShort && tag < kIntShort + std::size(kIntWidths)) {
      const size_t n = kIntWidths[tag - kIntShort];
      vs.push_back(Value::integer(get_le_signed(p + 1, n)));
      p += 1 + n;
      return;
    }
    ValueRef v;
    p = decode_ref(p, v);
    vs.push_back(v.to_owned());
  };
  out.key_values.clear();
  out.key_values.reserve(head.keys);
  for (uint64_t k = 0; k < head.keys; ++k) one(out.key_values);
  out.payload_values.clear();
  out.payload_values.reserve(head.payload);
  for (uint64_t k = 0; k < head.payload; ++k) {
    if (const uint8_t tag = *p; tag >= kKeyRef && tag < kKeyRef + kKeyRefs) {
      out.payload_values.push_back(out.key_values[tag - kKeyRef]);
      ++p;
      continue;
    }
    one(out.payload_values);
  }
}

}  // namespace

HashBuckets& HashBuckets::operator=(HashBuckets&& o) noexcept {
  if (this == &o) return *this;
  blocks_ = std::move(o.blocks_);
  cursor_ = std::exchange(o.cursor_, nullptr);
  room_ = std::exchange(o.room_, 0);
  open_block_ = std::exchange(o.open_block_, 0);
  next_block_size_ = std::exchange(o.next_block_size_, 0);
  pages_ = std::move(o.pages_);
  count_ = std::exchange(o.count_, 0);
  head_ = std::move(o.head_);
  tags_ = std::move(o.tags_);
  accounted_ = std::exchange(o.accounted_, 0);
  min_block_from_ = std::move(o.min_block_from_);
  o.min_block_from_.clear();
  scratch_ = std::move(o.scratch_);
  o.blocks_.clear();
  o.pages_.clear();
  o.head_.clear();
  o.tags_.clear();
  return *this;
}

uint8_t* HashBuckets::allocate(size_t n, size_t& block) {
  if (n > room_) {
    // A large row gets a block of its own, so that the open block keeps
    // its room for the small ones.
    if (n > kBlockSize / 4) {
      block = blocks_.size();
      return blocks_.emplace_back(std::make_unique_for_overwrite<uint8_t[]>(n)).get();
    }
    const size_t size = std::max(n, next_block_size_ ? next_block_size_ : kFirstBlock);
    next_block_size_ = std::min(size * 2, kBlockSize);
    open_block_ = blocks_.size();
    blocks_.emplace_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    cursor_ = blocks_.back().get();
    room_ = size;
  }
  block = open_block_;
  uint8_t* p = cursor_;
  cursor_ += n;
  room_ -= n;
  return p;
}

uint8_t* HashBuckets::new_row(size_t n) {
  if (count_ % kPageRows == 0) {
    // Rows of this page lie in the open block or in later ones.
    pages_.push_back({room_ > 0 ? open_block_ : blocks_.size(), std::make_unique_for_overwrite<uint32_t[]>(kPageRows)});
  }
  size_t block = 0;
  uint8_t* start = allocate(n, block);
  AddressPage& pg = pages_.back();
  const size_t offset = static_cast<size_t>(start - blocks_[block].get());
  pg.rows[count_ % kPageRows] = static_cast<uint32_t>((block - pg.first_block) << 16 | offset);
  ++count_;
  return start;
}

void HashBuckets::add(const HashEntry& e) { add(e.hash, e.rowid, e.key_values, e.payload_values); }

uint8_t* HashBuckets::encode_integer_row(uint64_t rowid, std::span<const Value> keys, std::span<const Value> payload) {
  uint8_t code[16];
  const size_t n = integer_row_codes(rowid, keys, payload, code);
  if (n == 0) return nullptr;
  uint8_t* start = new_row(kLink + n);
  write_integer_row(start + kLink, rowid, keys, payload, code);
  const size_t nk = keys.size(), np = payload.size();
  accounted_ += 16 + 8 * (nk + np);
  return start;
}

uint8_t* HashBuckets::encode_row(int64_t rowid_in, std::span<const Value> keys, std::span<const Value> payload) {
  const auto rowid = static_cast<uint64_t>(rowid_in);
  // Integers alone, the usual join row, take the short way.
  if (uint8_t* row = encode_integer_row(rowid, keys, payload)) return row;
  size_t n = kLink + head_size(rowid, keys.size(), payload.size());
  uint64_t accounted = 16;
  for (const Value& v : keys) {
    n += encoded_size(v);
    accounted += accounted_value_size(v.as_ref());
  }
  uint8_t refs[kRefPayload];
  if (!payload.empty()) key_refs(keys, payload, refs);
  for (size_t i = 0; i < payload.size(); ++i) {
    n += i < kRefPayload && refs[i] != kNoRef ? 1 : encoded_size(payload[i]);
    accounted += accounted_value_size(payload[i].as_ref());
  }
  uint8_t* start = new_row(n);
  write_body(start + kLink, rowid, keys, payload, refs);
  accounted_ += accounted;
  return start;
}

void HashBuckets::add(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload) {
  const auto i = static_cast<uint32_t>(count_);
  uint8_t* start = encode_row(rowid, keys, payload);
  if (head_.empty()) {
    head_.assign(1, kNone);
    tags_.assign(1, 0);
  }
  const size_t slot = static_cast<uint32_t>(hash) % head_.size();
  tags_[slot] |= tag_bit(hash);
  uint32_t& h = head_[slot];
  put_u32(start, h);
  h = i;
}

void HashBuckets::append(uint32_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload) {
  put_u32(encode_row(rowid, keys, payload), hash);
}

void HashBuckets::append_integer(uint32_t hash, int64_t rowid_in, int64_t key) {
  const auto rowid = static_cast<uint64_t>(rowid_in);
  const size_t w = int_width_index(key);
  const size_t width = w < std::size(kIntWidths) ? kIntWidths[w] : 8;
  uint8_t* start = new_row(kLink + 1 + (rowid != 0 ? varint_len(rowid) : 0) + 1 + width);
  uint8_t* p = start + kLink;
  *p++ = static_cast<uint8_t>(1 | (rowid != 0 ? 0x40 : 0));
  if (rowid != 0) p += write_varint({p, 9}, rowid);
  *p = w < std::size(kIntWidths) ? static_cast<uint8_t>(kIntShort + w) : kInt;
  put_le(p + 1, static_cast<uint64_t>(key), width);
  accounted_ += 16 + 8;
  put_u32(start, hash);
}

std::span<const uint8_t> HashBuckets::encoded(size_t i) const {
  const uint8_t* row = address(i);
  const RowHead head = read_head(row);
  const uint8_t* p = head.values;
  for (uint64_t k = 0; k < head.keys + head.payload; ++k) p = skip_value(p);
  return {row + kLink, static_cast<size_t>(p - (row + kLink))};
}

bool HashBuckets::encoded_integer(size_t i, std::span<const uint8_t>& bytes, int64_t& key) const {
  const uint8_t* row = address(i);
  const RowHead head = read_head(row);
  if (head.keys != 1 || head.payload != 0) return false;
  const uint8_t* p = head.values;
  const int bytes_of = int_tag_bytes(*p);
  if (bytes_of < 0) return false;
  const auto n = static_cast<size_t>(bytes_of);
  key = get_le_signed(p + 1, n);
  bytes = {row + kLink, static_cast<size_t>(p + 1 + n - (row + kLink))};
  return true;
}

uint64_t HashBuckets::row_hash(size_t i, std::span<const CollationSeq> collations) const {
  const RowHead head = read_head(address(i));
  if (head.keys == 1) {
    // One integer key hashes as a probe hashes it, with no span of keys.
    ValueRef k;
    (void)decode_ref(head.values, k);
    if (k.is_integer()) return hash_join_integer(k.as_integer());
  }
  constexpr size_t kInline = 8;
  ValueRef inline_keys[kInline];
  std::vector<ValueRef> many;
  std::span<ValueRef> keys(inline_keys, std::min<size_t>(head.keys, kInline));
  if (head.keys > kInline) {
    many.resize(head.keys);
    keys = many;
  }
  const uint8_t* p = head.values;
  for (ValueRef& k : keys) p = decode_ref(p, k);
  return hash_join_key(keys, collations);
}

void HashBuckets::append_encoded(std::span<const uint8_t> row, uint64_t accounted) {
  uint8_t* start = new_row(kLink + row.size());
  put_u32(start, kNone);
  std::memcpy(start + kLink, row.data(), row.size());
  accounted_ += accounted;
}

namespace {

// check_encoded() of the usual row - a short head, integer keys, integer
// payload values or references to those keys - without its general walk:
// the accounted size, or 0 for any other row (or a malformed one), which
// the general walk then judges.
[[gnu::always_inline]] inline uint64_t integer_row_accounted(std::span<const uint8_t> row) {
  const uint8_t* p = row.data();
  const uint8_t* const end = p + row.size();
  if (p == end || *p >= 0x80) return 0;
  const uint8_t b = *p++;
  if (b & 0x40) {
    // A varint of at most eight bytes ends at the first byte below 0x80; a
    // nine-byte one (a rowid past 2^56) is the general walk's to judge.
    size_t n = 0;
    while (n < 8 && p + n < end && (p[n] & 0x80)) ++n;
    if (n == 8 || p + n >= end) return 0;
    p += n + 1;
  }
  const unsigned keys = b & 7, values = keys + ((b >> 3) & 7);
  for (unsigned k = 0; k < values; ++k) {
    if (p == end) return 0;
    const uint8_t tag = *p;
    const int bytes_of = int_tag_bytes(tag);
    const size_t n = bytes_of < 0 ? 0 : static_cast<size_t>(bytes_of);
    if (bytes_of < 0 &&
        !(k >= keys && tag >= kKeyRef && tag < kKeyRef + kKeyRefs && static_cast<unsigned>(tag - kKeyRef) < keys)) {
      return 0;
    }
    if (n + 1 > static_cast<size_t>(end - p)) return 0;
    p += 1 + n;
  }
  // Every value an integer: 8 accounted bytes each, over the row's 16.
  return p == end ? 16 + 8 * uint64_t{values} : 0;
}

}  // namespace

Result<uint64_t> HashBuckets::check_encoded(std::span<const uint8_t> row) {
  if (const uint64_t accounted = integer_row_accounted(row)) return accounted;
  const uint8_t* p = row.data();
  const uint8_t* const end = p + row.size();
  auto bad = [] { return Err(TolveError::corrupt("HashEntry: malformed row")); };
  auto varint = [&](uint64_t& out) -> bool {
    const VarintRead r = decode_varint(p, static_cast<size_t>(end - p));
    if (r.len == 0) return false;
    p += r.len;
    out = r.value;
    return true;
  };
  if (p == end) return bad();
  const uint8_t b = *p++;
  uint64_t keys = 0, payload = 0, rowid = 0;
  if (b < 0x80) {
    keys = b & 7;
    payload = (b >> 3) & 7;
    if ((b & 0x40) && !varint(rowid)) return bad();
  } else if (!varint(rowid) || !varint(keys) || !varint(payload)) {
    return bad();
  }
  // Every value takes a byte at least.
  if (keys > row.size() || payload > row.size()) return bad();
  uint64_t accounted = 16;
  // What the keys a payload value may stand for count.
  uint64_t key_accounted[kKeyRefs] = {};
  for (uint64_t k = 0; k < keys + payload; ++k) {
    if (p == end) return bad();
    const uint8_t tag = *p++;
    const uint64_t before = accounted;
    size_t n = 0;
    switch (tag) {
      case kNull: accounted += 1; break;
      case kKeyRef:
      case kKeyRef + 1:
      case kKeyRef + 2:
      case kKeyRef + 3:
        if (k < keys || static_cast<uint64_t>(tag - kKeyRef) >= keys) return bad();
        accounted += key_accounted[tag - kKeyRef];
        break;
      case kInt:
      case kReal: n = 8; accounted += 8; break;
      case kText:
      case kJson:
      case kBlob: {
        uint64_t len = 0;
        if (!varint(len) || len > static_cast<uint64_t>(end - p)) return bad();
        n = static_cast<size_t>(len);
        accounted += len;
        break;
      }
      default:
        if (tag < kIntShort || tag >= kIntShort + std::size(kIntWidths)) return bad();
        n = kIntWidths[tag - kIntShort];
        accounted += 8;
        break;
    }
    if (n > static_cast<size_t>(end - p)) return bad();
    p += n;
    if (k < kKeyRefs && k < keys) key_accounted[k] = accounted - before;
  }
  if (p != end) return bad();
  return accounted;
}

void HashBuckets::decode_encoded(std::span<const uint8_t> row, HashEntry& out) {
  decode_head_into(read_head_at(row.data()), out);
}

int64_t HashBuckets::decode_encoded_refs(std::span<const uint8_t> row, std::vector<ValueRef>& keys,
                                         std::vector<ValueRef>& payload) {
  const RowHead head = read_head_at(row.data());
  const uint8_t* p = head.values;
  keys.resize(static_cast<size_t>(head.keys));
  for (ValueRef& k : keys) p = decode_ref(p, k);
  payload.resize(static_cast<size_t>(head.payload));
  for (ValueRef& v : payload) {
    if (const uint8_t tag = *p; tag >= kKeyRef && tag < kKeyRef + kKeyRefs) {
      v = keys[tag - kKeyRef];
      ++p;
      continue;
    }
    p = decode_ref(p, v);
  }
  return head.rowid;
}

void SpillBytes::grow(size_t n) {
  const size_t cap = std::max({2 * cap_, size_ + n, size_t{256}});
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (size_) std::memcpy(buf.get(), buf_.get(), size_);
  buf_ = std::move(buf);
  cap_ = cap;
}

void HashBuckets::append_record(SpillBytes& out, uint32_t hash, int64_t rowid_in,
                                std::span<const Value> keys, std::span<const Value> payload) {
  const auto rowid = static_cast<uint64_t>(rowid_in);
  const uint64_t nk = keys.size(), np = payload.size();
  const bool short_head = nk < 8 && np < 8;
  // Integers alone, the usual probe row, are measured and written in one
  // walk each, a payload value equal to one of the first keys as a
  // reference to it (the bytes encode_integer_row() writes).
  if (short_head) {
    uint8_t code[16];
    if (const size_t n = integer_row_codes(rowid, keys, payload, code); n != 0) {
      uint8_t* p = out.room(4 + varint_len(n) + n);
      for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(hash >> (8 * b));
      p += 4;
      p += write_varint({p, 9}, n);
      out.commit(write_integer_row(p, rowid, keys, payload, code));
      return;
    }
  }
  size_t n = head_size(rowid, nk, np);
  for (const Value& v : keys) n += encoded_size(v);
  uint8_t refs[kRefPayload];
  if (!payload.empty()) key_refs(keys, payload, refs);
  for (size_t i = 0; i < payload.size(); ++i) n += i < kRefPayload && refs[i] != kNoRef ? 1 : encoded_size(payload[i]);
  uint8_t* p = out.room(4 + varint_len(n) + n);
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(hash >> (8 * b));
  p += 4;
  p += write_varint({p, 9}, n);
  out.commit(write_body(p, rowid, keys, payload, refs));
}

namespace {

// The length of varint `v`, from its significant bits: no loop.
inline size_t varint_len_fast(uint64_t v) {
  if (v >> 56) return 9;
  return (static_cast<size_t>(64 - std::countl_zero(v | 1)) + 6) / 7;
}

}  // namespace

void HashBuckets::append_integer_record(SpillBytes& out, uint32_t hash, int64_t rowid_in, int64_t key,
                                        std::span<const int64_t> payload) {
  const auto rowid = static_cast<uint64_t>(rowid_in);
  const size_t np = std::min<size_t>(payload.size(), 7);
  auto width = [](size_t w) { return w < std::size(kIntWidths) ? kIntWidths[w] : size_t{8}; };
  // Per value its width's index, or kKeyRef for a payload value equal to
  // the key.
  uint8_t code[8];
  code[0] = static_cast<uint8_t>(int_width_index(key));
  const size_t rowid_len = rowid != 0 ? varint_len_fast(rowid) : 0;
  size_t n = 1 + rowid_len + 1 + width(code[0]);
  for (size_t k = 0; k < np; ++k) {
    if (payload[k] == key) {
      code[1 + k] = kKeyRef;
      n += 1;
      continue;
    }
    code[1 + k] = static_cast<uint8_t>(int_width_index(payload[k]));
    n += 1 + width(code[1 + k]);
  }
  // Eight bytes of slack: an integer is stored as a whole word, of which
  // the next value's bytes or the end take the place of what it does not
  // keep.
  uint8_t* p = out.room(4 + 9 + n + 8);
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(hash >> (8 * b));
  p += 4;
  if (n < 0x80) {
    *p++ = static_cast<uint8_t>(n);
  } else {
    p += write_varint({p, 9}, n);
  }
  *p++ = static_cast<uint8_t>(1 | np << 3 | (rowid != 0 ? 0x40 : 0));
  if (rowid_len == 9) {
    p += write_varint({p, 9}, rowid);
  } else if (rowid_len != 0) {
    uint64_t v = rowid;
    for (size_t i = rowid_len; i-- > 0;) {
      p[i] = static_cast<uint8_t>((v & 0x7F) | (i + 1 == rowid_len ? 0 : 0x80));
      v >>= 7;
    }
    p += rowid_len;
  }
  for (size_t k = 0; k <= np; ++k) {
    const uint8_t c = code[k];
    if (c == kKeyRef) {
      *p++ = c;
      continue;
    }
    const auto v = static_cast<uint64_t>(k == 0 ? key : payload[k - 1]);
    *p = c < std::size(kIntWidths) ? static_cast<uint8_t>(kIntShort + c) : kInt;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p + 1, &v, 8);
    } else {
      put_le(p + 1, v, width(c));
    }
    p += 1 + width(c);
  }
  out.commit(p);
}

bool HashBuckets::read_integer_row(std::span<const uint8_t> row, int64_t& rowid, std::vector<ValueRef>& keys,
                                   std::vector<ValueRef>& payload) {
  const uint8_t* p = row.data();
  const uint8_t* const end = p + row.size();
  if (p == end || *p >= 0x80) return false;
  const uint8_t b = *p++;
  uint64_t id = 0;
  if (b & 0x40) {
    // At most eight bytes, as integer_row_accounted() takes them.
    size_t n = 0;
    while (n < 8 && p + n < end && (p[n] & 0x80)) ++n;
    if (n == 8 || p + n >= end) return false;
    for (size_t i = 0; i <= n; ++i) id = id << 7 | (p[i] & 0x7F);
    p += n + 1;
  }
  const size_t nk = b & 7, np = (b >> 3) & 7;
  keys.resize(nk);
  payload.resize(np);
  for (size_t k = 0; k < nk + np; ++k) {
    if (p == end) return false;
    const uint8_t tag = *p;
    ValueRef& out = k < nk ? keys[k] : payload[k - nk];
    if (const int bytes_of = int_tag_bytes(tag); bytes_of >= 0) {
      const auto w = static_cast<size_t>(bytes_of);
      if (w + 1 > static_cast<size_t>(end - p)) return false;
      out = ValueRef::integer(get_le_signed(p + 1, w));
      p += 1 + w;
    } else if (k >= nk && tag >= kKeyRef && tag < kKeyRef + kKeyRefs && static_cast<size_t>(tag - kKeyRef) < nk) {
      out = keys[tag - kKeyRef];
      ++p;
    } else {
      return false;
    }
  }
  if (p != end) return false;
  rowid = static_cast<int64_t>(id);
  return true;
}

int64_t HashBuckets::encoded_rowid(std::span<const uint8_t> row) { return read_head_at(row.data()).rowid; }

uint32_t HashBuckets::next(uint32_t i) const { return get_u32(address(i)); }

namespace {

const ValueRef& ref_of(const ValueRef& v) { return v; }
ValueRef ref_of(const Value& v) { return v.as_ref(); }

// Row `head`'s keys against `keys` (Values or ValueRefs alike).
template <class K>
bool keys_match(const RowHead& head, std::span<const K> keys, std::span<const CollationSeq> collations,
                bool nulls_equal) {
  if (head.keys != keys.size()) return false;
  const uint8_t* p = head.values;
  for (size_t k = 0; k < keys.size(); ++k) {
    ValueRef v;
    p = decode_ref(p, v);
    if (nulls_equal && (v.is_null() || keys[k].is_null())) {
      if (v.is_null() != keys[k].is_null()) return false;
      continue;
    }
    // Integer keys, the usual ones, compare without the general equality.
    if (v.is_integer() && keys[k].is_integer()) {
      if (v.as_integer() != keys[k].as_integer()) return false;
      continue;
    }
    const CollationSeq c = k < collations.size() ? collations[k] : CollationSeq::binary();
    if (!values_equal(v, ref_of(keys[k]), c)) return false;
  }
  return true;
}

}  // namespace

bool HashBuckets::matches(uint32_t i, std::span<const Value> keys, uint64_t hash,
                          std::span<const CollationSeq> collations, bool nulls_equal) const {
  (void)hash;
  return keys_match(read_head(address(i)), keys, collations, nulls_equal);
}

bool HashBuckets::matches(uint32_t i, std::span<const ValueRef> keys, std::span<const CollationSeq> collations) const {
  return keys_match(read_head(address(i)), keys, collations, false);
}

int64_t HashBuckets::rowid(size_t i) const { return read_head(address(i)).rowid; }

bool HashBuckets::matches_integer(uint32_t i, int64_t key, std::span<const CollationSeq> collations) const {
  const uint8_t* p = address(i) + kLink;
  const uint8_t head = *p;
  // One key, a short head: the rowid's varint is passed over unread, and an
  // integer stored as one compares as one. Anything else is the general
  // equality's (a real that may equal the integer, another kind).
  if (head < 0x80 && (head & 7) == 1) {
    ++p;
    if (head & 0x40) {
      size_t n = 0;
      while (n < 8 && (p[n] & 0x80)) ++n;
      p += n + 1;
    }
    if (const int bytes_of = int_tag_bytes(*p); bytes_of >= 0) {
      return get_le_signed(p + 1, static_cast<size_t>(bytes_of)) == key;
    }
  }
  const ValueRef k = ValueRef::integer(key);
  return keys_match(read_head(address(i)), std::span<const ValueRef>(&k, 1), collations, false);
}

void HashBuckets::decode(size_t i, HashEntry& out) const { decode_head_into(read_head(address(i)), out); }

const HashEntry& HashBuckets::row(size_t i) const {
  if (!scratch_) scratch_ = std::make_unique<HashEntry>();
  decode(i, *scratch_);
  return *scratch_;
}

HashEntry HashBuckets::take(size_t i) const {
  HashEntry e;
  decode(i, e);
  return e;
}

void HashBuckets::relink(size_t slots, std::span<const CollationSeq> collations) {
  head_.assign(std::max<size_t>(slots, 1), kNone);
  tags_.assign(head_.size(), 0);
  std::vector<ValueRef> keys;
  // Linking from the last row to the first leaves every chain ascending.
  for (size_t i = count_; i-- > 0;) {
    uint8_t* row = address(i);
    const RowHead head = read_head(row);
    keys.resize(head.keys);
    const uint8_t* p = head.values;
    for (ValueRef& k : keys) p = decode_ref(p, k);
    const auto hash = static_cast<uint32_t>(hash_join_key(keys, collations));
    tags_[hash % head_.size()] |= tag_bit(hash);
    uint32_t& h = head_[hash % head_.size()];
    put_u32(row, h);
    h = static_cast<uint32_t>(i);
  }
}

void HashBuckets::relink_by(size_t slots, std::span<const uint32_t> hashes) {
  head_.assign(std::max<size_t>(slots, 1), kNone);
  tags_.assign(head_.size(), 0);
  for (size_t i = std::min(count_, hashes.size()); i-- > 0;) {
    const uint32_t hash = hashes[i];
    tags_[hash % head_.size()] |= tag_bit(hash);
    uint32_t& h = head_[hash % head_.size()];
    put_u32(address(i), h);
    h = static_cast<uint32_t>(i);
  }
}

void HashBuckets::relink_kept(size_t slots) {
  head_.assign(std::max<size_t>(slots, 1), kNone);
  tags_.assign(head_.size(), 0);
  // Each row's hash is read before its link takes its place.
  for (size_t i = count_; i-- > 0;) {
    uint8_t* row = address(i);
    const uint32_t hash = get_u32(row);
    tags_[hash % head_.size()] |= tag_bit(hash);
    uint32_t& h = head_[hash % head_.size()];
    put_u32(row, h);
    h = static_cast<uint32_t>(i);
  }
}

void HashBuckets::release_before(size_t i) {
  i = std::min(i, count_);
  if (min_block_from_.empty()) {
    std::vector<uint32_t>().swap(head_);
    std::vector<uint16_t>().swap(tags_);
    min_block_from_.assign(pages_.size() + 1, blocks_.size());
    for (size_t pg = pages_.size(); pg-- > 0;) {
      size_t low = min_block_from_[pg + 1];
      const size_t rows = std::min(kPageRows, count_ - pg * kPageRows);
      for (size_t r = 0; r < rows; ++r) low = std::min(low, pages_[pg].first_block + (pages_[pg].rows[r] >> 16));
      min_block_from_[pg] = low;
    }
  }
  // Whole pages of addresses only: a block is free once no row of the
  // pages still wanted lies in it.
  const size_t first_kept = i / kPageRows;
  const size_t keep_from = min_block_from_[std::min(first_kept, pages_.size())];
  for (size_t b = 0; b < keep_from && b < blocks_.size(); ++b) blocks_[b].reset();
  for (size_t pg = 0; pg < first_kept && pg < pages_.size(); ++pg) pages_[pg].rows.reset();
}

void HashBuckets::clear_rows() {
  min_block_from_.clear();
  blocks_.clear();
  cursor_ = nullptr;
  room_ = 0;
  open_block_ = 0;
  next_block_size_ = 0;
  pages_.clear();
  count_ = 0;
  accounted_ = 0;
  std::fill(head_.begin(), head_.end(), kNone);
  std::fill(tags_.begin(), tags_.end(), 0);
}

void HashBuckets::release() {
  std::vector<size_t>().swap(min_block_from_);
  std::vector<std::unique_ptr<uint8_t[]>>().swap(blocks_);
  cursor_ = nullptr;
  room_ = 0;
  open_block_ = 0;
  next_block_size_ = 0;
  std::vector<AddressPage>().swap(pages_);
  count_ = 0;
  std::vector<uint32_t>().swap(head_);
  std::vector<uint16_t>().swap(tags_);
  accounted_ = 0;
  scratch_.reset();
}

}  // namespace quarn_core::vdbe
