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

#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_parser/src/ast/box.h"

namespace quarn_core::incremental {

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
  std::variant<Filter, Projection, Input, Merge> v;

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

  int64_t main_data_root() const { return main_data_root_; }
  int64_t internal_state_root() const { return internal_state_root_; }
  int64_t internal_state_index_root() const { return internal_state_index_root_; }

 private:
  io::IOStep<Delta> execute(const DeltaSet& changes, DbspStateCursors& cursors, bool commit);

  std::map<int64_t, DbspNode> nodes_;
  int64_t next_id_ = 1;
  int64_t main_data_root_;
  int64_t internal_state_root_;
  int64_t internal_state_index_root_;
  // The outputs of the nodes already run in an execution that waits for
  // I/O; empty between executions.
  std::unordered_map<int64_t, Delta> outputs_;
  std::optional<EvalState> pending_eval_;
};

}  // namespace quarn_core::incremental
