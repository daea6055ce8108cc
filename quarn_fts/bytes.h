#pragma once
// Immutable bytes held by shared ownership: a view into a file's contents
// keeps those contents alive after the directory has replaced or dropped them.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_fts {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> data)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(data))), size_(owner_->size()) {}
  Bytes(std::shared_ptr<const std::vector<uint8_t>> owner, size_t offset, size_t size)
      : owner_(std::move(owner)), offset_(offset), size_(size) {}
  static Bytes copy_of(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes copy_of(std::string_view s) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  // Bytes [start, start + len) of this view, sharing the owner; the caller
  // keeps the range inside the view.
  Bytes slice(size_t start, size_t len) const { return Bytes(owner_, offset_ + start, len); }
  std::vector<uint8_t> to_vector() const { return {span().begin(), span().end()}; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace quarn_fts
