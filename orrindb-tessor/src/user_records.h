#pragma once
// What the reads of user grains share with anything that reads the same
// rows another way (a benchmark running the same statements elsewhere):
// the records built blob by blob, and the set of hashes a log walk has met.
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "tessor/src/model.h"
#include "tessor/src/substrate.h"

namespace orrindb_tessor::detail {

using orrindb_core::GrainType;
using orrindb_core::Hash;
using orrindb_core::OrrinDbError;
using tessor::GrainRecord;
using tessor::GrainSelection;

// The hashes a log walk has met, in one flat table rather than a node per
// hash: a walk over a hundred thousand grains otherwise spends more on the
// set's allocations than on the reads. Open addressing over a power-of-two
// table of 8-byte slots: a hash the walk's caller kept a record of is held
// by the address of that record's digest, so the usual hash costs the
// slot alone where its digest took 32 bytes; any other (a row that named
// no grain of the type, a grain the caller passed over) is kept in a list
// beside the table, and its slot holds its place there.
class SeenHashes {
 public:
  explicit SeenHashes(size_t expected) {
    size_t n = 16;
    while (!fits(expected, n)) n *= 2;
    slots_.resize(n);
  }

  bool contains(const Hash& h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(h.bytes().data()) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) return false;
      if (same_digest(digest_of(slots_[i]), h.bytes().data())) return true;
    }
  }
  // `h`, not met before, held by `kept` (its digest's bytes, which outlive
  // the set) or, without them, by a copy of its own.
  void insert(const Hash& h, const uint8_t* kept) {
    if (!fits(count_ + 1, slots_.size())) grow();
    uint64_t slot = 0;
    if (kept) {
      slot = reinterpret_cast<uintptr_t>(kept);
    } else {
      slot = kOwn | own_.size();
      own_.push_back(h);
    }
    place(slots_, slot, slot_of(h.bytes().data()));
    ++count_;
  }

 private:
  // A slot holds nothing, the address of a kept digest (below kOwn, as
  // every address is), or kOwn with a place in own_.
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kOwn = uint64_t{1} << 63;

  // At most four fifths full: the slots are the set's whole memory, and
  // the digests spread evenly, so probe runs stay short.
  static bool fits(size_t count, size_t slots) { return count * 5 <= slots * 4; }
  // The digest's first eight bytes, as evenly spread as the digest.
  static uint64_t slot_of(const uint8_t* digest) {
    uint64_t x;
    std::memcpy(&x, digest, sizeof x);
    return x;
  }
  // Digest equality a word at a time: a call to memcmp cost more, made
  // twice or more per log row.
  static bool same_digest(const uint8_t* a, const uint8_t* b) {
    uint64_t x[4], y[4];
    static_assert(sizeof x == Hash::kSize);
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  const uint8_t* digest_of(uint64_t slot) const {
    return slot & kOwn ? own_[slot & ~kOwn].bytes().data() : reinterpret_cast<const uint8_t*>(slot);
  }
  static void place(std::vector<uint64_t>& slots, uint64_t slot, uint64_t at) {
    const size_t mask = slots.size() - 1;
    size_t i = at & mask;
    while (slots[i] != kEmpty) i = (i + 1) & mask;
    slots[i] = slot;
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2);
    for (const uint64_t slot : slots_)
      if (slot != kEmpty) place(bigger, slot, slot_of(digest_of(slot)));
    slots_ = std::move(bigger);
  }

  std::vector<uint64_t> slots_;
  std::vector<Hash> own_;
  size_t count_ = 0;
};

// The records of one read of user grains, built blob by blob as the blobs
// arrive, so that no decoded grain outlives its own step.
class UserRecords {
 public:
  UserRecords(GrainType type, bool whole_log, const GrainSelection& sel)
      : type_(type), whole_log_(whole_log), sel_(sel) {}

  // False when the blob does not decode: the namespace read fails on it, as
  // the store's own reads do; the log walk passes over what it cannot read.
  // `kept`, when given, learns the new record's digest, or nullptr when
  // the grain made no record.
  bool take(const Hash& key, std::span<const uint8_t> blob, const uint8_t** kept = nullptr);

  void reserve(size_t n) { out_.reserve(n); }
  const std::optional<OrrinDbError>& error() const { return error_; }

  std::vector<GrainRecord> finish() &&;

 private:
  GrainType type_;
  bool whole_log_;
  const GrainSelection& sel_;
  std::set<std::string, std::less<>> derived_;
  // Every record of the read keeps its texts and fields here.
  tessor::RecordStorage buffer_ = tessor::RecordStorage::make();
  std::vector<GrainRecord> out_;
  // Every grain is viewed into this one: its lists keep their capacity.
  orrindb_core::ViewedGrain grain_;
  MappingScratch scratch_;
  std::optional<OrrinDbError> error_;
};

}  // namespace orrindb_tessor::detail
