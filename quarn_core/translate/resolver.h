#pragma once
// Resolver: the translation-time view of the world every statement compiler
// receives. It answers which database a name refers to (0 main, 1 temp, 2
// and up attached), which database holds an existing table or index named
// without a schema, what the schema of a database is, and which collation a
// name denotes. It also carries the per-compilation caches: the schemas of
// non-main databases (fetched once per resolver, so one compilation sees
// one version), the expression-to-register cache, the affinities and
// collations of values already in registers, and the self-table scope
// through which generated-column, CHECK and index expressions read the
// columns of their own row.
//
// One resolver serves one compilation on one thread. Nested programs work
// on forks.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_core/bit_set.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/lazy_map.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::ext {
class SymbolTable;
}
namespace quarn_core::schema {
class Schema;
class BTreeTable;
class Index;
struct TypeDef;
// As the catalog declares it.
using IndexList = std::vector<std::shared_ptr<Index>>;
}  // namespace quarn_core::schema

namespace quarn_core::translate {

// What the resolver reads of a connection's temp and attached databases.
// Each call takes the connection's locks for the length of the lookup only.
class DatabaseCatalogView {
 public:
  virtual ~DatabaseCatalogView() = default;
  virtual bool has_temp_database() const = 0;
  // The temp database's current schema; null when there is none.
  virtual std::shared_ptr<const schema::Schema> temp_schema() const = 0;
  // An attached database by its name (the caller lower-cases).
  virtual std::optional<size_t> attached_id(std::string_view name) const = 0;
  virtual std::optional<std::string> attached_name(size_t id) const = 0;
  // The attached database's current schema (the connection's own copy
  // first); null for an id that is not attached.
  virtual std::shared_ptr<const schema::Schema> attached_schema(size_t id) const = 0;
  virtual std::vector<size_t> attached_ids() const = 0;
};

// A fixed set of databases: for connections without temp or attached
// databases, and for tests.
class StaticDatabaseCatalog final : public DatabaseCatalogView {
 public:
  std::shared_ptr<const schema::Schema> temp;
  // (name, schema) of each attached database; ids are 2, 3, ... in order.
  std::vector<std::pair<std::string, std::shared_ptr<const schema::Schema>>> attached;

  bool has_temp_database() const override { return temp != nullptr; }
  std::shared_ptr<const schema::Schema> temp_schema() const override { return temp; }
  std::optional<size_t> attached_id(std::string_view name) const override;
  std::optional<std::string> attached_name(size_t id) const override;
  std::shared_ptr<const schema::Schema> attached_schema(size_t id) const override;
  std::vector<size_t> attached_ids() const override;
};

// Where the current row of a table is while an expression over the table's
// own columns is compiled.
struct SelfTableContext {
  // The row in registers: an explicit register per column, or a base
  // register plus an optional column-to-slot map; the rowid-alias column
  // reads the rowid register when one is given.
  struct Registers {
    std::shared_ptr<const schema::BTreeTable> table;
    std::vector<size_t> registers;
    std::optional<std::vector<size_t>> slots;
    size_t base_reg = 0;
    std::optional<size_t> rowid_alias_column;
    size_t rowid_reg = 0;

    // The register column `c` is read from.
    Result<size_t> column_register(size_t c) const;
  };
  // The row under the cursors of table `id` of `refs`.
  struct Cursor {
    TableReferences refs;
    TableInternalId id;
  };
  std::variant<Registers, Cursor> v;
};

struct SelfTableScope {
  SelfTableContext context;
  // The stored table the row is of (null otherwise), which the context
  // keeps alive: a column's affinity is read from it when an expression
  // asks, rather than listed for every column whenever a scope opens.
  const schema::BTreeTable* table = nullptr;

  static SelfTableScope new_(SelfTableContext context);
};

// One expression already computed into a register.
struct CachedExprReg {
  ast::Expr expr;
  size_t reg = 0;
  std::optional<CollationSeq> collation;
  bool collation_is_explicit = false;
  // The register holds a column's stored (encoded) value.
  bool is_raw_column_value = false;
};

// The foreign-key actions whose programs are being compiled (fkeys.cpp).
struct FkActionCompileStack;

class Resolver {
 public:
  struct Options {
    bool custom_types_enabled = false;
    bool disallow_double_quoted_strings = false;
    bool hash_joins_enabled = true;
    size_t hash_join_mem_budget = 64 * 1024 * 1024;
  };

  Resolver(std::shared_ptr<const schema::Schema> main_schema, std::shared_ptr<const DatabaseCatalogView> databases,
           std::shared_ptr<const ext::SymbolTable> symbols, Options options);

  // For a nested program: the same databases, symbols, trigger scope and
  // self-table scope; empty caches.
  Resolver fork() const;
  // As fork, keeping the expression cache and the register maps.
  Resolver fork_with_expr_cache() const;

  const schema::Schema& schema() const { return *schema_; }
  const std::shared_ptr<const schema::Schema>& schema_ptr() const { return schema_; }
  const ext::SymbolTable* symbol_table() const { return symbols_.get(); }
  bool custom_types_enabled() const { return options_.custom_types_enabled; }
  bool disallow_double_quoted_strings() const { return options_.disallow_double_quoted_strings; }
  bool hash_joins_enabled() const { return options_.hash_joins_enabled; }
  size_t hash_join_mem_budget() const { return options_.hash_join_mem_budget; }

  // ---- databases
  // The database a schema qualifier names; no qualifier: main (or the
  // trigger's database). InvalidArgument "no such database: {}".
  Result<size_t> resolve_database_id(const std::optional<ast::Name>& schema_name) const;
  Result<size_t> resolve_database_id(const ast::QualifiedName& name) const { return resolve_database_id(name.db_name); }
  std::optional<size_t> get_attached_database(std::string_view name) const;
  std::optional<std::string> get_database_name_by_index(size_t id) const;
  Result<BitSet> attached_database_ids_in_search_order() const;
  // The database an existing table named without a schema lives in: temp,
  // main, then attached ones in ascending id; main when none has it.
  Result<size_t> resolve_existing_table_database_id(std::string_view name) const;
  // That database and its table of the name (none when it holds no table
  // of that name, a view for one): with no temporary database and no
  // trigger's scope, a table the main catalog holds is found by one lookup
  // instead of one to choose the database and one more to read it.
  struct ExistingTable {
    size_t db;
    std::shared_ptr<const schema::Schema> schema;
    std::optional<schema::Table> table;
  };
  Result<ExistingTable> resolve_existing_table(std::string_view name) const;
  // The same for a name that may carry its database: a qualified name looks
  // only in that database.
  Result<ExistingTable> resolve_table(const ast::QualifiedName& name) const;
  Result<size_t> resolve_existing_index_database_id(const ast::QualifiedName& name) const;
  // The first database in the search order of unqualified names (temp when
  // it exists, main, attached ones in ascending id) whose catalog `holds`
  // accepts; main when none does.
  Result<size_t> find_database(const std::function<bool(const schema::Schema&)>& holds) const;
  // The schema of a database other than main, fetched once per resolver.
  Result<std::shared_ptr<const schema::Schema>> cached_non_main_schema(size_t id) const;
  // The schema of any database id.
  Result<std::shared_ptr<const schema::Schema>> schema_of(size_t id) const;
  // The catalog's own list of the table's indexes, null when it lists none.
  // The planner's steps each ask it of the table nearly every statement
  // reads alone: the last list found is kept, the catalogs staying as they
  // are while the statement compiles (they are the resolver's to hold).
  const schema::IndexList* listed_indexes(const schema::Schema& s, const schema::BTreeTable& t) const;
  // Whether the connection had a temporary database when this compilation
  // began: without one its catalog is empty (no tables, no triggers).
  bool has_temp_database() const { return has_temp_database_; }
  // (id, schema version) of the temporary and attached databases this
  // compilation looked into, so the program reads them in its transaction.
  std::vector<std::pair<size_t, uint32_t>> consulted_databases() const;

  // ---- trigger scope: (trigger name, its database)
  void set_trigger_scope(std::optional<std::pair<std::string, size_t>> scope) { trigger_scope_ = std::move(scope); }
  const std::optional<std::pair<std::string, size_t>>& trigger_scope() const { return trigger_scope_; }

  // ---- collations: the connection's registered collations win, then the
  // built-in and locale names.
  Result<CollationSeq> resolve_collation(std::string_view name) const;

  // ---- expression-to-register cache
  std::vector<CachedExprReg> expr_to_reg_cache;
  bool expr_cache_enabled = false;
  // Appends `e` as held in `reg`, with its own collation (the first COLLATE,
  // else the first column's declared one).
  Result<void> cache_scalar_expr_reg(const ast::Expr& e, size_t reg, bool is_raw_column_value,
                                     const TableReferences& refs);

  // ---- values already in registers
  LazyMap<size_t, Affinity> register_affinities;
  LazyMap<size_t, CollationSeq> register_collations;
  std::optional<Affinity> register_affinity(size_t reg) const;
  // A trigger body's parameters that stand for NEW and OLD columns with a
  // declared collation: they compare under it, as the columns do.
  LazyMap<uint32_t, CollationSeq> parameter_collations;

  // ---- scalar subquery result affinities, written while planning
  void set_subquery_result_affinity(TableInternalId id, ExprAffinityInfo a) const {
    subquery_result_affinities_[id.id] = a;
  }
  ExprAffinityInfo subquery_result_affinity(TableInternalId id) const;

  // ---- self-table scope
  // Runs `f` with a scope for `context` installed; the previous scope is
  // back afterwards, error or not.
  template <class F>
  auto with_self_table_context(SelfTableContext context, F&& f) const -> decltype(f()) {
    ast::Box<SelfTableScope> scope(std::in_place, SelfTableScope::new_(std::move(context)));
    auto previous = std::exchange(self_table_scope_, std::move(scope));
    auto result = f();
    self_table_scope_ = std::move(previous);
    return result;
  }
  // None outside such a scope.
  const SelfTableScope* self_table_scope() const { return self_table_scope_.get(); }
  std::optional<Affinity> self_table_column_affinity(size_t column) const;

  // ---- custom types
  // While a type's ENCODE or DECODE expression compiles: the identifier
  // value and the type's parameters (ASCII lower case) name registers.
  mutable LazyMap<std::string, size_t> type_param_regs;
  // Column reads leave custom-typed values in their stored form.
  mutable bool keep_encoded = false;
  // The UNION type of the column whose value INSERT or UPDATE compiles:
  // union_value('variant', v) packs into it.
  mutable std::shared_ptr<const schema::TypeDef> union_target;
  // The same per value of the rows of an INSERT's multi-row VALUES (null
  // for a column of any other type), taken by the VALUES that compiles them.
  mutable std::vector<std::shared_ptr<const schema::TypeDef>> values_union_targets;

  // ---- foreign-key actions being compiled, shared with every fork: a
  // cascade that reaches an action again uses the program being built.
  // Made on first use, by the resolver that compiles an action; the fork
  // its nested compile runs on (and every fork of that) shares it. An
  // entry lives only while its action compiles, so a resolver forked
  // before the list was made has none to miss.
  FkActionCompileStack& fk_action_stack() const;

 private:
  // A fork's start: it shares its parent's stack of foreign-key actions
  // being compiled, so it makes none of its own.
  Resolver(std::shared_ptr<const schema::Schema> main_schema, std::shared_ptr<const DatabaseCatalogView> databases,
           std::shared_ptr<const ext::SymbolTable> symbols, Options options, bool has_temp_database,
           std::shared_ptr<FkActionCompileStack> fk_action_stack);

  std::shared_ptr<const schema::Schema> schema_;
  std::shared_ptr<const DatabaseCatalogView> databases_;
  std::shared_ptr<const ext::SymbolTable> symbols_;
  Options options_;
  bool has_temp_database_ = false;
  std::optional<std::pair<std::string, size_t>> trigger_scope_;
  // The temporary catalog has a slot of its own: every write asks for it
  // (its triggers may watch any table), and a map entry cost two
  // allocations a statement. Attached catalogs go in the map.
  mutable std::shared_ptr<const schema::Schema> temp_schema_cache_;
  struct ListedIndexes {
    const schema::Schema* schema = nullptr;
    const schema::BTreeTable* table = nullptr;
    const schema::IndexList* list = nullptr;
  };
  mutable ListedIndexes last_listed_;
  mutable LazyMap<size_t, std::shared_ptr<const schema::Schema>> non_main_schema_cache_;
  mutable LazyMap<size_t, ExprAffinityInfo> subquery_result_affinities_;
  // Boxed: set only while a row's own expressions compile, inline it was a
  // quarter of every resolver (one per SELECT body).
  mutable ast::Box<SelfTableScope> self_table_scope_;
  mutable std::shared_ptr<FkActionCompileStack> fk_action_stack_;
};

}  // namespace quarn_core::translate
