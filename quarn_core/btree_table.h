#pragma once
// A stored table: its columns, keys, constraints and root page. Built by
// CREATE TABLE conversion (create_table.h) or directly, then shared read-only
// through the catalog; changes are made on a private copy. The only state
// filled after sharing is the generated-column graph cache, published once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/column.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/window.h"

namespace quarn_parser::ast {
enum class RefAct : uint8_t;
}

namespace quarn_core::schema {

using quarn_parser::ast::SortOrder;
using quarn_parser::ast::RefAct;

// A PRIMARY KEY or UNIQUE constraint that needs an automatic index; the
// catalog's key sets are in the order those indexes are created.
struct UniqueSet {
  std::vector<std::pair<std::string, SortOrder>> columns;
  std::vector<std::optional<CollationSeq>> collations;  // one per column; absent where no COLLATE was written
  bool is_primary_key = false;
  std::optional<ResolveType> conflict_clause;
  bool operator==(const UniqueSet&) const = default;
  std::string debug() const;
};

struct CheckConstraint {
  std::optional<std::string> name;
  ExprBox expr;
  std::optional<std::string> column;  // the owning column of a column-level CHECK
  // Copied from a domain onto its column when the table loads; not part of
  // the table's own text, since the next load copies it again.
  bool from_domain = false;

  static CheckConstraint new_(std::optional<std::string> name, const quarn_parser::ast::Expr& expr,
                              std::optional<std::string> column, bool from_domain = false);
  bool operator==(const CheckConstraint&) const;
  std::string debug() const;
};

struct ForeignKey {
  std::vector<std::string> child_columns;
  std::string parent_table;                 // ASCII lower case
  std::vector<std::string> parent_columns;  // lower case; empty: the parent's primary key
  RefAct on_delete;
  RefAct on_update;
  bool deferred = false;  // DEFERRABLE INITIALLY DEFERRED
  size_t decl_order = 0;  // place among the table's foreign keys as written
  bool operator==(const ForeignKey&) const = default;
  std::string debug() const;
};

// For each column, the columns it reads and the columns that read it
// (transitively), and an order in which every column comes after what it
// reads.
struct GeneratedColGraph;

class BTreeTable;

// The once-filled graph cache of a table. Readers of a filled cell take no
// lock; concurrent first builders race and the first to publish wins. A copy
// starts empty.
class GraphCell {
 public:
  GraphCell() = default;
  GraphCell(const GraphCell&) {}
  GraphCell& operator=(const GraphCell&) {
    reset();
    return *this;
  }
  // Moving keeps the graph: the table is the same version.
  GraphCell(GraphCell&& o) noexcept : p_(o.p_.exchange(nullptr, std::memory_order_acq_rel)) {}
  GraphCell& operator=(GraphCell&& o) noexcept {
    if (this != &o) {
      reset();
      p_.store(o.p_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
    }
    return *this;
  }
  ~GraphCell() { reset(); }
  const GeneratedColGraph* get() const { return p_.load(std::memory_order_acquire); }
  // Publishes `g` unless a graph is already there; returns the graph held.
  const GeneratedColGraph* publish(std::unique_ptr<GeneratedColGraph> g) const;
  // Only for an exclusively owned table.
  void reset();
  std::string debug() const;

 private:
  mutable std::atomic<GeneratedColGraph*> p_{nullptr};
};

class BTreeTable {
 public:
  int64_t root_page = 0;
  std::string name;
  std::vector<std::pair<std::string, SortOrder>> primary_key_columns;
  std::vector<Column> columns;
  bool has_rowid = true;
  bool is_strict = false;
  bool has_autoincrement = false;
  bool has_virtual_columns = false;  // some column is generated (stored or virtual)
  std::optional<ResolveType> rowid_alias_conflict_clause;
  std::vector<UniqueSet> unique_sets;
  std::vector<std::shared_ptr<ForeignKey>> foreign_keys;
  std::vector<CheckConstraint> check_constraints;
  // Each column's place in the stored record (build_logical_to_physical_map);
  // empty where every column has its own place, as in most tables.
  std::vector<size_t> logical_to_physical_map;
  GraphCell column_dependencies;

  BTreeTable();
  ~BTreeTable();
  BTreeTable(const BTreeTable&);
  BTreeTable& operator=(const BTreeTable&);
  BTreeTable(BTreeTable&&) noexcept;
  BTreeTable& operator=(BTreeTable&&) noexcept;

  // The name of this table's sqlite_sequence row: the name as the CREATE
  // text spells it, since sqlite3 keys the row by it, comparing exactly.
  const std::string& sqlite_sequence_name() const { return written_name_ ? *written_name_ : name; }
  // That spelling (empty when not known), set after `name`. Held only where
  // it differs from `name`, which most tables' does not.
  void set_written_name(std::string_view written);

  static BTreeTable new_(int64_t root_page, std::string name,
                         std::vector<std::pair<std::string, SortOrder>> primary_key_columns,
                         std::vector<Column> columns, bool has_rowid, bool is_strict, bool has_autoincrement,
                         std::vector<UniqueSet> unique_sets, std::vector<std::shared_ptr<ForeignKey>> foreign_keys,
                         std::vector<CheckConstraint> check_constraints,
                         std::optional<ResolveType> rowid_alias_conflict_clause);
  // Parses CREATE TABLE text (the first command) and converts it.
  static Result<BTreeTable> from_sql(std::string_view sql, int64_t root_page);

  // The first column whose name matches ignoring ASCII case, with its
  // position; unnamed columns are skipped but counted.
  std::optional<std::pair<size_t, const Column*>> get_column(std::string_view name) const;
  // The rowid-alias column, if any.
  std::optional<std::pair<size_t, const Column*>> rowid_alias_column() const;

  // The table as a CREATE TABLE statement that reads back to the same table
  // (its stored text after ALTER TABLE). Every column must have a name.
  Result<std::string> to_sql() const;

  // Field-by-field equality (the graph cache takes no part).
  bool same_definition(const BTreeTable& o) const;
  std::string debug() const;

 private:
  quarn_parser::ast::Box<std::string> written_name_;
};

// Where each logical column sits in the stored record.
struct ColumnLayout {
  bool identity = true;
  size_t column_count = 0;       // identity: every column stored in place
  std::vector<size_t> map;       // mapped: the physical position of each column
  size_t stored_count = 0;       // mapped: the number of values in a record

  static ColumnLayout from_columns(const std::vector<Column>& columns);
  static ColumnLayout from_btree(const BTreeTable& t);
  size_t physical(size_t logical) const { return identity ? logical : map[logical]; }
  size_t record_len() const { return identity ? column_count : stored_count; }
  bool operator==(const ColumnLayout&) const = default;
};

// The physical positions of columns: for a table without rowid its key
// columns first in key order, then the other stored columns, then the
// generated ones. Empty when that is each column's own position: a table
// lives as long as its catalog, and few tables move a column.
std::vector<size_t> build_logical_to_physical_map(
    const std::vector<Column>& columns, const std::vector<std::pair<std::string, SortOrder>>& primary_key_columns,
    bool has_rowid);

// The schema table's definition: sqlite_schema at root page 1.
Result<std::shared_ptr<BTreeTable>> sqlite_schema_table();

// Names that begin with "sqlite_" or "__quarn_internal_" (Unicode case
// ignored) belong to the engine.
bool is_system_table(std::string_view name);

// The implicit sequence of an AUTOINCREMENT table; the table name keeps its
// case.
std::string autoincrement_sequence_name(std::string_view table_name);

}  // namespace quarn_core::schema
