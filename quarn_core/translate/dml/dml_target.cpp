#include "quarn_core/translate/dml/dml_target.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

// The found table's catalog name decides, so that every spelling of the
// schema table and of the internal prefix is caught.
bool is_protected_table(const std::string& found_name) {
  for (const char* schema_table : {"sqlite_schema", "sqlite_master", "sqlite_temp_schema", "sqlite_temp_master"}) {
    if (quarn_common::eq_ignore_ascii_case(found_name, schema_table)) return true;
  }
  return (found_name.size() >= 17 && quarn_common::eq_ignore_ascii_case(std::string_view(found_name).substr(0, 17), "__quarn_internal_"));
}

// Statements the engine runs for itself may write its own tables.
bool exempt_from_system_refusal(const vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& c) {
  return program.internal_origin || (c && c->is_mvcc_bootstrap_connection.load(std::memory_order_acquire));
}

}  // namespace

Result<DmlTarget> find_dml_target(const Resolver& resolver, const vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection, const ast::QualifiedName& name,
                                  std::string_view shown, bool schema_change) {
  const std::string& written = name.name.value;
  const size_t db = name.db_name ? QTRY(resolver.resolve_database_id(name))
                                 : QTRY(resolver.resolve_existing_table_database_id(written));
  auto schema = QTRY(resolver.schema_of(db));
  if (!schema) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  std::string lookup = schema::Schema::normalize_table_lookup_name(written);
  auto found = schema->get_table(lookup);
  if (!found) {
    if (schema->get_view(lookup)) {
      return Err(TolveError::parse(fmt::format("cannot modify {} because it is a view", shown)));
    }
    return Err(TolveError::parse(fmt::format("no such table: {}", shown)));
  }
  if (const auto* vt = found->virtual_table()) QTRY_VOID((*vt)->require_module());
  if (found->virtual_table() && program.trigger()) {
    return Err(TolveError::parse(fmt::format("unsafe use of virtual table \"{}\"", shown)));
  }
  const std::string& catalog_name = found->btree() ? (*found->btree())->name : lookup;
  if ((is_protected_table(lookup) || is_protected_table(catalog_name)) &&
      !schema_change && !exempt_from_system_refusal(program, connection)) {
    return Err(TolveError::parse(fmt::format("table {} may not be modified", shown)));
  }
  if (schema->is_materialized_view(lookup)) {
    return Err(TolveError::parse(fmt::format("cannot modify materialized view {}", shown)));
  }
  // Materialized views live in main only.
  if (db == 0 && !schema_change) {
    if (auto views = schema->get_dependent_materialized_views(lookup); !views.empty()) {
      return Err(schema::materialized_view_write_refusal(shown, views));
    }
  }
  return DmlTarget{db, std::move(schema), std::move(*found), std::move(lookup)};
}

bool table_in_enforced_fk(const std::shared_ptr<Connection>& connection, const DmlTarget& target) {
  const bool fks_on = connection && connection->foreign_keys_enabled.load(std::memory_order_acquire);
  return fks_on && (target.schema->has_child_fks(target.lookup_name) ||
                    target.schema->any_resolved_fks_referencing(target.lookup_name));
}

}  // namespace quarn_core::translate
