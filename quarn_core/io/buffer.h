#pragma once
// Buffer: the fixed-length bytes of every read and write. Shared through
// BufferRef between a page, the completion reading into or writing from it,
// and the I/O back end; its memory never moves while it lives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_core::io {

// What hands out the slots of Pooled buffers (the buffer pool's arenas): a
// dropped Pooled buffer gives its slot back through it.
class BufferArena {
 public:
  virtual ~BufferArena() = default;
  // Returns a slot (called when a Pooled buffer is dropped).
  virtual void free_one(uint32_t slot_index, size_t len) = 0;
};

// One slot of an arena. Freed back to the arena when dropped.
struct ArenaBuffer {
  std::shared_ptr<BufferArena> arena;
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
  // As new_temporary, but its bytes are whatever the block held: only for
  // a read that fills the buffer whole or fails, whose buffer is never read
  // before that. A page read then costs no page of zeroes.
  static Buffer new_for_read(size_t len);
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

  // A Heap or HeapView buffer's block, handed to a writer that reuses its
  // storage; the buffer is left empty. Empty for the other kinds.
  std::vector<uint8_t> take_block();
  // Pooled only (0 otherwise).
  uint32_t arena_id() const { return arena_id_; }
  uint32_t slot_index() const { return slot_index_; }

  std::string debug() const;

 private:
  void release();

  // A cached page holds one of these: a Pooled slot keeps only its arena
  // and numbers (its bytes and length are data_ and len_), and the arena id
  // fills the hole after kind_.
  Kind kind_ = Kind::Heap;
  uint32_t arena_id_ = 0;  // Pooled
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  std::vector<uint8_t> block_;                          // Heap, HeapView
  std::unique_ptr<uint8_t[]> temporary_;                // Heap from new_temporary / new_for_read
  size_t offset_ = 0;                                   // HeapView, Shared
  std::shared_ptr<const std::vector<uint8_t>> shared_;  // Shared
  std::shared_ptr<BufferArena> arena_;                  // Pooled
  uint32_t slot_index_ = 0;                             // Pooled
};

using BufferRef = std::shared_ptr<Buffer>;

inline BufferRef make_buffer(Buffer b) { return std::make_shared<Buffer>(std::move(b)); }

// The calling thread's cache of free heap blocks behind Buffer::new_temporary,
// serving the two sizes a database reads and writes most: a page and a log
// frame (at most 256 blocks of each).
namespace temp_buffer_cache {
inline constexpr size_t kMaxCachedBlocks = 256;
// Takes a block of exactly `len` bytes (its contents left as they were)
// when the cache serves that size and has one; null otherwise.
std::unique_ptr<uint8_t[]> take(size_t len);
// Offers a block of `len` bytes; it is freed unless it has a served size and
// room is left.
void give_back(std::unique_ptr<uint8_t[]> block, size_t len);
// Empties this thread's cache and makes it serve pages of `page_len` bytes
// and frames of `frame_len` bytes.
void reset(size_t page_len, size_t frame_len);
size_t page_size();
size_t cached_pages();
size_t cached_frames();
}  // namespace temp_buffer_cache

}  // namespace quarn_core::io
