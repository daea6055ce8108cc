#pragma once
// Grain blobs read in bulk for readers that decode many grains at once:
// every blob of a read packed into one buffer, so that a read of a hundred
// thousand grains makes a handful of allocations rather than one per grain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_error.h"

namespace orrindb_store {

class OrrinDB;

// Bytes appended one blob after another into storage that keeps its
// capacity across clears, each blob in one copy: a vector's insert or
// resize cost as much again as the copy of a blob of a few hundred bytes.
class BlobBytes {
 public:
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Appends `b`; answers where it starts.
  size_t append(std::span<const uint8_t> b) {
    const size_t at = size_;
    if (b.size() > capacity_ - at) grow(at + b.size());
    if (!b.empty()) std::memcpy(data_.get() + at, b.data(), b.size());
    size_ = at + b.size();
    return at;
  }

 private:
  void grow(size_t need) {
    const size_t cap = std::max(need, 2 * capacity_);
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct GrainBlobs {
  struct Entry {
    orrindb_core::Hash hash;  // the key the row is stored under
    size_t offset = 0;
    size_t size = 0;
    // An operation-log read names grains that may be gone, or of another
    // type than the one asked for: those come without a blob.
    bool present = false;
  };
  BlobBytes bytes;
  std::vector<Entry> entries;
  // The sequence of the last row read (the operation log's, or the grains
  // table's for a page of a namespace read): the next batch starts there.
  int64_t last_op_seq = 0;

  std::span<const uint8_t> blob(const Entry& e) const { return {bytes.data() + e.offset, e.size}; }

  // What a read of the operation log keeps of a batch between its two
  // statements, here so that a walk reusing this buffer allocates it once.
  struct LogRow {
    int64_t op_seq;
    bool exact;  // the cell is exactly a hash: it equals a grain's hash cell only when the hashes are equal
  };
  struct Scanned {
    orrindb_core::Hash hash;
    size_t offset = 0;
    size_t size = 0;
    bool present = false;
  };
  std::vector<LogRow> log_rows;
  std::vector<Scanned> scanned;
  std::vector<uint32_t> by_hash;
};

// Blobs undecoded, keyed by their row's hash; each call runs its statements
// on the store's connection, each stepped to its end.

// Every grain of `ns` and `type`, superseded ones included, newest first, at
// most `limit`; a row whose hash cell is no hash gets the zero hash.
Result<GrainBlobs> namespace_blobs(OrrinDB& store, std::string_view ns, orrindb_core::GrainType type, int64_t limit);
// One page of the same read into `out` (cleared first, its capacity kept):
// the grains with a sequence below `before` (all when `before` is
// nothing), newest first, at most `limit`; `out.last_op_seq` is the
// sequence of the last row read, where the next page starts. Every row has
// an entry; one whose blob cell holds no blob is not `present`.
Result<void> namespace_blobs_into(OrrinDB& store, std::string_view ns, orrindb_core::GrainType type,
                                  std::optional<int64_t> before, int64_t limit, GrainBlobs& out);
// The sequence of the last of the first `limit` operation-log rows; 0 for an
// empty log.
Result<int64_t> log_bound(OrrinDB& store, int64_t limit);
// The operation-log rows after `after` up to `upto`, forgets left out,
// ascending, at most `max_rows`: each with its grain's blob while that grain
// is stored and of `type`, as the blob's header names it. A hash cell that
// is no hash fails the read.
Result<GrainBlobs> log_blobs(OrrinDB& store, int64_t after, int64_t upto, orrindb_core::GrainType type,
                             int64_t max_rows);
// The same into `out`, cleared first: its buffers keep their capacity, so a
// walk that reuses one buffer for every batch allocates it once.
Result<void> log_blobs_into(OrrinDB& store, int64_t after, int64_t upto, orrindb_core::GrainType type,
                            int64_t max_rows, GrainBlobs& out);

}  // namespace orrindb_store
