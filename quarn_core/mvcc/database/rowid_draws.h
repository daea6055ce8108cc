#pragma once
// The room of a transaction's rowid draws, kept per thread between
// transactions (the draws themselves are MvStore members, rowid_draws.cpp).
#include <vector>

#include "quarn_core/mvcc/database/rowid_allocator.h"

namespace quarn_core::mvcc::database {

// Empties a finished transaction's draws (under its savepoint lock) and
// keeps their room for the thread's next transaction that draws.
void give_back_rowid_draw_room(std::vector<RowidDraw>& draws) noexcept;

}  // namespace quarn_core::mvcc::database
