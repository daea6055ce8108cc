#include "quarn_parser/src/ast/box.h"

#include <cstdint>

namespace quarn_parser::ast::detail {

namespace {

// Sizes are kept in steps of 16 bytes up to 512 (every node type of the
// tree is smaller); larger nodes, and nodes beyond what a list keeps, go
// straight to the allocator. A list keeps enough for a large statement's
// tree of its size, and no more: the memory held stays bounded (at most
// kKeep nodes a size).
constexpr size_t kStep = 16;
constexpr size_t kSizes = 32;
constexpr size_t kKeep = 64;

struct FreeNode {
  FreeNode* next;
};

// Trivially destructible, so that it stays usable while the thread's other
// objects end (a tree held by one of them is freed then too); `closed` is
// set once the lists have been emptied at the thread's end, after which
// nodes go straight back to the allocator.
struct NodeLists {
  FreeNode* head[kSizes];
  uint16_t count[kSizes];
  bool closed;
};
constinit thread_local NodeLists lists{};

// Empties the lists when the thread ends; armed (constructed, its end
// registered) whenever a list may come to hold a node.
struct ListsCloser {
  bool armed = false;
  ~ListsCloser() {
    lists.closed = true;
    for (size_t c = 0; c < kSizes; ++c) {
      while (FreeNode* n = lists.head[c]) {
        lists.head[c] = n->next;
        ::operator delete(n);
      }
      lists.count[c] = 0;
    }
  }
};
thread_local ListsCloser closer;

size_t size_class(size_t size) { return (size - 1) / kStep; }

}  // namespace

void* take_node(size_t size) {
  const size_t c = size_class(size);
  if (c >= kSizes) return ::operator new(size);
  if (FreeNode* n = lists.head[c]) {
    lists.head[c] = n->next;
    --lists.count[c];
    return n;
  }
  if (!lists.closed) closer.armed = true;
  return ::operator new((c + 1) * kStep);
}

void give_node(void* p, size_t size) noexcept {
  const size_t c = size_class(size);
  if (c < kSizes && !lists.closed && lists.count[c] < kKeep) {
    // A thread may only ever free nodes (trees made elsewhere): its first
    // kept node arms the emptying as well.
    if (lists.count[c] == 0) closer.armed = true;
    auto* n = static_cast<FreeNode*>(p);
    n->next = lists.head[c];
    lists.head[c] = n;
    ++lists.count[c];
    return;
  }
  ::operator delete(p);
}

}  // namespace quarn_parser::ast::detail
