#pragma once
// Keeps the JSONB of the last four distinct inputs converted within one
// program state, so that a document several JSON functions read is parsed
// once. Eviction is least recently used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::json {

class JsonCache {
 public:
  static constexpr size_t kSlots = 4;

  std::optional<Jsonb> lookup(ValueRef key);
  void insert(ValueRef key, const Jsonb& value);
  // Empties the cache; old entries are released as their slots refill.
  void reset() {
    used_ = 0;
    counter_ = 0;
  }

 private:
  struct Entry {
    Value key;
    Jsonb value;
  };
  void stamp(size_t slot) { ages_[slot] = counter_++; }

  std::array<std::optional<Entry>, kSlots> entries_;
  std::array<size_t, kSlots> ages_{};
  size_t used_ = 0;
  size_t counter_ = 0;
};

class JsonCacheCell {
 public:
  // The JSONB of `key` (a copy the caller may edit), converted in Strict mode
  // on a miss. Conversion failures are returned and cache nothing.
  Result<Jsonb> get_or_insert_with(ValueRef key);
  // Program-state reset.
  void reset();

 private:
  std::optional<JsonCache> cache_;
  bool accessed_ = false;
};

}  // namespace quarn_core::json
