/*
 * Resolves the table that a data-change statement names and refuses the ones it may not write. The
 * refusals run in a fixed order: missing table or plain view, virtual table, engine-owned table,
 * materialized view, then tables whose dependent views could not follow the change. A success
 * hands back the database index, the schema and the normalized name, which the foreign key test
 * later uses for its own lookups. The one lasting effect on the program is the flag that makes it
 * record row changes for views.
 */
#include "quarn_core/translate/dml/dml_target.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

// The found table's catalog name decides, so that every spelling of the
// schema table and of the internal prefix is caught.
bool is_protected_table(std::string_view found_name) {
  // Every write asks, twice: the names' lengths are known here rather than
  // counted out of C strings on each call.
  using namespace std::string_view_literals;
  for (const std::string_view schema_table :
       {"sqlite_schema"sv, "sqlite_master"sv, "sqlite_temp_schema"sv, "sqlite_temp_master"sv}) {
    if (quarn_common::eq_ignore_ascii_case(found_name, schema_table)) return true;
  }
  constexpr std::string_view kInternal = "__quarn_internal_";
  // The length test comes first, so a shorter name is refused at once: "__QUARN_INTERNAL_x"
  // matches on its first 17 characters, while "__quarn_internal" has only 16 and does not.
  return found_name.size() >= kInternal.size() &&
         quarn_common::eq_ignore_ascii_case(found_name.substr(0, kInternal.size()), kInternal);
}

// Statements the engine runs for itself may write its own tables.
bool exempt_from_system_refusal(const vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& c) {
  // A null connection is accepted and grants no exemption; the program's own mark is then the only
  // way through.
  return program.internal_origin || (c && c->is_mvcc_bootstrap_connection.load(std::memory_order_acquire));
}

const char* stale_views_verb(DmlEvent event) {
  switch (event) {
    case DmlEvent::Delete: return "DELETE from";
    case DmlEvent::Insert: return "INSERT into";
    case DmlEvent::Update: return "UPDATE";
  }
  return "UPDATE";
}

// The views that read the table can take its changes: none has a state
// table of another version, each has a circuit, and the table's rows can be
// read back as the views see them.
Result<void> check_views_keepable(const schema::Schema& catalog, const schema::Table& table, std::string_view shown,
                                  const std::vector<std::string>& views, DmlEvent event) {
  std::vector<std::string> stale;
  for (const auto& v : views) {
    // The second test keeps a view that is listed twice from being named twice in the message.
    if (catalog.incompatible_materialized_views.contains(v) && std::ranges::find(stale, v) == stale.end()) {
      stale.push_back(v);
    }
  }
  // Refusing after the loop rather than inside it lets the message name all the stale views at
  // once.
  if (!stale.empty()) {
    return Err(TolveError::parse(fmt::format(
        "Cannot {} table '{}' because it has incompatible dependent materialized view(s): {}. \n"
        "These views were created with a different DBSP version than the current version ({}). \n"
        "Please DROP and recreate the view(s) before modifying this table.",
        stale_views_verb(event), shown, fmt::join(stale, ", "), schema::kDbspStateVersion)));
  }
  const auto* bt = table.btree();
  // The null test must stay first, since this line and the ones below dereference the pointer.
  if (!bt || !(*bt)->has_rowid) {
    return Err(TolveError::parse("WITHOUT ROWID tables with dependent materialized views are not supported"));
  }
  if ((*bt)->has_virtual_columns) return Err(schema::materialized_view_write_refusal(shown, views));
  for (const auto& v : views) {
    auto guarded = catalog.get_materialized_view(v);
    // A name without a materialized view entry is skipped, not refused.
    if (!guarded) continue;
    // The lock covers both the view pointer and its circuit, and is released before the next view
    // is taken, so this loop holds one view's lock at a time.
    std::lock_guard g(guarded->mu);
    if (!guarded->view || !guarded->view->circuit(catalog)) return Err(schema::materialized_view_write_refusal(shown, views));
  }
  return {};
}

}  // namespace

Result<DmlTarget> find_dml_target(const Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection, const ast::QualifiedName& name,
                                  std::string_view shown, DmlEvent event, bool schema_change) {
  const std::string& written = name.name.value;
  auto [db, schema, found] = QTRY(resolver.resolve_table(name));
  if (!schema) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  std::string lookup = schema::Schema::normalize_table_lookup_name(written);
  if (!found) {
    // A plain view does not resolve as a table, so this lookup only chooses which of the two
    // errors is reported.
    if (schema->get_view(lookup)) {
      return Err(TolveError::parse(fmt::format("cannot modify {} because it is a view", shown)));
    }
    return Err(TolveError::parse(fmt::format("no such table: {}", shown)));
  }
  if (const auto* vt = found->virtual_table()) QTRY_VOID((*vt)->require_module());
  if (found->virtual_table() && program.trigger()) {
    return Err(TolveError::parse(fmt::format("unsafe use of virtual table \"{}\"", shown)));
  }
  // The stored name can differ from the one looked up, so both are tested below; a table without a
  // btree has just the looked-up name.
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
      QTRY_VOID(check_views_keepable(*schema, *found, shown, views, event));
      // Set only after the views passed their check, and never cleared here.
      program.records_views = true;
    }
  }
  // The moves come last because the catalog name above may refer into the table or the lookup
  // string.
  return DmlTarget{db, std::move(schema), std::move(*found), std::move(lookup)};
}

bool table_in_enforced_fk(const std::shared_ptr<Connection>& connection, const DmlTarget& target) {
  // Without a connection, foreign keys count as off.
  const bool fks_on = connection && connection->foreign_keys_enabled.load(std::memory_order_acquire);
  return fks_on && (target.schema->has_child_fks(target.lookup_name) ||
                    target.schema->any_resolved_fks_referencing(target.lookup_name));
}

}  // namespace quarn_core::translate
