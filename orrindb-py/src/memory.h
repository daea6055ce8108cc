#pragma once
// What one OrrinDB object holds: its default namespace, its acting identity
// and the opened store behind the store mutex. Nothing here changes after
// construction; the store changes only under the mutex.
//
// Lock order: a thread may take the interpreter lock while it holds the store
// mutex, and never waits for the store mutex while it holds the interpreter
// lock; callers release the interpreter lock before with_store (binding.h).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"
#include "orrindb-store/src/store.h"

namespace orrindb_py {

class Memory {
 public:
  Memory(std::string ns, std::string actor, std::unique_ptr<orrindb_store::OrrinDB> store)
      : ns_(std::move(ns)), actor_(std::move(actor)), store_(std::move(store)) {}

  const std::string& ns() const { return ns_; }
  const std::string& actor() const { return actor_; }

  // Runs one operation on the store under the store mutex. The mutex is
  // released however the operation ends, so a failed call leaves the object
  // usable.
  template <class F>
  decltype(auto) with_store(F&& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(op)(*store_);
  }

  // Grain writes from a type name and a JSON object of fields. The grains
  // are built without the mutex (building touches no store) and stored
  // under it; add_batch builds every grain before it writes any, in one
  // transaction.
  orrindb_core::Result<orrindb_core::Hash> add(std::string_view grain_type, const orrindb_core::Json& fields) const;
  orrindb_core::Result<std::vector<orrindb_core::Hash>> add_batch(
      const std::vector<std::pair<std::string, orrindb_core::Json>>& items) const;
  // The hash of the grain now holding its value, stored or already there.
  orrindb_core::Result<orrindb_core::Hash> add_if_novel(std::string_view grain_type,
                                                        const orrindb_core::Json& fields) const;

 private:
  const std::string ns_;
  const std::string actor_;
  mutable std::mutex mutex_;
  const std::unique_ptr<orrindb_store::OrrinDB> store_;
};

}  // namespace orrindb_py
