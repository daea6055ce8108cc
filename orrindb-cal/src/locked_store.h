#pragma once
// The facade's store lock: one open memory store behind a mutex, reached
// only through run(), which holds the mutex for exactly one operation.
//
// Sound failure: an operation that throws releases the mutex like any other
// (a std::mutex has no poisoned state), any transaction it left open on the
// store's connection is rolled back, and run() returns the internal error
// "SYS-E001: internal error: <operation>: <what>". Later operations find the
// lock and the store as usable as before.
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orrindb-cal/src/no_throw.h"

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_cal {

class LockedStore {
 public:
  explicit LockedStore(std::unique_ptr<orrindb_store::OrrinDB> store);
  // Closes the store.
  ~LockedStore();
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  // op(store) with the lock held; op returns a Result.
  template <class F>
  auto run(std::string_view operation, F&& op) const noexcept -> std::invoke_result_t<F, orrindb_store::OrrinDB&> {
    return no_throw(operation, [&]() -> std::invoke_result_t<F, orrindb_store::OrrinDB&> {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!store_) return orrindb_core::Err(closed_error(operation));
      try {
        return std::forward<F>(op)(*store_);
      } catch (...) {
        roll_back_after_throw();
        throw;
      }
    });
  }

 private:
  // Ends a transaction an aborted operation may have left open; ROLLBACK
  // without one fails harmlessly and is ignored.
  void roll_back_after_throw() const noexcept;
  static orrindb_core::OrrinDbError closed_error(std::string_view operation);

  mutable std::mutex mutex_;
  const std::unique_ptr<orrindb_store::OrrinDB> store_;
};

}  // namespace orrindb_cal
