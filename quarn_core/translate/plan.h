#pragma once
// The planned form of SELECT, compound SELECT, DELETE and UPDATE. The SELECT
// planner and the data-change compiler build plans, the optimizer completes
// them with access methods and orders, the emitter turns them into programs.
// Plans are plain owned values: copies are deep copies of every list,
// expression and nested plan, while tables and indexes are shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_common/optional_box.h"
#include "quarn_core/collation.h"
#include "quarn_core/column_type_info.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

using ast::NullsOrder;
using ast::SortOrder;

// A LIMIT or OFFSET expression, mostly absent: held behind a pointer, so
// that a plan, on the stack under the whole of a statement's emission (a
// subquery's too), does not carry two expressions' room, 656 bytes, inline.
using LimitExpr = quarn_common::OptionalBox<ast::Expr>;

struct OrderTerm {
  ast::Expr expr;
  SortOrder order = SortOrder::Asc;
  std::optional<NullsOrder> nulls;
};

struct ResultSetColumn {
  ast::Expr expr;
  std::optional<std::string> alias;
  std::optional<std::string> implicit_column_name;
  bool contains_aggregates = false;
  // The UNION type a union_value() in the expression packs into: the
  // column an UPDATE ... FROM writes the value to.
  std::shared_ptr<const schema::TypeDef> union_target;

  // The display name: the alias; a column's or the rowid's name; the
  // parser's implicit name. Nothing when there is none.
  std::optional<std::string_view> name(const TableReferences& refs) const;
  // The name, or the expression as SQL text.
  std::string name_or_expr(const TableReferences& refs) const;
  // The declared type of the table column the expression reads directly;
  // none for anything else or a column declared without a type.
  std::optional<std::string> declared_type(const TableReferences& refs) const;
  // The column's type for embedders (custom types on): a column's declared
  // type resolved through the catalog's custom types when its table is
  // STRICT, else the type inferred for the expression.
  std::optional<ColumnTypeInfo> type_info(const TableReferences& refs, const schema::Schema& schema) const;
};

struct WhereTerm {
  ast::Expr expr;
  std::optional<TableInternalId> from_outer_join;
  bool consumed = false;
};

// The de-duplication state of SELECT DISTINCT, allocated by the emitter.
struct DistinctCtx {
  size_t hash_table_id = 0;
  std::vector<CollationSeq> collations;
  vdbe::BranchOffset label_on_conflict;

  // Jumps to label_on_conflict when the k keys from `start` were seen.
  void emit_deduplication_insns(vdbe::ProgramBuilder& program, size_t num_keys, size_t start) const;
};

struct GroupBy {
  std::vector<ast::Expr> exprs;
  std::vector<SortOrder> sort_order;
  std::vector<std::optional<NullsOrder>> nulls_order;
  bool sort_elided = false;
  std::optional<std::vector<ast::Expr>> having;
};

struct Aggregate {
  functions::AggFunc func = functions::AggFunc::Kind::Count;
  std::vector<ast::Expr> args;
  ast::Expr original_expr;
  bool distinct = false;
  std::optional<ast::Expr> filter_expr;
  std::optional<size_t> fraction_reg;
  // The values a DISTINCT aggregate has seen, set up by the emitter.
  std::optional<DistinctCtx> distinct_ctx;
};

struct RewrittenWindowCall {
  ast::Expr expr;
  std::optional<ast::Expr> filter_expr;
};

struct WindowFunction {
  functions::AccumulatorFunc func{functions::AggFunc(functions::AggFunc::Kind::Count)};
  ast::Expr original_expr;
  std::optional<RewrittenWindowCall> rewritten;
};

struct Window {
  std::optional<std::string> name;
  std::vector<ast::Expr> partition_by;
  std::optional<size_t> deduplicated_partition_by_len;
  std::vector<OrderTerm> order_by;
  std::vector<WindowFunction> functions;
};

struct Distinctness {
  struct NonDistinct {};
  struct Distinct {
    std::optional<DistinctCtx> ctx;
  };
  std::variant<NonDistinct, Distinct> v;
  bool is_distinct() const { return v.index() == 1; }
};

enum class EphemeralRowidMode : uint8_t { FromResultColumns, Auto };

struct RowWrite;

struct QueryDestination {
  struct ResultRows {};
  struct CoroutineYield {
    size_t yield_reg = 0;
    vdbe::BranchOffset coroutine_implementation_start;
  };
  struct EphemeralIndex {
    size_t cursor_id = 0;
    std::shared_ptr<schema::Index> index;
    std::shared_ptr<const std::string> affinity_str;
    bool is_delete = false;
    // The rows go to a distinct sorter cursor (a UNION read back in the
    // index's order) instead of an index; never with is_delete.
    bool sorter = false;
  };
  struct EphemeralTable {
    size_t cursor_id = 0;
    std::shared_ptr<schema::BTreeTable> table;
    EphemeralRowidMode rowid_mode = EphemeralRowidMode::Auto;
  };
  struct ExistsSubqueryResult {
    size_t result_reg = 0;
  };
  struct RowValueSubqueryResult {
    size_t result_reg_start = 0;
    size_t num_regs = 0;
  };
  struct RowSet {
    size_t rowset_reg = 0;
  };
  // Each row written by the statement as the loop meets it (row_write.h).
  struct RowWriter {
    std::shared_ptr<RowWrite> write;
  };
  struct Unset {};
  std::variant<ResultRows, CoroutineYield, EphemeralIndex, EphemeralTable, ExistsSubqueryResult,
               RowValueSubqueryResult, RowSet, RowWriter, Unset>
      v = Unset{};
};

enum class SubqueryOrigin : uint8_t {
  SelectList,
  SelectWhere,
  SelectGroupBy,
  SelectHaving,
  SelectOrderBy,
  SelectLimitOffset,
  DmlWhere,
  DmlSet,
  DmlReturning,
  TriggerWhen,
};

// Where in the loop nest a term or subquery is computed.
struct EvalAt {
  struct Loop {
    size_t depth = 0;
  };
  struct BeforeLoop {};
  std::variant<Loop, BeforeLoop> v = BeforeLoop{};
};

enum class SubqueryEvalPhase : uint8_t { BeforeLoop, Loop, GroupedOutput, PostGroupBy };

struct Plan;

struct SubqueryState {
  struct Unevaluated {
    std::optional<ast::Box<Plan>> plan;
  };
  struct Evaluated {
    EvalAt evaluated_at;
    std::vector<TableInternalId> outer_ref_ids;
  };
  std::variant<Unevaluated, Evaluated> v = Unevaluated{};
};

struct NonFromClauseSubquery {
  TableInternalId internal_id;
  ast::SubqueryType query_type{ast::SubqueryType::Exists{}};
  SubqueryState state;
  bool correlated = false;
  // The LIMIT 1 of an EXISTS subquery was added by the planner, not written.
  bool implied_limit = false;
  SubqueryOrigin origin = SubqueryOrigin::SelectWhere;
  SubqueryEvalPhase eval_phase = SubqueryEvalPhase::BeforeLoop;
  // Compiled as a subroutine that runs where its value is read, so that a
  // row the WHERE drops, or a CASE branch not taken, never runs it.
  bool on_demand = false;

  bool reads_table(size_t database_id, std::string_view table_name) const;
};

struct SelectPlan {
  TableReferences table_references;
  std::vector<JoinOrderMember> join_order;
  std::vector<ResultSetColumn> result_columns;
  std::vector<WhereTerm> where_clause;
  std::optional<GroupBy> group_by;
  std::vector<OrderTerm> order_by;
  std::vector<Aggregate> aggregates;
  LimitExpr limit;
  LimitExpr offset;
  bool contains_constant_false_condition = false;
  QueryDestination query_destination;
  Distinctness distinctness;
  std::vector<std::vector<ast::Expr>> values;
  std::optional<Window> window;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  std::optional<double> input_cardinality_hint;
  std::optional<double> estimated_output_rows;
  // A scalar subquery's LIMIT that is not a literal: it reads at most one
  // row whatever the LIMIT's value, and none when it is 0.
  bool limit_capped_at_one = false;
  std::vector<ast::Variable> phantom_params;
};

enum class DmlSafetyReason : uint8_t {
  UpdateFrom,
  Trigger,
  SubqueryInWhere,
  MultiIndexScan,
  ReplaceMode,
  KeyMutation,
  IndexMethodNotMaterialized,
  FkCascade,
};

struct DmlSafety {
  std::vector<DmlSafetyReason> reasons;  // distinct, in the order added
  void require(DmlSafetyReason r);
  bool is_empty() const { return reasons.empty(); }
};

struct DeletePlan {
  TableReferences table_references;
  std::vector<ResultSetColumn> result_columns;
  std::vector<WhereTerm> where_clause;
  std::vector<OrderTerm> order_by;
  LimitExpr limit;
  LimitExpr offset;
  bool contains_constant_false_condition = false;
  std::vector<std::shared_ptr<schema::Index>> indexes;
  std::optional<ast::Box<SelectPlan>> rowset_plan;
  std::optional<size_t> rowset_reg;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  DmlSafety safety;
};

struct UpdateSetClause {
  size_t column_index = 0;  // ColumnMask::kRowid for the rowid
  ast::Expr expr;
  std::optional<ast::Expr> update_from_result;
};

struct WriteSetPlan {
  SelectPlan select;
  TableInternalId scratch_table_id;
};

struct UpdatePlan {
  JoinedTable target_table;
  TableReferences from_tables;
  std::optional<ast::ResolveType> or_conflict;
  std::vector<UpdateSetClause> set_clauses;
  std::vector<WhereTerm> where_clause;
  LimitExpr limit;
  LimitExpr offset;
  std::optional<std::vector<ResultSetColumn>> returning;
  bool contains_constant_false_condition = false;
  std::vector<std::shared_ptr<schema::Index>> indexes_to_update;
  std::optional<ast::Box<WriteSetPlan>> write_set_plan;
  std::optional<std::string> cdc_update_alter_statement;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  DmlSafety safety;

  // The target first, then the FROM tables, with the FROM outer references.
  TableReferences build_read_scope_tables() const;
};

struct CompoundSelectPlan {
  std::vector<std::pair<SelectPlan, ast::CompoundOperator>> left;
  SelectPlan right_most;
  LimitExpr limit;
  LimitExpr offset;
  // Resolved to result-column positions.
  std::optional<std::vector<std::tuple<size_t, SortOrder, std::optional<NullsOrder>>>> order_by;
};

struct Plan {
  // A compound is boxed: inline, its last arm and LIMIT made every plan,
  // each single SELECT's on the stack included, 700 bytes larger.
  std::variant<SelectPlan, ast::Box<CompoundSelectPlan>, DeletePlan, UpdatePlan> v;

  const SelectPlan* select() const { return std::get_if<SelectPlan>(&v); }
  const CompoundSelectPlan* compound() const {
    const auto* c = std::get_if<ast::Box<CompoundSelectPlan>>(&v);
    return c ? c->get() : nullptr;
  }
  CompoundSelectPlan* compound() {
    auto* c = std::get_if<ast::Box<CompoundSelectPlan>>(&v);
    return c ? c->get() : nullptr;
  }
  // The result columns of a SELECT, or of a compound's last arm.
  const std::vector<ResultSetColumn>& select_result_columns() const;
  // Whether the plan reads a stored or virtual table of that name (ASCII
  // case ignored) in that database, FROM subqueries and unevaluated
  // expression subqueries included.
  bool reads_table(size_t database_id, std::string_view table_name) const;
  // The internal ids of the outer references the plan uses.
  std::vector<TableInternalId> used_outer_query_ref_ids() const;
  // Every SELECT of the plan: the one SELECT, or each compound arm in order.
  std::vector<const SelectPlan*> selects() const;
};

}  // namespace quarn_core::translate
