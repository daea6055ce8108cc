/*
 * Owns one CRoaring bitmap per object and keeps the pointer non-null through copies and moves, so
 * the other methods use it unchecked. Stored bytes enter through deserialize, which checks their
 * shape before and after the library parses them.
 */
#include "quarn_fts/delete_set.h"

#include <roaring/roaring.h>

#include <utility>

namespace quarn_fts {

DeleteSet::DeleteSet() : bitmap_(roaring_bitmap_create()) {}
DeleteSet::DeleteSet(const DeleteSet& o) : bitmap_(roaring_bitmap_copy(o.bitmap_)) {}
DeleteSet& DeleteSet::operator=(const DeleteSet& o) {
  if (this != &o) {
    // The copy is taken before the old bitmap is freed; assigning an object to itself must skip
    // this.
    roaring_bitmap_t* copy = roaring_bitmap_copy(o.bitmap_);
    roaring_bitmap_free(bitmap_);
    bitmap_ = copy;
  }
  return *this;
}
// The source receives a new empty bitmap, so it can still be used and its destructor has something
// to free.
DeleteSet::DeleteSet(DeleteSet&& o) noexcept : bitmap_(std::exchange(o.bitmap_, roaring_bitmap_create())) {}
DeleteSet& DeleteSet::operator=(DeleteSet&& o) noexcept {
  // The old bitmap passes to the source, whose destructor frees it.
  std::swap(bitmap_, o.bitmap_);
  return *this;
}
DeleteSet::~DeleteSet() { roaring_bitmap_free(bitmap_); }

Result<DeleteSet> DeleteSet::deserialize(std::span<const uint8_t> bytes, uint32_t max_doc, uint64_t expected_count) {
  // The format opens with one of two cookies; checking it here keeps the
  // bitmap library from printing its complaint about foreign bytes.
  if (bytes.size() < 4) return fail(FtsError::corrupt("malformed deletion bitmap"));
  const uint32_t cookie = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  if (cookie != 12346 && (cookie & 0xffff) != 12347) return fail(FtsError::corrupt("malformed deletion bitmap"));
  // This form keeps the container count less one in the cookie's upper half: 0x0002303b has the
  // low half 12347 and means 3 containers. The other form stores the count in the next four bytes.
  uint64_t containers = (cookie >> 16) + 1;
  if (cookie == 12346) {
    if (bytes.size() < 8) return fail(FtsError::corrupt("malformed deletion bitmap"));
    containers = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                 static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
  }
  // At most 65536 containers of four header bytes each.
  if (containers > 65536 || containers * 4 > bytes.size()) return fail(FtsError::corrupt("malformed deletion bitmap"));
  roaring_bitmap_t* b =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!b) return fail(FtsError::corrupt("malformed deletion bitmap"));
  // `out` takes the parsed bitmap over before the remaining checks, so each failing return frees
  // it. Its own empty bitmap has to go first.
  DeleteSet out;
  roaring_bitmap_free(out.bitmap_);
  out.bitmap_ = b;
  // The parser accepts a bitmap followed by extra bytes; comparing sizes finds them.
  if (roaring_bitmap_portable_size_in_bytes(b) != bytes.size())
    return fail(FtsError::corrupt("deletion bitmap has trailing bytes"));
  const uint64_t n = roaring_bitmap_get_cardinality(b);
  if (n != expected_count) return fail(FtsError::corrupt("deletion bitmap count differs from the index metadata"));
  // An empty bitmap has no maximum to compare, hence the test of n. With a max_doc of 100 the
  // highest number accepted is 99.
  if (n > 0 && roaring_bitmap_maximum(b) >= max_doc) return fail(FtsError::corrupt("deletion bitmap names a missing document"));
  return out;
}

std::vector<uint8_t> DeleteSet::serialize() const {
  std::vector<uint8_t> out(roaring_bitmap_portable_size_in_bytes(bitmap_));
  roaring_bitmap_portable_serialize(bitmap_, reinterpret_cast<char*>(out.data()));
  return out;
}

void DeleteSet::add(uint32_t doc) { roaring_bitmap_add(bitmap_, doc); }
bool DeleteSet::contains(uint32_t doc) const { return roaring_bitmap_contains(bitmap_, doc); }
uint64_t DeleteSet::count() const { return roaring_bitmap_get_cardinality(bitmap_); }
// The library writes count() numbers in ascending order into memory that must already be large
// enough.
std::vector<uint32_t> DeleteSet::members() const {
  std::vector<uint32_t> out(count());
  roaring_bitmap_to_uint32_array(bitmap_, out.data());
  return out;
}

}  // namespace quarn_fts
