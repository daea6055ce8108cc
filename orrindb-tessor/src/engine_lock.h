#pragma once
// The engine lock: one mutex per memory file, held by every operation that
// loads the engine state, changes it and stores it back (a pass, a review,
// an apply, a rollback), from the load to the store. Without it two such
// operations from two threads would each store their own copy and one
// change would be lost. The store lock stays per store call underneath; the
// engine lock is always taken first and is never taken while the store lock
// is held.
#include <memory>
#include <mutex>
#include <string>

#include "orrindb-cal/src/orrindb_facade.h"

namespace orrindb_tessor {

// The lock of the memory file behind `facade`: the same mutex for every
// facade over the same file (by its canonical path), kept while anyone
// holds it.
std::shared_ptr<std::mutex> engine_lock(const orrindb_cal::OrrinDbFacade& facade);

// The lock of the memory file at `path`.
std::shared_ptr<std::mutex> engine_lock_for_path(const std::string& path);

// Holds the engine lock of a memory for its own lifetime.
class EngineLockGuard {
 public:
  explicit EngineLockGuard(const orrindb_cal::OrrinDbFacade& facade) : mutex_(engine_lock(facade)), lock_(*mutex_) {}

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace orrindb_tessor
