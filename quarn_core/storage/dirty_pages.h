#pragma once
// A set of 32-bit page numbers kept as a compressed bitmap, iterated in
// ascending order: the pager's dirty pages and a savepoint's journaled pages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Roaring;

namespace quarn_core::storage {

class DirtyPages {
 public:
  DirtyPages();
  ~DirtyPages();
  DirtyPages(DirtyPages&&) noexcept;
  DirtyPages& operator=(DirtyPages&&) noexcept;
  DirtyPages(const DirtyPages&) = delete;
  DirtyPages& operator=(const DirtyPages&) = delete;

  void insert(uint32_t page);
  bool contains(uint32_t page) const;
  void remove(uint32_t page);
  // Removes every number above `page`.
  void remove_above(uint32_t page);
  void clear();
  size_t size() const;
  bool empty() const { return size() == 0; }
  std::vector<uint32_t> to_vector() const;

 private:
  std::unique_ptr<::Roaring> bits_;
};

}  // namespace quarn_core::storage
