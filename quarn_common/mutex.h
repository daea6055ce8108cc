#pragma once
// Mutexes the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, the thread-safety step of scripts/test.sh) proves that
// every field marked GUARDED_BY(mu) is touched only with mu held, that a
// function marked REQUIRES(mu) is called only with mu held, and that locks
// marked ACQUIRED_AFTER(other) are never taken while holding... the other
// way round. libstdc++'s std::mutex carries no such marks, so the locks
// that the analysis follows are these two, which wrap the standard ones and
// behave exactly like them; with GCC the marks expand to nothing.
//
// The standard guards stay as they are: std::lock_guard, std::unique_lock
// and std::shared_lock over these types are specialised below with the
// interface the engine uses and the marks that tell the analysis what they
// hold. (Specialising a standard template for a program's own types is
// allowed.)
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUARN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUARN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUARN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUARN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quarn_common {

// A lock that the analysis follows: Mutex, SharedMutex, or a lock class of
// the engine's own that says so (`using checked_lock = void;`) and carries
// the marks on its lock and unlock functions.
template <class M>
concept CheckedLock = requires { typename M::checked_lock; };

class CAPABILITY("mutex") Mutex {
 public:
  using checked_lock = void;
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  using checked_lock = void;
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return m_.try_lock_shared(); }

 private:
  std::shared_mutex m_;
};

#if defined(__clang__)
namespace detail {

// The state of a unique or shared guard over M: which mutex, and whether it
// is held. Exclusive says which of the two lock calls the guard makes.
template <class M, bool Exclusive>
class GuardBase {
 public:
  GuardBase() noexcept = default;
  explicit GuardBase(M* m, bool owns) noexcept : m_(m), owns_(owns) {}
  GuardBase(GuardBase&& o) noexcept : m_(std::exchange(o.m_, nullptr)), owns_(std::exchange(o.owns_, false)) {}
  GuardBase& operator=(GuardBase&& o) noexcept {
    if (this != &o) {
      release_if_owned();
      m_ = std::exchange(o.m_, nullptr);
      owns_ = std::exchange(o.owns_, false);
    }
    return *this;
  }

  M* mutex() const noexcept { return m_; }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }
  M* release() noexcept {
    owns_ = false;
    return std::exchange(m_, nullptr);
  }

 protected:
  // The marks on the guards say what these do; the analysis does not
  // follow a lock through a pointer member.
  void take() NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (Exclusive) m_->lock();
    else m_->lock_shared();
    owns_ = true;
  }
  bool try_take() NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (Exclusive) owns_ = m_->try_lock();
    else owns_ = m_->try_lock_shared();
    return owns_;
  }
  void give_back() NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (Exclusive) m_->unlock();
    else m_->unlock_shared();
    owns_ = false;
  }
  void release_if_owned() NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) give_back();
  }

  M* m_ = nullptr;
  bool owns_ = false;
};

}  // namespace detail
#endif
}  // namespace quarn_common

// The standard guards over the checked locks, for Clang, whose analysis
// reads their marks; GCC keeps the standard guards, which lock and unlock
// the same way. The analysis checks the code that uses them, not these
// bodies.
#if defined(__clang__)
namespace std {

template <quarn_common::CheckedLock M>
class SCOPED_CAPABILITY lock_guard<M> {
 public:
  using mutex_type = M;
  explicit lock_guard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(M& m, adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~lock_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  M& m_;
};

template <quarn_common::CheckedLock M>
class SCOPED_CAPABILITY unique_lock<M> : public quarn_common::detail::GuardBase<M, true> {
  using Base = quarn_common::detail::GuardBase<M, true>;

 public:
  using mutex_type = M;
  unique_lock() noexcept = default;
  explicit unique_lock(M& m) ACQUIRE(m) : Base(&m, false) { this->take(); }
  unique_lock(M& m, defer_lock_t) noexcept EXCLUDES(m) : Base(&m, false) {}
  unique_lock(M& m, try_to_lock_t) TRY_ACQUIRE(true, m) : Base(&m, false) { this->try_take(); }
  unique_lock(M& m, adopt_lock_t) REQUIRES(m) : Base(&m, true) {}
  unique_lock(unique_lock&&) noexcept = default;
  unique_lock& operator=(unique_lock&&) noexcept = default;
  ~unique_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { this->release_if_owned(); }

  void lock() ACQUIRE() { this->take(); }
  bool try_lock() TRY_ACQUIRE(true) { return this->try_take(); }
  void unlock() RELEASE() { this->give_back(); }
};

template <quarn_common::CheckedLock M>
class SCOPED_CAPABILITY shared_lock<M> : public quarn_common::detail::GuardBase<M, false> {
  using Base = quarn_common::detail::GuardBase<M, false>;

 public:
  using mutex_type = M;
  shared_lock() noexcept = default;
  explicit shared_lock(M& m) ACQUIRE_SHARED(m) : Base(&m, false) { this->take(); }
  shared_lock(M& m, defer_lock_t) noexcept EXCLUDES(m) : Base(&m, false) {}
  shared_lock(M& m, try_to_lock_t) TRY_ACQUIRE_SHARED(true, m) : Base(&m, false) { this->try_take(); }
  shared_lock(M& m, adopt_lock_t) REQUIRES_SHARED(m) : Base(&m, true) {}
  shared_lock(shared_lock&&) noexcept = default;
  shared_lock& operator=(shared_lock&&) noexcept = default;
  ~shared_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { this->release_if_owned(); }

  // The scope is what the analysis sees released; it knows the hold under
  // it was shared.
  void lock() ACQUIRE_SHARED() { this->take(); }
  bool try_lock() TRY_ACQUIRE_SHARED(true) { return this->try_take(); }
  void unlock() RELEASE() { this->give_back(); }
};

}  // namespace std
#endif
