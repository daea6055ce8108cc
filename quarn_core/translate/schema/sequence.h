#pragma once
// Sequences: CREATE SEQUENCE and DROP SEQUENCE, and nextval and setval,
// which read and write the sequence's backing table
// "__quarn_internal_seq_<name>" (one row per value handed out, the
// watermark at the end in the increment's direction, compacted to one row
// after each call).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::schema {
struct Sequence;
class Schema;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct TableReferences;

Result<void> translate_create_sequence(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                       const quarn_parser::ast::Stmt::CreateSequence& stmt);
Result<void> translate_drop_sequence(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const quarn_parser::ast::Stmt::DropSequence& stmt);

// "__quarn_internal_seq_" + name.
std::string sequence_backing_table_name(std::string_view name);

// Creates the backing table of `seq` in database `db` with its first row
// (start, not yet handed out) and its schema row through `schema_cursor`,
// open for writing on sqlite_schema, and reads the table into the catalog.
Result<void> emit_sequence_backing_table(vdbe::ProgramBuilder& program, size_t db, size_t schema_cursor,
                                         const schema::Sequence& seq);

// Removes sequence `name` (lower-cased) of `schema`: its backing table's
// schema row and B-tree, and the catalog entry. False, with nothing
// emitted, when the sequence or its backing table is missing.
Result<bool> emit_drop_sequence_cleanup(vdbe::ProgramBuilder& program, const schema::Schema& schema, size_t db,
                                        const std::string& name);

// The next value of `seq` into `target`; `name_reg` holds its name as text.
Result<void> emit_disk_read_nextval(vdbe::ProgramBuilder& program, const schema::Schema& schema, size_t db,
                                    const schema::Sequence& seq, size_t target, size_t name_reg);

// Moves the watermark of `seq` to the integer in `value_reg` when it lies
// beyond it (a supplied value: an explicit rowid of an AUTOINCREMENT table
// in the multi-version mode); `value_reg` is left as it is.
Result<void> emit_disk_advance_past(vdbe::ProgramBuilder& program, const schema::Schema& schema, size_t db,
                                    const schema::Sequence& seq, size_t value_reg);

// After an implicit AUTOINCREMENT sequence moved to the integer in
// `value_reg`: its table's sqlite_sequence row becomes (table, value), one
// row however many there were. Nothing for other sequences, or without
// sqlite_sequence.
Result<void> emit_autoincrement_sqlite_sequence_sync(vdbe::ProgramBuilder& program, const schema::Schema& schema,
                                                     size_t db, std::string_view sequence, size_t value_reg);

// nextval('[db.]name') and setval('[db.]name', value [, is_called]) into
// `target`.
Result<void> translate_sequence_function(vdbe::ProgramBuilder& program,
                                         const quarn_parser::ast::ExprList& args,
                                         const TableReferences* refs, const Resolver& resolver, size_t target,
                                         bool is_setval);

}  // namespace quarn_core::translate
