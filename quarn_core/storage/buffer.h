#pragma once
// Buffer: the fixed-length bytes of every read and write. Shared through
// BufferRef between a page, the completion reading into or writing from it,
// and the I/O back end; its memory never moves while it lives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quarn_core::storage {

class Arena;

// One slot of an arena. Freed back to the arena when dropped.
struct ArenaBuffer {
  std::shared_ptr<Arena> arena;
  uint8_t* data = nullptr;
  size_t len = 0;
  uint32_t arena_id = 0;
  uint32_t slot_index = 0;
};

class Buffer {
 public:
  enum class Kind : uint8_t { Heap, Shared, HeapView, Pooled };

  // Takes the bytes over as a Heap buffer (storage shrunk to their length).
  static Buffer new_(std::vector<uint8_t> bytes);
  // A Heap buffer of `len` zero bytes; the calling thread's cache of
  // page-sized and frame-sized blocks is used when it has one.
  static Buffer new_temporary(size_t len);
  // Immutable bytes shared with other holders, from `offset` to the end.
  static Buffer new_shared(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset = 0);
  // An owned block seen from `offset` to its end.
  static Buffer new_heap_view(std::vector<uint8_t> block, size_t offset);
  static Buffer new_pooled(ArenaBuffer slot);

  Buffer() = default;  // an empty Heap buffer
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  Kind kind() const { return kind_; }
  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  // The writable bytes; a Shared buffer stops the process.
  uint8_t* as_mut_ptr();
  std::span<uint8_t> as_mut_slice() { return {as_mut_ptr(), len_}; }

  // Pooled only (0 otherwise).
  uint32_t arena_id() const { return pooled_.arena_id; }
  uint32_t slot_index() const { return pooled_.slot_index; }

  std::string debug() const;

 private:
  void release();

  Kind kind_ = Kind::Heap;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  std::vector<uint8_t> block_;                          // Heap, HeapView
  size_t offset_ = 0;                                   // HeapView, Shared
  std::shared_ptr<const std::vector<uint8_t>> shared_;  // Shared
  ArenaBuffer pooled_;                                  // Pooled
};

using BufferRef = std::shared_ptr<Buffer>;

inline BufferRef make_buffer(Buffer b) { return std::make_shared<Buffer>(std::move(b)); }

}  // namespace quarn_core::storage
