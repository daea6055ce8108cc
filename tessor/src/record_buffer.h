#pragma once
// The one buffer behind the records of a read: their hash and namespace
// texts, their packed field values with the texts of their string fields,
// and their array and object values. Filled by bump allocation in blocks
// that grow to a megabyte, so that a read of a hundred thousand grains makes
// a few dozen allocations where a record of owned strings made eight per
// grain, and frees them at once when the last record lets go of the buffer.
//
// Keys are interned: a read of many grains of one kind holds each field
// name once rather than once per grain. What the buffer hands out stays
// where it is until the buffer is destroyed.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessor/src/field_map.h"
#include "tessor/src/field_value.h"
#include "tessor/src/json_value.h"

namespace tessor {

class RecordBuffer;

// A shared hold of a RecordBuffer, the buffer freed with the last hold: one
// address where a shared pointer took two, in every record of a read.
class RecordStorage {
 public:
  RecordStorage() = default;
  // A new, empty buffer.
  static RecordStorage make();
  RecordStorage(const RecordStorage& o) : p_(o.p_) { hold(); }
  RecordStorage(RecordStorage&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RecordStorage& operator=(RecordStorage o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RecordStorage() { release(); }

  RecordBuffer* get() const { return p_; }
  RecordBuffer& operator*() const { return *p_; }
  RecordBuffer* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const RecordStorage& a, const RecordStorage& b) { return a.p_ == b.p_; }

 private:
  explicit RecordStorage(RecordBuffer* p) : p_(p) {}
  void hold() const;
  void release();

  RecordBuffer* p_ = nullptr;
};

class RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer();

  // A copy of `s` kept by the buffer.
  std::string_view text(std::string_view s);
  // A copy of `s` as a packed text, for a member of that kind.
  PackedText packed_text(std::string_view s);
  // A copy of `s` ending at a NUL byte, for a NUL-ended member.
  const char* c_text(std::string_view s);
  // `n` bytes of text for the caller to fill.
  char* chars(size_t n);
  // A composite value (an array, an object, binary), kept by the buffer.
  FieldValue composite(Json&& v);

  // The members of a JSON object (already in key order) as fields.
  FieldMap fields(const JsonMap& members);
  // Entries in any order (a decoder's list in blob order): sorted by key,
  // a repeated key keeping its last value, as a decoder assigning member
  // after member would. The values are moved from.
  FieldMap fields(std::vector<std::pair<std::string, Json>>&& entries);

  // Fields from `keys`, sorted bytewise, each once, and one value per key,
  // for a reader that decodes straight into the buffer: the values are
  // packed here, their texts copied from wherever they view (a grain's
  // blob, say); a composite value must be one this buffer keeps. The keys'
  // texts are kept by this buffer (key()) or live as long as it does; the
  // list is kept once for the records of one shape (as far as its cache of
  // lists holds).
  FieldMap fields(std::span<const std::string_view> keys, std::span<const FieldValue> values);
  // The key list of such fields alone, for a reader that packs their values
  // itself (packed_values, into chars() of this buffer).
  const FieldKeys* key_list(std::span<const std::string_view> keys);
  // A field name kept once per buffer (as far as its cache of names holds).
  std::string_view key(std::string_view k);

  // Bytes handed out so far (blocks' unused tails not counted).
  size_t used() const { return used_; }

 private:
  void* allocate(size_t n, size_t align);
  // `v` as a value to pack: a text viewing `v`'s own, a composite copied
  // into the buffer.
  FieldValue pending(const Json& v);
  FieldValue pending(Json&& v);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t block_size_ = 0;
  size_t used_ = 0;
  std::vector<Json*> composites_;  // placed in the blocks; destroyed with the buffer
  std::array<std::string_view, 64> keys_{};  // a direct-mapped cache of interned keys
  std::array<const FieldKeys*, 16> shapes_{};  // a direct-mapped cache of key lists
  friend class RecordStorage;
  std::atomic<uint32_t> holds_{0};
};

inline void RecordStorage::hold() const {
  if (p_) p_->holds_.fetch_add(1, std::memory_order_relaxed);
}

inline void RecordStorage::release() {
  if (p_ && p_->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

inline RecordStorage RecordStorage::make() {
  RecordStorage s(new RecordBuffer());
  s.hold();
  return s;
}

}  // namespace tessor
