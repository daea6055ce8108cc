#pragma once
// The tables triggers name, across ALTER TABLE: before a table changes, every
// trigger of its database (and every temporary trigger) must still name
// tables that exist, and a renamed table's temporary triggers get their
// stored text rewritten here, since the run-time rewrite reaches only the
// altered database's own schema table.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::schema {
struct Trigger;
}

namespace quarn_core::translate {

class Resolver;

struct SchemaTriggerEntry {
  std::shared_ptr<schema::Trigger> trigger;
  size_t db = 0;  // the database whose schema holds it
};

// The triggers of database `db`, then those of temp unless `db` is temp.
Result<std::vector<SchemaTriggerEntry>> collect_triggers_for_alter_target(const Resolver& resolver, size_t db);

// Whether a table the trigger names exists once table `old_name`
// (lower-cased) of database `target_db` is renamed: that table itself
// counts as existing.
bool table_reference_exists_after_rename(std::string_view name, const std::optional<std::string>& db_name,
                                         std::string_view old_name, const Resolver& resolver, size_t trigger_db,
                                         size_t target_db);

// The first table the trigger names that will not exist (its text as
// written), or none. Names of the trigger's own WITH clauses count as
// existing.
Result<std::optional<std::string>> validate_trigger_table_refs_after_rename(const schema::Trigger& trigger,
                                                                            std::string_view old_name,
                                                                            const Resolver& resolver,
                                                                            size_t trigger_db, size_t target_db);

// A temporary trigger's text with `old_name` renamed to `new_name`: its
// table when unqualified or qualified by `db_name`, and every reference in
// its WHEN clause and body. ParseError "failed to parse trigger SQL: {}".
Result<std::string> rewrite_trigger_sql_for_table_rename(std::string_view sql, std::string_view old_name,
                                                         std::string_view new_name, std::string_view db_name);

}  // namespace quarn_core::translate
