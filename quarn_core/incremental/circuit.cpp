/*
 * Runs a view's dataflow circuit: each node turns the deltas of its inputs, rows with weights,
 * into a delta of its own, and the root's delta is what changes in the view. One path, behind run
 * and commit, visits the nodes in a loop with the caller's cursors; the other, execute_node,
 * recurses from the root and opens cursors from a pager. merge_delta takes the second path to
 * commit the operators' state and then adds the root's delta to the view's stored weights. Work
 * that waits for I/O keeps its place in outputs_, pending_eval_, commit_state_ or the caller's
 * ExecuteState. merge_delta and write_initial_rows share commit_state_, so one must finish before
 * the other starts.
 */
#include "quarn_core/incremental/circuit.h"

#include <fmt/format.h>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/aggregate_operator.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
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

// Aliases are stripped at every level, since the recursion comes back through here: (a AS x) + 1
// compiles to the sum of Column a and Literal 1.
DbspExpr compile_expr(const LogicalExpr& expr) {
  const LogicalExpr& e = strip_alias(expr);
  if (const auto* c = e.as<LogicalExpr::Column>()) return DbspExpr{DbspExpr::Column{c->name}};
  if (const auto* l = e.as<LogicalExpr::Literal>()) return DbspExpr{DbspExpr::Literal{l->value}};
  if (const auto* b = e.as<LogicalExpr::BinaryExpr>()) {
    return DbspExpr{DbspExpr::BinaryExpr{compile_expr(*b->left), b->op, compile_expr(*b->right)}};
  }
  // An expression of any other kind becomes a NULL literal, not an error, even deep inside a
  // binary expression.
  return DbspExpr{DbspExpr::Literal{Value::null()}};
}

const char* DbspOperator::name() const {
  // Indexed by the variant's position, so the names must stay in the order of the operator
  // alternatives; a new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"Filter", "Projection", "Input", "Merge", "Aggregate", "Join"};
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
  } else if (const auto* a = std::get_if<DbspOperator::Aggregate>(&op.v)) {
    op_text += " { group_exprs: [";
    for (size_t i = 0; i < a->group_exprs.size(); ++i) op_text += (i ? ", " : "") + a->group_exprs[i].debug();
    op_text += "], aggr_exprs: [";
    for (size_t i = 0; i < a->aggr_exprs.size(); ++i) op_text += (i ? ", " : "") + a->aggr_exprs[i].debug();
    op_text += "], schema: " + schema_debug(a->schema) + " }";
  } else if (const auto* j = std::get_if<DbspOperator::Join>(&op.v)) {
    op_text += std::string(" { join_type: ") + incremental::debug(j->join_type) + ", on_exprs: [";
    for (size_t i = 0; i < j->on_exprs.size(); ++i) {
      op_text += (i ? ", (" : "(") + j->on_exprs[i].first.debug() + ", " + j->on_exprs[i].second.debug() + ")";
    }
    op_text += "], schema: " + schema_debug(j->schema) + " }";
  }
  std::string in_text;
  for (size_t i = 0; i < inputs.size(); ++i) in_text += (i ? ", " : "") + std::to_string(inputs[i]);
  // has_executable is fixed text; the executable itself is not looked at.
  return fmt::format("DbspNode {{ id: {}, operator: {}, inputs: [{}], has_executable: true }}", id, op_text, in_text);
}

// The returned id is what later nodes list in their inputs. The counter only moves forward here,
// so each call gets a new id.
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

// Shared body of run and commit. A call that stops for I/O leaves outputs_ filled, and the next
// call skips the nodes found there and takes up the one that waited. The same changes must
// therefore be passed until the result is done. An error clears the outputs, so the call after it
// starts from the first node.
io::IOStep<Delta> DbspCircuit::execute(const DeltaSet& changes, DbspStateCursors& cursors, bool commit) {
  if (!root) return Err(TolveError::internal("circuit has no root node"));
  for (auto& [id, node] : nodes_) {
    if (outputs_.contains(id)) continue;
    DeltaPair pair;
    if (const auto* in = std::get_if<DbspOperator::Input>(&node.op.v)) {
      pair.left = changes.get(in->name);
    } else {
      // Operators take at most two inputs, the first as left and the second as right; a node with
      // one input leaves right empty.
      for (size_t i = 0; i < node.inputs.size() && i < 2; ++i) {
        auto it = outputs_.find(node.inputs[i]);
        // The loop does not sort the nodes: an input must come before its reader in nodes_, or the
        // run ends here.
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
      // After a wait the evaluation already under way is resumed and the pair just rebuilt is
      // dropped; starting a new EvalState would lose the operator's progress.
      if (!pending_eval_) pending_eval_ = EvalState::init(std::move(pair));
      step = node.executable->eval(*pending_eval_, cursors);
    }
    if (!step) {
      outputs_.clear();
      pending_eval_.reset();
      return step;
    }
    // Returns without touching outputs_ or pending_eval_, which the next call needs to resume.
    if (step->is_io()) return step;
    pending_eval_.reset();
    outputs_.insert_or_assign(id, std::move(*step).value());
  }
  // Clearing the outputs makes the next run compute every node again instead of returning this
  // run's deltas.
  Delta out = std::move(outputs_[*root]);
  outputs_.clear();
  return io::IOResult<Delta>::done(std::move(out));
}


// The special members are defined here, where btree_cursor.h makes the cursor type complete.
OwnedStateCursors::OwnedStateCursors() = default;
OwnedStateCursors::OwnedStateCursors(OwnedStateCursors&&) noexcept = default;
OwnedStateCursors& OwnedStateCursors::operator=(OwnedStateCursors&&) noexcept = default;
OwnedStateCursors::~OwnedStateCursors() = default;

Result<OwnedStateCursors> OwnedStateCursors::open(const std::shared_ptr<storage::Pager>& pager, int64_t state_root,
                                                  int64_t state_index_root) {
  OwnedStateCursors c;
  // A root of zero or less means there is no such tree, and its cursor stays unset.
  if (state_root > 0) c.table = QTRY(storage::BTreeCursor::new_(pager, state_root));
  if (state_index_root > 0) {
    c.index = QTRY(storage::BTreeCursor::new_index(pager, state_index_root, dbsp_state_index_info()));
  }
  return c;
}

CircuitCommitState::CircuitCommitState() = default;
CircuitCommitState::CircuitCommitState(CircuitCommitState&&) noexcept = default;
CircuitCommitState& CircuitCommitState::operator=(CircuitCommitState&&) noexcept = default;
CircuitCommitState::~CircuitCommitState() = default;

// Evaluates or commits the subtree under one node, moving its state from Init through
// ProcessingInputs to ProcessingNode; an Input node skips the middle step. All progress is in the
// state argument, so calling again with the same state after a wait continues at the same depth.
// The cursors passed in serve this node's own operator; its inputs get others.
io::IOStep<Delta> DbspCircuit::execute_node(int64_t id, const std::shared_ptr<storage::Pager>& pager,
                                            ExecuteState& state, bool commit, DbspStateCursors cursors) {
  for (;;) {
    if (std::holds_alternative<ExecuteState::Uninitialized>(state.v)) {
      return Err(TolveError::internal("circuit node evaluated without its input"));
    }
    if (auto* init = std::get_if<ExecuteState::Init>(&state.v)) {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return Err(TolveError::parse("Node not found"));
      const DbspNode& node = it->second;
      if (const auto* in = std::get_if<DbspOperator::Input>(&node.op.v)) {
        // The pair is filled before state.v is assigned, because the assignment destroys the Init
        // that init points into.
        DeltaPair pair;
        pair.left = init->input_data.get(in->name);
        state.v = ExecuteState::ProcessingNode{std::make_unique<EvalState>(EvalState::init(std::move(pair)))};
        continue;
      }
      ExecuteState::ProcessingInputs p;
      p.input_ids = node.inputs;
      for (size_t i = 0; i < node.inputs.size(); ++i) {
        // Each input has its own state holding the full change set, since the Input nodes below
        // pick their table from it by name.
        p.input_states.push_back(std::make_unique<ExecuteState>(ExecuteState::init(init->input_data)));
      }
      state.v = std::move(p);
      continue;
    }
    if (auto* p = std::get_if<ExecuteState::ProcessingInputs>(&state.v)) {
      if (p->current_index < p->input_ids.size()) {
        // Each input runs on cursors of its own, so its seeks do not move those lent to this node.
        // They are kept in the state to survive a wait and dropped when the input is done. With
        // inputs [3, 4], node 3 runs on one pair and gives the left delta, then node 4 runs on a
        // new pair and gives the right.
        if (!p->cursors) {
          p->cursors = std::make_unique<OwnedStateCursors>(
              QTRY(OwnedStateCursors::open(pager, internal_state_root_, internal_state_index_root_)));
        }
        Delta out = QTRY_IO(execute_node(p->input_ids[p->current_index], pager, *p->input_states[p->current_index],
                                         commit, p->cursors->lend()));
        p->input_deltas.push_back(std::move(out));
        p->cursors.reset();
        ++p->current_index;
        continue;
      }
      // Copied out before state.v is replaced, as p and its input_deltas end with that assignment.
      DeltaPair pair;
      if (!p->input_deltas.empty()) pair.left = p->input_deltas[0];
      if (p->input_deltas.size() > 1) pair.right = p->input_deltas[1];
      state.v = ExecuteState::ProcessingNode{std::make_unique<EvalState>(EvalState::init(std::move(pair)))};
      continue;
    }
    auto& pn = std::get<ExecuteState::ProcessingNode>(state.v);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return Err(TolveError::parse("Node not found"));
    IncrementalOperator& op = *it->second.executable;
    if (!commit) return op.eval(*pn.eval_state, cursors);
    // In a commit the eval state only holds the input pair: Init means not yet committed, Done
    // that it has been. Without this check a second call on a finished state would apply the same
    // delta to the operator's state again.
    auto* init = std::get_if<EvalState::Init>(&pn.eval_state->v);
    if (!init) return Err(TolveError::internal("circuit node committed twice"));
    // The operator is given the same pair again after a wait; it resumes
    // from its own commit state.
    DeltaPair pair = init->deltas;
    Delta out = QTRY_IO(op.commit(pair, cursors));
    // Reached only once the commit has finished; a wait returns from the line above with Init
    // still in place.
    pn.eval_state->v = EvalState::Done{};
    return io::IOResult<Delta>::done(std::move(out));
  }
}

// Applies one set of changes to operator state and view, in three phases kept in commit_state_.
// The argument changes is read only in Init, which stores it in the execute state; calls repeated
// after a wait work from that.
io::IOStep<io::Unit> DbspCircuit::merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager) {
  for (;;) {
    switch (commit_state_.kind) {
      case CircuitCommitState::Kind::Init: {
        if (changes.all_empty() || !root) return io::io_done();
        commit_state_.state_cursors =
            QTRY(OwnedStateCursors::open(pager, internal_state_root_, internal_state_index_root_));
        commit_state_.execute_state = ExecuteState::init(changes);
        commit_state_.kind = CircuitCommitState::Kind::CommitOperators;
        break;
      }
      case CircuitCommitState::Kind::CommitOperators: {
        Delta out = QTRY_IO(
            execute_node(*root, pager, commit_state_.execute_state, true, commit_state_.state_cursors.lend()));
        // The operators are finished, so their cursors and state are released before the view is
        // written. The kind then moves to UpdateView, and a wait during the view's writes does not
        // commit the operators again.
        commit_state_.state_cursors = OwnedStateCursors();
        commit_state_.execute_state = ExecuteState();
        QTRY_VOID(begin_view_update(pager, std::move(out)));
        break;
      }
      case CircuitCommitState::Kind::UpdateView: {
        QTRY_IO(update_view(pager));
        reset_commit();
        return io::io_done();
      }
    }
  }
}

// Sets up the write of rows into the view for both merge_delta and write_initial_rows. The cursor
// is opened first, so if that fails nothing here has changed and the kind is not yet UpdateView.
Result<void> DbspCircuit::begin_view_update(const std::shared_ptr<storage::Pager>& pager, Delta rows) {
  commit_state_.view_cursor = QTRY(storage::BTreeCursor::new_(pager, main_data_root_));
  commit_state_.delta = std::move(rows);
  commit_state_.current_index = 0;
  commit_state_.write_row_state = WriteRowView::GetRecord;
  commit_state_.positioned = false;
  commit_state_.kind = CircuitCommitState::Kind::UpdateView;
  return {};
}

// Computes the rows a view holds before any change reaches it. The recursion ends at an aggregate,
// which supplies its empty_row, or at an Input, which has none; the operators above then evaluate
// that row like any other delta, so a filter can still drop it.
Result<Delta> DbspCircuit::initial_rows(int64_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return Err(TolveError::parse("Node not found"));
  DbspNode& node = it->second;
  if (const auto* agg = dynamic_cast<const AggregateOperator*>(node.executable.get())) return agg->empty_row();
  if (std::holds_alternative<DbspOperator::Input>(node.op.v)) return Delta();
  DeltaPair pair;
  for (size_t i = 0; i < node.inputs.size() && i < 2; ++i) (i == 0 ? pair.left : pair.right) = QTRY(initial_rows(node.inputs[i]));
  // With nothing from below the operator is not run at all.
  if (pair.left.empty() && pair.right.empty()) return Delta();
  // Only stateless operators sit above such a row (the compiler refuses the
  // others): they read no cursor.
  EvalState state = EvalState::init(std::move(pair));
  DbspStateCursors none;
  auto step = node.executable->eval(state, none);
  if (!step) return Err(std::move(step).error());
  // The evaluation state is local and would be lost on return, so a wait cannot be resumed and is
  // reported as an error.
  if (step->is_io()) return Err(TolveError::internal("a view's initial rows waited for I/O"));
  return std::move(*step).value();
}

// The rows are computed only on the first call; after a wait the kind is already UpdateView and
// the call goes straight on with writing. A circuit without a root or without initial rows writes
// nothing.
io::IOStep<io::Unit> DbspCircuit::write_initial_rows(const std::shared_ptr<storage::Pager>& pager) {
  if (commit_state_.kind == CircuitCommitState::Kind::Init) {
    if (!root) return io::io_done();
    Delta rows = QTRY(initial_rows(*root));
    if (rows.empty()) return io::io_done();
    QTRY_VOID(begin_view_update(pager, std::move(rows)));
  }
  if (commit_state_.kind != CircuitCommitState::Kind::UpdateView) {
    return Err(TolveError::internal("a view's initial rows written during a commit"));
  }
  QTRY_IO(update_view(pager));
  reset_commit();
  return io::io_done();
}

// Replaces the whole state, which also drops the view cursor and the delta, so the next commit
// starts clean.
void DbspCircuit::reset_commit() { commit_state_ = CircuitCommitState(); }

// Applies the delta's entries in order. Nothing between the end of apply_entry and the increment
// waits for I/O, so a resumed call does not add an entry's weight twice.
io::IOStep<io::Unit> DbspCircuit::update_view(const std::shared_ptr<storage::Pager>& pager) {
  CircuitCommitState& st = commit_state_;
  while (st.current_index < st.delta.changes.size()) {
    QTRY_IO(apply_entry(pager));
    // Each entry starts on a fresh cursor.
    st.view_cursor = QTRY(storage::BTreeCursor::new_(pager, main_data_root_));
    st.write_row_state = WriteRowView::GetRecord;
    st.positioned = false;
    ++st.current_index;
  }
  return io::io_done();
}

// Adds one entry's weight to the weight stored as the last column of the view row with the same
// rowid. A stored 2 with -1 is rewritten with 1; a stored 1 with -1 gives 0 and the row is
// deleted; a missing row with +1 is inserted with 1. Stored rows thus keep a weight of at least 1.
io::IOStep<io::Unit> DbspCircuit::apply_entry(const std::shared_ptr<storage::Pager>&) {
  CircuitCommitState& st = commit_state_;
  const auto& [row, weight] = st.delta.changes[st.current_index];
  storage::BTreeCursor& cursor = *st.view_cursor;
  const int64_t rowid = row.rowid();
  for (;;) {
    switch (st.write_row_state) {
      case WriteRowView::GetRecord: {
        const SeekResult found = QTRY_IO(cursor.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)));
        if (found != SeekResult::Found) {
          // A removal, or a weight of zero, for a row that is not there changes nothing.
          if (weight >= 1) {
            st.final_weight = weight;
            st.write_row_state = WriteRowView::Insert;
          } else {
            st.write_row_state = WriteRowView::Done;
          }
          break;
        }
        const ImmutableRecord* rec = QTRY_IO(cursor.record());
        if (!rec) {
          return Err(TolveError::internal(fmt::format("Found key {} in storage but could not read record", rowid)));
        }
        std::optional<ValueRef> last;
        // A damaged header is the record format's own Corrupt error.
        if (!rec->get_payload().empty()) last = QTRY(record::last_value(rec->get_payload()));
        if (!last) return Err(TolveError::internal(fmt::format("No weight value found in storage for key {}", rowid)));
        if (!last->is_integer()) {
          return Err(TolveError::internal(fmt::format("Invalid weight value in storage for key {}", rowid)));
        }
        const int64_t stored = last->as_integer();
        int64_t sum = 0;
        // The stored weight comes from the file and can be any 64-bit integer, so the sum is
        // checked rather than wrapped.
        if (__builtin_add_overflow(stored, weight, &sum)) {
          return Err(TolveError::internal(fmt::format("Invalid weight value in storage for key {}", rowid)));
        }
        if (sum >= 1) {
          st.final_weight = sum;
          st.write_row_state = WriteRowView::Insert;
        } else {
          st.write_row_state = WriteRowView::Delete;
        }
        break;
      }
      case WriteRowView::Insert: {
        // The flag keeps a call resumed during the insert from seeking again and moving the cursor
        // under it.
        if (!st.positioned) {
          QTRY_IO(cursor.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)));
          st.positioned = true;
        }
        // The weight goes after the row's own values, where GetRecord looks for it: values [a, b]
        // with final weight 2 are stored as [a, b, 2]. The values come from the delta, so a row
        // already there takes them along with the new weight.
        std::vector<Value> values = row.values();
        values.push_back(Value::integer(st.final_weight));
        auto rec = QTRY(ImmutableRecord::from_values(values));
        QTRY_IO(cursor.insert(storage::BTreeKey::table(rowid, rec)));
        st.write_row_state = WriteRowView::Done;
        break;
      }
      case WriteRowView::Delete:
        // No seek is needed: this state is entered only from GetRecord, which left the cursor on
        // the row it found.
        QTRY_IO(cursor.delete_entry());
        st.write_row_state = WriteRowView::Done;
        break;
      case WriteRowView::Done: return io::io_done();
    }
  }
}

// Evaluates the circuit over changes with commit set to false, so each node goes through eval and
// neither commit_state_ nor the view's rows are touched here.
io::IOStep<Delta> DbspCircuit::execute_with_uncommitted(const DeltaSet& changes,
                                                        const std::shared_ptr<storage::Pager>& pager,
                                                        ExecuteState& state) {
  state = ExecuteState::init(changes);
  if (!root) return Err(TolveError::parse("Circuit has no root node"));
  OwnedStateCursors cursors = QTRY(OwnedStateCursors::open(pager, internal_state_root_, internal_state_index_root_));
  return execute_node(*root, pager, state, false, cursors.lend());
}

}  // namespace quarn_core::incremental
