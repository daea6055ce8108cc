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

bool key_less(const FieldMap::value_type& a, const FieldMap::value_type& b) { return a.first < b.first; }

}  // namespace

RecordBuffer::~RecordBuffer() {
  for (Json* j : composites_) j->~Json();
}

void* RecordBuffer::allocate(size_t n, size_t align) {
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || pad + n > left_) {
    block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kMaxBlock);
    // A request larger than a block gets a block of its own; the current
    // block keeps serving the small ones.
    if (n + align > block_size_) {
      auto& own = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(n + align));
      void* p = own.get();
      size_t space = n + align;
      used_ += n;
      return std::align(align, n, p, space);
    }
    next_ = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(block_size_)).get();
    left_ = block_size_;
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

std::string_view RecordBuffer::key(std::string_view k) {
  if (k.empty()) return {};
  // Collisions only cost a second copy of a key.
  const size_t slot = (k.size() * 31 + static_cast<unsigned char>(k.front()) * 7 +
                       static_cast<unsigned char>(k[k.size() / 2]) * 3 + static_cast<unsigned char>(k.back())) %
                      keys_.size();
  if (keys_[slot] != k) keys_[slot] = text(k);
  return keys_[slot];
}

FieldValue RecordBuffer::keep(Json&& v) {
  Json* j = new (allocate(sizeof(Json), alignof(Json))) Json(std::move(v));
  composites_.push_back(j);
  return FieldValue::composite(j);
}

FieldValue RecordBuffer::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return FieldValue::boolean(v.get<bool>());
    case Json::value_t::number_integer: return FieldValue::integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: return FieldValue::unsigned_integer(v.get<uint64_t>());
    case Json::value_t::number_float: return FieldValue::floating(v.get<double>());
    case Json::value_t::string: return string(v.get_ref<const std::string&>());
    default: return keep(Json(v));
  }
}

FieldValue RecordBuffer::string(std::string_view s) {
  if (s.size() <= std::numeric_limits<uint32_t>::max()) return FieldValue::string(text(s));
  return keep(Json(s));
}

FieldValue RecordBuffer::value(Json&& v) {
  if (v.is_array() || v.is_object() || v.is_binary() || v.is_discarded()) return keep(std::move(v));
  return value(std::as_const(v));
}

std::span<FieldMap::value_type> RecordBuffer::field_entries(size_t n) {
  if (n == 0) return {};
  auto* e = static_cast<FieldMap::value_type*>(allocate(n * sizeof(FieldMap::value_type), alignof(FieldMap::value_type)));
  std::uninitialized_default_construct_n(e, n);
  return {e, n};
}

FieldMap RecordBuffer::fields(const JsonMap& members) {
  const auto e = field_entries(members.size());
  size_t i = 0;
  for (const auto& [k, v] : members) e[i++] = {key(k), value(v)};
  return {e.data(), e.size()};
}

FieldMap RecordBuffer::fields(std::vector<std::pair<std::string, Json>>&& list) {
  const auto e = field_entries(list.size());
  for (size_t i = 0; i < list.size(); ++i) e[i] = {key(list[i].first), value(std::move(list[i].second))};
  return sorted_fields(e);
}

FieldMap RecordBuffer::sorted_fields(std::span<FieldMap::value_type> entries) {
  FieldMap::value_type* e = entries.data();
  const size_t n = entries.size();
  if (n <= kInsertionSortMax) {
    // A grain's handful of fields. Only a strictly greater key moves past,
    // so equal keys keep their order.
    for (size_t i = 1; i < n; ++i) {
      if (!key_less(e[i], e[i - 1])) continue;
      const FieldMap::value_type moving = e[i];
      size_t j = i;
      for (; j > 0 && key_less(moving, e[j - 1]); --j) e[j] = e[j - 1];
      e[j] = moving;
    }
  } else if (!std::is_sorted(e, e + n, key_less)) {
    std::stable_sort(e, e + n, key_less);
  }
  // Of equal keys, stable order left the last given last: keep that one.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && e[i + 1].first == e[i].first) continue;
    e[out++] = e[i];
  }
  return {e, out};
}

}  // namespace tessor
