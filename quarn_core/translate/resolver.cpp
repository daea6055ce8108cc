/*
 * Turns the names in a statement into database ids and catalogs, and remembers what one
 * compilation has learned on the way. The resolve functions choose an id; schema_of then hands out
 * main's catalog directly and takes any other through cached_non_main_schema, whose cache is also
 * what consulted_databases reports from. An active trigger scope narrows where table names may
 * lead. Many const methods fill mutable caches without locking, so even read-only looking calls
 * need the resolver to stay on one thread.
 */
#include "quarn_core/translate/resolver.h"

#include <algorithm>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/type_class.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_common/ascii_case.h"

namespace quarn_core::translate {

namespace {

constexpr size_t kMain = 0;
constexpr size_t kTemp = 1;

// Tables, views and materialized views count alike, so a view in an earlier database hides a table
// of the same name in a later one.
bool schema_has_table_like_object(const schema::Schema& s, std::string_view name) {
  return s.has_table(name) || s.views.contains(name) || s.get_materialized_view(name) != nullptr;
}

// Indexes are filed under their table's name, so a search by index name has to scan every list.
bool schema_has_index(const schema::Schema& s, std::string_view name) {
  for (const auto& [table, list] : s.indexes) {
    for (const auto& ix : list) {
      if (quarn_common::eq_ignore_ascii_case(ix->name, name)) return true;
    }
  }
  return false;
}

// The catalog of a temporary database that does not exist. Every INSERT,
// UPDATE and DELETE asks it for triggers; it holds every built-in
// table-valued function, so it is made once per setting and shared, as
// catalogs are, instead of once per statement.
std::shared_ptr<const schema::Schema> empty_catalog(bool custom_types) {
  // Null when the built-in definitions cannot be loaded; cached_non_main_schema turns that into an
  // error.
  auto make = [](bool typed) -> std::shared_ptr<const schema::Schema> {
    auto fresh = schema::Schema::with_options(typed);
    if (!fresh) return nullptr;
    return std::make_shared<const schema::Schema>(std::move(*fresh));
  };
  if (custom_types) {
    // A function-local static is initialized once, even with several threads arriving together,
    // and only when its setting is first asked for. A null result is kept too, so a failed build
    // is not tried again.
    static const std::shared_ptr<const schema::Schema> typed = make(true);
    return typed;
  }
  static const std::shared_ptr<const schema::Schema> plain = make(false);
  return plain;
}

}  // namespace

std::optional<size_t> StaticDatabaseCatalog::attached_id(std::string_view name) const {
  for (size_t i = 0; i < attached.size(); ++i) {
    // Exact comparison: the caller must pass the name in the same case as it is stored. The entry
    // at position 0 has id 2.
    if (attached[i].first == name) return i + 2;
  }
  return std::nullopt;
}

std::optional<std::string> StaticDatabaseCatalog::attached_name(size_t id) const {
  // The lower bound is tested first because the ids are unsigned: for id 1, `id - 2` would wrap to
  // a huge number. With two databases attached, only ids 2 and 3 pass.
  if (id < 2 || id - 2 >= attached.size()) return std::nullopt;
  return attached[id - 2].first;
}

std::shared_ptr<const schema::Schema> StaticDatabaseCatalog::attached_schema(size_t id) const {
  if (id < 2 || id - 2 >= attached.size()) return nullptr;
  return attached[id - 2].second;
}

std::vector<size_t> StaticDatabaseCatalog::attached_ids() const {
  std::vector<size_t> ids;
  for (size_t i = 0; i < attached.size(); ++i) ids.push_back(i + 2);
  return ids;
}

// Tries the layouts in a fixed order: an explicit register list settles the matter alone, then the
// rowid alias, then the slot map, then plain offsets. With base_reg 10 and slots {2, 0, 1}, column
// 0 reads register 12; without slots, it is column 2 that reads 12. If column 0 is the rowid alias
// and rowid_reg is 9, it reads 9 in both cases.
Result<size_t> SelfTableContext::Registers::column_register(size_t c) const {
  if (!registers.empty()) {
    if (c >= registers.size()) return Err(TolveError::internal("self-table column outside the row's registers"));
    return registers[c];
  }
  if (rowid_alias_column && *rowid_alias_column == c) return rowid_reg;
  if (slots) {
    if (c >= slots->size()) return Err(TolveError::internal("self-table column outside the row's slots"));
    return base_reg + (*slots)[c];
  }
  return base_reg + c;
}

SelfTableScope SelfTableScope::new_(SelfTableContext context) {
  // The context moves into the scope first, and the table is then looked up through the scope's
  // copy, as the parameter no longer holds it.
  SelfTableScope scope{std::move(context), nullptr};
  const schema::BTreeTable* table = nullptr;
  if (const auto* r = std::get_if<SelfTableContext::Registers>(&scope.context.v)) {
    table = r->table.get();
  } else {
    const auto& c = std::get<SelfTableContext::Cursor>(scope.context.v);
    // An unknown id, or a table that is not a B-tree, leaves the pointer null;
    // self_table_column_affinity then answers nullopt.
    if (const schema::Table* t = c.refs.find_table_by_internal_id(c.id)) {
      if (const auto* bt = t->btree()) table = bt->get();
    }
  }
  scope.table = table;
  return scope;
}

// has_temp_database_ is computed from the member databases_, because the parameter has already
// been moved from. This relies on databases_ being declared before it in the class.
Resolver::Resolver(std::shared_ptr<const schema::Schema> main_schema,
                   std::shared_ptr<const DatabaseCatalogView> databases, std::shared_ptr<const ext::SymbolTable> symbols,
                   Options options)
    : schema_(std::move(main_schema)),
      databases_(std::move(databases)),
      symbols_(std::move(symbols)),
      options_(options),
      has_temp_database_(databases_ && databases_->has_temp_database()) {}

// Takes the parent's answer about the temporary database and does not ask the connection again, so
// a fork searches by the same rule as its parent.
Resolver::Resolver(std::shared_ptr<const schema::Schema> main_schema,
                   std::shared_ptr<const DatabaseCatalogView> databases, std::shared_ptr<const ext::SymbolTable> symbols,
                   Options options, bool has_temp_database, std::shared_ptr<FkActionCompileStack> fk_action_stack)
    : schema_(std::move(main_schema)),
      databases_(std::move(databases)),
      symbols_(std::move(symbols)),
      options_(options),
      has_temp_database_(has_temp_database),
      fk_action_stack_(std::move(fk_action_stack)) {}

FkActionCompileStack& Resolver::fk_action_stack() const {
  if (!fk_action_stack_) fk_action_stack_ = std::make_shared<FkActionCompileStack>();
  return *fk_action_stack_;
}

const schema::IndexList* Resolver::listed_indexes(const schema::Schema& s, const schema::BTreeTable& t) const {
  // A memory of one entry, keyed by the addresses of the catalog and the table. A null list is
  // remembered as well, so a table without indexes is not searched for again. Both objects must
  // stay alive and unchanged while the entry is in use.
  if (last_listed_.schema == &s && last_listed_.table == &t) return last_listed_.list;
  const auto it = s.indexes.find(t.name);
  const auto* list = it == s.indexes.end() ? nullptr : &it->second;
  last_listed_ = {&s, &t, list};
  return list;
}

// The copied maps are snapshots: what the fork adds later does not reach the parent. Only the
// stack of foreign-key actions is shared, through its pointer. The expression cache,
// type_param_regs, keep_encoded and union_target start at their defaults.
Resolver Resolver::fork() const {
  Resolver r(schema_, databases_, symbols_, options_, has_temp_database_, fk_action_stack_);
  // Every SELECT body forks one, and these are nearly always empty: the
  // copy of an empty map or list still costs a call and its set-up.
  if (trigger_scope_) r.trigger_scope_ = trigger_scope_;
  if (!subquery_result_affinities_.empty()) r.subquery_result_affinities_ = subquery_result_affinities_;
  if (self_table_scope_) r.self_table_scope_ = self_table_scope_;
  if (!values_union_targets.empty()) r.values_union_targets = values_union_targets;
  if (!parameter_collations.empty()) r.parameter_collations = parameter_collations;
  return r;
}

// The cached entries name register numbers, so the fork must emit code that runs where those
// registers hold the same values.
Resolver Resolver::fork_with_expr_cache() const {
  Resolver r = fork();
  if (!expr_to_reg_cache.empty()) r.expr_to_reg_cache = expr_to_reg_cache;
  if (!register_affinities.empty()) r.register_affinities = register_affinities;
  if (!register_collations.empty()) r.register_collations = register_collations;
  r.expr_cache_enabled = expr_cache_enabled;
  return r;
}

Result<size_t> Resolver::resolve_database_id(const std::optional<ast::Name>& schema_name) const {
  if (!schema_name) {
    // An unqualified name inside a trigger means the trigger's own database, say 3 for one stored
    // in attached database 3. A temporary trigger is the exception: its names default to main.
    if (trigger_scope_) return trigger_scope_->second == kTemp ? kMain : trigger_scope_->second;
    return kMain;
  }
  const std::string lower = util::normalize_ident(schema_name->value);
  size_t id;
  if (lower == "main") {
    id = kMain;
  } else if (lower == "temp") {
    id = kTemp;
  } else if (auto a = get_attached_database(lower)) {
    id = *a;
  } else {
    return Err(TolveError::invalid_argument("no such database: " + schema_name->value));
  }
  // A trigger stored in main or an attached database may name only that database, so one in main
  // that mentions temp.x fails here. Temporary triggers may reach all of them. The check follows
  // the lookup, so an unknown database is reported as such first.
  if (trigger_scope_ && trigger_scope_->second != kTemp && id != trigger_scope_->second) {
    return Err(TolveError::parse("trigger " + trigger_scope_->first + " cannot reference objects in database " +
                                 schema_name->value));
  }
  return id;
}

std::optional<size_t> Resolver::get_attached_database(std::string_view name) const {
  if (!databases_) return std::nullopt;
  return databases_->attached_id(name);
}

std::optional<std::string> Resolver::get_database_name_by_index(size_t id) const {
  if (id == kMain) return "main";
  if (id == kTemp) return "temp";
  if (!databases_) return std::nullopt;
  return databases_->attached_name(id);
}

Result<BitSet> Resolver::attached_database_ids_in_search_order() const {
  BitSet ids;
  if (!databases_) return ids;
  for (size_t id : databases_->attached_ids()) {
    // A failed set is reported as out of memory, not skipped, since a missing id would silently
    // drop a database from the search.
    if (!ids.set(id)) return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return ids;
}

Result<size_t> Resolver::resolve_existing_table_database_id(std::string_view name) const {
  // Returned without looking whether the table exists there; the caller's own lookup finds that
  // out.
  if (trigger_scope_ && trigger_scope_->second != kTemp) return trigger_scope_->second;
  if (!trigger_scope_) {
    using quarn_common::eq_ignore_ascii_case;
    if (eq_ignore_ascii_case(name, "sqlite_schema") || eq_ignore_ascii_case(name, "sqlite_master")) return kMain;
    if (eq_ignore_ascii_case(name, "sqlite_temp_schema") || eq_ignore_ascii_case(name, "sqlite_temp_master")) {
      return kTemp;
    }
  }
  // Temp comes first so that a temporary table shadows one of the same name in main or an attached
  // database.
  if (has_temp_database_) {
    auto temp = QTRY(cached_non_main_schema(kTemp));
    if (schema_has_table_like_object(*temp, name)) return kTemp;
  }
  if (schema_has_table_like_object(*schema_, name)) return kMain;
  const BitSet ids = QTRY(attached_database_ids_in_search_order());
  for (size_t id : ids) {
    auto s = QTRY(schema_of(id));
    if (schema_has_table_like_object(*s, name)) return id;
  }
  // Finding nothing is not an error at this level. Main is returned, and the caller's lookup there
  // comes back empty.
  return kMain;
}

Result<Resolver::ExistingTable> Resolver::resolve_existing_table(std::string_view name) const {
  // Without a temporary database or trigger, main is first in the search order, so a table found
  // there is what the full search would settle on. A miss proves nothing yet, as the name may be a
  // view or live in an attached database, and goes the long way.
  if (!trigger_scope_ && !has_temp_database_) {
    using quarn_common::eq_ignore_ascii_case;
    // The temporary catalog's own names go to the temporary database even
    // then.
    if (auto table = schema_->get_table(name);
        table && !eq_ignore_ascii_case(name, "sqlite_temp_schema") && !eq_ignore_ascii_case(name, "sqlite_temp_master")) {
      return ExistingTable{kMain, schema_, std::move(table)};
    }
  }
  const size_t db = QTRY(resolve_existing_table_database_id(name));
  auto schema = QTRY(schema_of(db));
  auto table = schema ? schema->get_table(name) : std::nullopt;
  return ExistingTable{db, std::move(schema), std::move(table)};
}

Result<Resolver::ExistingTable> Resolver::resolve_table(const ast::QualifiedName& name) const {
  if (!name.db_name) return resolve_existing_table(name.name.value);
  // An unknown database, or one the trigger scope forbids, is an error, whereas a missing table is
  // just an empty `table` in the result.
  const size_t db = QTRY(resolve_database_id(name.db_name));
  auto schema = QTRY(schema_of(db));
  auto table = schema ? schema->get_table(name.name.value) : std::nullopt;
  return ExistingTable{db, std::move(schema), std::move(table)};
}

// A qualifier settles the database without checking that the index is there. Otherwise temp, main
// and the attached databases are searched, with main as the answer when none has it.
Result<size_t> Resolver::resolve_existing_index_database_id(const ast::QualifiedName& name) const {
  if (name.db_name) return resolve_database_id(name.db_name);
  const std::string lower = util::normalize_ident(name.name.value);
  if (has_temp_database_) {
    auto temp = QTRY(cached_non_main_schema(kTemp));
    if (schema_has_index(*temp, lower)) return kTemp;
  }
  if (schema_has_index(*schema_, lower)) return kMain;
  const BitSet ids = QTRY(attached_database_ids_in_search_order());
  for (size_t id : ids) {
    auto s = QTRY(schema_of(id));
    if (schema_has_index(*s, lower)) return id;
  }
  return kMain;
}

// Stops at the first catalog accepted, so `holds` may not see all of them. A result of main can
// also mean that nothing matched; callers who need to tell must test main's catalog themselves.
Result<size_t> Resolver::find_database(const std::function<bool(const schema::Schema&)>& holds) const {
  if (has_temp_database_) {
    auto temp = QTRY(cached_non_main_schema(kTemp));
    if (holds(*temp)) return kTemp;
  }
  if (holds(*schema_)) return kMain;
  const BitSet ids = QTRY(attached_database_ids_in_search_order());
  for (size_t id : ids) {
    auto s = QTRY(schema_of(id));
    if (holds(*s)) return id;
  }
  return kMain;
}

std::vector<std::pair<size_t, uint32_t>> Resolver::consulted_databases() const {
  std::vector<std::pair<size_t, uint32_t>> out;
  // A temporary database that does not exist was answered with an empty
  // catalog; there is nothing to read.
  if (temp_schema_cache_ && databases_ && databases_->has_temp_database()) {
    out.emplace_back(kTemp, temp_schema_cache_->schema_version);
  }
  // The cache holds attached databases only, and main is in neither cache, so it is never listed.
  // Sorting makes the result independent of the map's order, for example (1, 4) before (3, 7).
  for (const auto& [id, s] : non_main_schema_cache_) out.emplace_back(id, s->schema_version);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<const schema::Schema>> Resolver::cached_non_main_schema(size_t id) const {
  if (id == kTemp) {
    if (temp_schema_cache_) return temp_schema_cache_;
    std::shared_ptr<const schema::Schema> s;
    if (databases_) s = databases_->temp_schema();
    // A missing temporary database is an ordinary state and gets an empty catalog. A missing
    // attached one, further down, is an internal error, because its id should have come from a
    // successful lookup.
    if (!s) s = empty_catalog(options_.custom_types_enabled);
    if (!s) return Err(TolveError::internal("built-in type definitions are malformed"));
    // Kept for the life of this resolver, so later questions see the same version even if the
    // connection's catalog changes meanwhile.
    temp_schema_cache_ = s;
    return s;
  }
  if (auto it = non_main_schema_cache_.find(id); it != non_main_schema_cache_.end()) return it->second;
  std::shared_ptr<const schema::Schema> s;
  if (databases_) s = databases_->attached_schema(id);
  if (!s) return Err(TolveError::internal("Database ID should be valid after resolve_database_id"));
  non_main_schema_cache_.emplace(id, s);
  return s;
}

Result<std::shared_ptr<const schema::Schema>> Resolver::schema_of(size_t id) const {
  if (id == kMain) return schema_;
  return cached_non_main_schema(id);
}

Result<CollationSeq> Resolver::resolve_collation(std::string_view name) const {
  if (symbols_) {
    if (auto c = symbols_->resolve_collation(name)) return *c;
  }
  return CollationSeq::new_(name);
}

Result<void> Resolver::cache_scalar_expr_reg(const ast::Expr& e, size_t reg, bool is_raw_column_value,
                                            const TableReferences& refs) {
  // Runs before anything is stored, so a failure leaves the cache as it was.
  auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(e, refs, symbols_.get()));
  // The entry owns a copy of the expression. No search is made for an equal one, so caching an
  // expression twice lists it twice.
  CachedExprReg entry{e, reg, std::nullopt, false, is_raw_column_value};
  if (parts.explicit_collation) {
    entry.collation = parts.explicit_collation;
    entry.collation_is_explicit = true;
  } else {
    entry.collation = parts.column_collation;
  }
  expr_to_reg_cache.push_back(std::move(entry));
  return {};
}

std::optional<Affinity> Resolver::register_affinity(size_t reg) const {
  if (auto it = register_affinities.find(reg); it != register_affinities.end()) return it->second;
  return std::nullopt;
}

ExprAffinityInfo Resolver::subquery_result_affinity(TableInternalId id) const {
  if (auto it = subquery_result_affinities_.find(id.id); it != subquery_result_affinities_.end()) return it->second;
  // An id with no recorded affinity reads as having none, not as an error.
  return ExprAffinityInfo::none();
}

std::optional<Affinity> Resolver::self_table_column_affinity(size_t column) const {
  // Answers nullopt outside a self-table scope, for a row that is not of a stored table, and for a
  // column past the table's end.
  if (!self_table_scope_ || !self_table_scope_->table) return std::nullopt;
  const schema::BTreeTable& table = *self_table_scope_->table;
  if (column >= table.columns.size()) return std::nullopt;
  const auto& col = table.columns[column];
  // In a STRICT table, ANY keeps values exactly as given, which Blob affinity does. It must be
  // caught before the switch, since in an ordinary table the same word follows the usual rules.
  if (table.is_strict && quarn_common::eq_ignore_ascii_case(col.ty_str(), "ANY")) return Affinity::Blob;
  switch (col.type()) {
    case schema::Type::Integer: return Affinity::Integer;
    case schema::Type::Text: return Affinity::Text;
    case schema::Type::Blob: return Affinity::Blob;
    case schema::Type::Real: return Affinity::Real;
    case schema::Type::Numeric: return Affinity::Numeric;
    // The column's type class says nothing here, so the affinity is derived from the declared
    // type's text.
    case schema::Type::Null: return affinity(col.ty_str());
  }
  return std::nullopt;
}

}  // namespace quarn_core::translate
