#pragma once
// HashEntry: one row of a hash table (a hash join's build row, a buffered
// probe row, a DISTINCT key) as values, with the cheap size that budget
// decisions use; and the key hash and key equality every hash table matches
// rows by. Rows are stored, and spilled, in HashBuckets' compact encoding.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

struct HashEntry {
  std::vector<Value> key_values;
  std::vector<Value> payload_values;
  uint64_t hash = 0;
  int64_t rowid = 0;

  // 16, plus per value 1 for NULL, 8 for a number, the byte length of a
  // text or blob.
  uint64_t accounted_size() const;
};

uint64_t accounted_value_size(const ValueRef& v);

// The key hash: values that values_equal() calls equal column by column hash
// alike (1 and 1.0, -0.0 and 0, 'ABC' and 'abc' under NOCASE, 'a  ' and 'a'
// under RTRIM). Key columns past the collation list use BINARY. A custom
// collation cannot be hashed; tables refuse it when they are created.
// `seed` picks one of a family of such hashes (a bloom filter seeds its own).
uint64_t hash_join_key(std::span<const ValueRef> keys, std::span<const CollationSeq> collations, uint64_t seed = 0);
uint64_t hash_join_key(std::span<const Value> keys, std::span<const CollationSeq> collations);

// Key equality of one column: NULL equals nothing; numbers exactly (an
// integer equals a real only when the real is exactly that integer); texts
// under the collation; blobs bytewise; different kinds never.
bool values_equal(const ValueRef& a, const ValueRef& b, CollationSeq collation);

}  // namespace quarn_core::vdbe
