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
// dropped Pooled buffer gives its slot back through it. An arena stays alive
// while any of its slots is handed out (a buffer holds only its address).
class BufferArena {
 public:
  virtual ~BufferArena() = default;
  // Returns a slot (called when a Pooled buffer is dropped).
  virtual void free_one(uint32_t slot_index, size_t len) = 0;
};

// One slot of an arena. Freed back to the arena when dropped.
struct ArenaBuffer {
  BufferArena* arena = nullptr;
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

  Buffer() : kind_(static_cast<size_t>(Kind::Heap)) {}  // an empty Heap buffer
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  Kind kind() const { return static_cast<Kind>(kind_); }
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
  // One bit its holder keeps with the bytes (a page: whether they are its
  // contents yet). Clear in a new buffer; a move carries it, and leaves it
  // clear behind.
  bool mark() const { return mark_ != 0; }
  void set_mark(bool on) { mark_ = on ? 1 : 0; }
  // Pooled only (0 otherwise).
  uint32_t arena_id() const { return kind() == Kind::Pooled ? owner_.pooled.arena_id : 0; }
  uint32_t slot_index() const { return kind() == Kind::Pooled ? owner_.pooled.slot_index : 0; }

  std::string debug() const;

 private:
  // Whichever owner the kind names: a Heap buffer's own block, or the
  // thread's cached block it borrowed (`temporary_`); a HeapView's block;
  // a Shared buffer's shared block; a Pooled slot's arena and numbers.
  // A page holds its buffer inside itself, so the handle is kept small:
  // the bytes' address and length, and one of these. A heap vector is held
  // behind a pointer for it (the vector's own three words would double the
  // union); buffers taken over from a vector are the rare ones.
  union Owner {
    Owner() : block(nullptr) {}
    ~Owner() {}
    std::unique_ptr<std::vector<uint8_t>> block;         // Heap, HeapView
    std::unique_ptr<uint8_t[]> temporary;                 // Heap from new_temporary / new_for_read
    std::shared_ptr<const std::vector<uint8_t>> shared;  // Shared
    struct {
      BufferArena* arena;
      uint32_t arena_id;
      uint32_t slot_index;
    } pooled;                                             // Pooled
  };
  // Ends the owner the kind names and leaves an empty Heap buffer.
  void release();
  // Moves `o`'s owner into this (whose owner is an empty Heap block) and
  // leaves `o` an empty Heap buffer.
  void take_from(Buffer& o) noexcept;

  uint8_t* data_ = nullptr;
  size_t len_ : 48 = 0;
  size_t kind_ : 8;
  size_t temporary_ : 1 = 0;  // Heap: the owner is `temporary`
  size_t mark_ : 1 = 0;
  Owner owner_;
};
static_assert(sizeof(Buffer) == 32, "a page holds its buffer inside itself: keep the handle small");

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
