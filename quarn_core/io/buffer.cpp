/*
 * Builds, moves and frees byte buffers whose memory comes from a vector, a block of the thread's
 * cache, a shared block or an arena slot. One union holds the owner, and kind_ together with
 * temporary_ tells which member is alive, so a change of owner ends the live member and constructs
 * the next in place. Buffers start as an empty Heap block and release() returns them to it, the
 * state take_from() and the destructor rely on. A temporary block comes out of the cache of the
 * thread that asks and goes to the cache of the thread that releases it.
 */
#include "quarn_core/io/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "quarn_common/thread_slot.h"
#include "quarn_core/invariant.h"
#include "quarn_core/log.h"

namespace quarn_core::io {

// ---------------------------------------------------------------------------
// Per-thread cache of heap blocks.

namespace {

// Blocks carry no length of their own: whatever sits in pages must be page_size bytes long and
// whatever sits in frames frame_size bytes, so the sizes may change only when both lists are
// emptied.
struct TempBufferCache {
  std::vector<std::unique_ptr<uint8_t[]>> pages;
  std::vector<std::unique_ptr<uint8_t[]>> frames;
  // Until a pool says otherwise: 4096-byte pages and their log frames
  // (24-byte frame header).
  size_t page_size = 4096;
  size_t frame_size = 4096 + 24;
};

// Blocks dropped after the thread's cache is gone (late in the thread's
// exit) are simply freed.
TempBufferCache* thread_cache() { return quarn_common::thread_slot<TempBufferCache>(); }

}  // namespace

namespace temp_buffer_cache {

std::unique_ptr<uint8_t[]> take(size_t len) {
  TempBufferCache* c = thread_cache();
  if (!c) return nullptr;
  std::vector<std::unique_ptr<uint8_t[]>>* list = nullptr;
  if (len == c->page_size && !c->pages.empty()) {
    list = &c->pages;
  } else if (len == c->frame_size && !c->frames.empty()) {
    list = &c->frames;
  }
  // Reached with null both for a size the cache does not serve and for a served size whose list is
  // empty; the caller then allocates.
  if (!list) return nullptr;
  std::unique_ptr<uint8_t[]> b = std::move(list->back());
  list->pop_back();
  return b;
}

// Takes ownership in every case: a block not pushed to a list is freed when the parameter goes out
// of scope. len must be the length the block was allocated with, since take() later hands it out
// as that size.
void give_back(std::unique_ptr<uint8_t[]> block, size_t len) {
  TempBufferCache* c = thread_cache();
  if (!c) return;
  if (len == c->page_size) {
    if (c->pages.size() < kMaxCachedBlocks) c->pages.push_back(std::move(block));
  } else if (len == c->frame_size) {
    if (c->frames.size() < kMaxCachedBlocks) c->frames.push_back(std::move(block));
  }
}

// Blocks still lent out are not touched. After reset(8192, 8216), a 4096-byte block that comes
// back matches neither size and is freed.
void reset(size_t page_len, size_t frame_len) {
  TempBufferCache* c = thread_cache();
  if (!c) return;
  c->pages.clear();
  c->pages.shrink_to_fit();
  c->frames.clear();
  c->frames.shrink_to_fit();
  c->page_size = page_len;
  c->frame_size = frame_len;
}

size_t page_size() {
  TempBufferCache* c = thread_cache();
  return c ? c->page_size : 4096;
}
size_t cached_pages() {
  TempBufferCache* c = thread_cache();
  return c ? c->pages.size() : 0;
}
size_t cached_frames() {
  TempBufferCache* c = thread_cache();
  return c ? c->frames.size() : 0;
}

}  // namespace temp_buffer_cache

Buffer Buffer::new_(std::vector<uint8_t> bytes) {
  QTRACE("buffer::new({})", bytes);
  Buffer b;
  if (bytes.empty()) return b;
  // Must come before data() is read, because shrinking may reallocate. The later move into the
  // heap-held vector keeps the storage where it is, so data_ stays valid.
  bytes.shrink_to_fit();
  b.data_ = bytes.data();
  b.len_ = bytes.size();
  b.owner_.block = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
  return b;
}

Buffer Buffer::new_for_read(size_t len) {
  Buffer b;
  if (len == 0) return b;
  std::unique_ptr<uint8_t[]> block = temp_buffer_cache::take(len);
  if (!block) block = std::make_unique_for_overwrite<uint8_t[]>(len);
  b.data_ = block.get();
  b.len_ = len;
  // The union does not end its members itself: the empty block pointer is destroyed before another
  // member is constructed in its place. The kind stays Heap, and only temporary_ tells the two
  // owners apart.
  b.owner_.block.~unique_ptr();
  new (&b.owner_.temporary) std::unique_ptr<uint8_t[]>(std::move(block));
  b.temporary_ = 1;
  return b;
}

Buffer Buffer::new_temporary(size_t len) {
  Buffer b = new_for_read(len);
  // A recycled block may hold a page of another database (possibly a
  // decrypted one): never hand its bytes on.
  if (len != 0) std::memset(b.data_, 0, len);
  return b;
}

Buffer Buffer::new_shared(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset) {
  Buffer b;
  // An offset past the end gives an empty view: offset 50 into 40 bytes becomes 40, with length 0.
  // The block itself must not be null.
  if (offset > block->size()) offset = block->size();
  // The const is cast away only to fit the common data_ field; as_mut_ptr() refuses this kind.
  b.data_ = const_cast<uint8_t*>(block->data()) + offset;
  b.len_ = block->size() - offset;
  b.owner_.block.~unique_ptr();
  new (&b.owner_.shared) std::shared_ptr<const std::vector<uint8_t>>(std::move(block));
  b.kind_ = static_cast<size_t>(Kind::Shared);
  return b;
}

Buffer Buffer::new_heap_view(std::vector<uint8_t> block, size_t offset) {
  Buffer b;
  if (offset > block.size()) offset = block.size();
  b.data_ = block.data() + offset;
  b.len_ = block.size() - offset;
  b.owner_.block = std::make_unique<std::vector<uint8_t>>(std::move(block));
  b.kind_ = static_cast<size_t>(Kind::HeapView);
  return b;
}

Buffer Buffer::new_pooled(ArenaBuffer slot) {
  Buffer b;
  b.data_ = slot.data;
  b.len_ = slot.len;
  b.owner_.block.~unique_ptr();
  b.owner_.pooled = {slot.arena, slot.arena_id, slot.slot_index};
  b.kind_ = static_cast<size_t>(Kind::Pooled);
  return b;
}

// Requires this buffer to own nothing, as after construction or release(); a live owner here would
// be lost without being freed.
void Buffer::take_from(Buffer& o) noexcept {
  data_ = o.data_;
  len_ = o.len_;
  kind_ = o.kind_;
  temporary_ = o.temporary_;
  mark_ = o.mark_;
  // Our owner is an empty Heap block: nothing to end before the switch.
  owner_.block.~unique_ptr();
  switch (o.kind()) {
    case Kind::Heap:
    case Kind::HeapView:
      if (o.temporary_) {
        new (&owner_.temporary) std::unique_ptr<uint8_t[]>(std::move(o.owner_.temporary));
        o.owner_.temporary.~unique_ptr();
        new (&o.owner_.block) std::unique_ptr<std::vector<uint8_t>>();
      } else {
        new (&owner_.block) std::unique_ptr<std::vector<uint8_t>>(std::move(o.owner_.block));
      }
      break;
    case Kind::Shared:
      new (&owner_.shared) std::shared_ptr<const std::vector<uint8_t>>(std::move(o.owner_.shared));
      o.owner_.shared.~shared_ptr();
      new (&o.owner_.block) std::unique_ptr<std::vector<uint8_t>>();
      break;
    case Kind::Pooled:
      owner_.pooled = o.owner_.pooled;
      // The pooled member is plain data, so copying it leaves the source still naming the slot.
      // Turning the source into an empty Heap buffer keeps the slot from being freed twice.
      new (&o.owner_.block) std::unique_ptr<std::vector<uint8_t>>();
      break;
  }
  o.data_ = nullptr;
  o.len_ = 0;
  o.kind_ = static_cast<size_t>(Kind::Heap);
  o.temporary_ = 0;
  o.mark_ = 0;
}

Buffer::Buffer(Buffer&& o) noexcept : kind_(static_cast<size_t>(Kind::Heap)) { take_from(o); }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Without this check a self-move would release the bytes before taking them.
  if (this != &o) {
    release();
    take_from(o);
  }
  return *this;
}

Buffer::~Buffer() {
  release();
  owner_.block.~unique_ptr();
}

// A HeapView gives up its whole block, including the bytes before its offset: a view from 24 into
// 100 bytes returns all 100.
std::vector<uint8_t> Buffer::take_block() {
  // A temporary block belongs to the thread's cache instead.
  if ((kind() != Kind::Heap && kind() != Kind::HeapView) || temporary_) return {};
  std::vector<uint8_t> out;
  // The pointer is null in an empty buffer, which yields an empty vector.
  if (owner_.block) out = std::move(*owner_.block);
  owner_.block.reset();
  kind_ = static_cast<size_t>(Kind::Heap);
  data_ = nullptr;
  len_ = 0;
  return out;
}

void Buffer::release() {
  switch (kind()) {
    case Kind::Heap:
    case Kind::HeapView:
      if (temporary_) {
        temp_buffer_cache::give_back(std::move(owner_.temporary), len_);
        owner_.temporary.~unique_ptr();
        new (&owner_.block) std::unique_ptr<std::vector<uint8_t>>();
        temporary_ = 0;
      } else {
        owner_.block.reset();
      }
      break;
    case Kind::Shared:
      owner_.shared.~shared_ptr();
      new (&owner_.block) std::unique_ptr<std::vector<uint8_t>>();
      break;
    case Kind::Pooled:
      // Runs while len_ still holds the slot's length, which is cleared only below. A slot without
      // an arena has nobody to return to and is just forgotten.
      if (owner_.pooled.arena) owner_.pooled.arena->free_one(owner_.pooled.slot_index, len_);
      new (&owner_.block) std::unique_ptr<std::vector<uint8_t>>();
      break;
  }
  kind_ = static_cast<size_t>(Kind::Heap);
  mark_ = 0;
  data_ = nullptr;
  len_ = 0;
}

uint8_t* Buffer::as_mut_ptr() {
  // Shared buffers are handed out read-only; writers copy first.
  if (kind() == Kind::Shared) invariant_broken("Buffer::Shared is immutable");
  return data_;
}

std::string Buffer::debug() const {
  switch (kind()) {
    case Kind::Heap: return fmt::format("{}: {}", as_slice(), static_cast<size_t>(len_));
    case Kind::Shared: return fmt::format("Shared(len={})", static_cast<size_t>(len_));
    case Kind::HeapView: {
      const size_t size = owner_.block ? owner_.block->size() : 0;
      // The offset is not stored but recovered from the two addresses: a view from 24 into a
      // 100-byte block prints HeapView(24..100, view_len=76).
      const size_t offset = owner_.block ? static_cast<size_t>(data_ - owner_.block->data()) : 0;
      return fmt::format("HeapView({}..{}, view_len={})", offset, size, len_);
    }
    case Kind::Pooled: return fmt::format("Pooled(len={})", static_cast<size_t>(len_));
  }
  return {};
}

}  // namespace quarn_core::io
