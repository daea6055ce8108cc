// The pool under the transactions map: freed blocks come back for the next
// allocation of their size and alignment only, no more than the cap stay,
// and every block ends up given back to the resource underneath.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/database/node_pool.h"

namespace {

using quarn_core::mvcc::database::NodePool;

// Counts the blocks it hands out that are not given back yet.
struct Counting final : std::pmr::memory_resource {
  std::map<void*, std::pair<size_t, size_t>> live;
  size_t calls = 0;
  void* do_allocate(size_t bytes, size_t align) override {
    ++calls;
    void* p = std::pmr::new_delete_resource()->allocate(bytes, align);
    live[p] = {bytes, align};
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    auto it = live.find(p);
    ASSERT_NE(it, live.end());
    EXPECT_EQ(it->second, std::make_pair(bytes, align));
    live.erase(it);
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(NodePool, FreedBlocksServeTheirOwnSizeAndAlignmentUpToTheCap) {
  auto upstream = std::make_shared<Counting>();
  {
    NodePool pool(upstream, 2);
    void* a = pool.allocate(600, 8);
    void* b = pool.allocate(600, 8);
    void* c = pool.allocate(600, 8);
    pool.deallocate(a, 600, 8);
    pool.deallocate(b, 600, 8);
    pool.deallocate(c, 600, 8);  // past the cap: given back at once
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(upstream->live.size(), 2u);
    const size_t before = upstream->calls;
    // Another size or alignment never gets a kept block.
    struct Case {
      size_t bytes, align;
      bool reused;
    };
    std::vector<std::pair<void*, Case>> taken;
    for (Case k : {Case{608, 8, false}, Case{600, 16, false}, Case{600, 8, true}, Case{600, 8, true},
                   Case{600, 8, false}}) {
      const size_t calls = upstream->calls;
      void* p = pool.allocate(k.bytes, k.align);
      EXPECT_EQ(upstream->calls == calls, k.reused) << k.bytes << "/" << k.align;
      if (k.reused) {
        EXPECT_TRUE(p == a || p == b);
      }
      taken.emplace_back(p, k);
    }
    EXPECT_EQ(upstream->calls, before + 3);
    EXPECT_EQ(pool.kept(), 0u);
    for (auto& [p, k] : taken) pool.deallocate(p, k.bytes, k.align);
    // Blocks too small to hold the free list's link are never kept.
    pool.deallocate(pool.allocate(4, 4), 4, 4);
    EXPECT_EQ(pool.kept(), 2u + 1u + 1u);
  }
  // The pool's end gives back what it kept.
  EXPECT_TRUE(upstream->live.empty());
}

}  // namespace
