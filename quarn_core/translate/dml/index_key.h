#pragma once
// The key of one index entry, computed from a row of the index's table: the
// key values in index-column order (the caller appends the rowid). The
// index build reads the row under a table cursor, the data-change
// statements read it from the row's registers; both come through here, so
// the key an entry is stored under and the key it is later sought or
// deleted under are computed the same way.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::schema {
class BTreeTable;
class Index;
struct IndexColumn;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct SelfTableContext;

// The value of index column `column` for the row `row` (under a table
// cursor, or in registers) into `dest`. A plain column is read as stored;
// an expression, and a generated column, is computed from the row's own
// columns, a generated column then taking its column's affinity.
Result<void> emit_index_column_value(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const SelfTableContext& row, const schema::BTreeTable& table,
                                     const schema::IndexColumn& column, size_t dest);

// Every key value of `index` into dest .. dest + n - 1.
Result<void> emit_index_key_values(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                   const SelfTableContext& row, const schema::BTreeTable& table,
                                   const schema::Index& index, size_t dest);

// The affinity letters of the MakeRecord of an entry of `index` (its key,
// then the rowid): 'E' for a key that is a REAL column of `table`, whose
// whole values the entry then stores as integers as the row does, 'A' for
// the others (an expression's real is stored as a real). None when no key
// is a REAL column.
std::optional<std::string> index_real_letters(const schema::BTreeTable& table, const schema::Index& index);

// The name a UNIQUE violation of `index` reports: "t.a" for one key column,
// "t.(a, b)" for several; an expression column gives its text.
std::string format_unique_violation_desc(std::string_view table_name, const schema::Index& index);

}  // namespace quarn_core::translate
