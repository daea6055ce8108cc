#include "quarn_core/incremental/circuit.h"

#include <fmt/format.h>

#include "quarn_parser/src/ast/ast_debug.h"

#include "quarn_common/debug_quote.h"

namespace quarn_core::incremental {

namespace {

std::string schema_debug(const SchemaRef& s) { return s ? s->display() : "[]"; }

}  // namespace

std::string DbspExpr::debug() const {
  if (const auto* c = std::get_if<Column>(&v)) return "Column(" + quarn_common::debug_quote(c->name) + ")";
  if (const auto* l = std::get_if<Literal>(&v)) return "Literal(" + l->value.debug() + ")";
  const auto& b = std::get<BinaryExpr>(v);
  return "BinaryExpr { left: " + b.left->debug() + ", op: " + quarn_parser::ast::debug(b.op) + ", right: " + b.right->debug() + " }";
}

DbspExpr compile_expr(const LogicalExpr& expr) {
  const LogicalExpr& e = strip_alias(expr);
  if (const auto* c = e.as<LogicalExpr::Column>()) return DbspExpr{DbspExpr::Column{c->name}};
  if (const auto* l = e.as<LogicalExpr::Literal>()) return DbspExpr{DbspExpr::Literal{l->value}};
  if (const auto* b = e.as<LogicalExpr::BinaryExpr>()) {
    return DbspExpr{DbspExpr::BinaryExpr{compile_expr(*b->left), b->op, compile_expr(*b->right)}};
  }
  return DbspExpr{DbspExpr::Literal{Value::null()}};
}

const char* DbspOperator::name() const {
  static constexpr const char* kNames[] = {"Filter", "Projection", "Input", "Merge"};
  return kNames[v.index()];
}

std::string DbspNode::debug() const {
  std::string op_text = op.name();
  if (const auto* f = std::get_if<DbspOperator::Filter>(&op.v)) {
    op_text += " { predicate: " + f->predicate.debug() + " }";
  } else if (const auto* p = std::get_if<DbspOperator::Projection>(&op.v)) {
    op_text += " { exprs: [";
    for (size_t i = 0; i < p->exprs.size(); ++i) op_text += (i ? ", " : "") + p->exprs[i].debug();
    op_text += "], schema: " + schema_debug(p->schema) + " }";
  } else if (const auto* in = std::get_if<DbspOperator::Input>(&op.v)) {
    op_text += " { name: " + quarn_common::debug_quote(in->name) + ", schema: " + schema_debug(in->schema) + " }";
  } else if (const auto* m = std::get_if<DbspOperator::Merge>(&op.v)) {
    op_text += " { schema: " + schema_debug(m->schema) + " }";
  }
  std::string in_text;
  for (size_t i = 0; i < inputs.size(); ++i) in_text += (i ? ", " : "") + std::to_string(inputs[i]);
  return fmt::format("DbspNode {{ id: {}, operator: {}, inputs: [{}], has_executable: true }}", id, op_text, in_text);
}

int64_t DbspCircuit::add_node(DbspOperator op, std::vector<int64_t> inputs,
                              std::unique_ptr<IncrementalOperator> executable) {
  const int64_t id = next_id_++;
  nodes_.insert_or_assign(id, DbspNode{id, std::move(op), std::move(inputs), std::move(executable)});
  return id;
}

const DbspNode* DbspCircuit::node(int64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

io::IOStep<Delta> DbspCircuit::run(const DeltaSet& changes, DbspStateCursors& cursors) {
  return execute(changes, cursors, false);
}

io::IOStep<Delta> DbspCircuit::commit(const DeltaSet& changes, DbspStateCursors& cursors) {
  return execute(changes, cursors, true);
}

io::IOStep<Delta> DbspCircuit::execute(const DeltaSet& changes, DbspStateCursors& cursors, bool commit) {
  if (!root) return Err(TolveError::internal("circuit has no root node"));
  for (auto& [id, node] : nodes_) {
    if (outputs_.contains(id)) continue;
    DeltaPair pair;
    if (const auto* in = std::get_if<DbspOperator::Input>(&node.op.v)) {
      pair.left = changes.get(in->name);
    } else {
      for (size_t i = 0; i < node.inputs.size() && i < 2; ++i) {
        auto it = outputs_.find(node.inputs[i]);
        if (it == outputs_.end()) {
          outputs_.clear();
          return Err(TolveError::internal(fmt::format("node {} reads node {}, which has not run", id, node.inputs[i])));
        }
        (i == 0 ? pair.left : pair.right) = it->second;
      }
    }
    io::IOStep<Delta> step = Err(TolveError::internal("unreachable"));
    if (commit) {
      step = node.executable->commit(pair, cursors);
    } else {
      if (!pending_eval_) pending_eval_ = EvalState::init(std::move(pair));
      step = node.executable->eval(*pending_eval_, cursors);
    }
    if (!step) {
      outputs_.clear();
      pending_eval_.reset();
      return step;
    }
    if (step->is_io()) return step;
    pending_eval_.reset();
    outputs_.insert_or_assign(id, std::move(*step).value());
  }
  Delta out = std::move(outputs_[*root]);
  outputs_.clear();
  return io::IOResult<Delta>::done(std::move(out));
}


}  // namespace quarn_core::incremental
