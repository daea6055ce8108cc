#pragma once
// The catalog of one database: tables (stored and virtual), indexes, views,
// materialized views, triggers, custom types, sequences and planner
// statistics, with the schema version they reflect.
//
// A database publishes one catalog that its connections share by reference
// count; all objects in it are immutable and shared. A connection changes
// its catalog only after making its own reference unique (try_make_mut),
// which copies the catalog when anyone else holds it: maps, views, triggers
// are copied; tables, indexes (a change replaces them), materialized views,
// types, sequences and foreign keys stay shared. It takes no locks of its own.
//
// Every name key is stored in ASCII lower case; the type map alone uses full
// Unicode lower case.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn_common/ascii_case.h"
#include "quarn_core/result.h"
#include "quarn_core/schema_root_pages.h"
#include "quarn_core/stats.h"
#include "quarn_core/table.h"

namespace quarn_core::ext {
class SymbolTable;
}
namespace quarn_core::incremental {
class IncrementalView;
}

namespace quarn_core::schema {

class BTreeTable;
class Index;
struct View;
struct Trigger;
struct TypeDef;
struct ResolvedType;
struct Sequence;
struct ResolvedFkRef;
struct ForeignKey;

enum class SchemaObjectType : uint8_t { Table, View, Index };
// "table", "view", "index".
const char* to_string(SchemaObjectType t);

// A materialized view's live state, guarded by its own mutex: the one
// mutable object reachable from a shared catalog.
struct GuardedIncrementalView {
  std::mutex mu;
  std::shared_ptr<incremental::IncrementalView> view;
};

// An index row with SQL, built after the last schema row.
struct UnparsedFromSqlIndex {
  std::string table_name;
  std::string sql;
  int64_t root_page = 0;
};

// What one load of schema rows collects for the steps after the last row.
struct SchemaLoadState {
  std::vector<UnparsedFromSqlIndex> from_sql_indexes;
  // tbl_name as stored -> (index name, root page) of automatic index rows, in
  // row order.
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> automatic_indices;
  std::unordered_map<std::string, int64_t> dbsp_state_roots;
  std::unordered_map<std::string, int64_t> dbsp_state_index_roots;
  std::unordered_map<std::string, std::pair<std::string, int64_t>> materialized_view_rows;
  // Stored tables added by this load, whose key sets need their index rows.
  std::vector<std::string> loaded_tables;
};

// A map keyed by ASCII lower-case names, found by a name in any case.
template <class V>
using NameMap = std::unordered_map<std::string, V, quarn_common::AsciiFoldHash, quarn_common::AsciiFoldEq>;
using NameSet = std::unordered_set<std::string, quarn_common::AsciiFoldHash, quarn_common::AsciiFoldEq>;

// A table's indexes and its triggers, a few each: a vector of exactly those
// instead of a deque, whose first block alone (576 bytes) held more than a
// table's whole list.
using IndexList = std::vector<std::shared_ptr<Index>>;
using TriggerList = std::vector<std::shared_ptr<Trigger>>;

// A database name to its index (0 main, 1 temp, 2 and up attached).
using DatabaseIdLookup = std::function<std::optional<size_t>(std::string_view)>;

class Schema {
 public:
  NameMap<Table> tables;
  RootPageNames table_names_by_root_page;
  NameMap<IndexList> indexes;
  NameMap<TriggerList> triggers;
  NameMap<std::shared_ptr<View>> views;
  NameMap<std::shared_ptr<GuardedIncrementalView>> materialized_views;
  NameSet materialized_view_names;
  std::unordered_map<std::string, std::string> materialized_view_sql;
  std::unordered_map<std::string, std::vector<std::string>> materialized_view_dependencies;
  std::unordered_set<std::string> incompatible_materialized_views;
  std::unordered_set<std::string> unparseable_views;
  std::unordered_set<int64_t> dropped_root_pages;
  stats::AnalyzeStats analyze_stats;
  std::unordered_map<std::string, std::shared_ptr<const TypeDef>> type_defs;
  std::unordered_map<std::string, std::shared_ptr<const Sequence>> sequences;
  uint32_t schema_version = 0;
  bool generated_columns_enabled = false;
  bool custom_types_enabled = false;
  // Whether lookups that miss `tables` find the engine's own virtual tables
  // (pragma functions, json_each and json_tree, the custom types' table when
  // custom types are on), which no catalog holds as entries: set for every
  // catalog of a database and kept by copies.
  bool engine_tables = false;

  Schema();
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // A catalog holding the objects every database has.
  static Result<Schema> with_options(bool custom_types_enabled);

  // ---- lookups ----------------------------------------------------------
  // ASCII lower case; sqlite_master, sqlite_temp_master and
  // sqlite_temp_schema read as sqlite_schema.
  static std::string normalize_table_lookup_name(std::string_view name);
  // The name to look `name` up by in the name maps: the three aliases read
  // as sqlite_schema, every other name as written.
  static std::string_view table_lookup_key(std::string_view name);
  std::optional<Table> get_table(std::string_view name) const;
  // Whether get_table finds `name`, without taking a reference.
  bool has_table(std::string_view name) const;
  std::shared_ptr<BTreeTable> get_btree_table(std::string_view name) const;
  std::optional<SchemaObjectType> get_object_type(std::string_view name) const;
  // The table's indexes in list order (without backing stores of index
  // methods).
  std::vector<std::shared_ptr<Index>> get_indices(std::string_view table) const;
  std::shared_ptr<Index> get_index(std::string_view table, std::string_view index) const;
  // False when some index has this name, ASCII case ignored, as the
  // duplicate check compares.
  bool is_unique_idx_name(std::string_view name) const;
  bool has_fts_index(std::string_view table) const;
  std::shared_ptr<Trigger> get_trigger(std::string_view name) const;
  std::vector<std::shared_ptr<Trigger>> get_triggers_for_table(std::string_view table) const;
  std::shared_ptr<View> get_view(std::string_view name) const;
  bool is_materialized_view(std::string_view name) const;
  std::shared_ptr<GuardedIncrementalView> get_materialized_view(std::string_view name) const;
  std::vector<std::string> get_dependent_materialized_views(std::string_view table) const;
  bool has_compatible_dbsp_state_table(std::string_view view) const;

  // ---- changes ----------------------------------------------------------
  Result<void> add_btree_table(std::shared_ptr<BTreeTable> t);
  Result<void> add_virtual_table(std::shared_ptr<VirtualTable> t);
  Result<void> add_view(std::shared_ptr<View> v);
  Result<void> add_index(std::shared_ptr<Index> i);
  void add_trigger(std::shared_ptr<Trigger> t, std::string_view table);
  Result<void> remove_trigger(std::string_view name);
  void remove_triggers_for_table(std::string_view table);
  void remove_triggers_for_table_with_db(std::string_view table, size_t database);
  void register_table_root_page(std::string_view name, const Table& t);
  void remove_table(std::string_view name);
  void remove_index(const Index& i);
  void remove_indices_for_table(std::string_view table);
  Result<void> remove_view(std::string_view name);
  void add_materialized_view(std::shared_ptr<incremental::IncrementalView> view, std::string_view name, Table storage,
                             std::string sql);
  void add_materialized_view_dependency(std::string_view table, std::string_view view);

  // ---- loading from sqlite_schema rows -----------------------------------
  Result<void> handle_schema_row(std::string_view type, std::string_view name, std::string_view tbl_name,
                                 int64_t root_page, std::optional<std::string_view> sql, const ext::SymbolTable& syms,
                                 SchemaLoadState& state, const DatabaseIdLookup& database_id_lookup);
  Result<void> populate_indices(const ext::SymbolTable& syms, SchemaLoadState& state, bool mvcc);
  Result<void> populate_materialized_views(SchemaLoadState& state);

  // ---- foreign keys -----------------------------------------------------
  Result<ResolvedFkRef> resolve_fk(const std::shared_ptr<ForeignKey>& fk, const std::shared_ptr<BTreeTable>& child,
                                   const BTreeTable& parent, bool require_unique_index) const;
  Result<std::vector<ResolvedFkRef>> resolved_fks_for_child(std::string_view child) const;
  Result<std::vector<ResolvedFkRef>> resolved_fks_referencing(std::string_view parent) const;
  bool any_resolved_fks_referencing(std::string_view parent) const;
  bool has_child_fks(std::string_view table) const;

  // ---- sequences --------------------------------------------------------
  std::shared_ptr<const Sequence> get_sequence(std::string_view name) const;
  void add_sequence(std::shared_ptr<const Sequence> s);
  // Removes the descriptor and its backing table's entry.
  void remove_sequence(std::string_view name);
  // (backing table name, sequence name) for every table named
  // "__quarn_internal_seq_" + name.
  std::vector<std::pair<std::string, std::string>> sequence_backing_table_names() const;
  struct SequenceTable {
    std::string sequence;
    int64_t root_page;
    size_t column_count;
  };
  std::vector<SequenceTable> sequence_backing_tables() const;

  // ---- custom types -----------------------------------------------------
  Result<void> add_type_from_sql(std::string_view sql);
  std::shared_ptr<const TypeDef> get_type_def(std::string_view name, bool is_strict) const;
  std::shared_ptr<const TypeDef> get_type_def_unchecked(std::string_view name) const;
  void remove_type(std::string_view name);
  Result<std::optional<ResolvedType>> resolve_type_unchecked(std::string_view declared) const;
  Result<ResolvedType> resolve_base_type_chain(std::string_view name) const;
  Result<void> resolve_all_custom_type_affinities();

  // ---- copies -----------------------------------------------------------
  // A copy of the maps, views and triggers; tables, indexes, materialized
  // views, types, sequences and foreign keys stay shared.
  Result<Schema> try_clone() const;
  // The holder's catalog, copied first when anyone else holds it; nothing
  // when the copy cannot be made (the holder keeps the shared catalog).
  static Schema* try_make_mut(std::shared_ptr<Schema>& holder);

 private:
  Result<void> check_name_free(std::string_view name) const;
  Result<void> load_table_row(std::string_view name, int64_t root_page, std::string_view sql,
                              const ext::SymbolTable& syms, SchemaLoadState& state);
};

// The refusal of a write to `table`, which the materialized views `views`
// read: nothing keeps those views current yet, so the write would leave
// them stale. Each view named once.
TolveError materialized_view_write_refusal(std::string_view table, const std::vector<std::string>& views);

// The state table of a materialized view, at the current state version.
std::string dbsp_state_table_name(std::string_view view);
inline constexpr uint32_t kDbspStateVersion = 1;

}  // namespace quarn_core::schema
