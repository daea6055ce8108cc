#pragma once
// The schema of a database as the open reads it from the schema table: its
// rows as stored, the sequences read from their backing tables and the
// schema cookie. The catalog proper builds its tables, indexes and views
// from these rows.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/sequence.h"

namespace quarn_core {

namespace ext {
class SymbolTable;
}

// One row of the schema table: type, name, tbl_name, rootpage, sql.
struct SchemaRow {
  std::string type;
  std::string name;
  std::string tbl_name;
  int64_t rootpage = 0;
  std::optional<std::string> sql;  // none for automatic indexes
  bool operator==(const SchemaRow&) const = default;
};

// A sequence whose descriptor row lives in a backing table.
struct SequenceBackingTableSource {
  std::string sequence_name;
  std::string table_name;
  int64_t root_page = 0;
};

struct StoredSchema {
  uint32_t version = 0;
  std::vector<SchemaRow> objects;
  std::map<std::string, std::shared_ptr<const schema::Sequence>> sequences;

  // Adds a row read at open. A virtual table whose module `syms` does not
  // know fails with ExtensionError and is not added.
  Result<void> handle_schema_row(SchemaRow row, const ext::SymbolTable& syms);
  // The tables named after the sequence prefix, in row order.
  std::vector<SequenceBackingTableSource> sequence_backing_tables() const;
  const SchemaRow* find(std::string_view type, std::string_view name) const;
};

}  // namespace quarn_core
