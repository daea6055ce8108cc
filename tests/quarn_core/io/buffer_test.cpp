#include "quarn_core/io/buffer.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

using namespace quarn_core;

// A read buffer takes a cached block as it is; the block goes back to the
// cache once, whichever buffer it was moved into, and a temporary made from
// it afterwards shows none of the bytes the read left.
TEST(TempBuffer, ReadBuffersShareTheCacheAndTemporariesStartZeroed) {
  std::thread([] {
    io::temp_buffer_cache::reset(4096, 4096 + 24);
    const uint8_t* block;
    {
      io::Buffer r = io::Buffer::new_for_read(4096);
      ASSERT_EQ(r.len(), 4096u);
      EXPECT_EQ(r.kind(), io::Buffer::Kind::Heap);
      block = r.data();
      std::memset(r.as_mut_ptr(), 0x5A, r.len());
      io::Buffer moved = std::move(r);
      EXPECT_TRUE(r.is_empty());
      EXPECT_EQ(moved.data(), block);
      io::Buffer assigned;
      assigned = std::move(moved);
      EXPECT_EQ(assigned.data(), block);
    }
    EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 1u);
    {
      io::Buffer r = io::Buffer::new_for_read(4096);
      EXPECT_EQ(r.data(), block);
      EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 0u);
    }
    io::Buffer t = io::Buffer::new_temporary(4096);
    EXPECT_EQ(t.data(), block);
    EXPECT_EQ(std::count(t.data(), t.data() + t.len(), 0), 4096);

    // Sizes the cache does not serve are freed, not kept; nothing is empty.
    { io::Buffer odd = io::Buffer::new_for_read(1000); }
    EXPECT_EQ(io::temp_buffer_cache::cached_pages() + io::temp_buffer_cache::cached_frames(), 0u);
    EXPECT_TRUE(io::Buffer::new_for_read(0).is_empty());
  }).join();
}
