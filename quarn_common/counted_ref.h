#pragma once
// A counted reference to an object that carries its own count, used as a
// shared pointer is (copies share the object; the last one to go frees it)
// but one pointer wide and with no control block beside the object: for
// objects held by the thousand (a version's record, an index entry's key),
// where a shared pointer's block puts each one a size class up and its
// handle takes two words.
//
// The object derives from RefCount; Free frees it (delete by default, or
// whatever matches the way it was made). Holders that keep the pointer in a
// word of their own give a reference up with release_to_raw and take it
// back with adopt_raw.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quarn_common {

template <class T, class Free>
class CountedRef;

// The count: 0 while no handle holds the object. Objects that carry one are
// not copied with it (a copy is an object of its own, counted apart).
class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

 protected:
  ~RefCount() = default;

 private:
  template <class T, class Free>
  friend class CountedRef;
  mutable std::atomic<uint32_t> refs_{0};
};

template <class T, class Free = std::default_delete<const T>>
class CountedRef {
 public:
  CountedRef() = default;
  CountedRef(std::nullptr_t) noexcept {}  // NOLINT: null converts, as for a shared pointer
  CountedRef(const CountedRef& o) noexcept : p_(o.p_) { hold(p_); }
  CountedRef(CountedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CountedRef& operator=(CountedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CountedRef() { release(); }

  // The first handle of an object no handle holds yet.
  static CountedRef adopt_new(const T* fresh) noexcept { return share_raw(fresh); }
  // A new object; throws std::bad_alloc as std::make_shared does.
  template <class... Args>
  static CountedRef make(Args&&... args) {
    return adopt_new(new T(std::forward<Args>(args)...));
  }
  // A handle sharing `p` (one reference more).
  static CountedRef share_raw(const T* p) noexcept {
    hold(p);
    return CountedRef(p);
  }
  // The handle that takes over a reference given up by release_to_raw.
  static CountedRef adopt_raw(const T* p) noexcept { return CountedRef(p); }
  // Gives up this handle's reference without dropping it; the handle is
  // empty afterwards.
  const T* release_to_raw() noexcept { return std::exchange(p_, nullptr); }

  const T* get() const noexcept { return p_; }
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    release();
    p_ = nullptr;
  }
  // The handles holding the object (0 for none).
  long use_count() const noexcept { return p_ ? static_cast<long>(count(p_).load(std::memory_order_relaxed)) : 0; }

  friend bool operator==(const CountedRef& a, const CountedRef& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const CountedRef& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
  // By address, as shared pointers order.
  friend std::strong_ordering operator<=>(const CountedRef& a, const CountedRef& b) noexcept {
    return std::compare_three_way{}(a.p_, b.p_);
  }

 private:
  explicit CountedRef(const T* p) noexcept : p_(p) {}
  static std::atomic<uint32_t>& count(const T* p) noexcept { return static_cast<const RefCount*>(p)->refs_; }
  static void hold(const T* p) noexcept {
    if (p != nullptr) count(p).fetch_add(1, std::memory_order_relaxed);
  }
  // The release drop and the acquire before the free in one step, as a
  // shared pointer does.
  void release() noexcept {
    if (p_ != nullptr && count(p_).fetch_sub(1, std::memory_order_acq_rel) == 1) Free{}(p_);
  }
  const T* p_ = nullptr;
};

}  // namespace quarn_common
