#pragma once
// The memory file's tables and indexes: the statements every open runs, in
// this order, each idempotent. They are the whole schema of the store; no
// other statement of the store changes it (apart from dropping the index a
// former text search left behind, legacy_index_drop).
#include <array>
#include <string_view>

namespace orrindb_store {

inline constexpr size_t kSchemaStatementCount = 22;
extern const std::array<std::string_view, kSchemaStatementCount> kSchemaStatements;

// Files written when text search used the engine's full-text index method
// carry an index of this name; open removes it and ignores the failure on
// every other file.
inline constexpr std::string_view kLegacyIndexDrop = "DROP INDEX idx_fts";

}  // namespace orrindb_store
