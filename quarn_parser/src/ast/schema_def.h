/*
 * Holds the parts of CREATE and ALTER statements as value nodes that carry data and compare by
 * value, with no checks of their own. A node with several forms wraps a std::variant named Kind in
 * the member v, beside kNames, which lists the alternatives in the same order so that v.index()
 * selects the matching name. The other nodes are records whose fields are listed again in a QAST
 * macro, so a new field belongs in both places. Parts come before the nodes that hold them by
 * value: constraints go into ColumnDefinition, which both CreateTableBody and AlterTableBody use.
 */
#pragma once
// Schema-object nodes: CREATE TABLE bodies, column and table constraints,
// foreign keys, virtual tables, custom types and domains, trigger timing and
// events, and ALTER TABLE actions.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn_parser/src/ast/expr.h"

namespace quarn_parser::ast {

// Options after the closing parenthesis; the texts keep the written case.
struct TableOptions {
  // An engaged optional means the option was written. Equality compares the texts, so "strict" and
  // "STRICT" make two otherwise equal nodes differ.
  std::optional<std::string> without_rowid_text;
  std::optional<std::string> strict_text;
  QAST_RECORD(TableOptions, without_rowid_text, strict_text)
  bool operator==(const TableOptions&) const = default;
};

enum class GeneratedColumnType : uint8_t { Stored, Virtual };
enum class RefAct : uint8_t { SetNull, SetDefault, Cascade, Restrict, NoAction };
enum class InitDeferredPred : uint8_t { InitiallyDeferred, InitiallyImmediate };

// One clause after REFERENCES. Each alternative is its own type even where the payload is the same
// RefAct, so ON DELETE CASCADE and ON UPDATE CASCADE never compare equal.
struct RefArg {
  struct OnDelete { RefAct act; QAST_TUPLE(act) bool operator==(const OnDelete&) const = default; };
  struct OnInsert { RefAct act; QAST_TUPLE(act) bool operator==(const OnInsert&) const = default; };
  struct OnUpdate { RefAct act; QAST_TUPLE(act) bool operator==(const OnUpdate&) const = default; };
  struct Match { Name name; QAST_TUPLE(name) bool operator==(const Match&) const = default; };
  using Kind = std::variant<OnDelete, OnInsert, OnUpdate, Match>;
  static constexpr const char* kNames[] = {"OnDelete", "OnInsert", "OnUpdate", "Match"};
  Kind v;
  bool operator==(const RefArg&) const = default;
};

// The REFERENCES part, shared by column and table foreign keys. Here columns are those of the
// referenced table; the referencing columns are not stored in this node.
struct ForeignKeyClause {
  Name tbl_name;
  std::vector<IndexedColumn> columns;
  // Keeps the clauses as a sequence: ON DELETE CASCADE ON UPDATE SET NULL gives two elements, and
  // the same clauses in reverse order compare unequal. The vector itself does not rule out
  // repeats.
  std::vector<RefArg> args;
  QAST_RECORD(ForeignKeyClause, tbl_name, columns, args)
  bool operator==(const ForeignKeyClause&) const = default;
};

// Whether the clause was written at all is held by the optional around this node. An absent clause
// therefore differs from a present one with default values, and NOT DEFERRABLE is a present node
// with deferrable set to false.
struct DeferSubclause {
  bool deferrable = true;
  std::optional<InitDeferredPred> init_deferred;
  QAST_RECORD(DeferSubclause, deferrable, init_deferred)
  bool operator==(const DeferSubclause&) const = default;
};

struct ColumnConstraint {
  struct PrimaryKey {
    std::optional<SortOrder> order;
    std::optional<ResolveType> conflict_clause;
    bool auto_increment = false;
    QAST_FIELDS(order, conflict_clause, auto_increment)
    bool operator==(const PrimaryKey&) const = default;
  };
  // The default, nullable = false, stands for NOT NULL, so code that handles this alternative must
  // read the flag before treating the column as NOT NULL.
  struct NotNull {
    bool nullable = false;
    std::optional<ResolveType> conflict_clause;
    QAST_FIELDS(nullable, conflict_clause)
    bool operator==(const NotNull&) const = default;
  };
  struct Unique { std::optional<ResolveType> conflict_clause; QAST_TUPLE(conflict_clause) bool operator==(const Unique&) const = default; };
  struct Check { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const Check&) const = default; };
  struct Default { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const Default&) const = default; };
  struct Collate { Name collation_name; QAST_FIELDS(collation_name) bool operator==(const Collate&) const = default; };
  struct ForeignKey {
    ForeignKeyClause clause;
    // The column that refers is the ColumnDefinition holding this constraint, which is why no
    // column list is stored here, unlike in TableConstraint::ForeignKey.
    std::optional<DeferSubclause> defer_clause;
    QAST_FIELDS(clause, defer_clause)
    bool operator==(const ForeignKey&) const = default;
  };
  struct Generated {
    Box<Expr> expr;
    // Empty when neither STORED nor VIRTUAL was given; a reader of the node has to apply the
    // default itself.
    std::optional<GeneratedColumnType> typ;
    QAST_FIELDS(expr, typ)
    bool operator==(const Generated&) const = default;
  };
  using Kind = std::variant<PrimaryKey, NotNull, Unique, Check, Default, Collate, ForeignKey, Generated>;
  // Must follow the order of Kind: index 6 is ForeignKey in both lists. A new alternative inserted
  // in the middle needs its name at the same position.
  static constexpr const char* kNames[] = {"PrimaryKey", "NotNull", "Unique",     "Check",
                                           "Default",    "Collate", "ForeignKey", "Generated"};
  Kind v;
  bool operator==(const ColumnConstraint&) const = default;
};

// The name sits outside the variant, so every kind of constraint can carry one. It counts in
// equality: CONSTRAINT c UNIQUE differs from a bare UNIQUE.
struct NamedColumnConstraint {
  std::optional<Name> name;
  ColumnConstraint constraint;
  QAST_RECORD(NamedColumnConstraint, name, constraint)
  bool operator==(const NamedColumnConstraint&) const = default;
};

struct ColumnDefinition {
  Name col_name;
  std::optional<Type> col_type;
  // A vector, not a set: order is kept and repeated constraints can be represented, so code
  // looking for one kind must scan the whole list.
  std::vector<NamedColumnConstraint> constraints;
  QAST_RECORD(ColumnDefinition, col_name, col_type, constraints)
  bool operator==(const ColumnDefinition&) const = default;
};

// Constraints that stand beside the columns and so name their own. PRIMARY KEY (a) belongs here,
// while a INT PRIMARY KEY belongs in the column's own list; the two forms are different nodes and
// are not merged.
struct TableConstraint {
  struct PrimaryKey {
    std::vector<SortedColumn> columns;
    bool auto_increment = false;
    std::optional<ResolveType> conflict_clause;
    QAST_FIELDS(columns, auto_increment, conflict_clause)
    bool operator==(const PrimaryKey&) const = default;
  };
  struct Unique {
    std::vector<SortedColumn> columns;
    std::optional<ResolveType> conflict_clause;
    QAST_FIELDS(columns, conflict_clause)
    bool operator==(const Unique&) const = default;
  };
  struct Check { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const Check&) const = default; };
  struct ForeignKey {
    // The columns of the table being defined. For FOREIGN KEY (a) REFERENCES t (b), this holds a
    // and clause.columns holds b.
    std::vector<IndexedColumn> columns;
    ForeignKeyClause clause;
    std::optional<DeferSubclause> defer_clause;
    QAST_FIELDS(columns, clause, defer_clause)
    bool operator==(const ForeignKey&) const = default;
  };
  using Kind = std::variant<PrimaryKey, Unique, Check, ForeignKey>;
  static constexpr const char* kNames[] = {"PrimaryKey", "Unique", "Check", "ForeignKey"};
  Kind v;
  bool operator==(const TableConstraint&) const = default;
};

struct NamedTableConstraint {
  std::optional<Name> name;
  TableConstraint constraint;
  QAST_RECORD(NamedTableConstraint, name, constraint)
  bool operator==(const NamedTableConstraint&) const = default;
};

// Either a written column list or a query that supplies the columns. Only the first form has a
// place for TableOptions, so code must check which alternative v holds before reading them.
struct CreateTableBody {
  struct ColumnsAndConstraints {
    std::vector<ColumnDefinition> columns;
    std::vector<NamedTableConstraint> constraints;
    TableOptions options;
    QAST_FIELDS(columns, constraints, options)
    bool operator==(const ColumnsAndConstraints&) const = default;
  };
  struct AsSelect { Select select; QAST_TUPLE(select) bool operator==(const AsSelect&) const = default; };
  using Kind = std::variant<ColumnsAndConstraints, AsSelect>;
  static constexpr const char* kNames[] = {"ColumnsAndConstraints", "AsSelect"};
  Kind v;
  bool operator==(const CreateTableBody&) const = default;
};

struct CreateVirtualTable {
  bool if_not_exists = false;
  QualifiedName tbl_name;
  Name module_name;
  // Equality compares these texts exactly, so a difference in blanks or letter case inside an
  // argument makes two nodes unequal.
  std::vector<std::string> args;  // each argument's source text
  QAST_RECORD(CreateVirtualTable, if_not_exists, tbl_name, module_name, args)
  bool operator==(const CreateVirtualTable&) const = default;
};

struct TypeField {
  Name name;
  Type field_type;
  QAST_RECORD(TypeField, name, field_type)
  bool operator==(const TypeField&) const = default;
};

struct TypeParam {
  std::string name;
  std::optional<std::string> ty;
  QAST_RECORD(TypeParam, name, ty)
  bool operator==(const TypeParam&) const = default;
};

struct TypeOperator {
  std::string op;                        // between the apostrophes, as written
  // Empty when no function was named for the operator.
  std::optional<std::string> func_name;  // lower case
  QAST_RECORD(TypeOperator, op, func_name)
  bool operator==(const TypeOperator&) const = default;
};

struct CreateTypeBody {
  struct CustomType {
    std::vector<TypeParam> params;
    std::string base;
    OptExpr encode;
    OptExpr decode;
    std::vector<TypeOperator> operators;
    // The trailing underscore is there because default is a C++ keyword; new_ in AlterTableBody
    // has it for the same reason.
    OptExpr default_;
    QAST_FIELDS(params, base, encode, decode, operators, default_)
    bool operator==(const CustomType&) const = default;
  };
  // Struct and Union carry the same payload, so only the active alternative of Kind tells them
  // apart.
  struct Struct { std::vector<TypeField> fields; QAST_TUPLE(fields) bool operator==(const Struct&) const = default; };
  struct Union { std::vector<TypeField> fields; QAST_TUPLE(fields) bool operator==(const Union&) const = default; };
  using Kind = std::variant<CustomType, Struct, Union>;
  static constexpr const char* kNames[] = {"CustomType", "Struct", "Union"};
  Kind v;
  bool operator==(const CreateTypeBody&) const = default;
};

struct DomainConstraint {
  std::optional<std::string> name;
  Box<Expr> check;
  QAST_RECORD(DomainConstraint, name, check)
  bool operator==(const DomainConstraint&) const = default;
};

enum class TriggerTime : uint8_t { Before, After, InsteadOf };

// Plain UPDATE and UPDATE OF are separate alternatives: UPDATE OF a, b holds two names, and an
// UpdateOf with an empty list still does not equal Update.
struct TriggerEvent {
  struct Delete { QAST_UNIT() bool operator==(const Delete&) const = default; };
  struct Insert { QAST_UNIT() bool operator==(const Insert&) const = default; };
  struct Update { QAST_UNIT() bool operator==(const Update&) const = default; };
  struct UpdateOf { std::vector<Name> columns; QAST_TUPLE(columns) bool operator==(const UpdateOf&) const = default; };
  using Kind = std::variant<Delete, Insert, Update, UpdateOf>;
  static constexpr const char* kNames[] = {"Delete", "Insert", "Update", "UpdateOf"};
  Kind v;
  bool operator==(const TriggerEvent&) const = default;
};

struct AlterTableBody {
  struct RenameTo { Name name; QAST_TUPLE(name) bool operator==(const RenameTo&) const = default; };
  struct AddColumn { ColumnDefinition def; QAST_TUPLE(def) bool operator==(const AddColumn&) const = default; };
  // Replaces the whole definition, so new_ is a full ColumnDefinition with its own name, type and
  // constraints; RenameColumn below carries just the new name.
  struct AlterColumn {
    Name old;
    ColumnDefinition new_;
    QAST_FIELDS(old, new_)
    bool operator==(const AlterColumn&) const = default;
  };
  struct RenameColumn {
    Name old;
    Name new_;
    QAST_FIELDS(old, new_)
    bool operator==(const RenameColumn&) const = default;
  };
  struct DropColumn { Name name; QAST_TUPLE(name) bool operator==(const DropColumn&) const = default; };
  using Kind = std::variant<RenameTo, AddColumn, AlterColumn, RenameColumn, DropColumn>;
  static constexpr const char* kNames[] = {"RenameTo", "AddColumn", "AlterColumn", "RenameColumn", "DropColumn"};
  Kind v;
  bool operator==(const AlterTableBody&) const = default;
};

}  // namespace quarn_parser::ast
