#pragma once
// Rows of sqlite_schema as the DDL compilers write them, and the texts with
// which ParseSchema reads the touched rows back.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}
namespace quarn_core::schema {
class BTreeTable;
}

namespace quarn_core::translate {

class Resolver;
struct CaptureCursor;

// Where a schema change records its rows while the connection captures
// changes.
struct SchemaCapture {
  const Resolver& resolver;
  const CaptureCursor& cdc;
};

enum class SchemaRowType : uint8_t { Table, Index, View, Trigger };
// "table", "index", "view", "trigger".
const char* to_string(SchemaRowType t);

// Appends the instructions that insert one row (type, name, tbl_name,
// rootpage, sql) through `schema_cursor`, already open for writing on
// sqlite_schema. `root_reg` 0 stores the integer 0; no sql stores NULL.
// Fails when the row's registers are past what a record instruction can
// name. With `capture`, the insert is recorded as a change of sqlite_schema
// (the new row as its after image in the modes that keep those).
Result<void> emit_schema_entry(vdbe::ProgramBuilder& program, size_t schema_cursor, SchemaRowType type, std::string_view name,
                       std::string_view tbl_name, size_t root_reg, const std::optional<std::string>& sql,
                       const SchemaCapture* capture = nullptr);

// Deletes the rows of `table` (root page `root` of database `db`) whose
// column `column` equals `name` ignoring ASCII case, and, with `type`,
// whose first column (sqlite_schema's type) equals it exactly: sqlite3
// stores names as written, and a row left behind would point at freed pages.
void emit_delete_rows_named(vdbe::ProgramBuilder& program, const std::shared_ptr<schema::BTreeTable>& table,
                            int64_t root, size_t db, size_t column, const std::string& name,
                            const std::string& table_name, const std::optional<std::string>& type = std::nullopt);

// The rows of main's sqlite_schema that emit_delete_rows_named would delete
// (matched the same way, `type` required), recorded as deletes of
// sqlite_schema before they go.
Result<void> emit_capture_schema_row_deletes(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                             const CaptureCursor& cdc,
                                             const std::shared_ptr<schema::BTreeTable>& schema_table, size_t column,
                                             const std::string& name, const std::string& type);

// `name` as an SQL string literal's contents: every single quote doubled.
std::string escape_sql_string(std::string_view name);

// Names that belong to the engine: "sqlite_" or "__quarn_internal_" first,
// ASCII case ignored.
bool is_reserved_name(std::string_view name);

}  // namespace quarn_core::translate
