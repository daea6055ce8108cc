/*
 * Holds the statement layer of the syntax tree as plain value types that check nothing: a Cmd
 * carries a Stmt, and a Stmt carries a variant with one alternative for each statement kind. The
 * variant-based types share one shape, with the alternatives in Kind, the live one in v and a
 * kNames table in the same order. An optional clause that was left out is an empty optional or an
 * empty vector. The field lists passed to the QAST_ macros repeat the members in declaration
 * order, so a new member has to be entered in both places.
 */
#pragma once
// Commands and statements of the dialect, with the records only statements
// use: UPDATE, ALTER TABLE, INSERT bodies and upserts, SET assignments,
// trigger commands and PRAGMA values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_parser::ast {

// Begin holds this in an optional, so a plain BEGIN stays distinct from a spelled-out BEGIN
// DEFERRED.
enum class TransactionType : uint8_t { Deferred, Immediate, Exclusive, Concurrent };

// col = expr, or (a, b) = expr.
struct Set {
  // SET a = 1, b = 2 takes two records of one name each, while SET (a, b) = (1, 2) takes one
  // record with two names. The number of values in expr is not compared with the number of names
  // here.
  std::vector<Name> col_names;
  Box<Expr> expr;
  QAST_RECORD(Set, col_names, expr)
  bool operator==(const Set&) const = default;
};

// Conflict target of an upsert. Its where_clause belongs to the target: in ON CONFLICT (a) WHERE b
// DO UPDATE SET c = 1 WHERE d, the condition b sits here and d sits in UpsertDo::Set.
struct UpsertIndex {
  std::vector<SortedColumn> targets;
  OptExpr where_clause;
  QAST_RECORD(UpsertIndex, targets, where_clause)
  bool operator==(const UpsertIndex&) const = default;
};

struct UpsertDo {
  struct Set {
    // The ast:: prefix is needed, as plain Set names the struct being defined at this point.
    std::vector<ast::Set> sets;
    OptExpr where_clause;
    QAST_FIELDS(sets, where_clause)
    bool operator==(const Set&) const = default;
  };
  struct Nothing { QAST_UNIT() bool operator==(const Nothing&) const = default; };
  using Kind = std::variant<Set, Nothing>;
  static constexpr const char* kNames[] = {"Set", "Nothing"};
  Kind v;
  bool operator==(const UpsertDo&) const = default;
};

// One ON CONFLICT clause; further clauses chain through next.
struct Upsert {
  std::optional<UpsertIndex> index;
  UpsertDo do_clause;
  // Box gives the chain its indirection; an optional holding an Upsert directly would need the
  // size of a type that is still incomplete.
  std::optional<Box<Upsert>> next;
  QAST_RECORD(Upsert, index, do_clause, next)
  bool operator==(const Upsert&) const;
};

// Rows given by VALUES also travel as a Select, through its Values form, so only DEFAULT VALUES
// needs a case of its own. The upsert sits inside Select, which makes DEFAULT VALUES with an
// upsert impossible to build.
struct InsertBody {
  struct Select {
    ast::Select select;
    std::optional<Box<Upsert>> upsert;
    QAST_TUPLE(select, upsert)
    bool operator==(const Select&) const;
  };
  struct DefaultValues { QAST_UNIT() bool operator==(const DefaultValues&) const = default; };
  using Kind = std::variant<Select, DefaultValues>;
  static constexpr const char* kNames[] = {"Select", "DefaultValues"};
  Kind v;
  bool operator==(const InsertBody&) const;
};

struct Update {
  std::optional<With> with;
  std::optional<ResolveType> or_conflict;
  QualifiedName tbl_name;
  std::optional<Indexed> indexed;
  std::vector<Set> sets;
  std::optional<FromClause> from;
  OptExpr where_clause;
  std::vector<ResultColumn> returning;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;
  QAST_RECORD(Update, with, or_conflict, tbl_name, indexed, sets, from, where_clause, returning, order_by, limit)
  bool operator==(const Update&) const = default;
};

struct AlterTable {
  QualifiedName name;
  AlterTableBody body;
  QAST_RECORD(AlterTable, name, body)
  bool operator==(const AlterTable&) const = default;
};

// PRAGMA name = value / PRAGMA name(value).
struct PragmaBody {
  enum class Kind : uint8_t { Equals, Call };
  Kind kind = Kind::Equals;
  Box<Expr> expr;
  bool operator==(const PragmaBody&) const = default;
};

// One command of a trigger body; the target is a plain name.
struct TriggerCmd {
  // Narrower than ast::Update: there is no WITH, INDEXED, RETURNING, ORDER BY or LIMIT to hold.
  // Inside TriggerCmd a plain Update means this struct.
  struct Update {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Set> sets;
    std::optional<FromClause> from;
    OptExpr where_clause;
    QAST_FIELDS(or_conflict, tbl_name, sets, from, where_clause)
    bool operator==(const Update&) const = default;
  };
  // Differs from Stmt::Insert in holding the select and the upsert directly, so DEFAULT VALUES
  // cannot be expressed in a trigger body.
  struct Insert {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Name> col_names;
    ast::Select select;
    std::optional<Box<Upsert>> upsert;
    std::vector<ResultColumn> returning;
    QAST_FIELDS(or_conflict, tbl_name, col_names, select, upsert, returning)
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    Name tbl_name;
    OptExpr where_clause;
    QAST_FIELDS(tbl_name, where_clause)
    bool operator==(const Delete&) const = default;
  };
  struct Select { ast::Select select; QAST_TUPLE(select) bool operator==(const Select&) const = default; };
  using Kind = std::variant<Update, Insert, Delete, Select>;
  static constexpr const char* kNames[] = {"Update", "Insert", "Delete", "Select"};
  Kind v;
  bool operator==(const TriggerCmd&) const = default;
};

struct Stmt {
  struct Analyze { std::optional<QualifiedName> name; QAST_FIELDS(name) bool operator==(const Analyze&) const = default; };
  struct Attach {
    Box<Expr> expr;
    // An expression and not a Name, so the schema name can also be a string literal or a
    // parameter; Detach::name works the same way.
    Box<Expr> db_name;
    OptExpr key;
    QAST_FIELDS(expr, db_name, key)
    bool operator==(const Attach&) const = default;
  };
  struct Begin {
    std::optional<TransactionType> typ;
    std::optional<Name> name;
    QAST_FIELDS(typ, name)
    bool operator==(const Begin&) const = default;
  };
  struct Commit { std::optional<Name> name; QAST_FIELDS(name) bool operator==(const Commit&) const = default; };
  struct CreateIndex {
    bool unique = false;
    bool if_not_exists = false;
    QualifiedName idx_name;
    Name tbl_name;
    std::optional<Name> using_;
    // Sort terms hold expressions, so an index can be built on lower(a) as well as on a column.
    // The view structs use IndexedColumn, which takes a plain column name.
    std::vector<SortedColumn> columns;
    // A vector of pairs and not a map, so the written order and repeated names survive.
    std::vector<std::pair<Name, Box<Expr>>> with_clause;
    OptExpr where_clause;
    QAST_FIELDS(unique, if_not_exists, idx_name, tbl_name, using_, columns, with_clause, where_clause)
    bool operator==(const CreateIndex&) const = default;
  };
  struct CreateTable {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName tbl_name;
    CreateTableBody body;
    QAST_FIELDS(temporary, if_not_exists, tbl_name, body)
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateTrigger {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName trigger_name;
    // Absent when the trigger text gives no time, which is kept apart from a spelled-out BEFORE.
    std::optional<TriggerTime> time;
    TriggerEvent event;
    QualifiedName tbl_name;
    bool for_each_row = false;
    OptExpr when_clause;
    std::vector<TriggerCmd> commands;
    QAST_FIELDS(temporary, if_not_exists, trigger_name, time, event, tbl_name, for_each_row, when_clause, commands)
    bool operator==(const CreateTrigger&) const = default;
  };
  struct CreateView {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    QAST_FIELDS(temporary, if_not_exists, view_name, columns, select)
    bool operator==(const CreateView&) const = default;
  };
  struct CreateMaterializedView {
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    QAST_FIELDS(if_not_exists, view_name, columns, select)
    bool operator==(const CreateMaterializedView&) const = default;
  };
  struct CreateType {
    bool if_not_exists = false;
    // A plain string, without the quote character that a Name keeps beside its value. The same
    // holds for domain_name and base_type in CreateDomain.
    std::string type_name;
    CreateTypeBody body;
    QAST_FIELDS(if_not_exists, type_name, body)
    bool operator==(const CreateType&) const = default;
  };
  struct CreateDomain {
    bool if_not_exists = false;
    std::string domain_name;
    std::string base_type;
    OptExpr default_;
    bool not_null = false;
    std::vector<DomainConstraint> constraints;
    QAST_FIELDS(if_not_exists, domain_name, base_type, default_, not_null, constraints)
    bool operator==(const CreateDomain&) const = default;
  };
  struct Delete {
    std::optional<With> with;
    QualifiedName tbl_name;
    std::optional<Indexed> indexed;
    OptExpr where_clause;
    std::vector<ResultColumn> returning;
    std::vector<SortedColumn> order_by;
    std::optional<Limit> limit;
    QAST_FIELDS(with, tbl_name, indexed, where_clause, returning, order_by, limit)
    bool operator==(const Delete&) const = default;
  };
  struct Detach { Box<Expr> name; QAST_FIELDS(name) bool operator==(const Detach&) const = default; };
  // The drop statements share one shape but need separate types, since std::holds_alternative and
  // std::get_if pick a variant alternative by its type and do not compile for a type that occurs
  // twice.
  struct DropIndex {
    bool if_exists = false;
    QualifiedName idx_name;
    QAST_FIELDS(if_exists, idx_name)
    bool operator==(const DropIndex&) const = default;
  };
  struct DropTable {
    bool if_exists = false;
    QualifiedName tbl_name;
    QAST_FIELDS(if_exists, tbl_name)
    bool operator==(const DropTable&) const = default;
  };
  struct DropTrigger {
    bool if_exists = false;
    QualifiedName trigger_name;
    QAST_FIELDS(if_exists, trigger_name)
    bool operator==(const DropTrigger&) const = default;
  };
  struct DropView {
    bool if_exists = false;
    QualifiedName view_name;
    QAST_FIELDS(if_exists, view_name)
    bool operator==(const DropView&) const = default;
  };
  struct DropType {
    bool if_exists = false;
    std::string type_name;
    QAST_FIELDS(if_exists, type_name)
    bool operator==(const DropType&) const = default;
  };
  struct DropDomain {
    bool if_exists = false;
    std::string domain_name;
    QAST_FIELDS(if_exists, domain_name)
    bool operator==(const DropDomain&) const = default;
  };
  struct Insert {
    std::optional<With> with;
    std::optional<ResolveType> or_conflict;
    QualifiedName tbl_name;
    std::vector<Name> columns;
    InsertBody body;
    std::vector<ResultColumn> returning;
    QAST_FIELDS(with, or_conflict, tbl_name, columns, body, returning)
    bool operator==(const Insert&) const = default;
  };
  struct Pragma {
    QualifiedName name;
    std::optional<PragmaBody> body;
    QAST_FIELDS(name, body)
    bool operator==(const Pragma&) const = default;
  };
  struct Reindex { std::optional<QualifiedName> name; QAST_FIELDS(name) bool operator==(const Reindex&) const = default; };
  struct Release { Name name; QAST_FIELDS(name) bool operator==(const Release&) const = default; };
  struct Rollback {
    // The two are independent: ROLLBACK TRANSACTION t TO s fills both, a plain ROLLBACK neither.
    std::optional<Name> tx_name;
    std::optional<Name> savepoint_name;
    QAST_FIELDS(tx_name, savepoint_name)
    bool operator==(const Rollback&) const = default;
  };
  struct Savepoint { Name name; QAST_FIELDS(name) bool operator==(const Savepoint&) const = default; };
  struct Vacuum {
    std::optional<Name> name;
    OptExpr into;
    QAST_FIELDS(name, into)
    bool operator==(const Vacuum&) const = default;
  };
  struct Optimize { std::optional<QualifiedName> idx_name; QAST_FIELDS(idx_name) bool operator==(const Optimize&) const = default; };
  struct CreateSequence {
    bool if_not_exists = false;
    QualifiedName seq_name;
    // Options left out stay absent instead of being replaced by a default, so a given 0 can be
    // told from nothing given. No order between min_value and max_value is checked here.
    std::optional<int64_t> start;
    std::optional<int64_t> increment;
    std::optional<int64_t> min_value;
    std::optional<int64_t> max_value;
    bool cycle = false;
    QAST_FIELDS(if_not_exists, seq_name, start, increment, min_value, max_value, cycle)
    bool operator==(const CreateSequence&) const = default;
  };
  struct DropSequence {
    bool if_exists = false;
    QualifiedName seq_name;
    QAST_FIELDS(if_exists, seq_name)
    bool operator==(const DropSequence&) const = default;
  };

  // AlterTable, CreateVirtualTable, Select and Update hold their records directly.
  using Kind = std::variant<AlterTable, Analyze, Attach, Begin, Commit, CreateIndex, CreateTable, CreateTrigger,
                            CreateView, CreateMaterializedView, CreateVirtualTable, CreateType, CreateDomain, Delete,
                            Detach, DropIndex, DropTable, DropTrigger, DropView, DropType, DropDomain, Insert, Pragma,
                            Reindex, Release, Rollback, Savepoint, Select, Update, Vacuum, Optimize, CreateSequence,
                            DropSequence>;
  // Runs position for position with Kind: Select is alternative 27 and also kNames[27]. The array
  // length is deduced from this list, so the compiler does not notice an alternative that is added
  // to Kind and not here.
  static constexpr const char* kNames[] = {
      "AlterTable", "Analyze",    "Attach",   "Begin",     "Commit",     "CreateIndex",
      "CreateTable", "CreateTrigger", "CreateView", "CreateMaterializedView", "CreateVirtualTable",
      "CreateType", "CreateDomain", "Delete",  "Detach",    "DropIndex",  "DropTable",
      "DropTrigger", "DropView",  "DropType", "DropDomain", "Insert",    "Pragma",
      "Reindex",    "Release",    "Rollback", "Savepoint", "Select",     "Update",
      "Vacuum",     "Optimize",   "CreateSequence", "DropSequence"};

  Kind v;

  // Without this the variant would start as its first alternative, AlterTable; a new Stmt is an
  // empty Select instead.
  Stmt() : v(Select{}) {}
  // Lets a node such as Stmt::Begin be passed where a Stmt is expected. The first condition keeps
  // the template from taking over copies: for a non-const Stmt, T&& would match better than the
  // copy constructor. The second limits it to types that Kind can hold.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Stmt> && is_variant_alternative<std::remove_cvref_t<T>, Kind>::value)
  Stmt(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit from any variant

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  // Null when another kind is held, so the result has to be tested before use. The pointer reaches
  // into v and is dead once v is given a different alternative.
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  template <class T> T* as() { return std::get_if<T>(&v); }

  bool operator==(const Stmt&) const = default;
};

// One parsed command: a statement, optionally under EXPLAIN or EXPLAIN QUERY PLAN.
struct Cmd {
  enum class Kind : uint8_t { Explain, ExplainQueryPlan, Stmt };
  Kind kind = Kind::Stmt;
  ast::Stmt stmt;
  bool operator==(const Cmd&) const = default;
};

}  // namespace quarn_parser::ast
