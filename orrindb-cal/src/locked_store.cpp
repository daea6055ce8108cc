#include "orrindb-cal/src/locked_store.h"

#include <string>

#include "orrindb-store/src/store.h"

namespace orrindb_cal {

LockedStore::LockedStore(std::unique_ptr<orrindb_store::OrrinDB> store) : store_(std::move(store)) {}

LockedStore::~LockedStore() = default;

void LockedStore::roll_back_after_throw() const noexcept {
  try {
    (void)store_->execute("ROLLBACK");
  } catch (...) {
    // The operation's own failure is what the caller hears about.
  }
}

orrindb_core::OrrinDbError LockedStore::closed_error(std::string_view operation) {
  return orrindb_core::OrrinDbError::internal(std::string(operation) + ": no store is open");
}

}  // namespace orrindb_cal
