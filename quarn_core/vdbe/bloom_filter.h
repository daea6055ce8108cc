#pragma once
// BloomFilter: the per-cursor filter a program fills with FilterAdd and asks
// with Filter, to skip lookups whose key is certainly absent. A key of one or
// more values becomes one 64-bit item; equal numbers give equal items
// whether stored as integer or real (1 and 1.0 are one item), text is
// compared byte for byte, and NULLs contribute nothing. The filter never
// grows: more items than it was sized for only raise its false-positive
// rate, never cause a false negative.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarn_common/bloom_bits.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

class BloomFilter {
 public:
  // Sized for `expected_items` at `false_positive_rate` (above 0); the bit
  // positions are seeded at random, so patterns differ from run to run.
  static BloomFilter with_capacity(size_t expected_items, double false_positive_rate);

  // A NULL is not added (the call is still counted).
  void insert_value(ValueRef v);
  // The item of the whole list.
  void insert_values(std::span<const ValueRef> vs);
  // False for NULL, or when the item is certainly absent.
  bool contains_value(ValueRef v) const;
  // False as soon as one value is NULL.
  bool contains_values(std::span<const ValueRef> vs) const;
  // Clears every bit (a new pass over the cursor).
  void clear();

  uint64_t insert_calls() const { return inserts_; }
  size_t bit_count() const { return bits_.bit_count(); }
  size_t hash_count() const { return bits_.hash_count(); }

 private:
  BloomFilter(size_t bits, size_t k, uint64_t seed);
  uint64_t item(std::span<const ValueRef> vs) const;

  quarn_common::BloomBits bits_;
  uint64_t seed_;
  uint64_t inserts_ = 0;
};

}  // namespace quarn_core::vdbe
