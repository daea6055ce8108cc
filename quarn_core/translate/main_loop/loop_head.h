#pragma once
// The per-table pieces of a loop nest over stored tables: opening the
// cursors an access reads through, the loop head that positions them on the
// first candidate row (a scan, a rowid lookup, a seek into the rowid or an
// index B-tree with its end-of-range test, an IN-list of seeks) and the
// advance at the loop's tail.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
struct TableDesc;
struct IndexDesc;
}  // namespace quarn_core::vdbe

namespace quarn_core::schema {
class BTreeTable;
class Index;
}  // namespace quarn_core::schema

namespace quarn_core::translate {

class TranslateCtx;
class JoinedTable;
struct TableReferences;

std::shared_ptr<const vdbe::TableDesc> table_desc(const std::shared_ptr<schema::BTreeTable>& t);
std::shared_ptr<const vdbe::IndexDesc> index_desc(const std::shared_ptr<schema::Index>& ix);

// Allocates and opens for reading the table cursor (unless a covering index
// serves every column) and the index cursor of the table's access.
Result<void> open_read_cursors(vdbe::ProgramBuilder& program, const JoinedTable& table);

// The table cursor and the index cursor opened for the table, either absent.
std::pair<std::optional<size_t>, std::optional<size_t>> resolve_cursors(const vdbe::ProgramBuilder& program,
                                                                        const JoinedTable& table);

// Emits the loop head of joined table `idx` and resolves its loop-start
// label (a rowid lookup has no loop: its start stays unresolved).
Result<void> emit_loop_head(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                            size_t idx);

// Resolves the table's next label and emits the advance back to its loop
// start (nothing for a rowid lookup).
Result<void> emit_loop_advance(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                               size_t idx);

}  // namespace quarn_core::translate
