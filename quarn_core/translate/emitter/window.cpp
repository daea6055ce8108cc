/*
 * Plans and emits window functions. Planning turns a query into nested levels, one per window in
 * use: a level reads a source subquery sorted by its partition and order keys, and the innermost
 * source keeps the FROM, WHERE and GROUP BY. Emission runs over the sorted rows, adds them to
 * accumulators and, when a peer group ends, replays the waiting rows with their results. The three
 * emission steps share ctx.window_meta and must run in order: init_window before the source loop,
 * emit_window_loop_body inside it, emit_window_results after it.
 */
#include "quarn_core/translate/emitter/window.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn_core/btree_table.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/table.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/aggregate_resolution.h"
#include "quarn_core/translate/emitter/aggregation.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/emitter/order_by.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/select_checks.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::BranchOffset;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// True for a missing frame clause and for RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW
// without an effective EXCLUDE. The emitted code computes just this frame: everything from the
// partition's start through the current row's last peer.
bool is_default_frame(const std::optional<ast::FrameClause>& frame) {
  if (!frame) return true;
  const bool end_is_current =
      !frame->end || std::holds_alternative<ast::FrameBound::CurrentRow>(frame->end->v);
  return frame->mode == ast::FrameMode::Range &&
         std::holds_alternative<ast::FrameBound::UnboundedPreceding>(frame->start.v) && frame->end &&
         end_is_current && (!frame->exclude || *frame->exclude == ast::FrameExclude::NoOthers);
}

// ---- planning

// The source subquery of one level while it is built.
struct SourceCtx {
  const Resolver& resolver;
  // Sort terms keep the original expressions, because they are evaluated inside the source, where
  // its own tables are visible.
  std::vector<OrderTerm> order_by;
  std::vector<ResultSetColumn> columns;
  // The id the source will have as a table of the level above, fixed before the source is built so
  // that rewritten expressions can already refer to it.
  ast::TableInternalId id;
};

X source_ref(const SourceCtx& c, size_t i) {
  return X(X::Column{.database = 0, .table = c.id, .column = i, .is_rowid_alias = false});
}

// `e` becomes a column of the source, shared with an equivalent one.
void as_source_column(X& e, SourceCtx& c, bool contains_aggregates) {
  // Sharing keeps the source narrow: with PARTITION BY a and a result column a, both become
  // references to column 0.
  for (size_t i = 0; i < c.columns.size(); ++i) {
    if (util::exprs_are_equivalent(c.columns[i].expr, e)) {
      e = source_ref(c, i);
      return;
    }
  }
  c.columns.push_back(ResultSetColumn{e, std::nullopt, std::nullopt, contains_aggregates, nullptr});
  e = source_ref(c, c.columns.size() - 1);
}

// A PARTITION BY or ORDER BY expression of the window: the source sorts by
// it (first occurrence wins) and yields it.
Result<void> append_order_by(X& e, SortOrder order, std::optional<NullsOrder> nulls, SourceCtx& c,
                             std::vector<Aggregate>& aggregates) {
  // For PARTITION BY a ORDER BY a DESC, b the source sorts by a ascending, then b. The second a is
  // dropped without effect, as a does not change within a partition.
  bool present = false;
  for (const auto& t : c.order_by) present = present || util::exprs_are_equivalent(t.expr, e);
  if (!present) c.order_by.push_back(OrderTerm{e, order, nulls});
  // Aggregates are collected from e, and its sort term is copied, while it is still the original
  // expression; the next step replaces it with a reference to the source.
  const bool aggs = QTRY(resolve_window_and_aggregate_functions(e, c.resolver, aggregates));
  as_source_column(e, c, aggs);
  return {};
}

// An argument or FILTER of a window call: computed by the source. Each
// occurrence of a nondeterministic one gets its own column.
Result<void> push_into_source(X& e, std::vector<Aggregate>& aggregates, SourceCtx& c) {
  const bool aggs = QTRY(resolve_window_and_aggregate_functions(e, c.resolver, aggregates));
  // Two calls with the argument random() must see two independent values, so an equivalent column
  // is not looked for here.
  if (QTRY(expr_contains_nondeterministic_scalar_function(e, c.resolver.symbol_table()))) {
    c.columns.push_back(ResultSetColumn{e, std::nullopt, std::nullopt, aggs, nullptr});
    e = source_ref(c, c.columns.size() - 1);
    return {};
  }
  as_source_column(e, c, aggs);
  return {};
}

// A result column or ORDER BY term of the level: what it reads of the rows
// comes from the source; the calls over this level's window stay, with
// their arguments read from the source.
Result<void> rewrite_terminal_expr(X& e, std::vector<Aggregate>& aggregates, Window& w, SourceCtx& c) {
  QTRY(walk_expr_mut(e, [&](X& node) -> Result<WalkDecision> {
    // These can only be evaluated where the FROM tables are, so the whole node moves into the
    // source and a column reference takes its place.
    if (node.is<X::Exists>() || node.is<X::Subquery>() || node.is<X::InSelect>() || node.is<X::SubqueryResult>() ||
        node.is<X::Column>() || node.is<X::RowId>()) {
      as_source_column(node, c, false);
      return WalkDecision::Prune;
    }
    ast::FunctionTail* tail = nullptr;
    if (auto* f = node.as<X::FunctionCall>()) tail = &f->filter_over;
    if (auto* f = node.as<X::FunctionCallStar>()) tail = &f->filter_over;
    if (!tail) return WalkDecision::Descend;
    // A call without OVER is either an aggregate, computed by the level that groups, or a scalar
    // function. The latter stays here and only its arguments are rewritten by descending.
    if (!tail->over_clause) {
      for (const auto& a : aggregates) {
        if (util::exprs_are_equivalent(a.original_expr, node)) {
          as_source_column(node, c, true);
          return WalkDecision::Prune;
        }
      }
      return WalkDecision::Descend;
    }
    // The same call may be listed more than once among the window's functions. An entry without a
    // rewritten form is used first; when none is left, a further occurrence reuses the form made
    // before.
    WindowFunction* fresh = nullptr;
    const WindowFunction* done = nullptr;
    for (auto& f : w.functions) {
      if (!util::exprs_are_equivalent(f.original_expr, node)) continue;
      if (!f.rewritten && !fresh) fresh = &f;
      if (f.rewritten && !done) done = &f;
    }
    if (!fresh && !done) {
      // A call over a deeper level's window: that level computes it.
      as_source_column(node, c, false);
      return WalkDecision::Prune;
    }
    if (!fresh) {
      // The copy makes this occurrence equivalent to the one whose result register init_window
      // caches, so both read the same value.
      node = done->rewritten->expr;
      return WalkDecision::Prune;
    }
    if (auto* f = node.as<X::FunctionCall>()) {
      // Arguments are evaluated by the source, before the sort. The call left at this level then
      // reads plain columns of the current row.
      for (auto& a : f->args) QTRY_VOID(push_into_source(*a, aggregates, c));
    }
    if (tail->filter_clause) QTRY_VOID(push_into_source(**tail->filter_clause, aggregates, c));
    // The call now names its window in place of the full definition; w.name must therefore be set
    // before any rewriting.
    tail->over_clause = ast::Over{ast::Name::bare(*w.name)};
    std::optional<X> filter;
    // Taken after the push, so the saved filter is already a reference to a source column.
    if (tail->filter_clause) filter = **tail->filter_clause;
    fresh->rewritten = RewrittenWindowCall{node, std::move(filter)};
    return WalkDecision::Prune;
  }));
  return {};
}

// The level that keeps the query's FROM, WHERE and GROUP BY.
Result<void> plan_innermost(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                            const std::shared_ptr<Connection>& connection) {
  QTRY_VOID(plan_subqueries_from_select_plan(program, plan, resolver, connection));
  return validate_group_by_outer_scope_refs(plan);
}

// Builds the level for windows[depth] and recurses into its source for the next one: windows[0]
// ends up outermost, and the level after the last window plans the query proper. The given plan
// keeps its result columns, ORDER BY, DISTINCT and LIMIT; the rest moves down into the source.
Result<void> prepare_window_subquery(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                                     const std::shared_ptr<Connection>& connection, std::vector<Window>& windows,
                                     size_t depth) {
  if (depth == windows.size()) return plan_innermost(program, plan, resolver, connection);
  Window w = std::move(windows[depth]);
  const ast::TableInternalId source_id(program.next_table_reference_id());
  if (!w.name) w.name = fmt::format("window_{}", depth);
  SourceCtx c{resolver, {}, {}, source_id};
  // Partition keys go first so that they take source columns 0 and up, which the loop body relies
  // on when it compares them as one register range.
  for (auto& e : w.partition_by) QTRY_VOID(append_order_by(e, SortOrder::Asc, std::nullopt, c, plan.aggregates));
  // Counted after sharing: PARTITION BY a, b, a gives two columns, so the length is 2 and not 3.
  if (!w.partition_by.empty()) w.deduplicated_partition_by_len = c.columns.size();
  for (auto& t : w.order_by) QTRY_VOID(append_order_by(t.expr, t.order, t.nulls, c, plan.aggregates));
  // Aggregates found above are already in plan.aggregates here, so the rewriting recognizes them
  // and fetches them from the source. This must come before they are moved away.
  for (auto& rc : plan.result_columns) QTRY_VOID(rewrite_terminal_expr(rc.expr, plan.aggregates, w, c));
  for (auto& t : plan.order_by) QTRY_VOID(rewrite_terminal_expr(t.expr, plan.aggregates, w, c));
  // A call such as count(*) OVER () reads nothing of the rows, yet the source still has to yield
  // one row for each; a constant column gives it something to yield.
  if (c.columns.empty()) c.columns.push_back(ResultSetColumn{X::numeric("0"), std::nullopt, std::nullopt, false, nullptr});

  SelectPlan source;
  source.table_references = std::move(plan.table_references);
  source.join_order = std::move(plan.join_order);
  source.where_clause = std::move(plan.where_clause);
  source.group_by = std::move(plan.group_by);
  source.aggregates = std::move(plan.aggregates);
  source.result_columns = std::move(c.columns);
  source.order_by = std::move(c.order_by);
  // Equal source rows must each reach the window functions, so DISTINCT stays at the outer level
  // and applies to the finished output.
  source.distinctness.v = Distinctness::NonDistinct{};
  source.query_destination.v = QueryDestination::CoroutineYield{};

  plan.table_references = TableReferences{};
  // Copied and not moved: this level and its source both sit inside the same outer query.
  plan.table_references.outer_query_refs = source.table_references.outer_query_refs;
  plan.join_order = {JoinOrderMember{source_id, 0, false}};
  plan.where_clause.clear();
  plan.group_by.reset();
  plan.aggregates.clear();

  // The source must be fully planned first, as the next step moves it into the joined table.
  QTRY_VOID(prepare_window_subquery(program, source, resolver, connection, windows, depth + 1));
  auto jt = QTRY(JoinedTable::new_subquery_from_plan(fmt::format("window_subquery_{}", depth), Plan{std::move(source)},
                                                    source_id, {}, std::nullopt, MaterializeHint::Any,
                                                    resolver.symbol_table()));
  plan.window = std::move(w);
  plan.table_references.add_joined_table(std::move(jt));
  return {};
}

// ---- emission

Result<WindowMetadata*> meta_of(TranslateCtx& ctx) {
  if (!ctx.window_meta) return Err(TolveError::internal("missing window metadata"));
  return &*ctx.window_meta;
}

// Builds comparison keys that only tell equal from different, hence the fixed ascending order. The
// collation does matter: under NOCASE 'a' and 'A' belong to one partition, and a binary comparison
// would split them.
Result<std::vector<KeyInfo>> key_infos(const std::vector<const X*>& exprs, const SelectPlan& plan) {
  std::vector<KeyInfo> out;
  for (const X* e : exprs) {
    auto coll = QTRY(key_collation(*e, plan.table_references, nullptr));
    out.push_back(KeyInfo{SortOrder::Asc, coll.value_or(CollationSeq::binary()), std::nullopt});
  }
  return out;
}

// Returns the column number of a key within the source. Planning has turned the window keys into
// such references; anything else is reported as an internal error.
Result<size_t> source_column_of(const X& e, const SelectPlan& plan) {
  const auto* c = e.as<X::Column>();
  if (!c || plan.table_references.joined_tables.empty() || c->table != plan.table_references.joined_tables[0].internal_id) {
    return Err(TolveError::internal("a window key is a column of its source"));
  }
  return c->column;
}

// Sets count registers from first to NULL. The end is inclusive: 3 registers from 10 are 10 to 12,
// a single one has no end, and a count of 0 emits nothing.
void emit_null_range(vdbe::ProgramBuilder& p, size_t first, size_t count) {
  if (count == 0) return;
  p.emit_insn(insn::Null{.dest = first, .dest_end = count > 1 ? std::optional(first + count - 1) : std::nullopt});
}

// The call a window function computes, as the output reads it.
const X& call_of(const WindowFunction& f) { return f.rewritten ? f.rewritten->expr : f.original_expr; }

}  // namespace

// Builds a window from its definition, copying the keys of a base window if it names one. The
// base's functions are not copied. Since the base supplies PARTITION BY, and ORDER BY may come
// from just one of the two, appending the definition's own keys afterwards cannot mix two lists.
Result<Window> new_window(std::optional<std::string> name, const ast::Window& def, const std::vector<Window>& named) {
  if (!is_default_frame(def.frame_clause)) return Err(parse_error("Custom frame specifications are not supported yet"));
  Window w;
  w.name = std::move(name);
  if (def.base) {
    const std::string base = util::normalize_ident(def.base->value);
    const Window* found = nullptr;
    // Searched from the back, so of two windows with the same name the one defined last is found.
    for (auto it = named.rbegin(); it != named.rend() && !found; ++it) {
      if (it->name == base) found = &*it;
    }
    if (!found) return Err(parse_error(fmt::format("no such window: {}", base)));
    if (!def.partition_by.empty()) {
      return Err(parse_error(fmt::format("cannot override PARTITION clause of window: {}", base)));
    }
    if (!def.order_by.empty() && !found->order_by.empty()) {
      return Err(parse_error(fmt::format("cannot override ORDER BY clause of window: {}", base)));
    }
    w.partition_by = found->partition_by;
    w.order_by = found->order_by;
  }
  for (const auto& e : def.partition_by) w.partition_by.push_back(*e);
  for (const auto& t : def.order_by) w.order_by.push_back(OrderTerm{*t.expr, t.order.value_or(SortOrder::Asc), t.nulls});
  return w;
}

// Compares the keys position by position and ignores names and functions: (a, b) and (b, a)
// differ. ORDER BY a equals ORDER BY a ASC, because new_window fills in the default, but an absent
// NULLS order differs from a written one.
bool windows_are_equivalent(const Window& a, const Window& b) {
  if (a.partition_by.size() != b.partition_by.size() || a.order_by.size() != b.order_by.size()) return false;
  for (size_t i = 0; i < a.partition_by.size(); ++i) {
    if (!util::exprs_are_equivalent(a.partition_by[i], b.partition_by[i])) return false;
  }
  for (size_t i = 0; i < a.order_by.size(); ++i) {
    const auto &x = a.order_by[i], &y = b.order_by[i];
    if (!util::exprs_are_equivalent(x.expr, y.expr) || x.order != y.order || x.nulls != y.nulls) return false;
  }
  return true;
}

Result<void> plan_windows(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                          const std::shared_ptr<Connection>& connection, std::vector<Window> windows) {
  // A window that no call uses would cost a level and a sort for nothing. Dropping one that served
  // as a base is harmless, as its keys were copied.
  std::erase_if(windows, [](const Window& w) { return w.functions.empty(); });
  if (windows.empty()) return plan_innermost(program, plan, resolver, connection);
  if (!plan.values.empty()) return Err(parse_error("VALUES clause with windows is not supported"));
  QTRY_VOID(prepare_window_subquery(program, plan, resolver, connection, windows, 0));
  // What is left at the outer level (LIMIT and OFFSET subqueries) is planned here.
  return plan_subqueries_from_select_plan(program, plan, resolver, connection);
}

// Allocates and clears the registers, labels and buffer of the window and registers in the
// expression cache where the output finds its values. The source's result registers must already
// be assigned. Without a window it does nothing, and ctx.window_meta is set only once everything
// has succeeded.
Result<void> init_window(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!plan.window) return {};
  const Window& w = *plan.window;
  if (plan.table_references.joined_tables.size() != 1) return Err(TolveError::internal("expected only one joined table"));
  const JoinedTable& source = plan.table_references.joined_tables[0];
  const auto* sq = source.table.subquery();
  if (!sq) return Err(TolveError::internal("expected source table to be a FromClauseSubquery"));
  const auto first = p.get_subquery_result_reg(source.internal_id.id);
  if (!first) return Err(TolveError::internal("Subquery result_columns_start_reg must be set"));

  WindowMetadata m;
  m.input_start = *first;
  const size_t n = w.functions.size();
  // A row counter's value is known when its row arrives; an aggregate's
  // waits for the row's last peer.
  m.streaming = std::ranges::none_of(
      w.functions, [](const WindowFunction& f) { return std::holds_alternative<functions::AggFunc>(f.func.f); });
  // Function i uses register i of both ranges: an accumulator that runs through the partition and
  // the result read from it.
  m.reg_accumulators = p.alloc_registers(n);
  m.reg_results = p.alloc_registers(n);
  emit_null_range(p, m.reg_accumulators, n);
  for (size_t i = 0; i < n; ++i) {
    // Later translation of this call in an output expression reads the result register in place of
    // evaluating the call.
    QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(call_of(w.functions[i]), m.reg_results + i, false,
                                                 plan.table_references));
  }
  // The source columns the output reads outside the window calls.
  std::vector<const X*> first_refs;
  auto collect = [&](const X& e) -> Result<void> {
    QTRY(walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
      const ast::FunctionTail* tail = nullptr;
      if (const auto* f = node.as<X::FunctionCall>()) tail = &f->filter_over;
      if (const auto* f = node.as<X::FunctionCallStar>()) tail = &f->filter_over;
      // Arguments of window calls are consumed in the loop body while their row is still in the
      // source's registers, so waiting rows need not keep them.
      if (tail && tail->over_clause) return WalkDecision::Prune;
      if (const auto* c = node.as<X::Column>()) {
        if (c->table != source.internal_id) return Err(TolveError::internal("only subquery columns can be referenced"));
        // Columns are listed once, in the order of first use. An output of c, a, c over source
        // columns 2 and 0 gives {2, 0}, and position j in this list is also the hold register and
        // buffer column j.
        if (std::ranges::find(m.source_columns, c->column) != m.source_columns.end()) return WalkDecision::Prune;
        m.source_columns.push_back(c->column);
        first_refs.push_back(&node);
      }
      return WalkDecision::Descend;
    }));
    return {};
  };
  for (const auto& rc : plan.result_columns) QTRY_VOID(collect(rc.expr));
  for (const auto& t : plan.order_by) QTRY_VOID(collect(t.expr));
  const size_t k = m.source_columns.size();
  if (!m.streaming && k > 0) m.hold_regs = p.alloc_registers(k);
  for (size_t j = 0; j < k; ++j) {
    // A streamed row is output at once and read where the source left it; a waiting row is read
    // from the hold registers, since later rows overwrite the source's.
    const size_t reg = m.streaming ? m.input_start + m.source_columns[j] : m.hold_regs + j;
    QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(*first_refs[j], reg, false, plan.table_references));
  }
  if (!m.streaming && k > 0) {
    // The waiting rows keep only what the output reads of them.
    std::vector<schema::Column> columns;
    for (const size_t c : m.source_columns) {
      schema::Column col = (*sq)->columns[c];
      // A column that aliased the rowid in the source would be read here as the buffer's own
      // rowid, which is just a running counter.
      col.set_rowid_alias(false);
      columns.push_back(std::move(col));
    }
    m.buffer_table_name = fmt::format("buffer_table_{}", w.name.value_or(""));
    auto buffer = std::make_shared<schema::BTreeTable>(schema::BTreeTable::new_(
        0, m.buffer_table_name, {}, std::move(columns), true, false, false, {}, {}, {}, std::nullopt));
    m.buffer_cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(buffer)));
    p.emit_insn(insn::OpenEphemeral{.cursor_id = *m.buffer_cursor, .is_table = true});
  }

  m.label_replay = p.allocate_label();
  m.label_window_end = p.allocate_label();
  if (!m.streaming) {
    m.reg_group_rows = p.alloc_register();
    m.reg_spilled = p.alloc_register();
    m.reg_buffer_rowid = p.alloc_register();
    p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_buffer_rowid});
    p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_group_rows});
    p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_spilled});
  }
  if (!w.partition_by.empty()) {
    if (!w.deduplicated_partition_by_len) return Err(TolveError::internal("deduplicated_partition_by_len must exist"));
    // The partition registers start as NULL. If the first row differs from that, it asks for a
    // replay, which returns at once because no rows are waiting.
    m.partition_count = *w.deduplicated_partition_by_len;
    m.partition_regs = p.alloc_registers(m.partition_count);
    p.emit_insn(insn::Null{.dest = *m.partition_regs,
                           .dest_end = m.partition_count > 1 ? std::optional(*m.partition_regs + m.partition_count - 1)
                                                             : std::nullopt});
  }
  m.reg_return = p.alloc_register();
  // Without ORDER BY the previous-key registers stay unset, no peer comparison is emitted, and the
  // whole partition forms one peer group.
  if (!w.order_by.empty() && !m.streaming) {
    // ORDER BY values that are adjacent source columns are compared where
    // the source leaves them; others are gathered first.
    bool adjacent = true;
    const size_t c0 = QTRY(source_column_of(w.order_by[0].expr, plan));
    // PARTITION BY a ORDER BY b, c puts the order keys in columns 1 and 2, which are compared in
    // place. ORDER BY b, a gives 1 and 0, so they are gathered into order_regs.
    for (size_t i = 1; i < w.order_by.size(); ++i) adjacent = adjacent && QTRY(source_column_of(w.order_by[i].expr, plan)) == c0 + i;
    if (!adjacent) m.order_regs = p.alloc_registers(w.order_by.size());
    m.prev_order_regs = p.alloc_registers(w.order_by.size());
    emit_null_range(p, *m.prev_order_regs, w.order_by.size());
  }
  ctx.window_meta = std::move(m);
  return {};
}

namespace {

// Copies of the source columns the output reads into the hold registers,
// one per run of adjacent columns.
void copy_to_hold(vdbe::ProgramBuilder& p, const WindowMetadata& m) {
  const auto& cols = m.source_columns;
  for (size_t j = 0; j < cols.size();) {
    // For columns {3, 4, 5, 1} this emits two copies: three registers for the run from 3, then one
    // for column 1.
    size_t run = 1;
    while (j + run < cols.size() && cols[j + run] == cols[j] + run) ++run;
    p.emit_insn(insn::Copy{.src_reg = m.input_start + cols[j], .dst_reg = m.hold_regs + j, .extra_amount = run - 1});
    j += run;
  }
}

// The row in `first` onwards as the next row of the buffer table.
Result<void> emit_buffer_insert(vdbe::ProgramBuilder& p, const WindowMetadata& m, size_t first, size_t rec, size_t rowid) {
  const size_t k = m.source_columns.size();
  // The record instruction takes 16-bit register numbers, so larger ones are refused before the
  // casts could cut them off.
  if (k > UINT16_MAX || first + k > UINT16_MAX || rec > UINT16_MAX) return Err(TolveError::internal("value exceeds u16::MAX"));
  p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(first), .count = static_cast<uint16_t>(k),
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                               .affinity_str = std::nullopt});
  // Rising keys from a counter: each row goes after the one before, where
  // the cursor stands, without looking for the table's last key.
  p.emit_insn(insn::AddImm{.register_ = rowid, .value = 1});
  // No table name: a user table of the same name is not this one.
  p.emit_insn(insn::Insert{
      .cursor = *m.buffer_cursor, .key_reg = rowid, .record_reg = rec,
      .flag = vdbe::InsertFlags{vdbe::InsertFlags::kEphemeralTarget | vdbe::InsertFlags::kSeekBeforeWrite},
      .table_name = ""});
  return {};
}

// Steps and reads the row counters for the row being output.
void emit_row_counters(vdbe::ProgramBuilder& p, const WindowMetadata& m, const Window& w) {
  // Run per output row and not per peer group: after three rows, three peers get the counts 4, 5
  // and 6 while sharing one aggregate value. Clearing the accumulators at a new partition restarts
  // the count.
  for (size_t i = 0; i < w.functions.size(); ++i) {
    if (std::holds_alternative<functions::AggFunc>(w.functions[i].func.f)) continue;
    p.emit_insn(insn::AggStep{.acc_reg = m.reg_accumulators + i, .col = 0, .delimiter = 0,
                              .func = w.functions[i].func, .comparator = std::nullopt});
    p.emit_insn(insn::AggValue{.acc_reg = m.reg_accumulators + i, .dest_reg = m.reg_results + i,
                               .func = w.functions[i].func});
  }
}

// One row out, its values read through the expression cache; OFFSET skips
// to `next`, a reached LIMIT leaves the window.
Result<void> emit_window_row(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan, const WindowMetadata& m,
                             BranchOffset next) {
  // With an ORDER BY the row goes into the sorter, and this path emits no OFFSET or LIMIT
  // handling.
  if (!plan.order_by.empty()) return EmitOrderBy::sorter_insert(p, ctx, plan);
  if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
  return emit_select_result(p, ctx.resolver, plan, m.label_window_end, next, ctx.bare_columns_flag_reg.has_value(),
                            ctx.offset_reg, *ctx.result_cols_start_reg, ctx.limit_ctx);
}

// Gives duplicates of a DISTINCT a place to jump to just behind the row's output, so they go on
// with the next row. It is called once on each emission path, right after the row's code.
Result<void> bind_distinct_conflict(vdbe::ProgramBuilder& p, const SelectPlan& plan) {
  if (!plan.distinctness.is_distinct()) return {};
  const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
  if (!d.ctx) return Err(TolveError::internal("distinct context must exist"));
  return p.preassign_label_to_next_insn(d.ctx->label_on_conflict);
}

}  // namespace

// Emits what happens to one source row. A change of partition or of order keys first calls the
// replay subroutine for the rows that wait; then the new row is stored and added to the
// aggregates. If only row counters are used, the row is output immediately.
Result<void> emit_window_loop_body(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  const WindowMetadata& m = *QTRY(meta_of(ctx));
  const Window& w = *plan.window;
  const size_t o = w.order_by.size();
  const size_t n = w.functions.size();
  const BranchOffset add = p.allocate_label();
  // First register of the row's order keys: in the source's own registers if they are adjacent,
  // otherwise in the gathered copy.
  size_t order_src = 0;
  if (m.prev_order_regs) {
    order_src = m.input_start + QTRY(source_column_of(w.order_by[0].expr, plan));
    if (m.order_regs) {
      for (size_t i = 0; i < o; ++i) {
        const size_t col = QTRY(source_column_of(w.order_by[i].expr, plan));
        p.emit_insn(insn::Copy{.src_reg = m.input_start + col, .dst_reg = *m.order_regs + i, .extra_amount = 0});
      }
      order_src = *m.order_regs;
    }
  }
  if (m.partition_regs) {
    // The partition keys are the source's first columns.
    std::vector<X> columns;
    for (size_t i = 0; i < m.partition_count; ++i) {
      columns.push_back(X(X::Column{.database = 0, .table = plan.table_references.joined_tables[0].internal_id,
                                    .column = i, .is_rowid_alias = false}));
    }
    std::vector<const X*> keys;
    for (const auto& c : columns) keys.push_back(&c);
    std::vector<KeyInfo> infos = QTRY(key_infos(keys, plan));
    const BranchOffset fresh = p.allocate_label(), same = p.allocate_label();
    p.emit_insn(insn::Compare{.start_reg_a = m.input_start, .start_reg_b = *m.partition_regs,
                              .count = m.partition_count, .key_info = std::move(infos)});
    // Less and greater lead to the same place, because only a difference between the keys matters.
    p.emit_insn(insn::Jump{.target_pc_lt = fresh, .target_pc_eq = same, .target_pc_gt = fresh});
    QTRY_VOID(p.preassign_label_to_next_insn(fresh));
    // The replay must come before the accumulators are cleared, as it reads the finished
    // partition's last values from them.
    if (!m.streaming) p.emit_insn(insn::Gosub{.target_pc = m.label_replay, .return_reg = m.reg_return});
    emit_null_range(p, m.reg_accumulators, n);
    p.emit_insn(insn::Copy{.src_reg = m.input_start, .dst_reg = *m.partition_regs,
                           .extra_amount = m.partition_count - 1});
    if (m.prev_order_regs) {
      // The partition's first row starts a peer group of its own.
      p.emit_insn(insn::Copy{.src_reg = order_src, .dst_reg = *m.prev_order_regs, .extra_amount = o - 1});
      // The waiting rows have just been replayed, so the peer comparison is passed over.
      p.emit_insn(insn::Goto{.target_pc = add});
    }
    QTRY_VOID(p.preassign_label_to_next_insn(same));
  }

  if (m.streaming) {
    emit_row_counters(p, m, w);
    const BranchOffset next = p.allocate_label();
    const bool cache_was_enabled = ctx.resolver.expr_cache_enabled;
    // With the cache on, the window calls in the output resolve to their result registers. The
    // former setting returns afterwards for the rest of the loop.
    ctx.resolver.expr_cache_enabled = true;
    QTRY_VOID(emit_window_row(p, ctx, plan, m, next));
    ctx.resolver.expr_cache_enabled = cache_was_enabled;
    QTRY_VOID(p.preassign_label_to_next_insn(next));
    return bind_distinct_conflict(p, plan);
  }

  if (m.prev_order_regs) {
    std::vector<const X*> keys;
    for (const auto& t : w.order_by) keys.push_back(&t.expr);
    const BranchOffset nonpeer = p.allocate_label();
    // Order keys 1, 1, 2 with values 10, 20, 5 show the effect for a sum: the third row triggers a
    // replay giving 30 to both peers, then brings the sum to 35 for itself. The accumulators are
    // not cleared between peer groups.
    p.emit_insn(insn::Compare{.start_reg_a = order_src, .start_reg_b = *m.prev_order_regs, .count = o,
                              .key_info = QTRY(key_infos(keys, plan))});
    p.emit_insn(insn::Jump{.target_pc_lt = nonpeer, .target_pc_eq = add, .target_pc_gt = nonpeer});
    QTRY_VOID(p.preassign_label_to_next_insn(nonpeer));
    p.emit_insn(insn::Gosub{.target_pc = m.label_replay, .return_reg = m.reg_return});
    p.emit_insn(insn::Copy{.src_reg = order_src, .dst_reg = *m.prev_order_regs, .extra_amount = o - 1});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(add));
  if (m.buffer_cursor) {
    // The first row of a peer group waits in the hold registers; a second
    // one moves it to the buffer table and follows it there.
    const size_t rec = p.alloc_register(), rowid = m.reg_buffer_rowid;
    const BranchOffset spill = p.allocate_label(), append = p.allocate_label(), added = p.allocate_label();
    // For peers r1, r2, r3: r1 is copied to the hold registers and sets reg_group_rows; r2 moves
    // r1 to the table, sets reg_spilled and is appended; r3 goes straight to append. Rows without
    // peers thus avoid the table altogether.
    p.emit_insn(insn::If{.reg = m.reg_spilled, .target_pc = append, .jump_if_null = false});
    p.emit_insn(insn::If{.reg = m.reg_group_rows, .target_pc = spill, .jump_if_null = false});
    copy_to_hold(p, m);
    p.emit_insn(insn::Integer{.value = 1, .dest = m.reg_group_rows});
    p.emit_insn(insn::Goto{.target_pc = added});
    QTRY_VOID(p.preassign_label_to_next_insn(spill));
    // The held row must be written before append, which may reuse the hold registers for the
    // current row.
    QTRY_VOID(emit_buffer_insert(p, m, m.hold_regs, rec, rowid));
    p.emit_insn(insn::Integer{.value = 1, .dest = m.reg_spilled});
    QTRY_VOID(p.preassign_label_to_next_insn(append));
    // Columns adjacent in the source go into the record from where they are.
    const auto& cols = m.source_columns;
    bool adjacent = true;
    for (size_t j = 1; j < cols.size(); ++j) adjacent = adjacent && cols[j] == cols[0] + j;
    if (adjacent) {
      QTRY_VOID(emit_buffer_insert(p, m, m.input_start + cols[0], rec, rowid));
    } else {
      copy_to_hold(p, m);
      QTRY_VOID(emit_buffer_insert(p, m, m.hold_regs, rec, rowid));
    }
    QTRY_VOID(p.preassign_label_to_next_insn(added));
  } else {
    // With nothing to keep of the rows, the register counts them; in the buffered case above it is
    // merely a 0 or 1 flag.
    p.emit_insn(insn::AddImm{.register_ = m.reg_group_rows, .value = 1});
  }
  // Only aggregates are stepped here. Row counters step at output, where the position of each peer
  // is known.
  for (size_t i = 0; i < n; ++i) {
    const auto& f = w.functions[i];
    const auto* agg_func = std::get_if<functions::AggFunc>(&f.func.f);
    if (!agg_func) continue;
    const X& call = call_of(f);
    // The aggregate carries no filter of its own, since the filter is tested right below, around
    // the step.
    Aggregate agg{.func = *agg_func, .args = {}, .original_expr = call, .distinct = false, .filter_expr = std::nullopt,
                  .fraction_reg = std::nullopt, .distinct_ctx = std::nullopt};
    if (const auto* c = call.as<X::FunctionCall>()) {
      for (const auto& a : c->args) agg.args.push_back(*a);
    } else if (!call.is<X::FunctionCallStar>()) {
      return Err(TolveError::internal("All window functions should be either FunctionCall or FunctionCallStar expressions"));
    }
    const std::optional<X>& filter = f.rewritten ? f.rewritten->filter_expr : std::nullopt;
    const BranchOffset skip = p.allocate_label();
    if (filter) {
      const size_t reg = p.alloc_register();
      QTRY(translate_expr(p, &plan.table_references, *filter, reg, ctx.resolver));
      // A filter that is false or NULL skips the step alone: the row was stored above and still
      // appears in the output with the group's value.
      p.emit_insn(insn::IfNot{.reg = reg, .target_pc = skip, .jump_if_null = true});
    }
    QTRY(translate_aggregation_step(p, plan.table_references, AggArgumentSource{agg, std::nullopt},
                                    m.reg_accumulators + i, ctx.resolver));
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  return {};
}

// Emits the replay subroutine behind the source loop. The loop body enters it by Gosub when a peer
// group ends; after the last source row control simply falls into it and outputs the final group.
// A streaming window has no rows waiting and needs just the end label bound.
Result<void> emit_window_results(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  const WindowMetadata m = *QTRY(meta_of(ctx));
  const Window& w = *plan.window;
  // From here output expressions resolve to the registers cached by init_window: result registers
  // for the calls, hold registers for source columns.
  ctx.resolver.expr_cache_enabled = true;
  if (m.streaming) return p.preassign_label_to_next_insn(m.label_window_end);
  const BranchOffset done = p.allocate_label(), next = p.allocate_label(), top = p.allocate_label();
  // Fallen into after the loops: the Return finds no address and goes on.
  p.emit_insn(insn::Null{.dest = m.reg_return, .dest_end = std::nullopt});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_replay));
  // No rows wait before the first one has been stored or when the source was empty; the subroutine
  // then returns without output.
  p.emit_insn(insn::IfNot{.reg = m.reg_group_rows, .target_pc = done, .jump_if_null = true});
  for (size_t i = 0; i < w.functions.size(); ++i) {
    if (std::holds_alternative<functions::AggFunc>(w.functions[i].func.f)) {
      // Read once for the group, because all peers share the value. The accumulator stays in use
      // and continues with the next group.
      p.emit_insn(insn::AggValue{.acc_reg = m.reg_accumulators + i, .dest_reg = m.reg_results + i,
                                 .func = w.functions[i].func});
    }
  }
  if (!m.buffer_cursor) {
    // Nothing of the rows is read: the peer group is its number of rows.
    p.emit_insn(insn::AddImm{.register_ = m.reg_group_rows, .value = -1});
    QTRY_VOID(p.preassign_label_to_next_insn(top));
    emit_row_counters(p, m, w);
    QTRY_VOID(emit_window_row(p, ctx, plan, m, next));
    QTRY_VOID(p.preassign_label_to_next_insn(next));
    QTRY_VOID(bind_distinct_conflict(p, plan));
    p.emit_insn(insn::IfPos{.reg = m.reg_group_rows, .target_pc = top, .decrement_by = 1});
  } else {
    const BranchOffset body = p.allocate_label(), reset = p.allocate_label(), cleared = p.allocate_label();
    // A lone row is still in the hold registers.
    p.emit_insn(insn::IfNot{.reg = m.reg_spilled, .target_pc = body, .jump_if_null = true});
    p.emit_insn(insn::Rewind{.cursor_id = *m.buffer_cursor, .pc_if_empty = reset});
    QTRY_VOID(p.preassign_label_to_next_insn(top));
    // Buffer column j goes back to hold register j, so the output code after body is the same for
    // a held row and a buffered one.
    for (size_t j = 0; j < m.source_columns.size(); ++j) {
      p.emit_insn(insn::Column{.cursor_id = *m.buffer_cursor, .column = j, .dest = m.hold_regs + j,
                               .default_ = std::nullopt, .null_only = false, .lent = false});
    }
    QTRY_VOID(p.preassign_label_to_next_insn(body));
    emit_row_counters(p, m, w);
    QTRY_VOID(emit_window_row(p, ctx, plan, m, next));
    // A row skipped by OFFSET or dropped as a duplicate lands here and still advances the cursor
    // below.
    QTRY_VOID(p.preassign_label_to_next_insn(next));
    QTRY_VOID(bind_distinct_conflict(p, plan));
    p.emit_insn(insn::IfNot{.reg = m.reg_spilled, .target_pc = cleared, .jump_if_null = true});
    p.emit_insn(insn::Next{.cursor_id = *m.buffer_cursor, .pc_if_next = top});
    QTRY_VOID(p.preassign_label_to_next_insn(reset));
    // Empties the table so that the next group does not replay these rows again. The rowid counter
    // is left running, as its keys only have to rise.
    p.emit_insn(insn::ResetSorter{.cursor_id = *m.buffer_cursor});
    p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_spilled});
    QTRY_VOID(p.preassign_label_to_next_insn(cleared));
    // Reached by held and spilled groups alike; left at 1, the flag would make the next group's
    // first row look like a second peer.
    p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_group_rows});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  // Goes back to the Gosub that called, or on past the end when control fell in from the loop.
  p.emit_insn(insn::Return{.return_reg = m.reg_return, .can_fallthrough = true});
  // A reached LIMIT jumps here, behind the Return, and so leaves the subroutine without going back
  // to the source loop.
  return p.preassign_label_to_next_insn(m.label_window_end);
}

}  // namespace quarn_core::translate
