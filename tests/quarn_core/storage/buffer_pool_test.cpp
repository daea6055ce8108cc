/*
 * Checks where page buffers get their memory and what happens to it when they are dropped. A pool
 * hands out slots from a page arena and a WAL frame arena, falls back to heap blocks, and
 * temporary buffers come from a cache kept per thread. The tests follow a buffer by its kind,
 * address, slot index and the arena's in_use() count, since reuse can't be seen from its contents.
 * Much of the control flow lies in destructors: an inner scope, a clear() or an assignment of an
 * empty buffer is what gives memory back. An arena is shared by its pool and the buffers taken
 * from it, so either may go first.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <vector>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/storage/buffer_pool.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

// The arenas come into being when the page size is settled, so tests of pooled buffers need the
// finalized pool that this returns.
std::shared_ptr<BufferPool> pool_with(size_t page_size, size_t arena = kDefaultArenaSize) {
  auto p = BufferPool::begin_init(std::make_shared<io::MemoryIO>(), arena);
  EXPECT_TRUE(p->finalize_with_page_size(page_size));
  return p;
}

TEST(Buffer, VariantsAndDebugTexts) {
  io::Buffer heap = io::Buffer::new_({1, 2, 3});
  EXPECT_EQ(heap.debug(), "[1, 2, 3]: 3");
  auto block = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{9, 8, 7, 6});
  // The view starts at offset 1 of four bytes, which leaves {8, 7, 6}: length 3 with 8 in front.
  io::Buffer shared = io::Buffer::new_shared(block, 1);
  EXPECT_EQ(shared.len(), 3u);
  EXPECT_EQ(shared.data()[0], 8);
  EXPECT_EQ(shared.debug(), "Shared(len=3)");
  EXPECT_DEATH(shared.as_mut_slice(), "Buffer::Shared is immutable");
  // Ten bytes seen from offset 4 leave six. Writing through the view is allowed, as the buffer
  // owns its vector, while a shared block is const and a request to write to it aborts.
  io::Buffer view = io::Buffer::new_heap_view(std::vector<uint8_t>(10, 5), 4);
  EXPECT_EQ(view.len(), 6u);
  view.as_mut_slice()[0] = 1;
  EXPECT_EQ(view.debug(), "HeapView(4..10, view_len=6)");
  auto pool = pool_with(4096);
  EXPECT_EQ(pool->allocate(4096).debug(), "Pooled(len=4096)");
  EXPECT_EQ(io::Buffer::new_temporary(0).len(), 0u);
}

// Moves carry every kind's owner over and leave an empty Heap buffer behind;
// the holder's mark goes with the bytes.
TEST(Buffer, MovesCarryTheOwnerAndTheMark) {
  auto pool = pool_with(4096);
  auto block = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{9, 8, 7});
  std::vector<io::Buffer> bufs;
  bufs.push_back(io::Buffer::new_({1, 2, 3}));
  bufs.push_back(io::Buffer::new_temporary(4096));
  bufs.push_back(io::Buffer::new_shared(block, 1));
  bufs.push_back(io::Buffer::new_heap_view(std::vector<uint8_t>(10, 5), 4));
  bufs.push_back(pool->allocate(4096));
  for (io::Buffer& b : bufs) {
    const io::Buffer::Kind kind = b.kind();
    const uint8_t* data = b.data();
    const size_t len = b.len();
    b.set_mark(true);
    io::Buffer moved(std::move(b));
    // Reading b after the move is intended: the empty Heap state it is left in is part of what is
    // tested.
    EXPECT_TRUE(b.kind() == io::Buffer::Kind::Heap && b.len() == 0 && b.data() == nullptr && !b.mark());
    // The target starts with a block of its own, so the move assignment has to replace an owner
    // and not just fill an empty buffer.
    io::Buffer assigned = io::Buffer::new_temporary(16);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.kind(), kind);
    EXPECT_EQ(assigned.data(), data);
    EXPECT_EQ(assigned.len(), len);
    EXPECT_TRUE(assigned.mark());
    // The buffer goes back into the vector, so that the counts after the loop still see each owner
    // in place.
    b = std::move(assigned);
  }
  EXPECT_EQ(pool->page_arena()->in_use(), 1u);
  bufs.clear();
  EXPECT_EQ(pool->page_arena()->in_use(), 0u);
  // One reference is left, the local one, so the shared buffer gave up its own exactly once in
  // spite of the moves.
  EXPECT_EQ(block.use_count(), 1);
}

// A pooled buffer holds only its arena's address: the arena outlives the
// pool while a slot is out, and a slot given back after the pool went is
// still a slot of a live arena.
TEST(BufferPool, ArenaOutlivesItsPoolWhileASlotIsOut) {
  auto pool = pool_with(4096);
  // A weak pointer watches the arena without keeping it alive; a shared one would make the expiry
  // check at the end fail.
  std::weak_ptr<Arena> arena = pool->page_arena();
  io::Buffer kept = pool->allocate(4096);
  io::Buffer dropped = pool->allocate(4096);
  dropped = io::Buffer();
  pool.reset();
  ASSERT_FALSE(arena.expired());
  EXPECT_EQ(arena.lock()->in_use(), 1u);
  // Writing the whole slot after the pool is gone would fault if the mapping had been removed with
  // it.
  std::memset(kept.as_mut_ptr(), 7, kept.len());
  kept = io::Buffer();
  EXPECT_TRUE(arena.expired());
}

TEST(BufferPool, ArenaSlotsExhaustAndComeBack) {
  auto pool = pool_with(4096);
  auto arena = pool->page_arena();
  ASSERT_TRUE(arena && pool->wal_frame_arena());
  // 768 slots of 4096 bytes make up 3145728 bytes. A slot of the other arena is 24 bytes longer,
  // 4120, to hold a WAL frame's header together with its page.
  EXPECT_EQ(arena->slot_count(), 768u);
  EXPECT_EQ(pool->wal_frame_arena()->slot_size(), 4120u);

  std::vector<io::Buffer> held;
  for (int i = 0; i < 768; ++i) {
    held.push_back(pool->allocate(4096));
    ASSERT_EQ(held.back().kind(), io::Buffer::Kind::Pooled) << i;
  }
  EXPECT_EQ(held[0].slot_index(), 0u);
  EXPECT_EQ(held[1].slot_index(), 1u);
  // A full arena is no error: the request is served from the heap and the arena's count stays at
  // 768.
  io::Buffer overflow = pool->allocate(4096);
  EXPECT_EQ(overflow.kind(), io::Buffer::Kind::Heap);
  EXPECT_EQ(arena->in_use(), 768u);

  // With a single slot free, the next buffer must get this very index. It is read before the
  // assignment, which empties the buffer.
  uint32_t freed = held[300].slot_index();
  held[300] = io::Buffer();
  EXPECT_EQ(arena->in_use(), 767u);
  io::Buffer again = pool->allocate(4096);
  EXPECT_EQ(again.kind(), io::Buffer::Kind::Pooled);
  EXPECT_EQ(again.slot_index(), freed);
  held.clear();
  // The slot still counted belongs to again; the overflow buffer is on the heap and takes none.
  EXPECT_EQ(arena->in_use(), 1u);
}

TEST(BufferPool, SizesPickTheirArena) {
  auto pool = pool_with(4096);
  struct Case {
    size_t len;
    io::Buffer::Kind kind;
    uint32_t arena;
  };
  const uint32_t page = pool->page_arena()->id(), frame = pool->wal_frame_arena()->id();
  // A request up to the page size takes a page slot, even for 100 bytes, and the exact frame size
  // takes a frame slot. 4097 lies between the two and goes to the heap, although a frame slot
  // would be long enough. Heap buffers report arena 0.
  const Case cases[] = {
      {4096, io::Buffer::Kind::Pooled, page},
      {4096 + 24, io::Buffer::Kind::Pooled, frame},
      {100, io::Buffer::Kind::Pooled, page},
      {4097, io::Buffer::Kind::Heap, 0},
  };
  for (const auto& c : cases) {
    io::Buffer b = pool->allocate(c.len);
    EXPECT_EQ(b.kind(), c.kind) << c.len;
    EXPECT_EQ(b.len(), c.len);
    EXPECT_EQ(b.arena_id(), c.arena) << c.len;
  }
  EXPECT_DEATH(pool->allocate(0), "Cannot allocate zero-length buffer");
}

// Every buffer handed out starts zeroed, whether it reuses an arena slot
// or a cached heap block that held an earlier page.
TEST(BufferPool, ReusedMemoryIsHandedOutZeroed) {
  auto pool = pool_with(4096);
  const uint8_t* slot_addr;
  {
    // The scope ends the buffer's life and frees its slot, so the next request can get the same
    // address.
    io::Buffer b = pool->allocate(4096);
    slot_addr = b.data();
    std::memset(b.as_mut_ptr(), 0xA5, 4096);
  }
  io::Buffer again = pool->allocate(4096);
  // The equal address shows that the memory was reused; without it, the count of zeros could pass
  // on a slot that had not been written.
  EXPECT_EQ(again.data(), slot_addr);
  EXPECT_EQ(std::count(again.data(), again.data() + 4096, 0), 4096);

  // The thread's cache serves whatever page size an earlier pool set.
  io::temp_buffer_cache::reset(4096, 4096 + kWalFrameHeaderSize);
  const uint8_t* block_addr;
  {
    io::Buffer t = io::Buffer::new_temporary(4096);
    block_addr = t.data();
    std::memset(t.as_mut_ptr(), 0x5A, 4096);
  }
  io::Buffer t2 = io::Buffer::new_temporary(4096);
  EXPECT_EQ(t2.data(), block_addr);  // the cached block is reused...
  EXPECT_EQ(std::count(t2.data(), t2.data() + 4096, 0), 4096);  // ...without its bytes
}

// A database opened after another closed may take over the mapping of its
// arena, with the other database's pages still in it: every slot of the
// new arena starts zeroed all the same.
TEST(BufferPool, ArenaOfAPoolGoneIsTakenOverWithoutItsBytes) {
  {
    // Each page slot is filled with a non-zero byte, so a slot that comes over uncleared is
    // noticed wherever it lies. The check below holds whether or not the second arena gets the
    // first one's mapping.
    auto pool = pool_with(4096, kTestingArenaSize);
    std::vector<io::Buffer> held;
    for (size_t i = 0; i < kTestingArenaSize / 4096; ++i) {
      held.push_back(pool->allocate(4096));
      std::memset(held.back().as_mut_ptr(), 0xC3, 4096);
    }
  }
  auto pool = pool_with(4096, kTestingArenaSize);
  std::vector<io::Buffer> held;
  for (size_t i = 0; i < kTestingArenaSize / 4096; ++i) {
    held.push_back(pool->allocate(4096));
    ASSERT_EQ(std::count(held.back().data(), held.back().data() + 4096, 0), 4096) << i;
  }
}

// Dropping the memory of unused buffers takes the pages of free slots
// only: a held buffer keeps its bytes, also a frame-sized one whose slot
// shares a page with a free neighbour, and the free slots are handed out
// again afterwards, zeroed.
TEST(BufferPool, DroppingUnusedMemoryKeepsHeldBuffers) {
  auto pool = pool_with(4096, kTestingArenaSize);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Both arenas are tried, since slots of 4096 and of 4120 bytes lie differently against the
  // system's pages.
  for (const size_t len : {size_t{4096}, size_t{4096} + kWalFrameHeaderSize}) {
    std::vector<io::Buffer> held;
    for (int i = 0; i < 60; ++i) {
      held.push_back(pool->allocate(len));
      ASSERT_EQ(held.back().kind(), io::Buffer::Kind::Pooled);
      // Each buffer gets its own non-zero value, 1 to 60, so a wiped page and a mixed-up slot
      // would both show.
      std::memset(held.back().as_mut_ptr(), 1 + i, len);
    }
    // The address is kept now because the buffer is empty once its slot has been freed.
    const uint8_t* freed_at = held[31].data();
    for (int i = 0; i < 60; ++i) {
      // Slots 1, 4, 7 and so on leave holes between held neighbours. Together with 30 to 33 they
      // make the run 30 to 34, as 34 % 3 is 1; from slot 31 on that is four free slots.
      if (i % 3 == 1 || (i >= 30 && i < 34)) held[i] = io::Buffer();
    }
    drop_unused_buffer_memory();
    for (int i = 0; i < 60; ++i) {
      if (held[i].is_empty()) continue;
      EXPECT_EQ(std::count(held[i].data(), held[i].data() + len, uint8_t(1 + i)), static_cast<long>(len))
          << len << " " << i;
    }
    // Four free slots in a row span at least two whole pages, which went.
    const uintptr_t whole = (reinterpret_cast<uintptr_t>(freed_at) + page - 1) / page * page;
    unsigned char resident = 1;
    // mincore reports in the lowest bit whether the page is in memory. The variable starts at 1,
    // so the check can't pass on its initial value.
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(whole), page, &resident), 0);
    EXPECT_EQ(resident & 1, 0) << len;
    io::Buffer again = pool->allocate(len);
    EXPECT_EQ(again.kind(), io::Buffer::Kind::Pooled) << len;
    EXPECT_EQ(again.data(), held[0].data() + len) << len;  // the first free slot
    EXPECT_EQ(std::count(again.data(), again.data() + len, 0), static_cast<long>(len));
  }
}

// Before finalizing, the pool reports a page size of 4096 but has no page arena, so even a
// page-sized request goes to the heap, zeroed like the others. The first finalize fixes the size;
// a later one with another size succeeds without effect.
TEST(BufferPool, UnfinalizedPoolServesHeapBuffers) {
  auto pool = BufferPool::begin_init(std::make_shared<io::MemoryIO>(), kTestingArenaSize);
  EXPECT_EQ(pool->page_size(), 4096u);
  EXPECT_FALSE(pool->page_arena());
  io::Buffer b = pool->allocate(4096);
  EXPECT_EQ(b.kind(), io::Buffer::Kind::Heap);
  EXPECT_EQ(std::count(b.data(), b.data() + 4096, 0), 4096);

  ASSERT_TRUE(pool->finalize_with_page_size(4096));
  auto arena = pool->page_arena();
  ASSERT_TRUE(pool->finalize_with_page_size(8192));  // no change
  EXPECT_EQ(pool->page_arena(), arena);
  EXPECT_EQ(pool->page_size(), 4096u);
}

TEST(BufferPool, ArenaGeometry) {
  struct Case {
    size_t slot, arena, slots, mapping;
  };
  // The slot count is the arena size divided by the slot size, rounded up to a multiple of 64, and
  // the mapping grows to fit. For 65536-byte slots, 3145728 / 65536 = 48 becomes 64, which needs
  // 4194304 bytes.
  const Case cases[] = {
      {4096, 3145728, 768, 3145728},
      {4120, 3145728, 768, 768 * 4120},  // 763.5 rounded up to a multiple of 64
      {65536, 3145728, 64, 4194304},
      {65560, 3145728, 64, 4195840},
      {512, 65536, 128, 65536},
  };
  for (const auto& c : cases) {
    auto a = Arena::new_(c.slot, c.arena, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)->slot_count(), c.slots) << c.slot;
    EXPECT_EQ((*a)->mapping_len(), c.mapping) << c.slot;
  }
  // Rounding up can push a small request over the limit: one slot would cover 65536 bytes, but 64
  // slots of 524289 bytes need 33554496, which is 64 more than allowed.
  auto big = Arena::new_(524289, 65536, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "arena size 33554496 B exceeds hard limit of 33554432 B");

  auto a = *Arena::new_(1024, 65536, nullptr);
  auto b = *Arena::new_(1024, 65536, nullptr);
  // Ids are given out in sequence, so this holds as long as no other arena is made between the two
  // calls. They start above 0, the id that heap buffers report.
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_GE(a->id(), 2u);
  EXPECT_FALSE(Arena::try_alloc(a, 1025));
}

TEST(BufferPool, ArenaSizeLimits) {
  auto io = std::make_shared<io::MemoryIO>();
  EXPECT_TRUE(BufferPool::begin_init(io, 65536));
  EXPECT_TRUE(BufferPool::begin_init(io, 33554431));
  // The lower limit itself is accepted and the upper one is not: 65536 and 33554431 pass, 65535
  // and 33554432 abort. The bar is escaped because the expected text is a regular expression,
  // where it would separate alternatives.
  EXPECT_DEATH(BufferPool::begin_init(io, 65535),
               "Arena size out of valid range \\| arena_size=65535, min=65536, max=33554432");
  EXPECT_DEATH(BufferPool::begin_init(io, 33554432), "Arena size out of valid range");
}

TEST(BufferPool, PooledBuffersKeepTheirArenaAlive) {
  io::Buffer b;
  {
    auto pool = pool_with(4096, kTestingArenaSize);
    b = pool->allocate(4096);
  }
  std::memset(b.as_mut_ptr(), 1, b.len());  // the mapping outlives the pool
  EXPECT_EQ(b.kind(), io::Buffer::Kind::Pooled);
}

TEST(TempBufferCache, RecyclesUpTo256BlocksPerSize) {
  // The cache belongs to a thread, so a new thread starts with an empty one, whatever the earlier
  // tests left in theirs.
  std::thread([] {
    EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 0u);
    {
      // The blocks enter the cache when the vector is destroyed at the end of the scope. Of 300
      // page blocks 256 are kept, the three frame blocks all fit, and the one of 1000 bytes
      // matches neither size and isn't counted.
      std::vector<io::Buffer> bs;
      for (int i = 0; i < 300; ++i) bs.push_back(io::Buffer::new_temporary(4096));
      for (int i = 0; i < 3; ++i) bs.push_back(io::Buffer::new_temporary(4120));
      bs.push_back(io::Buffer::new_temporary(1000));
    }
    EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 256u);
    EXPECT_EQ(io::temp_buffer_cache::cached_frames(), 3u);
    // A non-default page size empties this thread's cache.
    auto pool = BufferPool::begin_init(std::make_shared<io::MemoryIO>(), kTestingArenaSize);
    ASSERT_TRUE(pool->finalize_with_page_size(8192));
    EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 0u);
    EXPECT_EQ(io::temp_buffer_cache::page_size(), 8192u);
    { io::Buffer b = io::Buffer::new_temporary(8192); }
    EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 1u);
  }).join();
}

TEST(BufferPool, ConcurrentTakesNeverShareASlot) {
  // Four threads taking 64 buffers each use up the 256 slots exactly, so one slot given out twice
  // would leave fewer than 256 different indexes.
  auto pool = pool_with(4096, kTestingArenaSize);  // 256 slots
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> ts;
  // The buffers stay held until the end; if they were dropped, a slot could rightly be handed out
  // again and the indexes would prove nothing. Each thread writes to its own element, so the
  // vectors need no lock.
  std::vector<std::vector<io::Buffer>> keep(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 64; ++i) {
        keep[t].push_back(pool->allocate(4096));
        got[t].push_back(keep[t].back().slot_index());
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 256u);
  EXPECT_EQ(pool->page_arena()->in_use(), 256u);
}

}  // namespace
