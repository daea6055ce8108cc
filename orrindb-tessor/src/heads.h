#pragma once
// The memory's open forks as the engine sees them: one group per entity with
// more than one live head, the engine's own namespace left out.
#include <optional>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/substrate.h"

namespace orrindb_tessor {

// Forks of every namespace but "tessor", or only of `namespace_` (exact
// text) when given; the entity is "{subject}/{relation}", the heads in lower-
// case hex in the store's order. One hold of the store lock.
tessor::Result<std::vector<tessor::HeadGroup>> heads(const orrindb_cal::OrrinDbFacade& facade,
                                                     std::optional<std::string_view> namespace_);

}  // namespace orrindb_tessor
