/*
 * Finds the triggers a row write sets off and emits, at the point of firing, the code that runs
 * them. Callers pick triggers by event, time and assigned columns, then pass row images, lists of
 * registers with the rowid's last. A firing first lends the resolver the columns' affinities and
 * collations for those registers, then computes WHEN inline with NEW and OLD replaced by
 * registers. The body instead becomes a separate subprogram in which NEW and OLD are numbered
 * parameters, and a Program instruction ties those numbers back to the caller's registers. The
 * resolver's hints and the connection's list of triggers being compiled are shared state, put back
 * when a firing ends.
 */
#include "quarn_core/translate/dml/trigger_exec.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using ast::TriggerTime;
using quarn_common::ResolveType;

// Index of the temporary database in the resolver's numbering; schema_cookie below treats 0 as the
// resolver's main schema.
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A trigger declared without a time counts as BEFORE, so time comparisons must go through here and
// not read `t.time` directly.
TriggerTime time_of(const schema::Trigger& t) { return t.time.value_or(TriggerTime::Before); }

// The first named column of the table whose name equals `name` ignoring
// ASCII case.
std::optional<size_t> column_named(const schema::BTreeTable& t, std::string_view name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto& c = t.columns[i];
    if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, name)) return i;
  }
  return std::nullopt;
}

// Only an UPDATE event consults `updated`. A plain UPDATE trigger matches whatever was assigned,
// while UPDATE OF needs one of its columns in the mask. With columns (a, b, c) and UPDATE OF b,
// the mask {1} matches and {0, 2} does not.
bool event_matches(const schema::Trigger& tr, DmlEvent event, const ColumnMask* updated,
                   const schema::BTreeTable& t) {
  const auto& v = tr.event.v;
  switch (event) {
    case DmlEvent::Delete: return std::holds_alternative<ast::TriggerEvent::Delete>(v);
    case DmlEvent::Insert: return std::holds_alternative<ast::TriggerEvent::Insert>(v);
    case DmlEvent::Update: break;
  }
  if (std::holds_alternative<ast::TriggerEvent::Update>(v)) return true;
  const auto* of = std::get_if<ast::TriggerEvent::UpdateOf>(&v);
  // Without a mask an UPDATE OF trigger does not match, so a caller handling an UPDATE has to pass
  // the assigned columns.
  if (!of || !updated) return false;
  for (const auto& name : of->columns) {
    // A listed name that the table does not have gives no position and is passed over, leaving the
    // other names to decide.
    auto pos = column_named(t, util::normalize_ident(name.value));
    if (pos && updated->contains(*pos)) return true;
  }
  return false;
}

// A failed lookup becomes null, which the callers below read as a database with no triggers, or
// with cookie 0. The shared pointer they hold keeps the schema alive while they loop over its
// triggers.
std::shared_ptr<const schema::Schema> schema_or_null(const Resolver& r, size_t db) {
  auto s = r.schema_of(db);
  return s ? *s : nullptr;
}

// A temporary trigger watches the table of database `db`: it names that
// database, or names none while temp has no table of its name.
bool temp_trigger_watches(const schema::Trigger& tr, const schema::Schema& temp, size_t db) {
  if (tr.target_database_id) return *tr.target_database_id == db;
  // An unqualified name finds temp's own table first. If temp has a table t, a temporary trigger
  // on plain t belongs to that one, and a write to main's t must not fire it.
  return !temp.get_table(schema::Schema::normalize_table_lookup_name(tr.table_name));
}

bool is_subquery_node(const X& e) { return e.is<X::Exists>() || e.is<X::Subquery>() || e.is<X::InSelect>(); }

// Precondition: is_subquery_node(e) holds. The last line dereferences the InSelect cast without a
// test, so a new kind added to is_subquery_node needs a branch here too.
ast::Select& subquery_select(X& e) {
  if (auto* x = e.as<X::Exists>()) return x->select;
  if (auto* x = e.as<X::Subquery>()) return x->select;
  return e.as<X::InSelect>()->rhs;
}

// ---- WHEN: NEW and OLD become the registers of the row

// The qualifier and column of a qualified name (the middle part of a
// doubly qualified one), lower case.
std::optional<std::pair<std::string, std::string>> qualified_parts(const X& e) {
  if (const auto* q = e.as<X::Qualified>()) {
    return std::pair{util::normalize_ident(q->table.value), util::normalize_ident(q->column.value)};
  }
  if (const auto* q = e.as<X::DoublyQualified>()) {
    return std::pair{util::normalize_ident(q->table.value), util::normalize_ident(q->column.value)};
  }
  return std::nullopt;
}

Result<void> rewrite_when(X& root, const TriggerContext& c, bool nested);

// Replaces one NEW or OLD reference in a WHEN by the register that holds it. `nested` is true
// inside a subquery, where a name may belong to the subquery's own FROM; at the top level NEW and
// OLD are the only rows in reach, so other column references are errors.
Result<WalkDecision> when_node(X& node, const TriggerContext& c, bool nested) {
  const auto& t = *c.table;
  if (is_subquery_node(node)) {
    // The subquery's expressions are walked with `nested` set, while NEW and OLD in them are still
    // replaced. The outer walk then goes on with its own flag, which matters for the left operand
    // of an IN.
    QTRY_VOID(walk_select_expressions_mut(subquery_select(node), [&](X& n) { return when_node(n, c, true); }));
    return WalkDecision::Descend;
  }
  if (const auto* id = node.as<X::Id>()) {
    if (nested) return WalkDecision::Descend;
    const std::string name = util::normalize_ident(id->name.value);
    // WHEN amount > 5 is refused if the table has a column amount; it has to be new.amount or
    // old.amount. A bare name that is neither a column nor a rowid name is left for the expression
    // translator to judge.
    if (column_named(t, name) || is_rowid_name(name)) return Err(parse_error(fmt::format("no such column: {}", name)));
    return WalkDecision::Descend;
  }
  // `parts` owns its strings, so `col` stays valid after `node` is overwritten below.
  auto parts = qualified_parts(node);
  if (!parts) return WalkDecision::Descend;
  const auto& [q, col] = *parts;
  const bool is_new = q == "new";
  if (!is_new && q != "old") {
    if (nested) return WalkDecision::Descend;
    return Err(parse_error(fmt::format("no such column: {}.{}", q, col)));
  }
  const auto& image = is_new ? c.new_registers : c.old_registers;
  // An image is absent when the event has no such row, as with OLD for an INSERT; a reference to
  // it is an error and not NULL.
  if (!image) {
    return Err(parse_error(is_new ? "NEW references are only valid in INSERT and UPDATE triggers"
                                  : "OLD references are only valid in UPDATE and DELETE triggers"));
  }
  // Columns are tried before the rowid names, so a real column called rowid hides the row's key.
  if (auto pos = column_named(t, col)) {
    const bool alias = t.columns[*pos].is_rowid_alias();
    node = X::Register{is_new && alias ? image->back() : (*image)[*pos]};
  } else if (is_rowid_name(col)) {
    node = X::Register{image->back()};
  } else {
    return Err(parse_error(fmt::format("no such column in {}: {}", is_new ? "NEW" : "OLD", col)));
  }
  // The node is now a plain register with nothing below it to rewrite.
  return WalkDecision::Prune;
}

Result<void> rewrite_when(X& root, const TriggerContext& c, bool nested) {
  QTRY(walk_expr_mut(root, [&](X& n) { return when_node(n, c, nested); }));
  return {};
}

bool has_subquery(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    // Once set, `found` stays set, so siblings visited after the first subquery cannot clear it.
    found = found || is_subquery_node(n);
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

// A WHEN is computed at every firing, between which the tables change:
// none of its subqueries may keep a result from an earlier firing.
void recompute_every_time(SelectPlan& plan) {
  for (auto& sq : plan.non_from_clause_subqueries) {
    // Marking the subquery as correlated makes it run again at each evaluation, even if it reads
    // nothing from outside itself. WHEN (SELECT count(*) FROM log) < 10 would otherwise keep its
    // first count while the body adds rows to log.
    sq.correlated = true;
    if (auto* pending = std::get_if<SubqueryState::Unevaluated>(&sq.state.v); pending && pending->plan) {
      // A subquery can hold further subqueries, and one of those keeping its old result would make
      // the outer one stale as well.
      if (auto* nested = std::get_if<SelectPlan>(&(*pending->plan)->v)) recompute_every_time(*nested);
    }
  }
}

// The WHEN value into `dest`. One with subqueries runs as SELECT <when>
// into `dest`, so its subqueries run afresh each time.
Result<void> emit_when(vdbe::ProgramBuilder& p, Resolver& r, X when, size_t dest,
                       const std::shared_ptr<Connection>& connection) {
  if (!has_subquery(when)) {
    QTRY(translate_expr_no_constant_opt(p, nullptr, when, dest, r, NoConstantOptReason::RegisterReuse));
    return {};
  }
  ast::OneSelect::Select core;
  core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Expr{ast::Box<X>(std::move(when)), std::nullopt}});
  ast::Select select;
  select.body.select.v = std::move(core);
  // `dest` starts as NULL, so a SELECT that delivers no row cannot leave the value of an earlier
  // firing there; a NULL WHEN skips the trigger.
  p.emit_insn(insn::Null{.dest = dest, .dest_end = std::nullopt});
  Plan plan = QTRY(prepare_select_plan(
      std::move(select), r, p, {},
      QueryDestination{QueryDestination::RowValueSubqueryResult{.result_reg_start = dest, .num_regs = 1}},
      connection));
  auto* sel = std::get_if<SelectPlan>(&plan.v);
  if (!sel) return Err(TolveError::internal("a WHEN clause plans as one SELECT"));
  recompute_every_time(*sel);
  p.enter_nested();
  // The result is held back and not returned at once, so that leave_nested also runs when emission
  // fails.
  auto emitted = emit_select_body(p, r, std::move(*sel));
  p.leave_nested();
  return emitted;
}

// ---- the body: NEW and OLD become numbered parameters

struct SubprogramContext {
  // The numbering of one trigger's parameters, shared by all the commands of its body. A value
  // used by several commands keeps its first number, because they are compiled into one
  // subprogram.
  const schema::BTreeTable* table = nullptr;
  bool has_new = false;
  bool has_old = false;
  // One slot per table column, empty when the event lacks that image. 0 means the body has not
  // used the column; real numbers start at 1.
  std::vector<uint32_t> new_params;
  std::vector<uint32_t> old_params;
  uint32_t new_rowid_param = 0;
  uint32_t old_rowid_param = 0;
  uint32_t next_param = 1;
  // Declared collations by parameter number, since a parameter no longer shows which column it
  // came from.
  std::unordered_map<uint32_t, CollationSeq> collations;

  // Numbers a slot at its first use and returns the same number afterwards. If a body reads new.b,
  // old.a and new.b again, the numbers are 1, 2, 1 and next_param ends at 3.
  uint32_t take(uint32_t& slot) {
    if (slot == 0) slot = next_param++;
    return slot;
  }
};

X variable(uint32_t index, std::optional<std::string> col_type) {
  return X(ast::Variable{.index = index, .name = std::nullopt, .col_type = std::move(col_type)});
}

Result<void> rewrite_body_expr(X& root, SubprogramContext& c);

// The body's counterpart of when_node. Names with other qualifiers pass untouched, since the
// commands have tables of their own and also qualifiers such as excluded.
Result<WalkDecision> body_node(X& node, SubprogramContext& c) {
  if (is_subquery_node(node)) {
    QTRY_VOID(walk_select_expressions_mut(subquery_select(node), [&](X& n) { return body_node(n, c); }));
    return WalkDecision::Descend;
  }
  auto parts = qualified_parts(node);
  if (!parts) return WalkDecision::Descend;
  const auto& [q, col] = *parts;
  const bool is_new = q == "new";
  if (!is_new && q != "old") return WalkDecision::Descend;
  if (!(is_new ? c.has_new : c.has_old)) {
    return Err(parse_error(is_new ? "NEW references are only valid in INSERT and UPDATE triggers"
                                  : "OLD references are only valid in UPDATE and DELETE triggers"));
  }
  auto& params = is_new ? c.new_params : c.old_params;
  uint32_t& rowid_param = is_new ? c.new_rowid_param : c.old_rowid_param;
  const auto& t = *c.table;
  if (auto pos = column_named(t, col)) {
    const auto& column = t.columns[*pos];
    // A rowid alias shares the slot of the rowid names: new.id and new.rowid become one parameter,
    // and the alias's own entry in `params` stays 0.
    const uint32_t index = column.is_rowid_alias() ? c.take(rowid_param) : c.take(params[*pos]);
    if (auto coll = column.declared_collation()) c.collations[index] = *coll;
    node = variable(index, column.ty_str());
  } else if (is_rowid_name(col)) {
    node = variable(c.take(rowid_param), std::nullopt);
  } else {
    return Err(parse_error(fmt::format("no such column: {}.{}", q, col)));
  }
  return WalkDecision::Prune;
}

Result<void> rewrite_body_expr(X& root, SubprogramContext& c) {
  QTRY(walk_expr_mut(root, [&](X& n) { return body_node(n, c); }));
  return {};
}

Result<void> rewrite_body_select(ast::Select& s, SubprogramContext& c) {
  return walk_select_expressions_mut(s, [&](X& n) { return body_node(n, c); });
}

// An absent clause is a success with nothing to do.
Result<void> rewrite_opt(ast::OptExpr& e, SubprogramContext& c) {
  return e ? rewrite_body_expr(**e, c) : Result<void>{};
}

// One command of the body as a statement, NEW and OLD rewritten; the
// target is the plain name (the trigger's scope finds its database).
Result<ast::Stmt> command_to_stmt(const ast::TriggerCmd& cmd, SubprogramContext& c,
                                  std::optional<ResolveType> conflict_override) {
  ast::Stmt out;
  if (const auto* in = std::get_if<ast::TriggerCmd::Insert>(&cmd.v)) {
    ast::Stmt::Insert s;
    // The override from the firing statement beats the command's own OR clause; without one, the
    // command keeps what it was written with.
    s.or_conflict = conflict_override ? conflict_override : in->or_conflict;
    s.tbl_name = ast::QualifiedName::single(in->tbl_name);
    s.columns = in->col_names;
    ast::InsertBody::Select body{in->select, in->upsert};
    QTRY_VOID(rewrite_body_select(body.select, c));
    // ON CONFLICT clauses form a chain, and each may mention NEW or OLD in its target, its
    // target's WHERE, its SET values and its DO UPDATE WHERE. A clause without a target has no
    // `index`, and one that is not a SET has no assignments to rewrite.
    for (ast::Upsert* u = body.upsert ? body.upsert->get() : nullptr; u; u = u->next ? u->next->get() : nullptr) {
      if (u->index) {
        for (auto& target : u->index->targets) QTRY_VOID(rewrite_body_expr(*target.expr, c));
        QTRY_VOID(rewrite_opt(u->index->where_clause, c));
      }
      if (auto* set = std::get_if<ast::UpsertDo::Set>(&u->do_clause.v)) {
        for (auto& a : set->sets) QTRY_VOID(rewrite_body_expr(*a.expr, c));
        QTRY_VOID(rewrite_opt(set->where_clause, c));
      }
    }
    s.body.v = std::move(body);
    s.returning = in->returning;
    out.v = std::move(s);
  } else if (const auto* up = std::get_if<ast::TriggerCmd::Update>(&cmd.v)) {
    ast::Update s;
    s.or_conflict = conflict_override ? conflict_override : up->or_conflict;
    s.tbl_name = ast::QualifiedName::single(up->tbl_name);
    s.sets = up->sets;
    for (auto& a : s.sets) QTRY_VOID(rewrite_body_expr(*a.expr, c));
    s.from = up->from;
    // Subqueries and join conditions in the FROM can name NEW and OLD too, so they draw from the
    // same parameter numbers.
    if (s.from) QTRY_VOID(walk_from_clause_expressions_mut(*s.from, [&](X& n) { return body_node(n, c); }));
    s.where_clause = up->where_clause;
    QTRY_VOID(rewrite_opt(s.where_clause, c));
    out.v = std::move(s);
  } else if (const auto* del = std::get_if<ast::TriggerCmd::Delete>(&cmd.v)) {
    ast::Stmt::Delete s;
    s.tbl_name = ast::QualifiedName::single(del->tbl_name);
    s.where_clause = del->where_clause;
    QTRY_VOID(rewrite_opt(s.where_clause, c));
    out.v = std::move(s);
  } else {
    // SELECT is the remaining alternative; std::get throws if a new command kind reaches this
    // branch.
    ast::Select s = std::get<ast::TriggerCmd::Select>(cmd.v).select;
    QTRY_VOID(rewrite_body_select(s, c));
    out.v = std::move(s);
  }
  return out;
}

uint32_t schema_cookie(const Resolver& r, size_t db) {
  if (db == 0) return r.schema().schema_version;
  auto s = schema_or_null(r, db);
  return s ? s->schema_version : 0;
}

// Compiles the body into a subprogram and emits the Program that runs it.
// Nothing is emitted for a trigger whose body is being compiled already.
Result<void> execute_trigger_commands(vdbe::ProgramBuilder& program, Resolver& resolver,
                                      const std::shared_ptr<schema::Trigger>& trigger, const TriggerContext& context,
                                      const std::shared_ptr<Connection>& connection, size_t db,
                                      vdbe::BranchOffset ignore_target) {
  if (!connection) return Err(TolveError::internal("triggers compile on a connection"));
  // Stops endless compilation when triggers fire one another. If A's body fires B and B's body
  // fires A again, A is still marked here, so the inner firing adds no instructions and returns
  // success.
  if (connection->trigger_is_compiling(trigger.get())) {
    QDEBUG("trigger {} fired inside its own body is not compiled again", trigger->name);
    return {};
  }
  // The mark must be taken back on every way out, including the early returns of the QTRY macros
  // below; the destructor of `end` does that.
  connection->start_trigger_compilation(trigger.get());
  struct EndCompilation {
    Connection& c;
    const schema::Trigger* t;
    ~EndCompilation() { c.end_trigger_compilation(t); }
  } end{*connection, trigger.get()};

  const auto& t = *context.table;
  SubprogramContext sc;
  sc.table = &t;
  sc.has_new = context.new_registers.has_value();
  sc.has_old = context.old_registers.has_value();
  sc.new_params.assign(sc.has_new ? t.columns.size() : 0, 0);
  sc.old_params.assign(sc.has_old ? t.columns.size() : 0, 0);

  vdbe::ProgramBuilder sub(vdbe::QueryMode::Normal,
                           vdbe::ProgramBuilderOpts{.num_cursors = 1, .approx_num_insns = 32, .approx_num_labels = 2},
                           trigger, true);
  // Triggers fired from within the body read this through trigger_conflict_override, so the
  // outermost statement's choice reaches every depth.
  sub.conflict_override = context.conflict_override;
  sub.capture = program.capture;
  sub.capture_ids_from_sequence = program.capture_ids_from_sequence;
  // The trigger scope and parameter collations are set on the fork, so they do not affect how the
  // firing statement resolves the rest of its names.
  Resolver body_resolver = resolver.fork();
  // `db` is the database of the written table. A temporary trigger may watch a table elsewhere,
  // yet its body resolves names from temp.
  const size_t body_db = trigger->temporary ? kTempDb : db;
  body_resolver.set_trigger_scope(std::pair{trigger->name, body_db});
  for (const auto& cmd : trigger->commands) {
    ast::Stmt stmt = QTRY(command_to_stmt(cmd, sc, context.conflict_override));
    // Must follow command_to_stmt, which may have just numbered new parameters, and precede
    // translate_inner, which compiles the comparisons using them.
    body_resolver.parameter_collations = sc.collations;
    const bool is_select = stmt.is<ast::Select>();
    sub.prologue();
    QTRY_VOID(translate_inner(std::move(stmt), body_resolver, sub, connection));
    if (!is_select) sub.emit_insn(insn::ResetCount{});
  }
  QTRY_VOID(sub.epilogue(resolver.schema().schema_version));
  auto prepared = QTRY(std::move(sub).build_prepared_program(
      connection->database_identity(), connection->prepare_generation(), true,
      "trigger subprogram"));

  // The body's databases join the statement's transaction.
  for (size_t d : prepared->write_databases.members()) program.begin_write_on_database(d, schema_cookie(resolver, d));
  for (size_t d : prepared->read_databases.members()) {
    // A database that is both read and written has already joined as written and needs no second
    // entry.
    if (!prepared->write_databases.contains(d)) program.begin_read_on_database(d, schema_cookie(resolver, d));
  }

  // Entry i holds the caller's register for parameter i + 1. In the case of new.b as 1 and old.a
  // as 2 over columns (a, b, c), there are two entries: the NEW image's register 1 and the OLD
  // image's register 0. This has to wait until the whole body is rewritten, when next_param is
  // final.
  std::vector<size_t> params(sc.next_param - 1, 0);
  auto bind = [&](const std::vector<uint32_t>& slots, uint32_t rowid_slot, const std::optional<std::vector<size_t>>& image) {
    if (!image) return;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] != 0) params[slots[i] - 1] = (*image)[i];
    }
    // The rowid is the last register of the image, behind the columns, so it is bound apart from
    // the loop.
    if (rowid_slot != 0) params[rowid_slot - 1] = image->back();
  };
  bind(sc.new_params, sc.new_rowid_param, context.new_registers);
  bind(sc.old_params, sc.old_rowid_param, context.old_registers);
  program.emit_insn(insn::Program{.param_registers = std::move(params),
                                  .program = vdbe::Subprogram::prepared(std::move(prepared)),
                                  .ignore_jump_target = ignore_target});
  return {};
}

// Expects the resolver's hint maps to be free for it to fill; fire_trigger empties them first and
// restores them afterwards.
Result<void> fire_with_hints(vdbe::ProgramBuilder& p, Resolver& r, const std::shared_ptr<schema::Trigger>& trigger,
                             const TriggerContext& c, const std::shared_ptr<Connection>& connection, size_t db,
                             vdbe::BranchOffset ignore_target) {
  const auto& t = *c.table;
  // The row's registers compare as the columns they hold.
  for (const auto* image : {&c.new_registers, &c.old_registers}) {
    if (!*image) continue;
    const auto& regs = **image;
    // Both the loop below and the uses of back() rely on this layout: a table of three columns
    // needs four registers, the fourth being the rowid.
    if (regs.size() != t.columns.size() + 1) return Err(TolveError::internal("a row image has a register per column"));
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const auto& col = t.columns[i];
      // The type hints let new.a = '5' in a WHEN compare as the column itself would, although the
      // expression by now names just a register.
      r.register_affinities[regs[i]] = col.is_rowid_alias() ? Affinity::Integer : col.affinity();
      if (auto coll = col.declared_collation()) r.register_collations[regs[i]] = *coll;
    }
    r.register_affinities[regs.back()] = Affinity::Integer;
  }
  if (!trigger->when_clause) return execute_trigger_commands(p, r, trigger, c, connection, db, ignore_target);
  // The rewrite works on this local expression because the trigger's own must keep its NEW and OLD
  // names: the next firing may have other registers.
  X when = **trigger->when_clause;
  QTRY_VOID(rewrite_when(when, c, false));
  const size_t reg = p.alloc_register();
  QTRY_VOID(emit_when(p, r, std::move(when), reg, connection));
  const vdbe::BranchOffset skip = p.allocate_label();
  // A NULL condition skips the body just as a false one does, so WHEN new.a > 5 does not fire for
  // a NULL a.
  p.emit_insn(insn::IfNot{.reg = reg, .target_pc = skip, .jump_if_null = true});
  QTRY_VOID(execute_trigger_commands(p, r, trigger, c, connection, db, ignore_target));
  // The label lands behind the Program instruction, or right here if the body was already being
  // compiled and emitted nothing.
  return p.preassign_label_to_next_insn(skip);
}

}  // namespace

// Returns the triggers of the table's own database first, then the temporary ones that watch it;
// fire_triggers runs them in this order.
std::vector<std::shared_ptr<schema::Trigger>> get_triggers_including_temp(const Resolver& resolver, size_t db,
                                                                          DmlEvent event, TriggerTime time,
                                                                          const ColumnMask* updated,
                                                                          const schema::BTreeTable& table) {
  std::vector<std::shared_ptr<schema::Trigger>> out;
  auto relevant = [&](const schema::Trigger& tr) {
    return time_of(tr) == time && event_matches(tr, event, updated, table);
  };
  if (auto own = schema_or_null(resolver, db)) {
    for (auto& tr : own->get_triggers_for_table(table.name)) {
      // The target test matters when `db` is temp itself: its catalog also holds triggers aimed at
      // a table of the same name in another database.
      if (relevant(*tr) && (!tr->target_database_id || *tr->target_database_id == db)) out.push_back(tr);
    }
  }
  // Every write asks: without a temporary database there is no catalog to
  // fetch and search.
  if (db != kTempDb && resolver.has_temp_database()) {
    if (auto temp = schema_or_null(resolver, kTempDb)) {
      for (auto& tr : temp->get_triggers_for_table(table.name)) {
        if (relevant(*tr) && temp_trigger_watches(*tr, *temp, db)) out.push_back(tr);
      }
    }
  }
  return out;
}

// Takes no firing time, so BEFORE and AFTER triggers both count; true does not mean that
// get_triggers_including_temp finds one for a particular time.
bool has_triggers_including_temp(const Resolver& resolver, size_t db, DmlEvent event, const ColumnMask* updated,
                                 const schema::BTreeTable& table) {
  if (auto own = schema_or_null(resolver, db)) {
    for (const auto& tr : own->get_triggers_for_table(table.name)) {
      if (event_matches(*tr, event, updated, table)) return true;
    }
  }
  if (db == kTempDb || !resolver.has_temp_database()) return false;
  if (auto temp = schema_or_null(resolver, kTempDb)) {
    for (const auto& tr : temp->get_triggers_for_table(table.name)) {
      if (temp_trigger_watches(*tr, *temp, db)) return true;
    }
  }
  return false;
}

// Builds the layout that TriggerContext images must have: registers in column order, then the key.
// For three columns, image[3] is key_reg.
std::vector<size_t> trigger_row_image(const Insertion& row, const schema::BTreeTable& table) {
  std::vector<size_t> image;
  image.reserve(table.columns.size() + 1);
  for (size_t i = 0; i < table.columns.size(); ++i) image.push_back(row.column_register(i));
  image.push_back(row.key_reg);
  return image;
}

// An override already in force wins over the statement's own clause. Under an outer UPDATE OR
// REPLACE, a body's INSERT OR IGNORE thus acts as REPLACE. OR ABORT gives no override, the same as
// no clause, and leaves the body's commands their own choices.
std::optional<ResolveType> trigger_conflict_override(const vdbe::ProgramBuilder& program,
                                                     std::optional<ResolveType> or_clause) {
  if (program.conflict_override) return program.conflict_override;
  if (or_clause == ResolveType::Abort) return std::nullopt;
  return or_clause;
}

Result<void> fire_trigger(vdbe::ProgramBuilder& program, Resolver& resolver, std::shared_ptr<schema::Trigger> trigger,
                          const TriggerContext& context, const std::shared_ptr<Connection>& connection, size_t db,
                          vdbe::BranchOffset ignore_target) {
  // The caller's hints are set aside so that those for this row's registers do not mix with them.
  // The result is kept in `r` and returned last, so that the old hints come back after a failure
  // too.
  auto affinities = std::exchange(resolver.register_affinities, {});
  auto collations = std::exchange(resolver.register_collations, {});
  auto r = fire_with_hints(program, resolver, trigger, context, connection, db, ignore_target);
  resolver.register_affinities = std::move(affinities);
  resolver.register_collations = std::move(collations);
  return r;
}

Result<void> fire_triggers(vdbe::ProgramBuilder& program, Resolver& resolver, DmlEvent event, TriggerTime time,
                           const ColumnMask* updated, const TriggerContext& context,
                           const std::shared_ptr<Connection>& connection, size_t db, vdbe::BranchOffset ignore_target) {
  // The list is complete before the first trigger is compiled; the first failure ends the loop and
  // leaves the remaining triggers unfired.
  for (auto& trigger : get_triggers_including_temp(resolver, db, event, time, updated, *context.table)) {
    QTRY_VOID(fire_trigger(program, resolver, std::move(trigger), context, connection, db, ignore_target));
  }
  return {};
}

}  // namespace quarn_core::translate
