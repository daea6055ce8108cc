#pragma once
// The store operations the bridge calls that the memory store does not
// offer yet: supersede, forget, open forks and the telemetry budget note.
// Each is one function here with the shape the store will give it, so that
// the facade and its sinks are written against their final calls; until the
// store has the operation, the function fails with an internal error naming
// what is missing ("... not available"), the fork listing answers with no
// forks, and the budget note, which never fails, does nothing. Supersede,
// forget and the fork listing call the store's operations by themselves
// once the store declares them; the budget note becomes a one-line call
// when its store operation arrives. When
// all have arrived, this file goes.
//
// Every function is called with the facade's store lock held.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/grain.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_cal::pending_store {

using orrindb_core::Hash;
using orrindb_core::Result;

// One entity key with more than one live head.
struct ForkGroup {
  std::string ns;
  std::string subject;
  std::string relation;
  std::vector<Hash> heads;
};

// Stores `grain` as the successor of `old_hash` (setting its derived_from to
// that hash); MEM-E001 for an unknown old hash, MEM-E002 for one already
// superseded.
Result<Hash> supersede(orrindb_store::OrrinDB& store, const Hash& old_hash, orrindb_core::GrainRecord&& grain);

// Removes the grain everywhere; MEM-E001 for an unknown hash.
Result<void> forget(orrindb_store::OrrinDB& store, const Hash& hash);

// Whether the two functions above reach the store's own operations.
bool store_has_supersede_and_forget();

// Every entity key with more than one live head. While the store has no
// listing of its own, none.
Result<std::vector<ForkGroup>> open_forks(orrindb_store::OrrinDB& store);
// Whether the function above reaches the store's own listing.
bool store_has_open_forks();

// Counts one budget sample (and one overflow) in the telemetry file, when
// the store has one.
Result<void> note_budget(orrindb_store::OrrinDB& store, bool overflowed);

}  // namespace orrindb_cal::pending_store
