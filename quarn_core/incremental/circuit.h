#pragma once
// The circuit of one materialized view: a small dataflow graph of
// incremental operators that turns the row changes of the view's tables
// into the row changes of the view. Each node holds a description of what
// it computes (DbspOperator, for display and inspection) and the operator
// object that computes it.
//
// Node ids are handed out from 1 in the order nodes are added; the
// compiler adds a node's inputs first, so every input has a smaller id than
// its consumer and the root has the largest. A stateful operator is built
// with the id its node then receives, the node part of its state keys.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quarn_core/incremental/aggregate_state.h"
#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_parser/src/ast/box.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
}  // namespace quarn_core::storage

namespace quarn_core::incremental {

// The state-table cursors a circuit opens and lends its operators. With no
// state table (root 0) none is opened: operators that keep no state need
// none, and one that does fails on the missing cursor.
struct OwnedStateCursors {
  std::unique_ptr<storage::BTreeCursor> table;
  std::unique_ptr<storage::BTreeCursor> index;

  OwnedStateCursors();
  OwnedStateCursors(OwnedStateCursors&&) noexcept;
  OwnedStateCursors& operator=(OwnedStateCursors&&) noexcept;
  ~OwnedStateCursors();

  static Result<OwnedStateCursors> open(const std::shared_ptr<storage::Pager>& pager, int64_t state_root,
                                        int64_t state_index_root);
  DbspStateCursors lend() const { return {table.get(), index.get()}; }
};

// Where the evaluation of one node stands between two I/O waits.
//   Init             the base-table changes, nothing evaluated yet
//   ProcessingInputs the node's inputs, one after another, each with its
//                    own state; their outputs gathered in order
//   ProcessingNode   the node's own operator on its inputs' outputs
struct ExecuteState {
  struct Uninitialized {};
  struct Init {
    DeltaSet input_data;
  };
  struct ProcessingInputs {
    std::vector<int64_t> input_ids;
    std::vector<std::unique_ptr<ExecuteState>> input_states;
    std::vector<Delta> input_deltas;
    size_t current_index = 0;
    // The cursors the input under evaluation works with, kept across its
    // waits: an operator resuming a write finds its cursor where it left it.
    std::unique_ptr<OwnedStateCursors> cursors;
  };
  struct ProcessingNode {
    std::unique_ptr<EvalState> eval_state;
  };
  std::variant<Uninitialized, Init, ProcessingInputs, ProcessingNode> v = Uninitialized{};

  static ExecuteState init(DeltaSet changes) { return ExecuteState{Init{std::move(changes)}}; }
};

// The description of a node's expression: columns, literals and binary
// operations; anything else is described as a NULL literal.
struct DbspExpr {
  struct Column {
    std::string name;
  };
  struct Literal {
    Value value;
  };
  struct BinaryExpr {
    quarn_parser::ast::Box<DbspExpr> left;
    quarn_parser::ast::Operator op = quarn_parser::ast::Operator::Add;
    quarn_parser::ast::Box<DbspExpr> right;
  };
  std::variant<Column, Literal, BinaryExpr> v;

  // Column("a"), Literal(Integer(1)), BinaryExpr { left: .., op: Add, right: .. }.
  std::string debug() const;
};

// The description of a logical expression (aliases looked through, column
// qualifiers dropped).
DbspExpr compile_expr(const LogicalExpr& e);

struct DbspOperator {
  struct Filter {
    DbspExpr predicate;
  };
  struct Projection {
    std::vector<DbspExpr> exprs;
    SchemaRef schema;
  };
  struct Input {
    std::string name;
    SchemaRef schema;
  };
  struct Merge {
    SchemaRef schema;
  };
  // GROUP BY (or SELECT DISTINCT: every column a group column, no
  // aggregate): the group columns by name, then the aggregates.
  struct Aggregate {
    std::vector<DbspExpr> group_exprs;
    std::vector<AggregateFunction> aggr_exprs;
    SchemaRef schema;
  };
  // The equality pairs, left input's column first.
  struct Join {
    JoinType join_type = JoinType::Inner;
    std::vector<std::pair<DbspExpr, DbspExpr>> on_exprs;
    SchemaRef schema;
  };
  std::variant<Filter, Projection, Input, Merge, Aggregate, Join> v;

  const char* name() const;
};

struct DbspNode {
  int64_t id = 0;
  DbspOperator op;
  std::vector<int64_t> inputs;  // left then right for a two-input node
  std::unique_ptr<IncrementalOperator> executable;

  // DbspNode { id, operator, inputs, has_executable: true }.
  std::string debug() const;
};

// Applying one entry of the view's change to its stored rows.
enum class WriteRowView : uint8_t { GetRecord, Delete, Insert, Done };

// Where a commit into the view stands:
//   Init -> CommitOperators (every operator commits, inputs first)
//        -> UpdateView (the root's change applied to the stored rows) -> Init
struct CircuitCommitState {
  enum class Kind : uint8_t { Init, CommitOperators, UpdateView };
  Kind kind = Kind::Init;
  // CommitOperators
  ExecuteState execute_state;
  OwnedStateCursors state_cursors;
  // UpdateView
  Delta delta;
  size_t current_index = 0;
  WriteRowView write_row_state = WriteRowView::GetRecord;
  int64_t final_weight = 0;
  bool positioned = false;  // Insert: its seek done, the insert not yet
  std::unique_ptr<storage::BTreeCursor> view_cursor;

  CircuitCommitState();
  CircuitCommitState(CircuitCommitState&&) noexcept;
  CircuitCommitState& operator=(CircuitCommitState&&) noexcept;
  ~CircuitCommitState();
};

class DbspCircuit {
 public:
  DbspCircuit(int64_t main_data_root = 0, int64_t internal_state_root = 0, int64_t internal_state_index_root = 0)
      : main_data_root_(main_data_root),
        internal_state_root_(internal_state_root),
        internal_state_index_root_(internal_state_index_root) {}

  // Stores the node under the next id (replacing one already there) and
  // returns that id.
  int64_t add_node(DbspOperator op, std::vector<int64_t> inputs, std::unique_ptr<IncrementalOperator> executable);
  int64_t next_id() const { return next_id_; }

  const std::map<int64_t, DbspNode>& nodes() const { return nodes_; }
  const DbspNode* node(int64_t id) const;

  std::optional<int64_t> root;
  SchemaRef output_schema = LogicalSchema{};

  // The changes of the view for the changes of its tables, computed
  // without writing anything (each operator's eval). Every node runs once,
  // inputs first; a table without changes feeds an empty delta.
  io::IOStep<Delta> run(const DeltaSet& changes, DbspStateCursors& cursors);
  // The same through each operator's commit, which writes what stateful
  // operators keep. Resumable: after IO, call again with the same changes.
  io::IOStep<Delta> commit(const DeltaSet& changes, DbspStateCursors& cursors);

  // Evaluates node `id` from `state` (Init on the first call): its inputs
  // depth first, left before right, then its operator, through eval or,
  // with `commit`, through commit (which writes operator state). Each input
  // works with a pair of state cursors of its own; `cursors` serve the node
  // itself. After IO, call again with the same state: it resumes inside the
  // input or operator that waited.
  io::IOStep<Delta> execute_node(int64_t id, const std::shared_ptr<storage::Pager>& pager, ExecuteState& state,
                                 bool commit, DbspStateCursors cursors);

  // Commits `changes` into the view: every operator commits its state, then
  // the root's change is applied to the stored rows (each row's values and
  // its weight, the last column). Resumable: after IO, call again; the
  // changes passed then are read only when a new commit starts. After an
  // error the commit stays where it failed until reset_commit().
  io::IOStep<io::Unit> merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager);
  // Forgets a commit in progress (one abandoned after an error or rollback),
  // so that the next merge starts afresh.
  void reset_commit();
  CircuitCommitState::Kind commit_state() const { return commit_state_.kind; }

  // Writes the rows the view holds before any row of its tables went in
  // (the one row of an aggregate without GROUP BY: COUNT 0, the others
  // NULL), as the view's population starts. Resumable like merge_delta.
  io::IOStep<io::Unit> write_initial_rows(const std::shared_ptr<storage::Pager>& pager);
  // Those rows, computed: node `id`'s output for no input at all.
  Result<Delta> initial_rows(int64_t id);

  // The view's change for `changes`, written nowhere. Starts over on every
  // call, after IO too.
  io::IOStep<Delta> execute_with_uncommitted(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager,
                                             ExecuteState& state);

  int64_t main_data_root() const { return main_data_root_; }
  int64_t internal_state_root() const { return internal_state_root_; }
  int64_t internal_state_index_root() const { return internal_state_index_root_; }

 private:
  io::IOStep<Delta> execute(const DeltaSet& changes, DbspStateCursors& cursors, bool commit);
  // Points the commit at writing `rows` into the view's B-tree.
  Result<void> begin_view_update(const std::shared_ptr<storage::Pager>& pager, Delta rows);
  io::IOStep<io::Unit> update_view(const std::shared_ptr<storage::Pager>& pager);
  io::IOStep<io::Unit> apply_entry(const std::shared_ptr<storage::Pager>& pager);

  std::map<int64_t, DbspNode> nodes_;
  int64_t next_id_ = 1;
  int64_t main_data_root_;
  int64_t internal_state_root_;
  int64_t internal_state_index_root_;
  // The outputs of the nodes already run in an execution that waits for
  // I/O; empty between executions.
  std::unordered_map<int64_t, Delta> outputs_;
  std::optional<EvalState> pending_eval_;
  CircuitCommitState commit_state_;
};

}  // namespace quarn_core::incremental
