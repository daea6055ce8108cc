#pragma once
// The documents of one segment deleted since it was written, as a CRoaring
// bitmap of document numbers; stored as the bitmap's portable serialization.
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_fts/error.h"

struct roaring_bitmap_s;

namespace quarn_fts {

class DeleteSet {
 public:
  DeleteSet();
  DeleteSet(const DeleteSet& o);
  DeleteSet& operator=(const DeleteSet& o);
  DeleteSet(DeleteSet&& o) noexcept;
  DeleteSet& operator=(DeleteSet&& o) noexcept;
  ~DeleteSet();

  // Reads stored bytes: every member must be below `max_doc` and there must
  // be `expected_count` of them.
  static Result<DeleteSet> deserialize(std::span<const uint8_t> bytes, uint32_t max_doc, uint64_t expected_count);
  std::vector<uint8_t> serialize() const;

  void add(uint32_t doc);
  bool contains(uint32_t doc) const;
  uint64_t count() const;
  std::vector<uint32_t> members() const;

 private:
  roaring_bitmap_s* bitmap_;
};

}  // namespace quarn_fts
