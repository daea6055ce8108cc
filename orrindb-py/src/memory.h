#pragma once
// What one OrrinDB object holds: its default namespace, its acting identity
// and the CAL bridge (OrrinDbFacade) that owns the opened store behind the
// store mutex. The facade is the one owner of that mutex: the methods that
// reach the store directly and the CAL queries that reach it through the
// facade take the same lock, each for one operation. Nothing here changes
// after construction; the store changes only under the mutex.
//
// Lock order: a thread may take the interpreter lock while it holds the store
// mutex, and never waits for the store mutex while it holds the interpreter
// lock; callers release the interpreter lock before with_store (binding.h).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-core/grain_common.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"
#include "orrindb-store/src/store.h"

namespace orrindb_py {

class Memory {
 public:
  // The facade's default namespace is a copy of `ns`: CAL writes that name
  // none land where the object's own writes do.
  Memory(std::string ns, std::string actor, std::unique_ptr<orrindb_store::OrrinDB> store)
      : ns_(std::move(ns)), actor_(std::move(actor)), facade_(std::move(store), ns_) {}

  const std::string& ns() const { return ns_; }
  const std::string& actor() const { return actor_; }
  const orrindb_cal::OrrinDbFacade& facade() const { return facade_; }

  // Runs one operation, which returns a Result, on the store under the store
  // mutex. The mutex is released however the operation ends, so a failed
  // call leaves the object usable; an exception thrown inside becomes the
  // internal error "SYS-E001: internal error: ...".
  template <class F>
  auto with_store(F&& op) const {
    return facade_.with_store("OrrinDB method", std::forward<F>(op));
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
  const orrindb_cal::OrrinDbFacade facade_;
};

}  // namespace orrindb_py
