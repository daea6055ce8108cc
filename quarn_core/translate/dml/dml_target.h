#pragma once
// The table an INSERT, UPDATE or DELETE writes: found in its database, with
// the refusals every data-change statement shares (engine-owned tables,
// materialized views, virtual tables inside trigger bodies).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/table.h"
#include "quarn_parser/src/ast/name.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class Schema;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
namespace ast = quarn_parser::ast;

enum class DmlEvent : uint8_t { Delete, Insert, Update };

struct DmlTarget {
  size_t db = 0;
  std::shared_ptr<const schema::Schema> schema;
  schema::Table table;
  std::string lookup_name;  // the name as the catalog keys it
};

// `shown` is the table name the refusals show. `schema_change`: the
// engine's own UPDATE of a schema table (ALTER TABLE), which may write it.
// A table that materialized views read marks the program as recording its
// row changes for them (once here, so that other tables pay nothing per row).
Result<DmlTarget> find_dml_target(const Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection, const ast::QualifiedName& name,
                                  std::string_view shown, DmlEvent event, bool schema_change = false);

// Foreign keys enforced on the connection with the table as child or parent.
bool table_in_enforced_fk(const std::shared_ptr<Connection>& connection, const DmlTarget& target);

}  // namespace quarn_core::translate
