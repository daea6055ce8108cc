// Loading the catalog from the rows of sqlite_schema. Tables, virtual
// tables, views and triggers are added as their rows come; index rows and
// materialized-view rows wait for the last row, since the tables they need
// may come later. Rows are outside input: every inconsistency is an error,
// never a crash.
#include <charconv>

#include <spdlog/spdlog.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/create_table.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/view_columns.h"
#include "quarn_core/virtual_table.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using util::normalize_ident;

namespace {

// A state table's name is this prefix, a version, "_" and the view's name:
// "__quarn_internal_dbsp_state_v1_sales" splits into 1 and "sales".
constexpr std::string_view kStatePrefix = "__quarn_internal_dbsp_state_v";

// "<version>_<view>" after the state-table prefix; nothing when the rest has
// no "_" or the version is no number.
std::optional<std::pair<uint32_t, std::string>> state_table_parts(std::string_view name) {
  if (!name.starts_with(kStatePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kStatePrefix.size());
  // The first "_" ends the version, so underscores in the view's name survive: "1_my_view" gives 1
  // and "my_view".
  size_t us = rest.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  uint32_t version = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + us, version);
  // The number must fill everything before the "_": "1x_sales" stops at the "x" and is refused, as
  // are an empty version and one too large for 32 bits.
  if (ec != std::errc() || p != rest.data() + us || us == 0) return std::nullopt;
  return std::pair{version, std::string(rest.substr(us + 1))};
}

// An error is made only when the text fails to parse: every row of a
// schema load passes here.
std::optional<ast::Cmd> parse_first(std::string_view sql, std::optional<TolveError>* error) {
  // Only the first command is taken; text after it is not looked at. An empty result has two
  // meanings: a syntax error, which fills `error` when the caller passed one, or text that holds
  // no command at all, which leaves `error` unset.
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) {
    if (error) *error = from_parser_error(cmd.error());
    return std::nullopt;
  }
  if (!*cmd) return std::nullopt;
  return std::move(**cmd);
}

}  // namespace

Result<void> Schema::load_table_row(std::string_view name, int64_t root_page, std::string_view sql,
                                    const ext::SymbolTable& syms, SchemaLoadState& state) {
  std::optional<TolveError> parse_error;
  auto cmd = parse_first(sql, &parse_error);
  // A parse error without any text is not returned as it is; it falls through to the corruption
  // error at the end, which quotes the row's SQL.
  if (!cmd && parse_error && !parse_error->text().empty()) return Err(std::move(*parse_error));
  if (cmd && cmd->kind == ast::Cmd::Kind::Stmt) {
    if (const auto* vt = cmd->stmt.as<ast::CreateVirtualTable>()) {
      if (root_page != 0) {
        return Err(TolveError::corrupt("sqlite_schema root_page must be 0 for virtual table " + std::string(name) +
                                       ", got " + std::to_string(root_page)));
      }
      // A virtual table the connection already has under this name is reused, so neither its
      // module nor its arguments are looked at again.
      if (auto it = syms.vtabs.find(std::string(name)); it != syms.vtabs.end()) return add_virtual_table(it->second);
      const std::string& module = vt->module_name.value;
      // A module this connection does not have leaves the rest of the file
      // usable; the table itself is refused where it is used.
      if (!syms.vtab_modules.contains(module)) return add_virtual_table(VirtualTable::without_module(name, module));
      auto args = QTRY(util::module_args(vt->args));
      return add_virtual_table(QTRY(VirtualTable::table(name, module, args, syms)));
    }
    if (const auto* ct = cmd->stmt.as<ast::Stmt::CreateTable>()) {
      // The table's name comes from the CREATE TABLE text, while the root page comes from the row.
      // The row's own `name` serves only virtual tables and the error message below.
      auto table = std::make_shared<BTreeTable>(QTRY(create_table(ct->tbl_name.name.value, ct->body, root_page)));
      if (table->has_virtual_columns && !generated_columns_enabled) {
        return Err(TolveError::parse("table '" + table->name +
                                     "' uses generated columns but the generated_columns feature is not enabled"));
      }
      // Sequence tables leave here, before the state-table, custom-type and autoincrement steps.
      // They are also not put in loaded_tables, so populate_indices does not go looking for index
      // rows they lack.
      if (table->name.starts_with(kSequenceTablePrefix)) return add_btree_table(std::move(table));
      // The root is filed under the view's name for populate_materialized_views. With another
      // version no root is filed, and that absence is what later marks the view as incompatible;
      // the state table itself is still added to the catalog below.
      if (auto parts = state_table_parts(table->name)) {
        if (parts->first == kDbspStateVersion) {
          state.dbsp_state_roots.insert_or_assign(parts->second, root_page);
        } else {
          spdlog::warn(
              "Skipping materialized view '{}' - has version {} but current version is {}. DROP and recreate the "
              "view to use it.",
              parts->second, parts->first, kDbspStateVersion);
        }
      }
      resolve_custom_type_affinities(*table, *this);
      QTRY_VOID(propagate_domain_constraints(*table, *this));
      const bool autoincrement = table->has_autoincrement;
      // Copied now because add_btree_table takes the table over, and the name is still needed
      // afterwards for loaded_tables and the sequence.
      const std::string table_name = table->name;
      const bool state_table = state_table_parts(table_name).has_value();
      QTRY_VOID(add_btree_table(std::move(table)));
      // A state table's index comes with its materialized view.
      if (!state_table) state.loaded_tables.push_back(table_name);
      if (autoincrement) {
        std::string seq_name = autoincrement_sequence_name(table_name);
        // A sequence already registered under this name is left alone, so one that was loaded
        // earlier is not replaced by a new one with default settings.
        if (!sequences.contains(normalize_ident(seq_name))) {
          add_sequence(std::make_shared<const Sequence>(
              QTRY(Sequence::new_(seq_name, 1, 1, std::nullopt, std::nullopt, false))));
        }
      }
      return {};
    }
  }
  return Err(TolveError::corrupt("sqlite_schema table row " + std::string(name) + " has unexpected SQL " +
                                 quarn_common::debug_quote(sql) + ": parsed as " +
                                 (cmd ? "Some(" + ast::debug(*cmd) + ")" : std::string("None"))));
}

// Sorts one row by its type. What can't be finished yet is parked in `state`, so the caller must
// pass the same `state` for each row and then to populate_indices and populate_materialized_views.
// A row of an unknown type is ignored without an error.
Result<void> Schema::handle_schema_row(std::string_view type, std::string_view name, std::string_view tbl_name,
                                       int64_t root_page, std::optional<std::string_view> sql,
                                       const ext::SymbolTable& syms, SchemaLoadState& state,
                                       const DatabaseIdLookup& database_id_lookup) {
  if (type == "table") {
    if (!sql) return Err(TolveError::corrupt("sql should be present for table " + std::string(name)));
    return load_table_row(name, root_page, *sql, syms, state);
  }
  if (type == "index") {
    // An index row without SQL belongs to a UNIQUE or PRIMARY KEY constraint. For a state table
    // only the root page is kept, and only for the current version. For other tables the rows are
    // appended in the order they come, which populate_indices relies on to match them to
    // constraints.
    if (!sql) {
      if (tbl_name.starts_with(kStatePrefix)) {
        if (auto parts = state_table_parts(tbl_name); parts && parts->first == kDbspStateVersion) {
          state.dbsp_state_index_roots.insert_or_assign(parts->second, root_page);
        }
        return {};
      }
      state.automatic_indices[std::string(tbl_name)].emplace_back(std::string(name), root_page);
      return {};
    }
    state.from_sql_indexes.push_back({std::string(tbl_name), std::string(*sql), root_page});
    return {};
  }
  if (type == "view") {
    if (!sql) return Err(TolveError::corrupt("sql should be present for view " + std::string(name)));
    // The parse error is dropped on purpose: a view that can't be parsed is set aside by name and
    // the load goes on, whereas a trigger with bad SQL below fails the load.
    auto cmd = parse_first(*sql, nullptr);
    if (!cmd || cmd->kind != ast::Cmd::Kind::Stmt) {
      spdlog::warn("view '{}' has unparseable SQL in sqlite_schema; it is unavailable but can be removed with DROP "
                   "VIEW: {}",
                   name, *sql);
      unparseable_views.insert(std::string(name));
      return {};
    }
    if (auto* cv = cmd->stmt.as<ast::Stmt::CreateView>()) {
      QTRY_VOID(util::validate_select_for_unsupported_features(cv->select));
      auto view = std::make_shared<View>();
      view->columns = util::extract_view_columns(cv->select, *this).flat_columns();
      // Names from the view's column list replace the derived ones by position, up to the shorter
      // of the two lists. For v(a, b) over a select of three columns, the third keeps its derived
      // name.
      for (size_t i = 0; i < cv->columns.size() && i < view->columns.size(); ++i) {
        view->columns[i].name = cv->columns[i].col_name.value;
      }
      view->name = std::string(name);
      view->sql = std::string(*sql);
      // Moved out last, since the feature check and the column derivation above both read the
      // select.
      view->select = std::move(cv->select);
      return add_view(std::move(view));
    }
    if (cmd->stmt.is<ast::Stmt::CreateMaterializedView>()) {
      state.materialized_view_rows.insert_or_assign(std::string(name), std::pair{std::string(*sql), root_page});
    }
    return {};
  }
  if (type == "trigger") {
    if (!sql) return Err(TolveError::corrupt("sql should be present for trigger " + std::string(name)));
    auto cmd = parse_first(*sql, nullptr);
    auto* ct = cmd && cmd->kind == ast::Cmd::Kind::Stmt ? cmd->stmt.as<ast::Stmt::CreateTrigger>() : nullptr;
    if (!ct) return Err(TolveError::parse("invalid trigger sql: " + std::string(*sql)));
    auto t = std::make_shared<Trigger>();
    t->name = std::string(name);
    t->sql = std::string(*sql);
    t->table_name = normalize_ident(ct->tbl_name.name.value);
    t->time = ct->time;
    t->event = std::move(ct->event);
    t->for_each_row = ct->for_each_row;
    t->when_clause = std::move(ct->when_clause);
    t->commands = std::move(ct->commands);
    t->temporary = ct->temporary;
    // Without a database qualifier the trigger keeps its default target. A name that the lookup
    // doesn't know, or that comes without a lookup, gets the largest size_t as its id, so the row
    // still loads.
    if (const auto& db = ct->tbl_name.db_name) {
      if (quarn_common::eq_ignore_ascii_case(db->value, "temp")) {
        t->target_database_id = 1;
      } else if (quarn_common::eq_ignore_ascii_case(db->value, "main")) {
        t->target_database_id = 0;
      } else {
        auto id = database_id_lookup ? database_id_lookup(db->value) : std::nullopt;
        t->target_database_id = id.value_or(std::numeric_limits<size_t>::max());
      }
    }
    std::string table = ct->tbl_name.name.value;
    add_trigger(std::move(t), table);
    return {};
  }
  return {};
}

// Builds the indexes that have SQL first, then those implied by constraints. Run it after the last
// row, when each table an index may name has been added. With `mvcc` set, missing or surplus
// automatic index rows are tolerated; otherwise either one fails the load.
Result<void> Schema::populate_indices(const ext::SymbolTable& syms, SchemaLoadState& state, bool mvcc) {
  for (const auto& row : state.from_sql_indexes) {
    auto table = get_btree_table(row.table_name);
    if (!table) {
      return Err(TolveError::corrupt("sqlite_schema contains index for missing table '" + row.table_name +
                                     "': rootpage=" + std::to_string(row.root_page) + " sql=" + row.sql));
    }
    Index idx = QTRY(Index::from_sql(syms, row.sql, row.root_page, *table));
    if (mvcc && idx.index_method) return Err(TolveError::parse("Custom index modules are not supported with MVCC"));
    QTRY_VOID(add_index(std::make_shared<Index>(std::move(idx))));
  }
  state.from_sql_indexes.clear();

  // A table loaded now whose key sets have no index rows at all is checked
  // too: without them its constraints would go unenforced.
  for (const auto& name : state.loaded_tables) {
    auto t = get_btree_table(name);
    bool has_rows = false;
    // The lists are keyed by the table name as the index row spelled it, so the key is normalized
    // before the comparison. A plain lookup could miss it and add a second, empty list for the
    // same table.
    for (const auto& [tbl, entries] : state.automatic_indices) has_rows = has_rows || normalize_table_lookup_name(tbl) == name;
    // The empty list sends the table through the loop below, where the first constraint that needs
    // an index finds no entry and reports it. A table that needs none passes.
    if (t && !has_rows) state.automatic_indices.emplace(name, std::vector<std::pair<std::string, int64_t>>{});
  }
  state.loaded_tables.clear();
  for (const auto& [tbl_name, entries] : state.automatic_indices) {
    auto table = get_btree_table(tbl_name);
    if (!table) {
      std::string list = "[";
      for (size_t i = 0; i < entries.size(); ++i) {
        list += (i ? ", " : "") + std::string("(") + quarn_common::debug_quote(entries[i].first) + ", " +
                std::to_string(entries[i].second) + ")";
      }
      return Err(TolveError::corrupt("sqlite_schema contains automatic index for missing table '" + tbl_name +
                                     "': indexes=" + list + "]"));
    }
    // Counts the index rows used so far; rows and constraints are paired by order alone. For
    // UNIQUE(a), an INTEGER PRIMARY KEY that is the rowid, then UNIQUE(b), with two rows: a takes
    // row 0, the key takes none, b takes row 1, and `next` ends at 2 with nothing left over. A
    // skipped constraint must therefore leave `next` alone, or the later indexes would get each
    // other's root pages.
    size_t next = 0;
    bool primary_seen = false;
    for (const auto& set : table->unique_sets) {
      if (!set.is_primary_key) {
        std::vector<std::pair<size_t, SortOrder>> cols;
        for (const auto& [col, order] : set.columns) {
          auto found = table->get_column(col);
          if (!found) return Err(TolveError::parse("Column " + col + " not found in table " + table->name));
          cols.emplace_back(found->first, order);
        }
        if (next == entries.size()) {
          if (mvcc) continue;
          return Err(TolveError::internal("Missing automatic index entry for UNIQUE constraint on table " +
                                          table->name));
        }
        QTRY_VOID(add_index(std::make_shared<Index>(
            QTRY(Index::automatic_from_unique(*table, entries[next++], cols, set.conflict_clause, set.collations)))));
        continue;
      }
      if (primary_seen) {
        return Err(TolveError::corrupt("trying to add a second primary key index for table " + table->name));
      }
      primary_seen = true;
      // The index is built from a column count and the table's own primary key, so the two must
      // agree before that count is passed on.
      if (set.columns.size() != table->primary_key_columns.size()) {
        return Err(TolveError::corrupt("trying to add a " + std::to_string(set.columns.size()) +
                                       "-column primary key index for table " + table->name + ", but the table has " +
                                       std::to_string(table->primary_key_columns.size()) + " primary key columns"));
      }
      // The key of a table without rowid is the table's own B-tree: it has no
      // index row of its own.
      if (!table->has_rowid) continue;
      if (set.columns.size() == 1) {
        auto found = table->get_column(set.columns[0].first);
        if (!found) return Err(TolveError::parse("Column " + set.columns[0].first + " not found in table " + table->name));
        // A single-column key that is an alias of the rowid is served by the table's B-tree and
        // has no index row to use up.
        if (found->second->is_rowid_alias()) continue;
      }
      if (next == entries.size()) {
        if (mvcc) continue;
        return Err(TolveError::internal("Missing automatic index entry for primary key on table " + table->name));
      }
      QTRY_VOID(add_index(std::make_shared<Index>(QTRY(Index::automatic_from_primary_key(
          *table, entries[next++], set.columns.size(), set.conflict_clause, set.collations)))));
    }
    // Rows left over mean that the file lists more automatic indexes than the table has
    // constraints: three rows for two constraints leave 1 and are reported as corruption.
    if (next < entries.size() && !mvcc) {
      return Err(TolveError::corrupt("all automatic indexes parsed from sqlite_schema should have been consumed, but " +
                                     std::to_string(entries.size() - next) + " remain"));
    }
  }
  state.automatic_indices.clear();
  // Each table's list was grown one index at a time; it stays as long as
  // the catalog.
  for (auto& [table, list] : indexes) list.shrink_to_fit();
  return {};
}

// Finishes each parked view by joining three things filed under its name: its own row, its state
// table's root and that table's index root. The state index is added to the catalog before the
// view is built against it.
Result<void> Schema::populate_materialized_views(SchemaLoadState& state) {
  for (const auto& [view, row] : state.materialized_view_rows) {
    const auto& [sql, root_page] = row;
    const std::string state_table = dbsp_state_table_name(view);
    auto state_root = state.dbsp_state_roots.find(view);
    auto index_root = state.dbsp_state_index_roots.find(view);
    const bool compatible = state_root != state.dbsp_state_roots.end();
    if (!compatible) {
      spdlog::warn("Materialized view '{}' has incompatible version or missing DBSP state table", view);
      incompatible_materialized_views.insert(view);
    }
    if (compatible && index_root != state.dbsp_state_index_roots.end() && state_root->second > 0 &&
        index_root->second > 0) {
      if (auto table = get_btree_table(state_table)) {
        auto index = Index::automatic_from_primary_key(*table, {"sqlite_autoindex_" + state_table + "_1",
                                                                index_root->second},
                                                       3, std::nullopt,
                                                       std::vector<std::optional<CollationSeq>>(3));
        if (!index) return Err(std::move(index).error());
        auto added = add_index(std::make_shared<Index>(std::move(*index)));
        // An index that is already there is accepted and any other failure is returned. The case
        // is recognized by the message text, so rewording that message in add_index would turn it
        // into a failed load.
        if (!added && added.error().text().find("already exists") == std::string::npos) return added;
      }
    }
    // An incompatible view is built with a state root of 0 in place of a real page.
    auto built = QTRY(incremental::IncrementalView::from_sql(
        sql, *this, root_page, compatible ? state_root->second : 0,
        index_root != state.dbsp_state_index_roots.end() ? index_root->second : 0));
    // Rows are outside input: a view must not take a table's place.
    QTRY_VOID(check_name_free(view));
    // The view's rows live in a B-tree at the root page of its own row, with the columns that the
    // built view worked out.
    auto storage = std::make_shared<BTreeTable>(
        BTreeTable::new_(root_page, view, {}, built->columns(), true, false, false, {}, {}, {}, std::nullopt));
    // An incompatible view is kept too, unlike what its rows alone would
    // allow: left out, it could not be dropped, and the tables it reads
    // could never be written again.
    add_materialized_view(built, view, Table(std::move(storage)), sql);
    // Filed by the table that is read, so the views that depend on a table can be found from that
    // table.
    for (const auto& table : built->get_referenced_table_names()) add_materialized_view_dependency(table, view);
  }
  // Reached only when each view succeeded; an error above returns with the parked rows still in
  // `state`.
  state.materialized_view_rows.clear();
  state.dbsp_state_roots.clear();
  state.dbsp_state_index_roots.clear();
  return {};
}

}  // namespace quarn_core::schema
