#include "quarn_core/storage/dirty_pages.h"

#include <roaring/roaring.hh>

namespace quarn_core::storage {

DirtyPages::DirtyPages() : bits_(std::make_unique<::Roaring>()) {}
DirtyPages::~DirtyPages() = default;
DirtyPages::DirtyPages(DirtyPages&&) noexcept = default;
DirtyPages& DirtyPages::operator=(DirtyPages&&) noexcept = default;

void DirtyPages::insert(uint32_t page) { bits_->add(page); }
bool DirtyPages::contains(uint32_t page) const { return bits_->contains(page); }
void DirtyPages::remove(uint32_t page) { bits_->remove(page); }
void DirtyPages::remove_above(uint32_t page) {
  if (page == UINT32_MAX) return;
  roaring_bitmap_remove_range_closed(&bits_->roaring, page + 1, UINT32_MAX);
}
void DirtyPages::clear() { *bits_ = ::Roaring(); }
size_t DirtyPages::size() const { return static_cast<size_t>(bits_->cardinality()); }
std::vector<uint32_t> DirtyPages::to_vector() const {
  std::vector<uint32_t> out(size());
  if (!out.empty()) bits_->toUint32Array(out.data());
  return out;
}

}  // namespace quarn_core::storage
