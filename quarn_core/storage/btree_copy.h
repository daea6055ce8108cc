#pragma once
// BTreeCopy: every entry of one B-tree appended, in key order, to an empty
// B-tree of the same kind, as stored: no record is decoded into values and
// encoded again and no key is sorted, since the source already holds its
// entries in order. Cells whose payload is whole on their page are copied
// byte for byte. The target is built bottom-up, page after page
// (storage/btree_build.h); a target with a pointer map, which records each
// page's parent, grows instead through appends at its right edge.
//
// A source entry that does not sort strictly after the one before it (a
// damaged tree) ends the copy with Corrupt instead of a misordered target.
//
// Reading the source may wait for I/O: step returns the wait and the next
// call resumes where it stopped. Writes to the target block
// (storage/btree_write.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {
class ImmutableRecord;
}

namespace quarn_core::storage {

class BTreeCursor;
class BTreeBuild;

class BTreeCopy {
 public:
  // Both cursors over trees of the same kind (table, or index with the same
  // key description); `to` over an empty tree.
  BTreeCopy(std::unique_ptr<BTreeCursor> from, std::unique_ptr<BTreeCursor> to);
  ~BTreeCopy();
  BTreeCopy(const BTreeCopy&) = delete;
  BTreeCopy& operator=(const BTreeCopy&) = delete;

  // Done once every entry is in the target.
  io::IOStep<io::Unit> step();
  uint64_t copied() const { return copied_; }

 private:
  Result<void> start();
  // Corrupt unless the entry sorts after the one before; then it becomes
  // the one before.
  Result<void> check_order(std::span<const uint8_t> payload, int64_t rowid);
  Result<void> append(const ImmutableRecord& rec, int64_t rowid);

  std::unique_ptr<BTreeCursor> from_;
  std::unique_ptr<BTreeCursor> to_;
  std::unique_ptr<BTreeBuild> build_;
  size_t to_max_local_ = 0;
  bool started_ = false;
  bool rewound_ = false;
  // The source's current entry is in the target already.
  bool written_ = false;
  uint64_t copied_ = 0;
  std::optional<int64_t> last_rowid_;
  std::vector<uint8_t> last_key_;
  std::vector<ValueRef> key_values_;
};

}  // namespace quarn_core::storage
