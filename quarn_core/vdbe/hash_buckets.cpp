#include "quarn_core/vdbe/hash_buckets.h"

#include <algorithm>
#include <cstring>

#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {

// A row in the arena: hash u64 | rowid i64 | key count u32 | payload count
// u32 | values, each a tag byte then 8 bytes for a number, or a varint
// length and the bytes for a text or blob. Native byte order: the arena
// never leaves the process.
constexpr size_t kHeader = 24;
constexpr uint8_t kNull = 0, kInt = 1, kReal = 2, kText = 3, kBlob = 4, kJson = 5;
constexpr size_t kBlockSize = 64 * 1024;

size_t encoded_size(const Value& v) {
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

uint8_t* encode(uint8_t* p, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: *p = kNull; return p + 1;
    case Value::Kind::Numeric: {
      if (v.is_integer()) {
        const int64_t i = v.as_integer();
        *p = kInt;
        std::memcpy(p + 1, &i, 8);
      } else {
        const double d = v.as_float();
        *p = kReal;
        std::memcpy(p + 1, &d, 8);
      }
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

// The value at `p` (written by encode), and where the next one starts.
const uint8_t* decode_ref(const uint8_t* p, ValueRef& out) {
  switch (*p) {
    case kInt: {
      int64_t i;
      std::memcpy(&i, p + 1, 8);
      out = ValueRef::integer(i);
      return p + 9;
    }
    case kReal: {
      double d;
      std::memcpy(&d, p + 1, 8);
      out = ValueRef::real(d);
      return p + 9;
    }
    case kText:
    case kJson:
    case kBlob: {
      const uint8_t tag = *p;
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
    default: out = ValueRef::null(); return p + 1;
  }
}

uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint8_t* HashBuckets::allocate(size_t n) {
  if (n > room_) {
    // A large row gets a block of its own, so that the open block keeps
    // its room for the small ones.
    if (n > kBlockSize / 4) return blocks_.emplace_back(std::make_unique_for_overwrite<uint8_t[]>(n)).get();
    blocks_.emplace_back(std::make_unique_for_overwrite<uint8_t[]>(kBlockSize));
    cursor_ = blocks_.back().get();
    room_ = kBlockSize;
  }
  uint8_t* p = cursor_;
  cursor_ += n;
  room_ -= n;
  return p;
}

void HashBuckets::add(const HashEntry& e) {
  size_t n = kHeader;
  for (const Value& v : e.key_values) n += encoded_size(v);
  for (const Value& v : e.payload_values) n += encoded_size(v);
  uint8_t* start = allocate(n);
  std::memcpy(start, &e.hash, 8);
  std::memcpy(start + 8, &e.rowid, 8);
  const auto nk = static_cast<uint32_t>(e.key_values.size()), np = static_cast<uint32_t>(e.payload_values.size());
  std::memcpy(start + 16, &nk, 4);
  std::memcpy(start + 20, &np, 4);
  uint8_t* p = start + kHeader;
  for (const Value& v : e.key_values) p = encode(p, v);
  for (const Value& v : e.payload_values) p = encode(p, v);

  if (head_.empty()) head_.assign(1, kNone);
  const auto i = static_cast<uint32_t>(rows_.size());
  uint32_t& h = head_[e.hash % head_.size()];
  next_.push_back(h);
  h = i;
  rows_.push_back(start);
  accounted_ += e.accounted_size();
}

bool HashBuckets::matches(uint32_t i, std::span<const Value> keys, uint64_t hash,
                          std::span<const CollationSeq> collations, bool nulls_equal) const {
  const uint8_t* p = rows_[i];
  uint64_t h;
  std::memcpy(&h, p, 8);
  if (h != hash || get_u32(p + 16) != keys.size()) return false;
  p += kHeader;
  for (size_t k = 0; k < keys.size(); ++k) {
    ValueRef v;
    p = decode_ref(p, v);
    if (nulls_equal && (v.is_null() || keys[k].is_null())) {
      if (v.is_null() != keys[k].is_null()) return false;
      continue;
    }
    const CollationSeq c = k < collations.size() ? collations[k] : CollationSeq::binary();
    if (!values_equal(v, keys[k].as_ref(), c)) return false;
  }
  return true;
}

void HashBuckets::decode(size_t i, HashEntry& out) const {
  const uint8_t* p = rows_[i];
  std::memcpy(&out.hash, p, 8);
  std::memcpy(&out.rowid, p + 8, 8);
  const uint32_t nk = get_u32(p + 16), np = get_u32(p + 20);
  p += kHeader;
  auto fill = [&p](std::vector<Value>& vs, uint32_t n) {
    vs.clear();
    vs.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
      ValueRef v;
      p = decode_ref(p, v);
      vs.push_back(v.to_owned());
    }
  };
  fill(out.key_values, nk);
  fill(out.payload_values, np);
}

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

void HashBuckets::relink(size_t slots) {
  head_.assign(std::max<size_t>(slots, 1), kNone);
  // Linking from the last row to the first leaves every chain ascending.
  for (size_t i = rows_.size(); i-- > 0;) {
    uint64_t hash;
    std::memcpy(&hash, rows_[i], 8);
    uint32_t& h = head_[hash % head_.size()];
    next_[i] = h;
    h = static_cast<uint32_t>(i);
  }
}

void HashBuckets::clear_rows() {
  blocks_.clear();
  cursor_ = nullptr;
  room_ = 0;
  rows_.clear();
  next_.clear();
  accounted_ = 0;
  std::fill(head_.begin(), head_.end(), kNone);
}

void HashBuckets::release() {
  std::vector<std::unique_ptr<uint8_t[]>>().swap(blocks_);
  cursor_ = nullptr;
  room_ = 0;
  std::vector<const uint8_t*>().swap(rows_);
  std::vector<uint32_t>().swap(head_);
  std::vector<uint32_t>().swap(next_);
  accounted_ = 0;
  scratch_.reset();
}

}  // namespace quarn_core::vdbe
