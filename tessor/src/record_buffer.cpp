/*
 * Copies the texts, field values and composite values of records into blocks held until the buffer
 * is destroyed, so pointers and views handed out stay valid while it grows. Every copy takes its
 * bytes from allocate. The fields overloads that take JSON turn each member into a FieldValue
 * through pending and each name into a kept text through key, then pass both lists to the overload
 * that packs them. Until that packing is done, string values still view the source JSON, which
 * must stay alive and unchanged. The caches of names and key lists only save space: a replaced
 * entry remains valid in its block.
 */
#include "tessor/src/record_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace tessor {

namespace {

constexpr size_t kFirstBlock = 1024;
constexpr size_t kMaxBlock = 1 << 20;
// Up to this many entries a record's fields are sorted by insertion.
constexpr size_t kInsertionSortMax = 32;

}  // namespace

RecordBuffer::~RecordBuffer() {
  // The blocks are raw bytes, so freeing them runs no destructors. This must happen in the
  // destructor body, while blocks_ still holds the memory the values live in.
  for (Json* j : composites_) j->~Json();
}

void* RecordBuffer::allocate(size_t n, size_t align) {
  // The bytes needed to reach the next multiple of align: an address that is 5 past a multiple of
  // 8 gives 3, and the outer remainder turns 8 into 0 for an address already aligned.
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || pad + n > left_) {
    // Blocks go 1024, 2048, 4096 and so on up to 1048576 bytes. The tail left in the previous
    // block is not used again.
    block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kMaxBlock);
    // A request larger than a block gets a block of its own; the current
    // block keeps serving the small ones.
    if (n + align > block_size_) {
      // The extra align bytes give std::align room to move p forward, by at most align - 1. next_
      // and left_ are not touched here, though block_size_ may already have grown.
      auto& own = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(n + align));
      void* p = own.get();
      size_t space = n + align;
      used_ += n;
      return std::align(align, n, p, space);
    }
    next_ = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(block_size_)).get();
    left_ = block_size_;
    // The new block starts at another address, so the padding is worked out again. It is less than
    // align, and n + align fits the block, so no second size check is needed.
    pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  }
  std::byte* p = next_ + pad;
  next_ = p + n;
  left_ -= pad + n;
  used_ += n;
  return p;
}

char* RecordBuffer::chars(size_t n) { return static_cast<char*>(allocate(n, 1)); }

std::string_view RecordBuffer::text(std::string_view s) {
  if (s.empty()) return {};
  char* p = chars(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

PackedText RecordBuffer::packed_text(std::string_view s) {
  auto* p = static_cast<uint8_t*>(allocate(packed_values::text_size(s), 1));
  packed_values::write_text(p, s);
  return PackedText::at(p);
}

const char* RecordBuffer::c_text(std::string_view s) {
  char* p = chars(s.size() + 1);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string_view RecordBuffer::key(std::string_view k) {
  if (k.empty()) return {};
  // Collisions only cost a second copy of a key.
  const size_t slot = (k.size() * 31 + static_cast<unsigned char>(k.front()) * 7 +
                       static_cast<unsigned char>(k[k.size() / 2]) * 3 + static_cast<unsigned char>(k.back())) %
                      keys_.size();
  // The slot is compared by content, so a collision cannot return the wrong name. For "name" the
  // sum is 124 + 770 + 327 + 101 = 1322, which is slot 42 of 64.
  if (keys_[slot] != k) keys_[slot] = text(k);
  return keys_[slot];
}

FieldValue RecordBuffer::composite(Json&& v) {
  Json* j = new (allocate(sizeof(Json), alignof(Json))) Json(std::move(v));
  // Recorded so that the destructor can find the value again among the raw bytes.
  composites_.push_back(j);
  return FieldValue::composite(j);
}

FieldValue RecordBuffer::pending(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return FieldValue::boolean(v.get<bool>());
    case Json::value_t::number_integer: return FieldValue::integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: return FieldValue::unsigned_integer(v.get<uint64_t>());
    case Json::value_t::number_float: return FieldValue::floating(v.get<double>());
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // A short string is only viewed, so v must outlive the packing. A longer one than kMaxText
      // is copied whole into the buffer as a composite.
      if (s.size() <= FieldValue::kMaxText) return FieldValue::string(s);
      return composite(Json(s));
    }
    default: return composite(Json(v));
  }
}

FieldValue RecordBuffer::pending(Json&& v) {
  // Only kinds that end up as composites are moved. Scalars and strings take the const overload,
  // which leaves a string in v for the returned value to view.
  if (v.is_array() || v.is_object() || v.is_binary() || v.is_discarded()) return composite(std::move(v));
  return pending(std::as_const(v));
}

FieldMap RecordBuffer::fields(std::span<const std::string_view> keys, std::span<const FieldValue> values) {
  if (keys.empty()) return {};
  size_t bytes = 0;
  // The first pass measures and the second writes, so all values of a record lie in one unbroken
  // run. Both passes must see the same values, or the writes would not match the bytes reserved.
  for (const FieldValue& v : values) bytes += packed_values::size(v);
  auto* packed = static_cast<uint8_t*>(allocate(bytes, 1));
  uint8_t* out = packed;
  for (const FieldValue& v : values) out = packed_values::write(out, v);
  return {key_list(keys), packed};
}

const FieldKeys* RecordBuffer::key_list(std::span<const std::string_view> keys) {
  if (keys.empty()) return nullptr;
  const size_t n = keys.size();
  // Records of one kind name the same keys at the same places: the
  // interned or static texts, so the addresses pick the slot.
  const size_t slot = (n * 7 + reinterpret_cast<uintptr_t>(keys.front().data()) / 8 +
                       reinterpret_cast<uintptr_t>(keys.back().data()) / 8 * 3) %
                      shapes_.size();
  if (const FieldKeys* cached = shapes_[slot]; cached && cached->size == n) {
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      const std::string_view a = cached->names[i];
      // Equal addresses and sizes settle the usual case without reading the text; equal text at
      // another address also matches.
      same = (a.data() == keys[i].data() && a.size() == keys[i].size()) || a == keys[i];
    }
    if (same) return cached;
  }
  // Another shape: a list of its own (collisions only cost a second list).
  auto* names = static_cast<std::string_view*>(allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  // Copies the views, not the characters, so the key texts must live as long as this buffer.
  std::uninitialized_copy(keys.begin(), keys.end(), names);
  auto* list = new (allocate(sizeof(FieldKeys), alignof(FieldKeys))) FieldKeys{names, n};
  shapes_[slot] = list;
  return list;
}

FieldMap RecordBuffer::fields(const JsonMap& members) {
  if (members.empty()) return {};
  std::vector<FieldValue> v;
  std::vector<std::string_view> keys;
  v.reserve(members.size());
  keys.reserve(members.size());
  for (const auto& [k, member] : members) {
    v.push_back(pending(member));
    keys.push_back(key(k));
  }
  return fields(keys, v);
}

FieldMap RecordBuffer::fields(std::vector<std::pair<std::string, Json>>&& list) {
  // Stable, so that of equal keys the last given stays last.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [&](size_t a, size_t b) { return list[a].first < list[b].first; };
  if (order.size() <= kInsertionSortMax) {
    // Only a strictly smaller key moves forward, so equal keys keep the order they were given in.
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // Of equal keys, keep the last.
  size_t out = 0;
  // Entries b=1, a=2, b=3 sort to the order 1, 0, 2. Index 0 is skipped because the next key is
  // also b, leaving 1, 2: a=2, b=3. Since out never passes i, compacting in place overwrites
  // nothing still to be read.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && list[order[i + 1]].first == list[order[i]].first) continue;
    order[out++] = order[i];
  }
  order.resize(out);
  if (order.empty()) return {};
  std::vector<FieldValue> v;
  std::vector<std::string_view> keys;
  v.reserve(order.size());
  keys.reserve(order.size());
  for (size_t i : order) {
    v.push_back(pending(std::move(list[i].second)));
    keys.push_back(key(list[i].first));
  }
  return fields(keys, v);
}

}  // namespace tessor
