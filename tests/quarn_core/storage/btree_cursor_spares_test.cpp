// The connection's list of spare B-tree cursors on its own: tickets name
// only the cursor they were given for, an open takes the newest spare over
// its tree, a full list frees or hands out its oldest, a dropped ticket
// frees its cursor, and a closed list keeps nothing. The cursors are over no pager (nothing here
// reads a page); the statement tests run the list with real trees.
#include <gtest/gtest.h>

#include <vector>

#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_cursor_spares.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {
namespace {

BTreeCursor* table_cursor(int64_t root, size_t usable = 4096) { return new BTreeCursor(nullptr, root, usable, nullptr); }
BTreeCursor* index_cursor(int64_t root) {
  return new BTreeCursor(nullptr, root, 4096, std::make_shared<IndexInfo>());
}

TEST(BTreeCursorSpares, TicketsNameOnlyTheirOwnCursor) {
  BTreeCursorSpares spares;
  BTreeCursor* a = table_cursor(2);
  const auto ta = spares.give(a);
  ASSERT_NE(ta, 0u);
  EXPECT_EQ(spares.peek(ta), a);
  spares.remove(ta);
  EXPECT_EQ(spares.peek(ta), nullptr);
  EXPECT_EQ(spares.size(), 0u);
  // The next cursor takes the same entry: the old ticket still names none.
  const auto tb = spares.give(a);
  EXPECT_NE(tb, ta);
  EXPECT_EQ(spares.peek(ta), nullptr);
  EXPECT_EQ(spares.peek(tb), a);
  EXPECT_EQ(spares.peek(0), nullptr);
}

TEST(BTreeCursorSpares, AFullListFreesOrHandsOutItsOldest) {
  BTreeCursorSpares spares;
  std::vector<BTreeCursorSpares::Ticket> tickets;
  for (size_t i = 0; i < BTreeCursorSpares::kCapacity; ++i) {
    // With room, a tree no spare is over gets none, built over it or not.
    EXPECT_EQ(spares.take_for(nullptr, 500, 4096, false, true), nullptr);
    tickets.push_back(spares.give(table_cursor(static_cast<int64_t>(10 + i))));
  }
  EXPECT_EQ(spares.size(), BTreeCursorSpares::kCapacity);
  // One more frees the oldest (root 10); everything else stays.
  const auto extra = spares.give(table_cursor(99));
  EXPECT_EQ(spares.size(), BTreeCursorSpares::kCapacity);
  EXPECT_EQ(spares.peek(tickets[0]), nullptr);
  for (size_t i = 1; i < tickets.size(); ++i) EXPECT_NE(spares.peek(tickets[i]), nullptr) << i;
  EXPECT_EQ(spares.peek(extra)->root_page(), 99);
  // Full: an open of a tree none is over gets the oldest (root 11) only
  // when it may build it over its own tree.
  EXPECT_EQ(spares.take_for(nullptr, 500, 4096, false, false), nullptr);
  BTreeCursor* oldest = spares.take_for(nullptr, 500, 4096, false, true);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->root_page(), 11);
  EXPECT_EQ(spares.peek(tickets[1]), nullptr);
  // Room again: only a spare over the tree is handed out.
  EXPECT_EQ(spares.take_for(nullptr, 500, 4096, false, true), nullptr);
  delete oldest;
  // A dropped ticket frees its cursor; a stale one does nothing.
  spares.drop(tickets[5]);
  EXPECT_EQ(spares.peek(tickets[5]), nullptr);
  spares.drop(tickets[5]);
  spares.drop(tickets[0]);
  EXPECT_EQ(spares.size(), BTreeCursorSpares::kCapacity - 2);
}

// An open takes the newest spare over its tree, of its kind and geometry,
// whoever gave it and however much room the list has: one cursor serves
// every statement over a tree that runs in turn. Taken, its giver's ticket
// names nothing.
TEST(BTreeCursorSpares, AnOpenTakesTheNewestSpareOverItsTree) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full list" : "room left");
    BTreeCursorSpares spares;
    BTreeCursor* index_there = index_cursor(5);
    BTreeCursor* other_geometry = table_cursor(5, 4000);
    BTreeCursor* older = table_cursor(5);
    BTreeCursor* newer = table_cursor(5);
    for (BTreeCursor* c : {index_there, other_geometry}) (void)spares.give(c);
    (void)spares.give(table_cursor(6));
    const auto older_ticket = spares.give(older);
    (void)spares.give(newer);
    while (full && spares.size() < BTreeCursorSpares::kCapacity) (void)spares.give(table_cursor(7));
    const size_t held = spares.size();
    EXPECT_EQ(spares.take_for(nullptr, 5, 4096, false, false), newer);
    EXPECT_EQ(spares.take_for(nullptr, 5, 4096, false, false), older);
    EXPECT_EQ(spares.peek(older_ticket), nullptr);
    EXPECT_EQ(spares.take_for(nullptr, 5, 4096, false, false), nullptr);
    EXPECT_EQ(spares.take_for(nullptr, 5, 4096, true, false), index_there);
    EXPECT_EQ(spares.take_for(nullptr, 5, 4000, false, false), other_geometry);
    EXPECT_EQ(spares.take_for(nullptr, 8, 4096, false, false), nullptr);
    EXPECT_EQ(spares.size(), held - 4);
    for (BTreeCursor* c : {older, newer, index_there, other_geometry}) (void)spares.give(c);
    EXPECT_EQ(spares.size(), held);
  }
}

TEST(BTreeCursorSpares, AClosedListKeepsNothing) {
  BTreeCursorSpares spares;
  const auto t = spares.give(table_cursor(3));
  spares.close();
  EXPECT_EQ(spares.size(), 0u);
  EXPECT_EQ(spares.peek(t), nullptr);
  // Freed at once (the leak check would tell otherwise).
  EXPECT_EQ(spares.give(table_cursor(4)), 0u);
  EXPECT_EQ(spares.size(), 0u);
  EXPECT_EQ(spares.take_for(nullptr, 4, 4096, false, true), nullptr);
}

}  // namespace
}  // namespace quarn_core::storage
