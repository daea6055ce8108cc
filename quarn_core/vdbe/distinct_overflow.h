#pragma once
// DistinctOverflow: the keys a hash DISTINCT meets once its in-memory table
// is full, kept in an index B-tree on a private temporary database. Each key
// costs one seek (and one insert when new); memory is the private pager's
// cache, sized from cache_size, so a DISTINCT over many keys stays within
// the cache however many keys it meets. Keys compare as index entries do:
// under their collations, NULL equal to NULL, 1 equal to 1.0 - the same
// equality as the hash table's, so a key lives in exactly one of the two.
//
// States: Start --open--> Ready. Every call that waits for I/O keeps its
// progress here; called again with the same keys after the wait, it goes on.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
}  // namespace quarn_core::storage

namespace quarn_core::vdbe {

class DistinctOverflow {
 public:
  // `cache_pages`: the private pager's page cache.
  static Result<std::unique_ptr<DistinctOverflow>> create(const std::shared_ptr<storage::Pager>& main,
                                                          uint32_t page_size, size_t cache_pages,
                                                          std::span<const CollationSeq> collations,
                                                          uint8_t temp_store);
  ~DistinctOverflow();
  DistinctOverflow(const DistinctOverflow&) = delete;
  DistinctOverflow& operator=(const DistinctOverflow&) = delete;

  // True when the key is new (and now stored), false for a duplicate. A
  // call that waited is made again with the same key.
  io::IOStep<bool> insert_if_new(std::span<const ValueRef> keys);
  io::IOStep<bool> insert_if_new(std::span<const Value> keys);
  // How many rows of the table that filled up are in the index already: the
  // caller moves them with insert_if_new, one after the other.
  size_t moved = 0;
  uint64_t size() const { return rows_; }

 private:
  DistinctOverflow(io::TempFile file, std::shared_ptr<storage::Pager> pager, std::vector<CollationSeq> collations);
  io::IOStep<io::Unit> open();

  enum class Phase : uint8_t { Start, Create, Ready, Insert };
  io::TempFile file_;
  std::shared_ptr<storage::Pager> pager_;
  std::vector<CollationSeq> collations_;
  std::unique_ptr<storage::BTreeCursor> cursor_;
  ImmutableRecord record_;        // the key being inserted, its buffer reused
  std::vector<ValueRef> values_;  // a key of values as the seek takes it
  Phase phase_ = Phase::Start;
  uint64_t rows_ = 0;
};

}  // namespace quarn_core::vdbe
