#include "quarn_core/io/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "quarn_common/thread_slot.h"
#include "quarn_core/invariant.h"
#include "quarn_core/log.h"

namespace quarn_core::io {

// ---------------------------------------------------------------------------
// Per-thread cache of heap blocks.

namespace {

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
  if (!list) return nullptr;
  std::unique_ptr<uint8_t[]> b = std::move(list->back());
  list->pop_back();
  return b;
}

void give_back(std::unique_ptr<uint8_t[]> block, size_t len) {
  TempBufferCache* c = thread_cache();
  if (!c) return;
  if (len == c->page_size) {
    if (c->pages.size() < kMaxCachedBlocks) c->pages.push_back(std::move(block));
  } else if (len == c->frame_size) {
    if (c->frames.size() < kMaxCachedBlocks) c->frames.push_back(std::move(block));
  }
}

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
  bytes.shrink_to_fit();
  Buffer b;
  b.kind_ = Kind::Heap;
  b.block_ = std::move(bytes);
  b.data_ = b.block_.data();
  b.len_ = b.block_.size();
  return b;
}

Buffer Buffer::new_for_read(size_t len) {
  Buffer b;
  b.kind_ = Kind::Heap;
  if (len == 0) return b;
  b.temporary_ = temp_buffer_cache::take(len);
  if (!b.temporary_) b.temporary_ = std::make_unique_for_overwrite<uint8_t[]>(len);
  b.data_ = b.temporary_.get();
  b.len_ = len;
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
  b.kind_ = Kind::Shared;
  if (offset > block->size()) offset = block->size();
  b.offset_ = offset;
  b.data_ = const_cast<uint8_t*>(block->data()) + offset;
  b.len_ = block->size() - offset;
  b.shared_ = std::move(block);
  return b;
}

Buffer Buffer::new_heap_view(std::vector<uint8_t> block, size_t offset) {
  Buffer b;
  b.kind_ = Kind::HeapView;
  if (offset > block.size()) offset = block.size();
  b.offset_ = offset;
  b.block_ = std::move(block);
  b.data_ = b.block_.data() + offset;
  b.len_ = b.block_.size() - offset;
  return b;
}

Buffer Buffer::new_pooled(ArenaBuffer slot) {
  Buffer b;
  b.kind_ = Kind::Pooled;
  b.data_ = slot.data;
  b.len_ = slot.len;
  b.arena_ = std::move(slot.arena);
  b.arena_id_ = slot.arena_id;
  b.slot_index_ = slot.slot_index;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : kind_(o.kind_),
      arena_id_(o.arena_id_),
      data_(o.data_),
      len_(o.len_),
      block_(std::move(o.block_)),
      temporary_(std::move(o.temporary_)),
      offset_(o.offset_),
      shared_(std::move(o.shared_)),
      arena_(std::move(o.arena_)),
      slot_index_(o.slot_index_) {
  o.kind_ = Kind::Heap;
  o.data_ = nullptr;
  o.len_ = 0;
  o.block_.clear();
  o.arena_id_ = 0;
  o.slot_index_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = o.kind_;
    data_ = o.data_;
    len_ = o.len_;
    block_ = std::move(o.block_);
    temporary_ = std::move(o.temporary_);
    offset_ = o.offset_;
    shared_ = std::move(o.shared_);
    arena_ = std::move(o.arena_);
    arena_id_ = o.arena_id_;
    slot_index_ = o.slot_index_;
    o.kind_ = Kind::Heap;
    o.data_ = nullptr;
    o.len_ = 0;
    o.block_.clear();
    o.arena_id_ = 0;
    o.slot_index_ = 0;
  }
  return *this;
}

Buffer::~Buffer() { release(); }

std::vector<uint8_t> Buffer::take_block() {
  // A temporary block belongs to the thread's cache instead.
  if ((kind_ != Kind::Heap && kind_ != Kind::HeapView) || temporary_) return {};
  std::vector<uint8_t> out = std::move(block_);
  block_ = {};
  kind_ = Kind::Heap;
  data_ = nullptr;
  len_ = 0;
  offset_ = 0;
  return out;
}

void Buffer::release() {
  switch (kind_) {
    case Kind::Heap:
    case Kind::HeapView:
      if (temporary_) temp_buffer_cache::give_back(std::move(temporary_), len_);
      block_ = {};
      break;
    case Kind::Shared: shared_.reset(); break;
    case Kind::Pooled:
      if (arena_) {
        arena_->free_one(slot_index_, len_);
        arena_.reset();
      }
      break;
  }
  data_ = nullptr;
  len_ = 0;
}

uint8_t* Buffer::as_mut_ptr() {
  // Shared buffers are handed out read-only; writers copy first.
  if (kind_ == Kind::Shared) invariant_broken("Buffer::Shared is immutable");
  return data_;
}

std::string Buffer::debug() const {
  switch (kind_) {
    case Kind::Heap: return fmt::format("{}: {}", as_slice(), len_);
    case Kind::Shared: return fmt::format("Shared(len={})", len_);
    case Kind::HeapView:
      return fmt::format("HeapView({}..{}, view_len={})", offset_, block_.size(), len_);
    case Kind::Pooled: return fmt::format("Pooled(len={})", len_);
  }
  return {};
}

}  // namespace quarn_core::io
