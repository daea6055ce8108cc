/*
 * Answers name lookups on one database's catalog and keeps its maps consistent as objects are
 * added and dropped. A table lookup first reads the aliases of the schema table as one name, then
 * searches the catalog's own map, and on a miss falls back to tables built once for the whole
 * process. Adding a stored table, virtual table, view or index goes through check_name_free, so
 * these kinds share one name space; triggers, sequences and materialized views are entered without
 * that check. Dropping a table, its indexes and its triggers are separate calls, and a caller that
 * drops a table completely needs all three. The maps carry no lock, while the process-wide tables
 * are guarded during their first construction.
 */
#include "quarn_core/quarn_types_vtab.h"
#include "quarn_core/schema.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/pragma_registry.h"
#include "quarn_core/sequence.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/pragma_name.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using util::normalize_ident;

const char* to_string(SchemaObjectType t) {
  switch (t) {
    case SchemaObjectType::Table: return "table";
    case SchemaObjectType::View: return "view";
    case SchemaObjectType::Index: return "index";
  }
  // Reached only by a value outside the enumerators; it gives the function a defined result in
  // that case.
  return "table";
}

// The state version is part of the name, so tables written under different versions never collide.
// With version 1, the view "Sales" gives "__quarn_internal_dbsp_state_v1_sales".
std::string dbsp_state_table_name(std::string_view view) {
  return "__quarn_internal_dbsp_state_v" + std::to_string(kDbspStateVersion) + "_" + normalize_ident(view);
}

Schema::Schema() = default;
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

namespace {

// Both JSON tables share this one declaration. By SQLite's convention for table-valued functions,
// the HIDDEN columns receive the call's arguments: json the first, root the second.
constexpr std::string_view kJsonTableSql =
    "CREATE TABLE x(key ANY, value ANY, type TEXT, atom ANY, id INTEGER, parent INTEGER, fullkey TEXT, path TEXT, "
    "json JSON HIDDEN, root TEXT HIDDEN)";

// Parses one CREATE TYPE statement into a shared, immutable definition. A syntax error, empty text
// and a statement of another kind all end in the same internal error, while a failure in
// from_create_type is passed on unchanged.
Result<std::shared_ptr<const TypeDef>> builtin_type(const char* sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  // The tests run from the outside in: the parse succeeded, it yielded a command, and that command
  // is a statement. Only then may stmt be asked whether it is a CREATE TYPE.
  const ast::Stmt::CreateType* ct =
      cmd && *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt ? (*cmd)->stmt.as<ast::Stmt::CreateType>() : nullptr;
  if (!ct) return Err(TolveError::internal(std::string("failed to parse built-in type SQL: ") + sql));
  TypeDef t = QTRY(TypeDef::from_create_type(ct->type_name, ct->body, true, sql));
  return std::make_shared<const TypeDef>(std::move(t));
}

// The engine's own virtual tables (the pragma functions, the two JSON tables
// and the table of custom types) are the same in every catalog and never
// change. They are not entries of any catalog: a lookup that misses a
// catalog's own tables finds them here, each made on its first use and then
// shared by every catalog of the process, so a catalog and each of its
// copies pay nothing for them and a process pays only for those it uses.
// Slots: one per pragma name (in PragmaName order; a pragma not offered as
// a table stays empty), then json_each, json_tree and the types table.
constexpr size_t kJsonEachSlot = quarn_parser::ast::kPragmaNameCount;
constexpr size_t kTypesSlot = kJsonEachSlot + 2;

struct EngineTableSlot {
  std::once_flag once;
  std::shared_ptr<VirtualTable> table;
};

std::shared_ptr<VirtualTable> make_engine_table(size_t slot) {
  auto vt = std::make_shared<VirtualTable>();
  vt->registration = 1;
  if (slot < kJsonEachSlot) {
    auto fn = pragma::PragmaVirtualTable::function(static_cast<quarn_parser::ast::PragmaName>(slot));
    if (!fn) return nullptr;
    auto columns = VirtualTable::resolve_columns(fn->second);
    if (!columns) return nullptr;
    vt->columns = std::move(*columns);
    // The name has to be read before fn->first is moved into the implementation below.
    vt->name = "pragma_" + fn->first.pragma_name;
    vt->kind = VirtualTable::Kind::TableValuedFunction;
    vt->implementation = std::move(fn->first);
    return vt;
  }
  auto columns = VirtualTable::resolve_columns(slot == kTypesSlot ? QuarnTypesTable::kSql : kJsonTableSql);
  if (!columns) return nullptr;
  vt->columns = std::move(*columns);
  vt->kind = VirtualTable::Kind::Internal;
  if (slot == kTypesSlot) {
    vt->name = std::string(QuarnTypesTable::kName);
    return vt;
  }
  // The flag is false for json_each and true for json_tree, the only two slots that get this far.
  auto impl = std::make_shared<const json::JsonVirtualTable>(slot != kJsonEachSlot);
  vt->name = std::string(impl->name());
  vt->implementation = std::move(impl);
  return vt;
}

// The engine's table of this name, in any case; null when there is none.
std::shared_ptr<VirtualTable> engine_table(std::string_view name, bool custom_types) {
  using quarn_common::eq_ignore_ascii_case;
  constexpr std::string_view kPragmaPrefix = "pragma_";
  size_t slot = 0;
  if (name.size() > kPragmaPrefix.size() && eq_ignore_ascii_case(name.substr(0, kPragmaPrefix.size()), kPragmaPrefix)) {
    const auto p = quarn_parser::ast::pragma_name_from_str(name.substr(kPragmaPrefix.size()));
    if (!p) return nullptr;
    slot = static_cast<size_t>(*p);
  } else if (eq_ignore_ascii_case(name, "json_each")) {
    slot = kJsonEachSlot;
  } else if (eq_ignore_ascii_case(name, "json_tree")) {
    // The custom-types test comes next and depends on the flag: a catalog without custom types
    // gets null for that name even if another catalog has already filled the slot.
    slot = kJsonEachSlot + 1;
  } else if (custom_types && eq_ignore_ascii_case(name, QuarnTypesTable::kName)) {
    slot = kTypesSlot;
  } else {
    return nullptr;
  }
  // Never freed: a statement's program may still name one while the
  // process ends.
  static auto* const slots = new std::array<EngineTableSlot, kTypesSlot + 1>();
  EngineTableSlot& s = (*slots)[slot];
  // Threads that ask for the same slot together wait here until one has built it, after which the
  // pointer is only read. A null result is final too: call_once counts it as done and does not try
  // again.
  std::call_once(s.once, [&] { s.table = make_engine_table(slot); });
  return s.table;
}

// The schema table's definition, the same for every catalog: one for the
// process instead of one for each (with its five columns, the largest part
// of a new catalog). Never freed, like the engine's tables above; tables
// are never changed in place, so sharing it across databases is safe.
const Result<std::shared_ptr<BTreeTable>>& shared_sqlite_schema_table() {
  // A function-local static is initialized once even when several threads arrive together. The
  // whole Result is kept, so a failure is remembered as well and reported by each later
  // with_options.
  static const auto* const kept = new Result<std::shared_ptr<BTreeTable>>(sqlite_schema_table());
  return *kept;
}

}  // namespace

Result<Schema> Schema::with_options(bool custom_types_enabled) {
  Schema s;
  s.custom_types_enabled = custom_types_enabled;
  s.engine_tables = true;
  const auto& master = shared_sqlite_schema_table();
  if (!master) return Err(master.error());
  // Entered directly under its canonical name, the one table_lookup_key turns the aliases into.
  // Page 1 is where SQLite's file format roots the schema table.
  s.tables.emplace("sqlite_schema", Table(*master));
  s.table_names_by_root_page[1] = "sqlite_schema";
  if (custom_types_enabled) {
    for (const char* sql : kBuiltinTypeSql) {
      auto t = QTRY(builtin_type(sql));
      s.type_defs[type_key(t->name)] = std::move(t);
    }
    // Aliases come after the loop above because they can only point at types already in the map.
    // An alias shares its target's definition instead of copying it, and one whose target is
    // absent is skipped.
    for (const auto& [alias, target] : kBuiltinTypeAliases) {
      auto it = s.type_defs.find(target);
      if (it != s.type_defs.end()) s.type_defs[alias] = it->second;
    }
  }
  return s;
}

// ---- lookups -------------------------------------------------------------------

std::string_view Schema::table_lookup_key(std::string_view name) {
  using quarn_common::eq_ignore_ascii_case;
  if (eq_ignore_ascii_case(name, "sqlite_master") || eq_ignore_ascii_case(name, "sqlite_temp_master") ||
      eq_ignore_ascii_case(name, "sqlite_temp_schema")) {
    return "sqlite_schema";
  }
  // The result may point into the caller's own text, so it must not outlive `name`. Case is left
  // as written because the name maps hash and compare without regard to ASCII case; a plain map
  // needs normalize_table_lookup_name or normalize_ident instead.
  return name;
}

std::string Schema::normalize_table_lookup_name(std::string_view name) {
  return normalize_ident(table_lookup_key(name));
}

// The catalog's own entry wins over an engine table of the same name. The result holds its own
// reference, so it stays valid after the catalog drops the table.
std::optional<Table> Schema::get_table(std::string_view name) const {
  auto it = tables.find(table_lookup_key(name));
  if (it != tables.end()) return it->second;
  if (engine_tables) {
    if (auto vt = engine_table(name, custom_types_enabled)) return Table(std::move(vt));
  }
  return std::nullopt;
}

bool Schema::has_table(std::string_view name) const {
  return tables.contains(table_lookup_key(name)) ||
         (engine_tables && engine_table(name, custom_types_enabled) != nullptr);
}

// Null means either that the name is unknown or that the table is not a stored one. Engine tables
// are not consulted, since none of them has a B-tree.
std::shared_ptr<BTreeTable> Schema::get_btree_table(std::string_view name) const {
  auto it = tables.find(table_lookup_key(name));
  if (it == tables.end()) return nullptr;
  const auto* b = it->second.btree();
  return b ? *b : nullptr;
}

// Tables are tested first, then views, then indexes. Because engine tables count as tables here, a
// name such as "json_each" is already taken in a catalog that has engine_tables set.
std::optional<SchemaObjectType> Schema::get_object_type(std::string_view name) const {
  const std::string_view key = table_lookup_key(name);
  if (tables.contains(key) || (engine_tables && engine_table(name, custom_types_enabled) != nullptr)) {
    return SchemaObjectType::Table;
  }
  if (views.contains(key)) return SchemaObjectType::View;
  // Indexes are filed under their table, not under their own name, so finding one by name means
  // walking every list.
  for (const auto& [table, list] : indexes) {
    for (const auto& i : list) {
      if (quarn_common::eq_ignore_ascii_case(i->name, name)) return SchemaObjectType::Index;
    }
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<Index>> Schema::get_indices(std::string_view table) const {
  auto it = indexes.find(table);
  if (it == indexes.end()) return {};
  // A backing B-tree belongs to the method that made it: nobody else
  // maintains or plans with it.
  std::vector<std::shared_ptr<Index>> out;
  out.reserve(it->second.size());
  for (const auto& i : it->second) {
    if (!i->index_method || !i->index_method->definition().is_backing_btree) out.push_back(i);
  }
  return out;
}

// The table name matches in any case, but the index name must equal the stored spelling. Unlike
// get_indices, this also returns an index method's backing B-tree.
std::shared_ptr<Index> Schema::get_index(std::string_view table, std::string_view index) const {
  auto it = indexes.find(table);
  if (it == indexes.end()) return nullptr;
  for (const auto& i : it->second) {
    if (i->name == index) return i;
  }
  return nullptr;
}

bool Schema::is_unique_idx_name(std::string_view name) const {
  for (const auto& [table, list] : indexes) {
    for (const auto& i : list) {
      if (quarn_common::eq_ignore_ascii_case(i->name, name)) return false;
    }
  }
  return true;
}

// Goes through get_indices, so a backing B-tree does not count as a full-text index.
bool Schema::has_fts_index(std::string_view table) const {
  for (const auto& i : get_indices(table)) {
    if (i->index_method && i->index_method->definition().method_name == "fts") return true;
  }
  return false;
}

std::shared_ptr<Trigger> Schema::get_trigger(std::string_view name) const {
  for (const auto& [table, list] : triggers) {
    for (const auto& t : list) {
      if (quarn_common::eq_ignore_ascii_case(t->name, name)) return t;
    }
  }
  return nullptr;
}

// Every write asks these of catalogs that nearly always hold no trigger
// and no materialized view: an empty one answers before the name is
// hashed (or, for the views' dependencies, folded into a copy).
std::vector<std::shared_ptr<Trigger>> Schema::get_triggers_for_table(std::string_view table) const {
  if (triggers.empty()) return {};
  auto it = triggers.find(table);
  if (it == triggers.end()) return {};
  // A new vector that shares the triggers, so the caller can keep iterating while the catalog's
  // own list changes.
  return {it->second.begin(), it->second.end()};
}

std::shared_ptr<View> Schema::get_view(std::string_view name) const {
  auto it = views.find(name);
  return it == views.end() ? nullptr : it->second;
}

bool Schema::is_materialized_view(std::string_view name) const {
  return !materialized_view_names.empty() && materialized_view_names.contains(name);
}

std::shared_ptr<GuardedIncrementalView> Schema::get_materialized_view(std::string_view name) const {
  auto it = materialized_views.find(name);
  return it == materialized_views.end() ? nullptr : it->second;
}

std::vector<std::string> Schema::get_dependent_materialized_views(std::string_view table) const {
  if (materialized_view_dependencies.empty()) return {};
  // This map is a plain one without case folding, so the name must be lowered exactly as
  // add_materialized_view_dependency lowered it.
  auto it = materialized_view_dependencies.find(normalize_ident(table));
  if (it == materialized_view_dependencies.end()) return {};
  return it->second;
}

// A state table left by another state version has a different name and is therefore not found,
// which is what makes the answer mean "compatible".
bool Schema::has_compatible_dbsp_state_table(std::string_view view) const {
  return tables.contains(dbsp_state_table_name(view));
}

// ---- changes ------------------------------------------------------------------------

Result<void> Schema::check_name_free(std::string_view name) const {
  if (auto kind = get_object_type(name)) {
    return Err(TolveError::parse(std::string(to_string(*kind)) + " \"" + std::string(name) + "\" already exists"));
  }
  return {};
}

// The name check comes before any change, so a refused table leaves the catalog as it was.
Result<void> Schema::add_btree_table(std::shared_ptr<BTreeTable> t) {
  QTRY_VOID(check_name_free(t->name));
  std::string key = normalize_ident(t->name);
  // Must precede the insertion below, which moves both the key and the table away.
  table_names_by_root_page[t->root_page] = key;
  tables.insert_or_assign(std::move(key), Table(std::move(t)));
  return {};
}

Result<void> Schema::add_virtual_table(std::shared_ptr<VirtualTable> t) {
  QTRY_VOID(check_name_free(t->name));
  std::string key = normalize_ident(t->name);
  // A virtual table has no root page to register, so only the name map changes.
  tables.insert_or_assign(std::move(key), Table(std::move(t)));
  return {};
}

Result<void> Schema::add_view(std::shared_ptr<View> v) {
  QTRY_VOID(check_name_free(v->name));
  std::string key = normalize_ident(v->name);
  views.insert_or_assign(std::move(key), std::move(v));
  return {};
}

Result<void> Schema::add_index(std::shared_ptr<Index> i) {
  QTRY_VOID(check_name_free(i->name));
  auto& list = indexes[normalize_ident(i->table_name)];
  // REPLACE indexes after all others, so that other constraints are checked
  // before a REPLACE deletes rows; newer first within each group.
  if (i->on_conflict != ResolveType::Replace) {
    list.insert(list.begin(), std::move(i));
    return {};
  }
  // Finds the start of the REPLACE group, or the end of the list when there is none yet; inserting
  // there keeps the group last and its newest member first.
  auto at = std::find_if(list.begin(), list.end(),
                         [](const std::shared_ptr<Index>& x) { return x->on_conflict == ResolveType::Replace; });
  list.insert(at, std::move(i));
  return {};
}

void Schema::add_trigger(std::shared_ptr<Trigger> t, std::string_view table) {
  auto& list = triggers[normalize_ident(table)];
  // Newest first, so get_triggers_for_table returns a table's triggers in reverse order of
  // creation.
  list.insert(list.begin(), std::move(t));
}

Result<void> Schema::remove_trigger(std::string_view name) {
  std::string key = normalize_ident(name);
  for (auto& [table, list] : triggers) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (normalize_ident((*it)->name) == key) {
        list.erase(it);
        // Returning at once matters, because the erase invalidates the iterator the loop would go
        // on to advance.
        return {};
      }
    }
  }
  return Err(TolveError::parse("no such trigger: " + key));
}

void Schema::remove_triggers_for_table(std::string_view table) { triggers.erase(normalize_ident(table)); }

void Schema::remove_triggers_for_table_with_db(std::string_view table, size_t database) {
  std::string key = normalize_ident(table);
  auto it = triggers.find(key);
  if (it == triggers.end()) return;
  // Tells whether this catalog still holds a table of that name. The answer depends on call order:
  // once remove_table has run for it, this is false and triggers without a target database are
  // dropped too.
  const bool here = tables.contains(key);
  auto& list = it->second;
  std::erase_if(list, [&](const std::shared_ptr<Trigger>& t) {
    // A trigger with an explicit target goes only if that target is `database`: with database 0,
    // target 0 is removed and target 2 stays. One without a target stays exactly when the table is
    // present in this catalog.
    bool keep = t->target_database_id ? *t->target_database_id != database : here;
    return !keep;
  });
  // Dropping the emptied list lets triggers.empty() answer quickly again in
  // get_triggers_for_table.
  if (list.empty()) triggers.erase(it);
}

void Schema::register_table_root_page(std::string_view name, const Table& t) {
  if (const auto* b = t.btree()) table_names_by_root_page[(*b)->root_page] = normalize_ident(name);
}

// Removes the entry, its root page mapping and its statistics. Indexes and triggers stay until
// their own remove calls. The aliases of the schema table are not resolved here.
void Schema::remove_table(std::string_view name) {
  std::string key = normalize_ident(name);
  auto it = tables.find(key);
  if (it != tables.end()) {
    // The page number is read from the entry, so this has to happen before the entry is erased.
    if (const auto* b = it->second.btree()) table_names_by_root_page.erase((*b)->root_page);
    tables.erase(it);
  }
  analyze_stats.remove_table(key);
  // A materialized view is also stored as a table, so dropping that table takes the view's name,
  // live state and SQL with it. Its dependency entries are cleared only by remove_view.
  if (materialized_view_names.erase(key)) {
    materialized_views.erase(key);
    materialized_view_sql.erase(key);
  }
}

// The name is read again after the list is changed, so the caller must hold its own reference to
// the index for the whole call.
void Schema::remove_index(const Index& i) {
  std::string table = normalize_ident(i.table_name);
  auto it = indexes.find(table);
  if (it != indexes.end()) {
    std::erase_if(it->second, [&](const std::shared_ptr<Index>& x) { return x->name == i.name; });
  }
  analyze_stats.remove_index(table, i.name);
}

void Schema::remove_indices_for_table(std::string_view table) {
  std::string key = normalize_ident(table);
  indexes.erase(key);
  analyze_stats.remove_table(key);
}

Result<void> Schema::remove_view(std::string_view name) {
  std::string key = normalize_ident(name);
  if (views.erase(key)) return {};
  // A materialized view is not in `views`. Dropping it also drops its storage table and its state
  // table with that table's indexes; for "sales" the latter is
  // "__quarn_internal_dbsp_state_v1_sales".
  if (materialized_view_names.contains(key)) {
    remove_table(key);
    std::string state = dbsp_state_table_name(key);
    remove_table(state);
    remove_indices_for_table(state);
    materialized_view_names.erase(key);
    materialized_view_sql.erase(key);
    materialized_views.erase(key);
    incompatible_materialized_views.erase(key);
    // The view may be listed under several tables, and more than once under each; every occurrence
    // goes, so writes to those tables are no longer tied to it.
    for (auto& [table, list] : materialized_view_dependencies) std::erase(list, key);
    return {};
  }
  return Err(TolveError::parse("no such view: " + key));
}

void Schema::add_materialized_view(std::shared_ptr<incremental::IncrementalView> view, std::string_view name,
                                   Table storage, std::string sql) {
  std::string key = normalize_ident(name);
  // Comes before storage is moved into the map. From here on the view's rows are found as an
  // ordinary table under the same key.
  register_table_root_page(key, storage);
  tables.insert_or_assign(key, std::move(storage));
  materialized_view_names.insert(key);
  materialized_view_sql.insert_or_assign(key, std::move(sql));
  auto guarded = std::make_shared<GuardedIncrementalView>();
  guarded->view = std::move(view);
  materialized_views.insert_or_assign(key, std::move(guarded));
}

TolveError materialized_view_write_refusal(std::string_view table, const std::vector<std::string>& views) {
  std::vector<std::string> named;
  // Dependencies are recorded without removing repeats, so the same view can arrive twice. For v1,
  // v2, v1 the message lists "v1, v2", in order of first appearance.
  for (const auto& v : views) {
    if (std::find(named.begin(), named.end(), v) == named.end()) named.push_back(v);
  }
  std::string list;
  for (const auto& v : named) list += (list.empty() ? "" : ", ") + v;
  return TolveError::parse("cannot modify table " + std::string(table) + ": materialized view(s) " + list +
                           " read it and are not kept current yet; drop them first");
}

// Appends without checking for repeats; readers that need distinct names filter them, as
// materialized_view_write_refusal does.
void Schema::add_materialized_view_dependency(std::string_view table, std::string_view view) {
  materialized_view_dependencies[normalize_ident(table)].push_back(normalize_ident(view));
}

// ---- sequences -----------------------------------------------------------------------

std::shared_ptr<const Sequence> Schema::get_sequence(std::string_view name) const {
  auto it = sequences.find(normalize_ident(name));
  return it == sequences.end() ? nullptr : it->second;
}

void Schema::add_sequence(std::shared_ptr<const Sequence> s) {
  // The key is made first, since the call below moves the sequence away. An existing sequence of
  // the same name is replaced.
  std::string key = normalize_ident(s->name);
  sequences.insert_or_assign(std::move(key), std::move(s));
}

void Schema::remove_sequence(std::string_view name) {
  std::string key = normalize_ident(name);
  sequences.erase(key);
  // The backing table is found by name alone: for the sequence "ids" it is
  // "__quarn_internal_seq_ids".
  tables.erase(std::string(kSequenceTablePrefix) + key);
}

// Works from the table names, not from `sequences`, so it also finds backing tables whose
// descriptor has not been added. The order is that of an unordered map and must not be relied on.
std::vector<std::pair<std::string, std::string>> Schema::sequence_backing_table_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, table] : tables) {
    if (name.size() > 20 && name.starts_with(kSequenceTablePrefix)) {
      out.emplace_back(name, name.substr(kSequenceTablePrefix.size()));
    }
  }
  return out;
}

std::vector<Schema::SequenceTable> Schema::sequence_backing_tables() const {
  std::vector<SequenceTable> out;
  for (const auto& [name, table] : tables) {
    const auto* b = table.btree();
    // Only stored tables pass, because the root page and column count below are read from the
    // B-tree definition.
    if (!b || name.size() <= 20 || !name.starts_with(kSequenceTablePrefix)) continue;
    out.push_back({name.substr(kSequenceTablePrefix.size()), (*b)->root_page, (*b)->columns.size()});
  }
  return out;
}

}  // namespace quarn_core::schema
