#pragma once
// HashBuckets: the rows of a hash table (or of one of its partitions) held
// in memory, compactly, since a hash join's or DISTINCT's memory is mostly
// these rows. Each row is encoded once into an arena of large blocks (bump
// allocation, nothing per value): its chain link, the low half of its hash,
// rowid and counts as varints, integers in as few bytes as they need, texts
// and blobs inline, a payload value that a key holds as a byte naming that
// key. A row is found by its position through a paged table of row
// addresses (no doubling, so no moment with two copies of it) and a 32-bit
// first-row link per hash slot. A position doubles as the row's index into
// per-row side tables such as matched flags.
//
// Chains are in insertion order once relink() has run; add() puts a row at
// the head of its chain (constant time even under many equal keys), which
// lookups that only ask "is it there" do not mind.
//
// The hash given to add() must be hash_join_key() of the row's keys under
// the collations later given to relink(). row() and take() give back no
// hash (0); a caller that needs it computes it from the keys. row() decodes a row into a scratch entry owned by this object:
// the reference stays valid until the next row() or any change, also when
// this object is moved.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

// Bytes appended at their end without the room being zeroed first, in
// blocks that double: spill records, written in place.
class SpillBytes {
 public:
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::span<const uint8_t>() const { return {buf_.get(), size_}; }
  // Room for `n` more bytes at the end, and its start; commit() keeps the
  // bytes written up to `end`.
  uint8_t* room(size_t n) {
    if (cap_ - size_ < n) grow(n);
    return buf_.get() + size_;
  }
  void commit(const uint8_t* end) { size_ = static_cast<size_t>(end - buf_.get()); }
  void release() {
    buf_.reset();
    size_ = cap_ = 0;
  }

 private:
  void grow(size_t n);
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0, cap_ = 0;
};

class HashBuckets {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  HashBuckets() = default;
  explicit HashBuckets(size_t slots) : head_(slots, kNone), tags_(slots, 0) {}
  HashBuckets(HashBuckets&& o) noexcept { *this = std::move(o); }
  // The source is left empty.
  HashBuckets& operator=(HashBuckets&& o) noexcept;

  size_t bucket_count() const { return head_.size(); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The accounted size of every row held.
  uint64_t accounted_size() const { return accounted_; }

  // The first row of `hash`'s slot, kNone for none (or without slots).
  uint32_t first(uint64_t hash) const {
    if (head_.empty()) return kNone;
    const size_t slot = static_cast<uint32_t>(hash) % head_.size();
    return (tags_[slot] & tag_bit(hash)) ? head_[slot] : kNone;
  }
  uint32_t next(uint32_t i) const;

  // Whether row `i` has keys equal to `keys` under the collations; NULL keys
  // equal each other only with `nulls_equal`. (`hash` is the keys' hash,
  // which every row of the chain shares in its slot bits.)
  bool matches(uint32_t i, std::span<const Value> keys, uint64_t hash, std::span<const CollationSeq> collations,
               bool nulls_equal) const;
  // The same for keys read in place (a probe row's registers); NULL equals
  // nothing.
  bool matches(uint32_t i, std::span<const ValueRef> keys, std::span<const CollationSeq> collations) const;
  // The same for one integer key, the usual join's: compared as stored.
  bool matches_integer(uint32_t i, int64_t key, std::span<const CollationSeq> collations) const;
  const HashEntry& row(size_t i) const;
  // Row `i`'s rowid alone, nothing decoded: a join that reads no payload
  // takes only it.
  int64_t rowid(size_t i) const;
  // Row `i` as an entry of its own.
  HashEntry take(size_t i) const;
  // Row `i` into `out`, whose vectors keep their room: a walk over many
  // rows allocates no vector per row.
  void decode(size_t i, HashEntry& out) const;

  void add(const HashEntry& e);
  // The same row from its parts, with no entry built.
  void add(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload);
  // The same outside every chain, the low half of its hash kept where its
  // link goes: relink_kept() chains it, relink() too, before any lookup.
  void append(uint32_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload);
  // append() of a row of one integer key and no payload, with no values
  // to walk: the same bytes.
  void append_integer(uint32_t hash, int64_t rowid, int64_t key);
  // Row `i` as add() encoded it, past its chain link: the form a spill file
  // keeps, copied back by append_encoded() without decoding.
  std::span<const uint8_t> encoded(size_t i) const;
  // Row `i` of one integer key and no payload, the usual build row, in
  // encoded() form with that key, found with one read of its head; false
  // for any other row.
  bool encoded_integer(size_t i, std::span<const uint8_t>& bytes, int64_t& key) const;
  // The keys' hash of row `i` under `collations`.
  uint64_t row_hash(size_t i, std::span<const CollationSeq> collations) const;
  // Appends a row in encoded() form, checked by check_encoded() (which gave
  // `accounted`), outside every chain: relink() before any lookup.
  void append_encoded(std::span<const uint8_t> row, uint64_t accounted);
  // Reads bytes from outside as one row's encoding, exactly: its accounted
  // size, or Corrupt.
  static Result<uint64_t> check_encoded(std::span<const uint8_t> row);
  // A row that check_encoded() accepted, decoded into `out` (hash 0), and
  // its rowid alone.
  static void decode_encoded(std::span<const uint8_t> row, HashEntry& out);
  // The same read in place: the keys and payload values borrowed from the
  // row's bytes into the vectors (their room kept), a payload value that a
  // key holds given as that key; the rowid.
  static int64_t decode_encoded_refs(std::span<const uint8_t> row, std::vector<ValueRef>& keys,
                                     std::vector<ValueRef>& payload);
  // The same, checked in the same walk, for a row of a short head whose
  // values are integers or references to its keys (the usual probe row):
  // false, for check_encoded() to judge, for any other row or one it would
  // not accept as such.
  static bool read_integer_row(std::span<const uint8_t> row, int64_t& rowid, std::vector<ValueRef>& keys,
                               std::vector<ValueRef>& payload);
  static int64_t encoded_rowid(std::span<const uint8_t> row);
  // Appends to `out` a spill record of a row (see HashTable::write_partitions):
  // the low half of its hash, the length of its encoded() form as a varint,
  // and that form.
  static void append_record(SpillBytes& out, uint32_t hash, int64_t rowid, std::span<const Value> keys,
                            std::span<const Value> payload);
  // The same for a row of one integer key and integer payload values (at
  // most 7), with no values to walk: the same bytes.
  static void append_integer_record(SpillBytes& out, uint32_t hash, int64_t rowid, int64_t key,
                                    std::span<const int64_t> payload);
  // Gives the table `slots` slots and chains every row in insertion order.
  void relink(size_t slots, std::span<const CollationSeq> collations);
  // The same from the rows' hashes as given (the low half is enough), one
  // per row in order: no key is decoded or hashed again.
  void relink_by(size_t slots, std::span<const uint32_t> hashes);
  // The same when every row came through append(), from the hashes it kept
  // in the rows' links: no list of hashes beside the rows.
  void relink_kept(size_t slots);
  // Gives back the memory of the rows before `i`, which are not read again;
  // the rows from `i` on stay readable by row() and take(). The slots go at
  // the first call: no lookup and no add after it.
  void release_before(size_t i);
  // Drops the rows, keeping the slot count.
  void clear_rows();
  // Drops rows and slots and gives their memory back.
  void release();

 private:
  static constexpr size_t kPageRows = 4096;

  // A page of row addresses: each is (block - first_block) << 16 | offset.
  // Every row of a page lies in the block that was open when the page began
  // or in a later one, and a row opens at most one block, so the relative
  // block fits in 16 bits; blocks hold at most 64 KiB (a row of its own
  // block starts it), so the offset does too.
  struct AddressPage {
    size_t first_block;
    std::unique_ptr<uint32_t[]> rows;
  };

  // One of 16 bits picked by hash bits the slot does not use (below 2^28
  // slots): a slot's tag word holds the bits of all its rows, so most keys
  // with no row in the table are turned away by the small tag array alone,
  // without reading the slot's rows, which are scattered across memory.
  static uint16_t tag_bit(uint64_t hash) { return static_cast<uint16_t>(1u << (static_cast<uint32_t>(hash) >> 28)); }

  // Room for a new row of `n` bytes (link included), its address recorded.
  uint8_t* new_row(size_t n);
  // A new row with these parts, its link not set; its start.
  uint8_t* encode_row(int64_t rowid, std::span<const Value> keys, std::span<const Value> payload);
  // The same for a row of integers alone and a short head; none, nothing
  // done, for any other row.
  uint8_t* encode_integer_row(uint64_t rowid, std::span<const Value> keys, std::span<const Value> payload);
  // Room for `n` bytes, and the block it lies in.
  uint8_t* allocate(size_t n, size_t& block);
  uint8_t* address(size_t i) const {
    const AddressPage& pg = pages_[i / kPageRows];
    const uint32_t a = pg.rows[i % kPageRows];
    return blocks_[pg.first_block + (a >> 16)].get() + (a & 0xFFFF);
  }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cursor_ = nullptr;
  size_t room_ = 0;
  size_t open_block_ = 0;  // the block small rows go to, while room_ > 0
  size_t next_block_size_ = 0;
  std::vector<AddressPage> pages_;
  size_t count_ = 0;
  std::vector<uint32_t> head_;
  std::vector<uint16_t> tags_;  // per slot, beside head_
  uint64_t accounted_ = 0;
  // For release_before: per address page, the lowest block any row of it or
  // of a later page lies in (blocks are not in row order: a large row opens
  // its own block while the small ones after it fill an earlier one).
  std::vector<size_t> min_block_from_;
  // On the heap, so that a row handed out stays put when this object moves
  // (partition records live in a vector).
  mutable std::unique_ptr<HashEntry> scratch_;
};

}  // namespace quarn_core::vdbe
