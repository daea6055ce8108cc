#pragma once
// An optional T in a block of its own, made the first time a T is put in
// and kept when emptied. For state that most holders never use but that
// would otherwise ride inline in every one of them (a cursor's saved
// position, its progress through an overflow chain): an empty holder pays
// one pointer, and a holder that fills it again and again reuses the block.
#include <memory>
#include <optional>
#include <utility>

namespace quarn_common {

template <class T>
class BoxedOptional {
 public:
  explicit operator bool() const { return box_ && box_->has_value(); }
  T& operator*() { return **box_; }
  const T& operator*() const { return **box_; }
  T* operator->() { return &**box_; }
  const T* operator->() const { return &**box_; }
  // Holders empty it on hot paths, mostly empty already: the emptying is
  // out of line so that the check stays a few instructions.
  void reset() {
    if (box_ && box_->has_value()) [[unlikely]]
      empty_box();
  }
  BoxedOptional& operator=(T&& v) {
    if (!box_) box_ = std::make_unique<std::optional<T>>();
    *box_ = std::move(v);
    return *this;
  }
  // Whether the block was ever made (held memory, tests).
  bool has_block() const { return box_ != nullptr; }

 private:
  [[gnu::noinline, gnu::cold]] void empty_box() { box_->reset(); }
  std::unique_ptr<std::optional<T>> box_;
};

}  // namespace quarn_common
