#pragma once
// BTreeCursorSpares: the B-tree cursors a connection's statements gave up
// at the end of their runs, kept for the next open in any statement of the
// connection. A statement waiting for its next run then holds no cursor
// object (the memory store keeps dozens prepared, each of them had its
// cursors whole, about a kilobyte each), and a run still opens its cursors
// without allocating: the next open takes a spare whole, its buffers as
// they were.
//
// A spare is parked (BTreeCursor::park): no page pinned, no position, its
// entry in its pager's registry marked parked, the pages of its last path
// kept unpinned. It stays over its tree, so an open of that tree wakes it
// as a parked cursor wakes. The statement that gave a cursor keeps the
// ticket it got, and its next open of that slot finds its own cursor by it
// without a search; a statement that forgets its tickets for a new program
// frees the cursors they still name, and one that goes leaves them here,
// owned by nobody (disown), for the next statement over their trees. A statement's first run takes the newest spare
// over each tree it opens, whoever gave it, so that statements prepared and
// run once each (sixty-four of one text held thirty-two cursors over one
// tree, 24 KB, where one served them all) share a cursor a tree. A slot
// that ran before and lost its cursor takes one that nobody owns, else
// makes one of its own while the list has room: statements run again in
// turn each keep theirs, and none takes another's every run (a statement
// prepared for one call that took a kept statement's cursor so gives it
// back when it goes). Once the list is full, an open takes the
// newest spare over its tree, else the oldest of all, built over its tree
// (BTreeCursor::rebuild_for).
//
// Bounded: kCapacity spares, the oldest freed when a new one comes to a full
// list (a cursor whose buffers grew large gives them up first: trim_for_spares).
//
// Threads and lifetimes. A connection is used by one thread at a time, and
// its spares with it: no lock. The connection owns the spares, and every
// statement holds its connection, so a statement dropped after the close
// still reaches them; the close frees every spare, and a cursor given after
// it is freed at once.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quarn_core::storage {

class BTreeCursor;
class Pager;

class BTreeCursorSpares {
 public:
  // Room for the cursors of a round of the statements a connection keeps
  // prepared (a dozen, two or three cursors each) without freeing one that
  // the next statement of the round would take back.
  static constexpr size_t kCapacity = 32;
  // Names one cursor given, as long as it is here: 0 names none.
  using Ticket = uint64_t;

  BTreeCursorSpares() = default;
  BTreeCursorSpares(const BTreeCursorSpares&) = delete;
  BTreeCursorSpares& operator=(const BTreeCursorSpares&) = delete;
  ~BTreeCursorSpares() { free_all(); }

  // Takes `c`, parked by the caller (park() said true); its ticket, 0 when
  // it was freed instead (the connection closed). When the list is full the
  // oldest spare is freed. Allocates nothing: a run that ends here may have
  // committed.
  Ticket give(BTreeCursor* c) noexcept;
  // The holder of `t` will not ask for its cursor again: it is freed.
  // Nothing when the cursor is gone.
  void drop(Ticket t) noexcept;
  // The holder of `t` goes: its cursor stays, owned by nobody.
  void disown(Ticket t) noexcept {
    if (peek(t)) orphans_ |= uint64_t{1} << (t & kSlotMask);
  }
  // The cursor given under `t` while it is still here.
  BTreeCursor* peek(Ticket t) const {
    const Entry& e = entries_[t & kSlotMask];
    return t != 0 && e.serial == t >> kSlotBits ? e.cursor : nullptr;
  }
  // Takes out the cursor peek(t) named (it is here).
  void remove(Ticket t) { (void)take_at(t & kSlotMask); }
  // The newest spare over tree `root` of `pager` with that usable space and
  // of that kind (an index tree or a table's), taken out; else, when the
  // list is full and `or_any`, the oldest of all, for the caller to build
  // over that tree. Null otherwise (the caller makes a cursor, which joins
  // the list when it is given). `disowned_only`: only a spare nobody owns.
  BTreeCursor* take_for(const Pager* pager, int64_t root, size_t usable, bool index, bool or_any,
                        bool disowned_only = false);
  // Frees every spare; from then on every cursor given is freed.
  void close();
  size_t size() const { return static_cast<size_t>(__builtin_popcountll(used_)); }

 private:
  static constexpr unsigned kSlotBits = 6;
  static constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
  static_assert(kCapacity <= kSlotMask + 1);
  static constexpr uint64_t kFull = kCapacity == 64 ? ~uint64_t{0} : (uint64_t{1} << kCapacity) - 1;
  // What a search compares, beside the cursor, so that it reads no cursor.
  struct Entry {
    BTreeCursor* cursor = nullptr;
    const Pager* pager = nullptr;
    int64_t root = 0;
    // When it was given, counting from 1; 0 for an empty entry.
    uint64_t serial = 0;
    uint32_t usable = 0;
    bool index = false;
  };
  size_t oldest() const;
  BTreeCursor* take_at(size_t slot);
  void free_all() noexcept;
  std::array<Entry, kCapacity> entries_{};
  // A bit per entry in use, and per entry in use that nobody owns.
  uint64_t used_ = 0;
  uint64_t orphans_ = 0;
  uint64_t next_serial_ = 1;
  bool closed_ = false;
};

}  // namespace quarn_core::storage
