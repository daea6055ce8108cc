/*
 * Turns a parsed SELECT into a plan and hands that plan to the emitter. translate_select calls
 * prepare_select_plan, which sends a lone core or the arms of a compound to plan_one_select. That
 * function fills one SelectPlan in a fixed clause order, because later clauses read what earlier
 * ones left there: the table list, the result columns, the aggregates and the windows. Subqueries,
 * CTEs and views in FROM come back into prepare_select_plan, so planning recurses once per nesting
 * level, and a thread-local list of the names being expanded stops circular definitions. Errors
 * travel upward as Result values, and a failed plan is dropped whole.
 */
#include "quarn_core/translate/select.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_common/stack_room.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/connection.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/translate/aggregate_resolution.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/emitter/group_by.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/select_checks.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/ident_key.h"
#include "quarn_core/translate/emitter/window.h"
#include "quarn_core/translate/plan_rooms.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

// sqlite3's limit on the SELECTs of one compound.
constexpr size_t kMaxCompoundTerms = 500;

using X = ast::Expr;
// Counted after stars are expanded: 2000 result columns pass and 2001 are refused. The same bound
// applies to the width of a VALUES row.
constexpr size_t kMaxColumns = 2000;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Folds the ASCII letters A to Z and compares other bytes exactly, so "ID" equals "id" while
// accented letters in different case stay different.
bool eq_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// ---- FROM

struct FromCtx {
  // The members are references, so a context must not outlive the call it was built for;
  // plan_one_select makes a temporary one for parse_from.
  Resolver& resolver;
  vdbe::ProgramBuilder& program;
  const std::shared_ptr<Connection>& connection;
};

// CTE bodies and views being expanded on this thread, innermost last: a
// reference back to one of them is circular.
thread_local std::vector<std::string> t_expanding;

// Keeps a name on t_expanding for the length of a scope. The destructor also runs when an error
// returns early, so a failed expansion leaves no name behind to make a later statement look
// circular. Copying is disabled because a second destructor would pop a name that belongs to an
// outer expansion.
struct Expanding {
  explicit Expanding(std::string name) { t_expanding.push_back(std::move(name)); }
  ~Expanding() { t_expanding.pop_back(); }
  Expanding(const Expanding&) = delete;
  Expanding& operator=(const Expanding&) = delete;
};

// Compares exactly, without folding case, so the name has to be in the same lower-case form that
// was given to Expanding. The list is as long as the current nesting, hence the plain scan.
bool is_expanding(std::string_view name) {
  for (const auto& n : t_expanding) {
    if (n == name) return true;
  }
  return false;
}

// A query in FROM is planned as a coroutine that yields rows to its reader. At planning time there
// is no position in the program to name yet, so neither operand here refers to a usable one.
QueryDestination coroutine_placeholder() {
  return QueryDestination{QueryDestination::CoroutineYield{SIZE_MAX, vdbe::BranchOffset::offset(0)}};
}

// Plans a nested query as a table of the FROM clause. It is given the outer references of the
// surrounding query but not its joined tables, so a FROM subquery cannot read the columns of the
// items beside it. An empty names list means that the caller imposes no column names.
Result<JoinedTable> plan_subquery_table(const FromCtx& c, ast::Select select, std::string identifier,
                                        const TableReferences& refs, const std::vector<std::string>& names,
                                        std::optional<size_t> cte_id, MaterializeHint hint) {
  // This is the recursive step: the nested query may itself contain subqueries, CTE reads or
  // views, and the stack check in prepare_select_plan bounds the depth.
  Plan plan = QTRY(prepare_select_plan(std::move(select), c.resolver, c.program, refs.outer_query_refs,
                                       coroutine_placeholder(), c.connection));
  if (!plan.select() && !plan.compound()) {
    return Err(parse_error("DELETE/UPDATE queries are not supported in FROM clause subqueries"));
  }
  // Taken after the nested query is planned, so the tables inside it have already drawn their ids
  // from the same counter.
  const auto id = ast::TableInternalId(c.program.next_table_reference_id());
  return JoinedTable::new_subquery_from_plan(std::move(identifier), std::move(plan), id, names, cte_id, hint,
                                             c.resolver.symbol_table());
}

// A CTE of this query's WITH clause or of an enclosing one, by name as
// written.
const OuterQueryReference* find_cte(const TableReferences& refs, std::string_view name) {
  // The first match wins. add_cte_definitions puts the definitions of an inner WITH ahead of the
  // enclosing ones, so an inner CTE hides an outer one of the same name. Outer references without
  // a cte_select are ordinary tables of an enclosing query and are passed over.
  for (const auto& oq : refs.outer_query_refs) {
    if (oq.cte_select && ident_key_equals(oq.identifier, name)) return &oq;
  }
  return nullptr;
}

// The FROM items besides a stored table, each out of line so that a stored
// table's planning (nearly every statement's) keeps none of their locals.
[[gnu::noinline]] Result<JoinedTable> plan_from_subquery(const ast::SelectTable::Select& sub, const FromCtx& c,
                                                         const TableReferences& refs) {
  // Without an alias the name comes from the item's position, as the list does not hold the item
  // yet: an unnamed subquery that comes first is "(subquery-0)", and one after a single table is
  // "(subquery-1)".
  const std::string identifier = sub.alias ? util::normalize_ident(sub.alias->name.value)
                                           : fmt::format("(subquery-{})", refs.joined_tables.size());
  return plan_subquery_table(c, sub.select, identifier, refs, {}, std::nullopt, MaterializeHint::Any);
}

// Plans a name written with arguments. The arguments are not looked at here;
// add_table_function_terms turns them into WHERE terms once the table is in the list and has its
// index.
[[gnu::noinline]] Result<JoinedTable> plan_table_call(const ast::QualifiedName& qualified, const FromCtx& c,
                                                      const std::string& identifier) {
  const std::string& name = qualified.name.value;
  // Only a virtual table takes arguments.
  auto [db, schema, table] = QTRY(c.resolver.resolve_table(qualified));
  // Two failures are told apart: a name that is neither table nor view does not exist, while an
  // existing table or view that is not virtual is reported as not being a function.
  if (!table || !table->virtual_table()) {
    if (!table && !(schema && schema->get_view(name))) return Err(parse_error(fmt::format("no such table: {}", name)));
    return Err(parse_error(fmt::format("'{}' is not a function", name)));
  }
  QTRY_VOID((*table->virtual_table())->require_module());
  return JoinedTable::new_table(*table, identifier, ast::TableInternalId(c.program.next_table_reference_id()),
                                std::nullopt, db);
}

// Plans one read of a CTE. The order of the steps matters: the circularity test first, then reuse
// of a plan that is still alive, and a fresh plan only when neither applies.
[[gnu::noinline]] Result<JoinedTable> plan_cte_table(const OuterQueryReference* cte, const FromCtx& c,
                                                     const TableReferences& refs, const std::string& identifier,
                                                     std::string_view lower) {
  // For WITH a AS (SELECT * FROM a), the outer read puts "a" on the list, and planning the body
  // finds the same definition again and stops here, where it would otherwise recurse until the
  // stack check.
  if (is_expanding(lower)) return Err(parse_error(fmt::format("circular reference: {}", lower)));
  // The share holds the plan weakly. When every table that used it is gone, lock() gives null and
  // the CTE is planned again, so this cache does not keep a discarded plan alive.
  if (auto shared = cte->cte_share ? cte->cte_share->planned.lock() : nullptr) {
    // Read again: the same plan, to be materialized once for all.
    if (shared->cte) shared->cte->shared_materialization = true;
    auto jt = JoinedTable::new_table(schema::Table(shared), identifier,
                                     ast::TableInternalId(c.program.next_table_reference_id()));
    // This table is built with new_table from an existing subquery, not with
    // new_subquery_from_plan, so its scan operation is set by hand.
    jt.op = Operation::default_subquery_scan();
    return jt;
  }
  // Must be in place before the body is planned and stay until the function returns, since the
  // nested planning is what consults the list.
  Expanding guard{std::string(lower)};
  const auto hint = cte->cte_select ? cte->cte_hint : MaterializeHint::Any;
  auto jt = QTRY(plan_subquery_table(c, *cte->cte_select, identifier, refs, cte->cte_explicit_columns, cte->cte_id,
                                     hint));
  const size_t produced = jt.table.columns().size();
  // The number of columns is known only after the body is planned. WITH t(a, b) AS (SELECT 1)
  // arrives here with 1 column produced and 2 names given, and is refused.
  if (!cte->cte_explicit_columns.empty() && cte->cte_explicit_columns.size() != produced) {
    return Err(parse_error(fmt::format("table {} has {} columns but {} column names were provided", lower, produced,
                                       cte->cte_explicit_columns.size())));
  }
  // A body that reads a row of an enclosing query can give different rows for different outer
  // rows, so its plan is not offered for reuse; such a CTE is planned anew at each reference.
  if (cte->cte_share && !plan_has_outer_scope_dependency(*(*jt.table.subquery())->plan)) {
    cte->cte_share->planned = *jt.table.subquery();
  }
  return jt;
}

// A name that is no table: a view's query, planned as a subquery, or the
// error.
[[gnu::noinline]] Result<JoinedTable> plan_view_or_missing(const schema::Schema* schema, const FromCtx& c,
                                                           const std::string& identifier, const std::string& name,
                                                           std::string_view lower) {
  // Reached only when no table has the name. The schema pointer may be null, which counts as
  // having no such view.
  if (auto view = schema ? schema->get_view(name) : nullptr) {
    // The prefix keeps views and CTEs apart on the shared list: a CTE named v whose body reads the
    // view v is not a circle.
    const std::string key = fmt::format("view {}", lower);
    if (is_expanding(key)) return Err(parse_error(fmt::format("view {} is circularly defined", name)));
    Expanding guard(key);
    // An unnamed view column still takes its place in the list, so that names and columns stay
    // matched by position.
    std::vector<std::string> names;
    for (const auto& col : view->columns) names.push_back(col.name.value_or(""));
    // The view's own query sees no table of the query that reads it.
    TableReferences none;
    return plan_subquery_table(c, view->select, identifier, none, names, std::nullopt, MaterializeHint::Any);
  }
  return Err(parse_error(fmt::format("no such table: {}", name)));
}

// Sends one FROM item to its planner. A plain name is tried as a CTE first, then as a table, then
// as a view, so a CTE hides a stored table of the same name.
Result<JoinedTable> plan_table(const ast::SelectTable& item, const FromCtx& c, const TableReferences& refs) {
  const Resolver& resolver = c.resolver;
  if (const auto* sub = std::get_if<ast::SelectTable::Select>(&item.v)) return plan_from_subquery(*sub, c, refs);
  if (std::holds_alternative<ast::SelectTable::Sub>(item.v)) {
    return Err(parse_error("Parenthesized FROM clause subqueries are not supported"));
  }
  const auto* t = std::get_if<ast::SelectTable::Table>(&item.v);
  const auto* call = std::get_if<ast::SelectTable::TableCall>(&item.v);
  if (!t && !call) return Err(parse_error("unexpected FROM clause item"));
  const ast::QualifiedName& qualified = t ? t->name : call->name;
  const auto& alias = t ? t->alias : call->alias;
  const std::string& name = qualified.name.value;
  const std::string identifier = util::normalize_ident(alias ? alias->name.value : name);
  // The table's own name in lower case: without an alias it is the
  // identifier; with one it is made only for a CTE, a view or a message.
  std::string aliased_lower;
  // The result views either identifier or aliased_lower, both locals of this function, so it may
  // be passed down to a callee but not kept. The size comparison serves as the test for whether
  // the lower-case copy has been made.
  auto lower_name = [&]() -> std::string_view {
    if (!alias) return identifier;
    if (aliased_lower.size() != name.size()) aliased_lower = util::normalize_ident(name);
    return aliased_lower;
  };
  // Comes before the CTE lookup, so a name written with arguments is looked up in the schemas and
  // does not match a CTE. From here on t is not null.
  if (call) return plan_table_call(qualified, c, identifier);
  // A CTE belongs to no database, so a qualified name such as main.t skips the lookup and reaches
  // the stored table even where a CTE t is in scope.
  if (!t->name.db_name) {
    if (const OuterQueryReference* cte = find_cte(refs, name)) return plan_cte_table(cte, c, refs, identifier, lower_name());
  }
  auto [db, schema, table] = QTRY(resolver.resolve_table(t->name));
  // The temporary catalog's own names name no table of another database.
  if (table && t->name.db_name && db != Connection::kTempDb &&
      (quarn_common::eq_ignore_ascii_case(name, "sqlite_temp_schema") ||
       quarn_common::eq_ignore_ascii_case(name, "sqlite_temp_master"))) {
    return Err(parse_error(fmt::format("no such table: {}.{}", t->name.db_name->value, name)));
  }
  if (!table) return plan_view_or_missing(schema.get(), c, identifier, name, lower_name());
  // Asked during planning, so that a virtual table that cannot supply its module fails the
  // statement here and not in a later stage.
  if (const auto* vt = table->virtual_table()) QTRY_VOID((*vt)->require_module());
  auto jt = JoinedTable::new_table(*table, identifier, ast::TableInternalId(c.program.next_table_reference_id()),
                                   std::nullopt, db);
  if (table->btree()) jt.indexed = t->indexed;
  return jt;
}

// The column number is a position among all the table's columns, hidden ones included, and must be
// in range, as it is used as an index unchecked. The rowid flag is copied into the expression, so
// its readers need not go back to the table.
X column_expr(const JoinedTable& jt, size_t column) {
  return X::Column{std::nullopt, jt.internal_id, column, jt.table.columns()[column].is_rowid_alias()};
}

// The arguments of a table-valued function fill its hidden columns in order,
// each as a term "column = argument" ("column IS NULL" for a literal NULL);
// the access planner hands the usable ones to the table as its filter
// arguments.
// They are bound once the whole FROM clause is planned: an argument may read
// a table named later in it, which join ordering then visits first.
[[gnu::noinline]] Result<void> table_function_terms(const ast::SelectTable::TableCall& call_item, TableReferences& refs,
                                                    size_t table_idx, std::vector<WhereTerm>& where, bool outer,
                                                    std::vector<size_t>& unbound) {
  // With hidden columns at positions 1, 2 and 3 and a call with two arguments, the loop adds one
  // term for column 1 and one for column 2; column 3 gets none and stays unconstrained.
  const auto* call = &call_item;
  const JoinedTable& jt = refs.joined_tables[table_idx];
  const auto& cols = jt.table.columns();
  size_t hidden = 0;
  size_t next = 0;
  // Marks where this call's terms begin, because the list may already hold terms from earlier
  // items.
  const size_t first = where.size();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].hidden()) continue;
    ++hidden;
    // Goes on and does not break, since hidden must count all such columns for the error message
    // below.
    if (next >= call->args.size()) continue;
    const ast::Expr& arg = *call->args[next++];
    X column = column_expr(jt, i);
    // In SQL, comparing with = NULL yields NULL and so would reject every row. Only a literal NULL
    // can be recognized here; an expression that turns out NULL at run time keeps the equality.
    const auto* lit = arg.as<ast::Literal>();
    X term = lit && std::holds_alternative<ast::Literal::Null>(lit->v)
                 ? X(X::IsNull{std::move(column)})
                 : X::binary(std::move(column), ast::Operator::Equals, arg);
    where.push_back(WhereTerm{std::move(term), outer ? std::optional(jt.internal_id) : std::nullopt, false});
  }
  // The loop stops taking arguments when the hidden columns run out, so a surplus shows up only in
  // this comparison. With 3 hidden columns and 4 arguments the message reads "expected at most 3,
  // got 4".
  if (call->args.size() > hidden) {
    return Err(parse_error(fmt::format("Too many arguments for {}: expected at most {}, got {}",
                                       (*jt.table.virtual_table())->name, hidden,
                                       call->args.size())));
  }
  // Positions are recorded instead of pointers, because later joins append to the same vector and
  // may move its elements.
  for (size_t i = first; i < where.size(); ++i) unbound.push_back(i);
  return {};
}

// Does nothing for an item that is not a call, so callers can run it on any FROM item.
Result<void> add_table_function_terms(const ast::SelectTable& item, TableReferences& refs, size_t table_idx,
                                      std::vector<WhereTerm>& where, bool outer, std::vector<size_t>& unbound) {
  const auto* call = std::get_if<ast::SelectTable::TableCall>(&item.v);
  if (!call) return {};
  return table_function_terms(*call, refs, table_idx, where, outer, unbound);
}

// The left-hand table of a USING or NATURAL column: the first one, in FROM
// order, that has it.
std::optional<std::pair<size_t, size_t>> left_column(const TableReferences& refs, size_t before, std::string_view name) {
  // Returns the table's index and the column's index within it. The bound keeps the search to
  // tables in front of the one being joined, which therefore cannot match itself. Hidden columns
  // do not take part in USING or NATURAL.
  for (size_t i = 0; i < before; ++i) {
    if (auto c = refs.joined_tables[i].table.get_column_by_name(name); c && !c->second->hidden()) {
      return std::pair{i, c->first};
    }
  }
  return std::nullopt;
}

// The table just added takes room for a use count per column at once: the
// counts otherwise grow column by column as the statement names them.
void make_use_count_room(TableReferences& refs) {
  // Works on the last table in the list, so it has to follow the push_back directly.
  JoinedTable& t = refs.joined_tables.back();
  t.column_use_counts.reserve(t.table.columns().size());
}

// A joined table of the FROM clause after its first, with its join's
// USING and ON terms: out of line, so that a single table's planning keeps
// none of a join's locals in its frame.
[[gnu::noinline]] Result<void> plan_join(const ast::JoinedSelectTable& j, const FromCtx& c, std::vector<WhereTerm>& where,
                                         TableReferences& refs, std::vector<size_t>& unbound) {
  // Plans the right-hand item, works out the USING names, appends the table and then adds its
  // terms. A RIGHT JOIN is stored as a LEFT JOIN with the tables exchanged: a RIGHT JOIN b leaves
  // b at index 0 and a at index 1, so in that case the table appended last is the one written on
  // the left.
  const Resolver& resolver = c.resolver;
  bool natural = false;
  JoinInfo info;
  bool swap = false;
  if (const auto* typed = std::get_if<ast::JoinOperator::TypedJoin>(&j.op.v); typed && typed->join_type) {
    const auto jt = *typed->join_type;
    const bool left = jt.contains(ast::JoinType::LEFT), right = jt.contains(ast::JoinType::RIGHT);
    // FULL JOIN is recognized by both flags being set, so this test has to come before the two
    // single ones.
    if (left && right) {
      info.join_type = JoinType::FullOuter;
    } else if (left) {
      info.join_type = JoinType::LeftOuter;
    } else if (right) {
      info.join_type = JoinType::LeftOuter;
      swap = true;
    }
    natural = jt.contains(ast::JoinType::NATURAL);
    // CROSS is kept as a ban on reordering; the join type itself stays as set above.
    info.no_reorder = jt.contains(ast::JoinType::CROSS);
  }
  const bool outer = info.join_type != JoinType::Inner;
  // Planned before anything is exchanged or appended, so while this item is planned the list still
  // holds just the items written before it.
  Result<JoinedTable> planned = plan_table(*j.table, c, refs);
  if (!planned) return std::unexpected(std::move(planned).error());
  JoinedTable& right = *planned;
  if (swap) {
    // The first join only: its two tables swap and it becomes a LEFT
    // JOIN; star expansion restores the written column order.
    if (refs.joined_tables.size() != 1) {
      return Err(parse_error(
          "RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT JOIN or using a "
          "subquery."));
    }
    // right is a reference into the local result, so after this line it names the table written on
    // the left. That table then receives the join information and goes second, as the side that is
    // filled with NULLs.
    std::swap(right, refs.joined_tables[0]);
    refs.right_join_swapped = true;
  }
  // The index the table will have once it is appended; it also limits left_column to the tables
  // before it.
  const size_t right_idx = refs.joined_tables.size();
  std::vector<ast::Name> using_names;
  if (natural) {
    if (j.constraint) return Err(parse_error("a NATURAL join may not have an ON or USING clause"));
    // When no visible name is shared, the list stays empty and the NATURAL join adds no condition,
    // which pairs every row with every row.
    for (const auto& c : right.table.columns()) {
      if (c.name && !c.hidden() && left_column(refs, right_idx, *c.name)) using_names.push_back(ast::Name::from_string(*c.name));
    }
  } else if (j.constraint) {
    if (const auto* u = std::get_if<ast::JoinConstraint::Using>(&j.constraint->v)) using_names = u->names;
  }
  // The names are stored as well as turned into equalities, because star expansion needs them
  // later to show a shared column once.
  info.using_ = using_names;
  right.join_info = info;
  refs.joined_tables.push_back(std::move(right));
  make_use_count_room(refs);
  // The arguments belong to the item just planned, which sits at index 0 after an exchange. There
  // it is the side whose rows are all kept, so its terms are not marked as part of the outer join.
  QTRY_VOID(add_table_function_terms(*j.table, refs, swap ? 0 : right_idx, where, outer && !swap, unbound));
  const JoinedTable& rt = refs.joined_tables.back();
  // A NATURAL join goes through the same loop, although its names were taken from columns found on
  // both sides, so the error below concerns names written in USING.
  for (const auto& n : using_names) {
    auto rc = rt.table.get_column_by_name(n.value);
    auto lc = left_column(refs, right_idx, n.value);
    if (!rc || !lc) {
      return Err(parse_error(fmt::format("cannot join using column {} - column not present in both tables", n.value)));
    }
    X lhs = column_expr(refs.joined_tables[lc->first], lc->second);
    X rhs = column_expr(rt, rc->first);
    // The equality compares under the written left table's collation, also
    // when a RIGHT JOIN swapped the tables.
    if (swap) std::swap(lhs, rhs);
    X eq = X::binary(std::move(lhs), ast::Operator::Equals, std::move(rhs));
    // These column expressions are built directly and do not pass through the binder, so their use
    // has to be recorded here by hand.
    QTRY_VOID(refs.mark_column_used(refs.joined_tables[lc->first].internal_id, lc->second));
    QTRY_VOID(refs.mark_column_used(rt.internal_id, rc->first));
    where.push_back(WhereTerm{std::move(eq), outer ? std::optional(rt.internal_id) : std::nullopt, false});
  }
  if (j.constraint) {
    if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) {
      const size_t first = where.size();
      // Splits the condition at its top-level ANDs and appends the parts: ON a.x = b.x AND b.y > 3
      // becomes two terms that can be placed separately.
      break_predicate_at_and_boundaries(*on->expr, where);
      for (size_t i = first; i < where.size(); ++i) {
        // The mark says that the term decides which rows match. Treated as an ordinary filter, it
        // would also throw away the rows that an outer join fills with NULLs.
        if (outer) where[i].from_outer_join = rt.internal_id;
        // Bound at once, while the list ends with this join's table, so an ON condition cannot
        // name a table that is joined later. Arguments of table-valued functions are bound later
        // for the opposite reason.
        QTRY(bind_and_rewrite_expr(where[i].expr, &refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
      }
    }
  }
  return {};
}

// Fills the table list from left to right and adds the terms of the joins to the WHERE list.
// Without a FROM clause both stay as they were, and the empty table list marks a SELECT that reads
// no table.
Result<void> parse_from(const std::optional<ast::FromClause>& from, const FromCtx& c, std::vector<WhereTerm>& where,
                        TableReferences& refs) {
  const Resolver& resolver = c.resolver;
  if (!from) return {};
  if (auto* rooms = plan_rooms()) take_plan_room(refs.joined_tables, rooms->tables);
  // Room for the first item and one more per join, so appending tables does not move those already
  // planned.
  refs.joined_tables.reserve(refs.joined_tables.size() + 1 + from->joins.size());
  // Each planned table moves once, from its result into the list: a
  // JoinedTable is large and its moves add up in a join.
  Result<JoinedTable> first = plan_table(*from->select, c, refs);
  if (!first) return std::unexpected(std::move(first).error());
  refs.joined_tables.push_back(std::move(*first));
  make_use_count_room(refs);
  std::vector<size_t> unbound;
  QTRY_VOID(add_table_function_terms(*from->select, refs, 0, where, false, unbound));
  for (const auto& j : from->joins) QTRY_VOID(plan_join(j, c, where, refs, unbound));
  // Now every table is in the list, so the arguments can name any of them. The recorded positions
  // still hold, as terms have only been appended since.
  for (size_t i : unbound) {
    QTRY(bind_and_rewrite_expr(where[i].expr, &refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
  }
  return {};
}

// ---- result columns

ResultSetColumn expanded_column(const JoinedTable& jt, size_t p, bool full_names) {
  // Sets the alias even though none was written: for column a of table t it is "a", or "t.a" with
  // full names. An unnamed column is left without one.
  const auto& col = jt.table.columns()[p];
  ResultSetColumn rc;
  if (col.name) rc.alias = full_names ? fmt::format("{}.{}", jt.identifier, *col.name) : *col.name;
  rc.expr = column_expr(jt, p);
  return rc;
}

// The stars of a result list, out of line: most lists name their columns.
[[gnu::noinline]] Result<void> expand_star(TableReferences& refs, std::vector<ResultSetColumn>& out, bool full_names) {
  // Expands * over all tables in written order. For a(id, x) RIGHT JOIN b(id, y) USING (id),
  // stored as b then a, index 1 is visited first and gives b.id and a.x; index 0 then skips id and
  // gives b.y.
  const size_t n = refs.joined_tables.size();
  for (size_t k = 0; k < n; ++k) {
    // A swapped RIGHT JOIN lists its written-left table (now second) first.
    const size_t idx = refs.right_join_swapped && k < 2 ? 1 - k : k;
    const JoinedTable& t = refs.joined_tables[idx];
    // Semi and anti joins only test whether a matching row exists, so their tables contribute no
    // columns.
    if (t.join_info && (t.join_info->join_type == JoinType::Semi || t.join_info->join_type == JoinType::Anti)) continue;
    // The inner loop meets the table itself too, so a count above 1 means that another table bears
    // the same name. It also gathers the USING names of all tables with that name.
    size_t same = 0;
    std::vector<const ast::Name*> names;
    for (const auto& o : refs.joined_tables) {
      if (o.identifier != t.identifier) continue;
      ++same;
      if (o.join_info) {
        for (const auto& u : o.join_info->using_) names.push_back(&u);
      }
    }
    // Two tables of one name are accepted only if USING covers each visible named column, as the
    // star then shows it once. SELECT * FROM t JOIN t without USING fails on the first column.
    if (same > 1) {
      for (const auto& c : t.table.columns()) {
        if (c.hidden() || !c.name) continue;
        bool covered = false;
        for (const auto* u : names) covered = covered || eq_ci(u->value, *c.name);
        if (!covered) return Err(parse_error(fmt::format("ambiguous column name: {}.{}", t.identifier, *c.name)));
      }
    }
    const auto& cols = t.table.columns();
    // The USING columns of a swapped RIGHT JOIN show the right table's value
    // (the left one is NULL where only the right row exists) at the left
    // table's position.
    const JoinedTable* swapped_right = refs.right_join_swapped && idx == 1 ? &refs.joined_tables[0] : nullptr;
    // Finds the join whose USING list hides columns of this table. Normally that is the table's
    // own join; after an exchange, the table written on the right is at index 0 and has no join
    // information, so the list is read from index 1.
    const JoinInfo* hidden_by = t.join_info ? &*t.join_info : nullptr;
    if (refs.right_join_swapped && idx == 0 && n > 1) hidden_by = refs.joined_tables[1].join_info ? &*refs.joined_tables[1].join_info : nullptr;
    for (size_t p = 0; p < cols.size(); ++p) {
      if (cols[p].hidden()) continue;
      bool in_using = false;
      if (hidden_by && cols[p].name) {
        for (const auto& u : hidden_by->using_) in_using = in_using || eq_ci(u.value, *cols[p].name);
      }
      // Applies to the table written on the left of a swapped join. Elsewhere a USING column is
      // just left out, because an earlier table has already shown it.
      if (in_using && swapped_right) {
        if (auto rc = swapped_right->table.get_column_by_name(*cols[p].name)) {
          out.push_back(expanded_column(*swapped_right, rc->first, full_names));
          continue;
        }
      }
      if (!in_using) out.push_back(expanded_column(t, p, full_names));
    }
  }
  // Marks the visible columns of all tables as used, including those that USING kept out of the
  // output.
  for (auto& t : refs.joined_tables) {
    const auto& cols = t.table.columns();
    for (size_t p = 0; p < cols.size(); ++p) {
      if (!cols[p].hidden()) QTRY_VOID(t.mark_column_used(p));
    }
  }
  return {};
}

// Expands name.* for one table. Unlike the plain star it does not leave out USING columns, so b.*
// lists b's shared columns too.
[[gnu::noinline]] Result<void> expand_table_star(TableReferences& refs, const ast::Name& name,
                                                 std::vector<ResultSetColumn>& out, bool full_names) {
  const std::string id = util::normalize_ident(name.value);
  std::vector<JoinedTable*> matches;
  for (auto& t : refs.joined_tables) {
    if (t.identifier == id) matches.push_back(&t);
  }
  if (matches.empty()) return Err(parse_error(fmt::format("no such table: {}", name.value)));
  // A star over two tables of one name cannot be decided. The message names the first visible
  // column, or "?" if that column has no name.
  if (matches.size() > 1) {
    std::string first = "?";
    for (const auto& c : matches[0]->table.columns()) {
      if (c.hidden()) continue;
      if (c.name) first = *c.name;
      break;
    }
    return Err(parse_error(fmt::format("ambiguous column name: {}.{}", name.value, first)));
  }
  JoinedTable& t = *matches[0];
  const auto& cols = t.table.columns();
  for (size_t p = 0; p < cols.size(); ++p) {
    if (cols[p].hidden()) continue;
    out.push_back(expanded_column(t, p, full_names));
    QTRY_VOID(t.mark_column_used(p));
  }
  return {};
}

// Stars are expanded in place, so the output can be longer than the written list. Must run after
// FROM is planned, since stars and names need the tables, and after the WINDOW clause, whose
// definitions are in windows.
Result<void> plan_result_columns(std::vector<ast::ResultColumn>& columns, SelectPlan& plan, const Resolver& resolver,
                                 bool full_names, std::vector<Window>& windows) {
  if (auto* rooms = plan_rooms()) take_plan_room(plan.result_columns, rooms->columns);
  plan.result_columns.reserve(plan.result_columns.size() + columns.size());
  for (auto& rc : columns) {
    if (std::holds_alternative<ast::ResultColumn::Star>(rc.v)) {
      QTRY_VOID(expand_star(plan.table_references, plan.result_columns, full_names));
      continue;
    }
    if (const auto* ts = std::get_if<ast::ResultColumn::TableStar>(&rc.v)) {
      QTRY_VOID(expand_table_star(plan.table_references, ts->name, plan.result_columns, full_names));
      continue;
    }
    auto& item = std::get<ast::ResultColumn::Expr>(rc.v);
    ResultSetColumn out;
    // The expression is taken out of the syntax tree, so the written column must not be read again
    // afterwards.
    out.expr = std::move(*item.expr);
    // No result list is passed, so one result column cannot refer to another by its alias.
    QTRY(bind_and_rewrite_expr(out.expr, &plan.table_references, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    // Adds what it finds to the plan's aggregates and to windows, both of which collect entries
    // from several clauses and are read after this one.
    out.contains_aggregates =
        QTRY(resolve_window_and_aggregate_functions(out.expr, resolver, plan.aggregates, &windows));
    if (item.alias) {
      // A name derived from the text is stored apart from one written with AS. The alias field
      // then holds names the user chose, or those given by star expansion.
      if (item.alias->kind == ast::As::Kind::ImplicitColumnName) {
        out.implicit_column_name = item.alias->name.value;
      } else {
        out.alias = item.alias->name.value;
      }
    }
    plan.result_columns.push_back(std::move(out));
  }
  return {};
}

// ---- ORDER BY and GROUP BY column numbers

// Out of line, as the clause is, in most statements, absent.
[[gnu::noinline]] Result<void> plan_order_by(std::vector<ast::SortedColumn>& terms, SelectPlan& plan,
                                             const Resolver& resolver, std::vector<Window>& windows) {
  // Decided before the loop, since the terms below may add aggregates themselves, and an aggregate
  // that appears in ORDER BY alone must not make the query an aggregate one.
  const bool aggregate_query = !plan.aggregates.empty() || (plan.group_by && !plan.group_by->exprs.empty());
  std::vector<OrderTerm> out;
  for (size_t i = 0; i < terms.size(); ++i) {
    X e = std::move(*terms[i].expr);
    // ORDER BY 2 becomes a copy of the second result column's expression. This has to happen
    // before binding, after which a bare number would be just a constant.
    QTRY_VOID(replace_column_number_with_copy_of_column_expr(e, plan.result_columns, "ORDER BY"));
    // Aliases come first here: in SELECT -a AS a FROM t ORDER BY a, the sort is by -a. GROUP BY
    // uses the opposite preference.
    QTRY(bind_and_rewrite_expr(e, &plan.table_references, &plan.result_columns, resolver,
                               IdentifierBindingMode::AliasesFirst));
    // Remembers the size so that the message can name the first aggregate that this term added. If
    // the term added none, the front of the list is named.
    const size_t before = plan.aggregates.size();
    const bool entered = QTRY(resolve_window_and_aggregate_functions(e, resolver, plan.aggregates, &windows));
    // SELECT a FROM t ORDER BY count(*) ends here. A query without tables is let through.
    if (!aggregate_query && !plan.table_references.joined_tables.empty() && entered) {
      const Aggregate& a = plan.aggregates.size() > before ? plan.aggregates[before] : plan.aggregates.front();
      return Err(parse_error(fmt::format("misuse of aggregate: {}()", a.func.to_string())));
    }
    out.push_back(OrderTerm{std::move(e), terms[i].order.value_or(SortOrder::Asc), terms[i].nulls});
  }
  // A repeated term cannot change the order, because rows that reach it are already equal on its
  // first occurrence: a, b, a DESC becomes a, b. After an erase the index stays, as the next term
  // has moved into its place.
  for (size_t i = 1; i < out.size();) {
    bool dup = false;
    for (size_t k = 0; k < i && !dup; ++k) dup = util::exprs_are_equivalent(out[k].expr, out[i].expr);
    if (dup) {
      out.erase(out.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Aggregates without GROUP BY give a single row, so there is nothing to sort. The terms are
  // dropped only now, after being bound and checked, so a wrong name in them is still an error.
  const bool one_row = !plan.aggregates.empty() && (!plan.group_by || plan.group_by->exprs.empty()) && windows.empty();
  if (one_row) out.clear();
  // If the first term is the table's rowid, or the column that stands for it, no two rows tie and
  // later terms cannot matter: ORDER BY id, name becomes ORDER BY id. Limited to one table, as a
  // join can repeat a rowid.
  if (out.size() >= 2 && plan.table_references.joined_tables.size() == 1) {
    const JoinedTable& t = plan.table_references.joined_tables[0];
    bool unique_first = false;
    if (const auto* r = out[0].expr.as<X::RowId>()) unique_first = r->table == t.internal_id;
    if (const auto* c = out[0].expr.as<X::Column>(); c && c->table == t.internal_id) {
      if (const auto* bt = t.table.btree()) {
        auto alias = (*bt)->rowid_alias_column();
        unique_first = alias && alias->first == c->column;
      }
    }
    if (unique_first) out.resize(1);
  }
  plan.order_by = std::move(out);
  return {};
}

// ---- one SELECT core

Result<SelectPlan> plan_values(ast::OneSelect::Values values, const std::vector<ast::SortedColumn>& order_by,
                               const std::optional<ast::Limit>& limit, const Resolver& resolver,
                               const std::vector<OuterQueryReference>& outer, QueryDestination destination) {
  // Plans a VALUES list as a core without tables. There must be at least one row, since the width
  // is read from the first. VALUES (1, 'x') gets the columns column1 and column2, whose
  // expressions are the zero-based positions 0 and 1, while the rows themselves go into
  // plan.values.
  if (!order_by.empty()) return Err(parse_error("ORDER BY clause is not allowed with VALUES clause"));
  if (limit) return Err(parse_error("LIMIT clause is not allowed with VALUES clause"));
  const size_t n = values.rows.front().size();
  if (n > kMaxColumns) return Err(parse_error("too many columns in result set"));
  SelectPlan plan;
  for (size_t i = 0; i < n; ++i) {
    plan.result_columns.push_back(ResultSetColumn{X::numeric(std::to_string(i)), fmt::format("column{}", i + 1),
                                                  std::nullopt, false, nullptr});
  }
  // Set before the rows are bound, so that their expressions can read columns of an enclosing
  // query.
  plan.table_references.outer_query_refs = outer;
  for (auto& row : values.rows) {
    std::vector<X> exprs;
    exprs.reserve(row.size());
    for (auto& e : row) {
      X x = std::move(*e);
      QTRY(bind_and_rewrite_expr(x, &plan.table_references, nullptr, resolver, IdentifierBindingMode::AliasesFirst));
      exprs.push_back(std::move(x));
    }
    plan.values.push_back(std::move(exprs));
  }
  plan.distinctness.v = Distinctness::NonDistinct{};
  plan.query_destination = std::move(destination);
  return plan;
}

// The CTEs of a WITH clause become definition-only outer references, ahead
// of every enclosing scope's, so that this query and everything nested in it
// finds them by name; each reference plans the CTE again under one CTE id.
[[gnu::noinline]] Result<void> add_cte_definitions(const ast::With& with, vdbe::ProgramBuilder& program,
                                                   std::vector<OuterQueryReference>& outer) {
  // The keyword alone is refused, even if no CTE in the clause refers to itself.
  if (with.recursive) return Err(parse_error("Recursive CTEs are not yet supported"));
  std::vector<OuterQueryReference> defs;
  for (const auto& cte : with.ctes) {
    const std::string name = util::normalize_ident(cte.tbl_name.value);
    // Looks at this clause only. A name also used by an enclosing WITH is allowed and hides the
    // outer one.
    for (const auto& d : defs) {
      if (d.identifier == name) return Err(parse_error(fmt::format("duplicate WITH table name: {}", name)));
    }
    OuterQueryReference o;
    o.identifier = name;
    o.internal_id = ast::TableInternalId(program.next_table_reference_id());
    // The table entry carries just the name and no columns. The body is planned when a FROM clause
    // reads the CTE, so one that is never read is never planned.
    auto placeholder = std::make_shared<schema::FromClauseSubquery>();
    placeholder->name = name;
    o.table = schema::Table(std::move(placeholder));
    // The body is copied out of the syntax tree and held through a shared pointer, so the
    // reference stays valid on its own when the outer list is copied into nested queries.
    o.cte_select = std::make_shared<const ast::Select>(cte.select);
    for (const auto& col : cte.columns) o.cte_explicit_columns.push_back(col.col_name.value);
    o.cte_id = o.internal_id.id;
    o.cte_hint = cte.materialized == ast::Materialized::Yes  ? MaterializeHint::Yes
                 : cte.materialized == ast::Materialized::No ? MaterializeHint::No
                                                             : MaterializeHint::Any;
    o.cte_definition_only = true;
    // One share per definition: plan_cte_table leaves the planned body here so that a second read
    // can find it.
    o.cte_share = std::make_shared<CteShare>();
    defs.push_back(std::move(o));
  }
  // The definitions go in together, so a body can read a CTE defined before or after it in the
  // same clause; plan_cte_table catches the circles this permits.
  outer.insert(outer.begin(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
  return {};
}

// The parts of a SELECT core most statements lack, each out of line: their
// locals (a whole plan for VALUES, the GROUP BY's expressions, the LIMIT's
// two) would otherwise sit in the frame under the FROM clause's planning,
// the deepest stack a prepare reaches.
[[gnu::noinline]] Result<void> plan_values_core(SelectPlan& plan, ast::OneSelect::Values& values,
                                                const std::vector<ast::SortedColumn>& order_by,
                                                std::optional<ast::Limit>& limit, Resolver& resolver,
                                                vdbe::ProgramBuilder& program,
                                                const std::vector<OuterQueryReference>& outer,
                                                QueryDestination& destination,
                                                const std::shared_ptr<Connection>& connection) {
  // Overwrites the caller's plan as a whole, so nothing may have been stored in it before.
  // Subqueries inside the rows are planned afterwards, when the rows are already in the plan.
  plan = QTRY(plan_values(std::move(values), order_by, limit, resolver, outer, std::move(destination)));
  return plan_subqueries_from_values(program, plan, resolver, connection);
}

// Runs before the result columns, whose OVER clauses may name these windows. A definition is bound
// before it is turned into a window, and new_window receives the windows defined ahead of it.
[[gnu::noinline]] Result<void> plan_windows_clause(std::vector<ast::WindowDef>& defs, SelectPlan& plan,
                                                   const Resolver& resolver, std::vector<Window>& windows) {
  for (auto& def : defs) {
    for (auto& e : def.window.partition_by) {
      QTRY(bind_and_rewrite_expr(*e, &plan.table_references, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    }
    for (auto& t : def.window.order_by) {
      QTRY(bind_and_rewrite_expr(*t.expr, &plan.table_references, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    }
    windows.push_back(QTRY(new_window(util::normalize_ident(def.name.value), def.window, windows)));
  }
  return {};
}

// Needs the result columns to be complete, because a term can be a column number or an alias.
// HAVING is handled first and may add to the plan's aggregates.
[[gnu::noinline]] Result<void> plan_group_by(ast::GroupBy& group_by, SelectPlan& plan, const Resolver& resolver) {
  GroupBy gb;
  if (group_by.having) {
    gb.having = QTRY(process_having_clause(std::move(**group_by.having), plan.table_references, plan.result_columns,
                                           resolver, plan.aggregates));
  }
  gb.exprs.reserve(group_by.exprs.size());
  for (size_t i = 0; i < group_by.exprs.size(); ++i) {
    X e = std::move(*group_by.exprs[i]);
    // GROUP BY 1 becomes a copy of the first result column's expression; as in ORDER BY, this
    // comes before binding.
    QTRY_VOID(replace_column_number_with_copy_of_column_expr(e, plan.result_columns, "GROUP BY"));
    // Real columns win over aliases: SELECT a + 1 AS a FROM t GROUP BY a groups by the table's
    // column a, not by the sum.
    QTRY(bind_and_rewrite_expr(e, &plan.table_references, &plan.result_columns, resolver,
                               IdentifierBindingMode::ColumnsFirst));
    gb.exprs.push_back(std::move(e));
  }
  plan.group_by = std::move(gb);
  return {};
}

// Needs plan.group_by to be set and ORDER BY to be planned, as the grouping order is computed from
// both. The two vectors are filled in step, so one index serves for direction and NULL placement.
[[gnu::noinline]] void plan_group_by_order(SelectPlan& plan, const Resolver& resolver) {
  plan.group_by->sort_order.clear();
  plan.group_by->nulls_order.clear();
  const auto orders = compute_group_by_sort_order(plan.group_by->exprs, plan.order_by, plan.aggregates, resolver);
  plan.group_by->sort_order.reserve(orders.size());
  plan.group_by->nulls_order.reserve(orders.size());
  for (auto [order, nulls] : orders) {
    plan.group_by->sort_order.push_back(order);
    plan.group_by->nulls_order.push_back(nulls);
  }
}

[[gnu::noinline]] Result<void> plan_limit(ast::Limit& limit, SelectPlan& plan, const Resolver& resolver) {
  auto [count, offset] = QTRY(parse_limit(std::move(limit), resolver));
  plan.limit = std::move(count);
  plan.offset = std::move(offset);
  return {};
}

// Plans one SELECT core into `plan`, a fresh one: the plan is built where
// it will stay, as moving a whole plan through each return costs more than
// many of its parts.
Result<void> plan_one_select(SelectPlan& plan, ast::OneSelect one, Resolver& resolver, vdbe::ProgramBuilder& program,
                             std::optional<ast::Limit> limit, std::vector<ast::SortedColumn> order_by,
                             const std::optional<ast::With>& with, const std::vector<OuterQueryReference>& outer,
                             QueryDestination destination, const std::shared_ptr<Connection>& connection) {
  // VALUES takes its own path and returns; the clauses below belong to a SELECT core.
  if (auto* values = std::get_if<ast::OneSelect::Values>(&one.v)) {
    return plan_values_core(plan, *values, order_by, limit, resolver, program, outer, destination, connection);
  }
  auto& core = std::get<ast::OneSelect::Select>(one.v);
  if (core.columns.empty()) return Err(parse_error("SELECT without columns is not allowed"));
  plan.table_references.outer_query_refs = outer;
  // Catches a bare star without FROM. A star with a table name passes here and fails in
  // expand_table_star, which finds no table of that name.
  if (!core.from) {
    for (const auto& c : core.columns) {
      if (std::holds_alternative<ast::ResultColumn::Star>(c.v)) return Err(parse_error("no tables specified"));
    }
  }
  // Must come before the FROM clause, which looks CTEs up in this list. Each arm of a compound
  // gets here separately, so the arms hold their own definitions and do not share a planned body.
  if (with) QTRY_VOID(add_cte_definitions(*with, program, plan.table_references.outer_query_refs));
  QTRY_VOID(parse_from(core.from, FromCtx{resolver, program, connection}, plan.where_clause, plan.table_references));
  // Starts as the order of the stored list, which for a swapped RIGHT JOIN is not the written
  // order.
  plan.join_order.reserve(plan.table_references.joined_tables.size());
  for (size_t i = 0; i < plan.table_references.joined_tables.size(); ++i) {
    plan.join_order.push_back(JoinOrderMember{plan.table_references.joined_tables[i].internal_id, i, false});
  }
  if (core.distinctness == ast::Distinctness::Distinct) {
    plan.distinctness.v = Distinctness::Distinct{};
  } else {
    plan.distinctness.v = Distinctness::NonDistinct{};
  }
  plan.query_destination = std::move(destination);
  std::vector<Window> windows;
  if (!core.window_clause.empty()) QTRY_VOID(plan_windows_clause(core.window_clause, plan, resolver, windows));
  // Full names are used only when full_column_names is on and short_column_names is off. Without a
  // connection, short names are used.
  const bool full_names = connection && connection->full_column_names.load(std::memory_order_acquire) &&
                          !connection->short_column_names.load(std::memory_order_acquire);
  QTRY_VOID(plan_result_columns(core.columns, plan, resolver, full_names, windows));
  // Checked after expansion, as stars decide the real width: a star over two tables of 1500
  // columns each gives 3000 and fails.
  if (plan.result_columns.size() > kMaxColumns) return Err(parse_error("too many columns in result set"));
  // Appends to the list that already holds the ON and USING terms. It comes after the result
  // columns because it is given them for resolving names.
  if (core.where_clause) {
    QTRY_VOID(parse_where(core.where_clause->get(), plan.table_references, &plan.result_columns, plan.where_clause,
                          resolver));
  }
  if (core.group_by) QTRY_VOID(plan_group_by(*core.group_by, plan, resolver));
  // HAVING without GROUP BY needs an aggregate in the result columns or in HAVING itself: HAVING
  // count(*) > 1 passes and HAVING a > 1 alone does not. One that occurs only in ORDER BY comes
  // too late to count.
  if (plan.group_by && plan.group_by->exprs.empty() && plan.group_by->having && plan.aggregates.empty()) {
    return Err(parse_error("HAVING clause on a non-aggregate query"));
  }
  // Follows GROUP BY, because plan_order_by looks at the plan's grouping to decide whether
  // aggregates are allowed in its terms.
  if (!order_by.empty()) QTRY_VOID(plan_order_by(order_by, plan, resolver, windows));
  if (plan.group_by && !plan.group_by->exprs.empty()) plan_group_by_order(plan, resolver);
  if (limit) QTRY_VOID(plan_limit(*limit, plan, resolver));
  // Takes over the windows, so it has to follow every clause that can add one: WINDOW, the result
  // columns and ORDER BY.
  QTRY_VOID(plan_windows(program, plan, resolver, connection, std::move(windows)));
  QTRY_VOID(validate_expr_correct_column_counts(plan));
  return {};
}

// Gives the arms of a compound a plan by value, since they are moved into the compound's list
// anyway.
Result<SelectPlan> prepare_one_select_plan(ast::OneSelect one, Resolver& resolver, vdbe::ProgramBuilder& program,
                                           std::optional<ast::Limit> limit, std::vector<ast::SortedColumn> order_by,
                                           const std::optional<ast::With>& with,
                                           const std::vector<OuterQueryReference>& outer,
                                           QueryDestination destination, const std::shared_ptr<Connection>& connection) {
  SelectPlan plan;
  QTRY_VOID(plan_one_select(plan, std::move(one), resolver, program, std::move(limit), std::move(order_by), with, outer,
                            std::move(destination), connection));
  return plan;
}

// One SELECT core planned inside the returned value itself (one return
// statement: the value is not moved on the way out).
Result<Plan> prepare_single_select_plan(ast::Select& select, Resolver& resolver, vdbe::ProgramBuilder& program,
                                        const std::vector<OuterQueryReference>& outer, QueryDestination destination,
                                        const std::shared_ptr<Connection>& connection) {
  // A default-made Plan must hold a SelectPlan, otherwise std::get throws. Planning writes
  // straight into it.
  Result<Plan> out(std::in_place);
  auto planned = plan_one_select(std::get<SelectPlan>(out->v), std::move(select.body.select), resolver, program,
                                 std::move(select.limit), std::move(select.order_by), select.with, outer,
                                 std::move(destination), connection);
  // Replaces the half-filled plan with the error, so a caller cannot see a partial one.
  if (!planned) out = std::unexpected(std::move(planned).error());
  return out;
}

const char* compound_keywords(ast::CompoundOperator op) {
  switch (op) {
    case ast::CompoundOperator::Union: return "UNION";
    case ast::CompoundOperator::UnionAll: return "UNION ALL";
    case ast::CompoundOperator::Except: return "EXCEPT";
    case ast::CompoundOperator::Intersect: return "INTERSECT";
  }
  return "";
}

// The remainder by 100 singles out the teens: 1st, 22nd and 103rd, but 11th, 12th and 111th.
std::string ordinal(size_t n) {
  const char* suffix = "th";
  if (n % 10 == 1 && n % 100 != 11) {
    suffix = "st";
  } else if (n % 10 == 2 && n % 100 != 12) {
    suffix = "nd";
  } else if (n % 10 == 3 && n % 100 != 13) {
    suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

// A compound's ORDER BY term names a result column by alias or name (the
// arms searched in order) or by number; nothing else names one.
Result<size_t> compound_order_column(const X& e, size_t ordinal_pos, const CompoundSelectPlan& plan) {
  // Returns the zero-based position of the column; ordinal_pos counts from 1 and serves the error
  // messages only. For a name, each arm is searched completely, aliases before derived names,
  // before the next arm is tried, so a match in the first arm wins over a better-looking one
  // further on.
  const size_t n = plan.right_most.result_columns.size();
  auto no_match = [&] {
    return parse_error(fmt::format("{} ORDER BY term does not match any column in the result set", ordinal(ordinal_pos)));
  };
  if (const auto* id = e.as<X::Id>()) {
    const std::string name = util::normalize_ident(id->name.value);
    std::vector<const SelectPlan*> arms;
    for (const auto& [arm, op] : plan.left) arms.push_back(&arm);
    arms.push_back(&plan.right_most);
    for (const SelectPlan* arm : arms) {
      for (size_t i = 0; i < arm->result_columns.size(); ++i) {
        const auto& a = arm->result_columns[i].alias;
        if (a && eq_ci(*a, name)) return i;
      }
      for (size_t i = 0; i < arm->result_columns.size(); ++i) {
        auto cn = arm->result_columns[i].name(arm->table_references);
        if (cn && eq_ci(*cn, name)) return i;
      }
    }
    return Err(no_match());
  }
  // Anything but a numeric literal is rejected here, so an expression such as a + 1 cannot order a
  // compound.
  const auto* lit = e.as<ast::Literal>();
  const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  if (!num) return Err(no_match());
  std::string_view text = num->text;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Err(no_match());
  uint64_t k = 0;
  for (char ch : text) {
    // A character that is no digit, as the point in 1.5, means no match. The bound on k is tested
    // before multiplying, so that k * 10 + 9 still fits in 64 bits.
    if (ch < '0' || ch > '9' || k > (UINT64_MAX - 9) / 10) return Err(no_match());
    k = k * 10 + static_cast<uint64_t>(ch - '0');
  }
  // The written number counts from 1. With 3 columns, 0 and 4 are out of range, and 3 becomes
  // position 2.
  if (k == 0 || k > n) {
    return Err(parse_error(fmt::format("{} ORDER BY term out of range - should be between 1 and {}", k, n)));
  }
  return static_cast<size_t>(k - 1);
}

// Plans the arms from left to right without ORDER BY and LIMIT, which apply to the combined result
// and are added to the compound afterwards.
Result<Plan> prepare_compound_plan(ast::Select& select, Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const std::vector<OuterQueryReference>& outer, QueryDestination destination,
                                   const std::shared_ptr<Connection>& connection) {
  CompoundSelectPlan plan;
  SelectPlan previous = QTRY(prepare_one_select_plan(std::move(select.body.select), resolver, program, std::nullopt, {},
                                                     select.with, outer, destination, connection));
  // An arm is stored with the operator that follows it, so it waits in previous until that
  // operator is known. A UNION B EXCEPT C gives left = (A, UNION), (B, EXCEPT) and right_most = C.
  for (auto& part : select.body.compounds) {
    SelectPlan next = QTRY(prepare_one_select_plan(std::move(part.select), resolver, program, std::nullopt, {},
                                                   select.with, outer, destination, connection));
    plan.left.emplace_back(std::move(previous), part.op);
    previous = std::move(next);
  }
  plan.right_most = std::move(previous);
  // All arms are compared with the last one. If several differ, the message names the operator
  // after the first that does.
  for (const auto& [arm, op] : plan.left) {
    if (arm.result_columns.size() != plan.right_most.result_columns.size()) {
      return Err(parse_error(fmt::format(
          "SELECTs to the left and right of {} do not have the same number of result columns", compound_keywords(op))));
    }
  }
  if (select.limit) {
    auto [count, offset] = QTRY(parse_limit(std::move(*select.limit), resolver));
    plan.limit = std::move(count);
    plan.offset = std::move(offset);
  }
  // Comes after all arms are in place, because a term may match a name in any of them. An absent
  // ORDER BY leaves the optional unset.
  if (!select.order_by.empty()) {
    plan.order_by.emplace();
    for (size_t i = 0; i < select.order_by.size(); ++i) {
      const auto& term = select.order_by[i];
      const size_t col = QTRY(compound_order_column(*term.expr, i + 1, plan));
      plan.order_by->emplace_back(col, term.order.value_or(SortOrder::Asc), term.nulls);
    }
  }
  return Plan{std::move(plan)};
}

}  // namespace

// The entry for top-level statements and also for the queries nested in FROM, so the checks on
// stack and size hold at each level.
Result<Plan> prepare_select_plan(ast::Select select, Resolver& resolver, vdbe::ProgramBuilder& program,
                                 const std::vector<OuterQueryReference>& outer, QueryDestination destination,
                                 const std::shared_ptr<Connection>& connection) {
  // Subqueries, views and common table expressions plan one level deeper
  // each.
  if (quarn_common::stack_nearly_exhausted()) return Err(TolveError::parse(quarn_common::kNestedTooDeeply));
  // The list leaves out the first SELECT: 499 further terms make 500 and pass, while 500 further
  // ones are refused.
  if (select.body.compounds.size() >= kMaxCompoundTerms) {
    return Err(TolveError::parse("too many terms in compound SELECT"));
  }
  if (!select.body.compounds.empty()) {
    return prepare_compound_plan(select, resolver, program, outer, std::move(destination), connection);
  }
  return prepare_single_select_plan(select, resolver, program, outer, std::move(destination), connection);
}

// Plans and emits a top-level SELECT. The returned flag tells whether an arm has tables in FROM or
// carries outer references.
Result<bool> translate_select(ast::Select&& select, Resolver& resolver, vdbe::ProgramBuilder& program,
                              QueryDestination destination, const std::shared_ptr<Connection>& connection) {
  auto planned = prepare_select_plan(std::move(select), resolver, program, {}, std::move(destination), connection);
  if (!planned) return Err(std::move(planned).error());
  Plan& plan = *planned;
  // The outer references are empty at the start of a top-level statement, but a WITH clause adds
  // its definitions to them, so WITH c AS (SELECT 1) SELECT 2 counts as reading.
  const auto reads_from = [](const SelectPlan& s) {
    return !s.table_references.joined_tables.empty() || !s.table_references.outer_query_refs.empty();
  };
  // Asked of the plan's arms in place: a list of them was one more
  // allocation for every SELECT.
  bool reads = false;
  if (const auto* one = plan.select()) {
    reads = reads_from(*one);
  } else if (const auto* c = plan.compound()) {
    reads = reads_from(c->right_most);
    for (const auto& [arm, op] : c->left) reads = reads || reads_from(arm);
  }
  // The flag must be settled before this call, as the plan is moved into the emitter and cannot be
  // examined afterwards.
  QTRY(emit_select_plan(std::move(plan), resolver, program, connection));
  return reads;
}

}  // namespace quarn_core::translate
