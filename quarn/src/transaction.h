#pragma once
// What a connection does, before its next execute or query, about a
// transaction that was left behind: roll it back, commit it, nothing, or
// refuse to go on.
#include <cstdint>

namespace quarn::transaction {

enum class DropBehavior : uint8_t { Rollback = 0, Commit = 1, Idle = 2, Fatal = 3 };

}  // namespace quarn::transaction

namespace quarn {
using transaction::DropBehavior;
}
