#pragma once
// Where a module registered as a table-valued function becomes a table of a
// catalog, under the module's name: the catalog a database opens with, whose
// registered tables every later re-read of the schema carries over.
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/schema.h"

namespace quarn_core {

class TableFunctionTarget : public ext::TableValuedFunctionTarget {
 public:
  explicit TableFunctionTarget(schema::Schema& catalog) : catalog_(catalog) {}
  Result<void> add_table_valued_function(std::string_view module_name, std::shared_ptr<ext::VTabImpl> module,
                                         void* table, std::string declaration) override;

 private:
  schema::Schema& catalog_;
};

}  // namespace quarn_core
