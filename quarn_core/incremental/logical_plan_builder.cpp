/*
 * Turns a parsed SELECT into a tree of plan nodes, from the inside out. build_select opens the
 * scope of a WITH clause, and build_select_body combines the compound terms and then adds sorting
 * and limits. A VALUES term becomes rows directly; any other starts from its FROM tables and is
 * wrapped in filter, aggregate or projection, and distinct nodes. Expressions are resolved against
 * the schema of the plan built so far, so the order of steps decides which columns a clause can
 * name. The common table expressions in scope are shared through ctes_, which table lookup reads
 * before the catalog.
 */
#include "quarn_core/incremental/logical_plan_builder.h"

#include <charconv>

#include "quarn_common/stack_room.h"
#include "quarn_core/column.h"
#include "quarn_core/incremental/logical_expr_translation.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_core/util.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// The engine's own limits on one SELECT: a view's query is refused where
// the same query would be. They also bound the depth of the plan, which
// its comparison, rendering and release walk recursively.
constexpr size_t kMaxCompoundTerms = 500;
// Counts tables, not joins, so at most 62 joins may follow the first table.
constexpr size_t kMaxJoinedTables = 63;

// A LIMIT or OFFSET count: [+]digits as an unsigned 64-bit number, or
// hexadecimal as any numeric literal reads it. Anything else (a fraction,
// an exponent, a number past the range) sets no count.
std::optional<uint64_t> read_count(std::string_view text) {
  // Taken only without a sign and with something after the prefix. A value that is not a
  // non-negative integer sets no count. A bare 0x goes on to the decimal path, where reading stops
  // at the x and gives nothing.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto v = util::parse_numeric_literal(text);
    if (v && v->is_integer() && v->as_integer() >= 0) return static_cast<uint64_t>(v->as_integer());
    return std::nullopt;
  }
  // from_chars accepts no plus sign, so one is dropped here: +5 gives 5, while ++5 and a lone +
  // give nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // from_chars stops without an error at the first character that is no digit, so the end position
  // is checked as well: 1e3 reads 1 and stops at the e. 18446744073709551616, one past the range,
  // is caught by the error code instead.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// Keeps two cases apart: an expression that is not a numeric literal is an error with the caller's
// message, while a numeric literal that read_count cannot use succeeds with an empty optional.
// LIMIT 1.5 thus builds a Limit node with no fetch count.
Result<std::optional<uint64_t>> limit_count(const ast::Expr& e, const char* message) {
  const auto* lit = e.as<ast::Literal>();
  const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  if (!num) return Err(parse_error(message));
  return read_count(num->text);
}

// A name of the ImplicitColumnName kind counts as no alias, so a scan is not labelled with a name
// the query did not write as one.
std::optional<std::string> alias_text(const std::optional<ast::As>& alias) {
  if (!alias || alias->kind == ast::As::Kind::ImplicitColumnName) return std::nullopt;
  return alias->name.value;
}

JoinType join_type_of(const ast::JoinOperator& op, bool has_common_columns) {
  using J = ast::JoinType;
  if (std::holds_alternative<ast::JoinOperator::Comma>(op.v)) return JoinType::Cross;
  const auto& typed = std::get<ast::JoinOperator::TypedJoin>(op.v);
  if (!typed.join_type) return JoinType::Inner;
  const J t = *typed.join_type;
  if (t.contains(J::NATURAL)) return has_common_columns ? JoinType::Inner : JoinType::Cross;
  // Combinations are tested before single flags. LEFT with OUTER also contains OUTER, which by
  // itself means Full, so testing OUTER first would turn a left join into a full one.
  if (t.contains(J::LEFT | J::RIGHT | J::OUTER)) return JoinType::Full;
  if (t.contains(J::LEFT | J::OUTER)) return JoinType::Left;
  if (t.contains(J::RIGHT | J::OUTER)) return JoinType::Right;
  if (t.contains(J::OUTER)) return JoinType::Full;
  if (t.contains(J::LEFT)) return JoinType::Left;
  if (t.contains(J::RIGHT)) return JoinType::Right;
  if (t.contains(J::CROSS)) return JoinType::Cross;
  return JoinType::Inner;
}

}  // namespace

Result<PlanRef> LogicalPlanBuilder::build_select(const ast::Select& select) {
  // Subqueries and common table expressions build one level deeper each.
  if (quarn_common::stack_nearly_exhausted()) return Err(parse_error(quarn_common::kNestedTooDeeply));
  if (!select.with) return build_select_body(select.body, select.order_by, select.limit);
  // Each expression sees the ones before it; all leave scope with the
  // statement (an outer one of the same name stays shadowed out).
  std::map<std::string, PlanRef> local;
  // Has to run on failure as well as on success, which is why the results below are tested by
  // hand: the early return of QTRY would leave this statement's names in ctes_ for later lookups
  // to find.
  auto leave_scope = [&] {
    for (const auto& cte : select.with->ctes) ctes_.erase(util::normalize_ident(cte.tbl_name.value));
  };
  for (const auto& cte : select.with->ctes) {
    auto plan = build_select(cte.select);
    if (!plan) {
      leave_scope();
      return plan;
    }
    // Both maps share one plan under different keys: local keeps the name as written, for the
    // WithCTE node, and ctes_ the normalized name, for lookup. An expression is registered only
    // after its plan is built, so its own entry is not there while its definition is read.
    local[cte.tbl_name.value] = *plan;
    ctes_.insert_or_assign(util::normalize_ident(cte.tbl_name.value), CteEntry{cte.tbl_name.value, *plan});
  }
  auto body = build_select_body(select.body, select.order_by, select.limit);
  leave_scope();
  if (!body) return body;
  return make_plan(LogicalPlan::WithCTE{std::move(local), std::move(*body)});
}

// Sort and Limit are added after the loop over the compound terms, so they apply to the combined
// result and not to its last term. Limit goes outermost, so it counts rows in sorted order.
Result<PlanRef> LogicalPlanBuilder::build_select_body(const ast::SelectBody& body,
                                                      const std::vector<ast::SortedColumn>& order_by,
                                                      const std::optional<ast::Limit>& limit) {
  // The list leaves out the first term, so 499 entries make the full 500 terms and one more is
  // refused.
  if (body.compounds.size() >= kMaxCompoundTerms) return Err(parse_error("too many terms in compound SELECT"));
  PlanRef plan = QTRY(build_one_select(body.select));
  for (const auto& compound : body.compounds) {
    PlanRef next = QTRY(build_one_select(compound.select));
    if (plan->schema()->columns.size() != next->schema()->columns.size()) {
      return Err(parse_error("UNION/INTERSECT/EXCEPT requires same number of columns"));
    }
    if (compound.op == ast::CompoundOperator::Intersect || compound.op == ast::CompoundOperator::Except) {
      return Err(parse_error("INTERSECT and EXCEPT not yet supported in logical plans"));
    }
    // The union takes its columns from the left side. Terms nest to the left: a UNION b UNION ALL
    // c becomes a Union with all set, whose inputs are an inner Union of a and b with all unset,
    // and c. Each further term adds a level of depth.
    SchemaRef schema = plan->schema();
    plan = make_plan(LogicalPlan::Union{{plan, std::move(next)}, compound.op == ast::CompoundOperator::UnionAll,
                              std::move(schema)});
  }
  if (!order_by.empty()) {
    std::vector<SortExpr> exprs;
    exprs.reserve(order_by.size());
    for (const auto& term : order_by) {
      // Keys are resolved against the output columns of the plan, not the tables in FROM. Whatever
      // is not Desc sorts ascending, which covers a term with no direction written.
      exprs.push_back(SortExpr{QTRY(build_expr(*term.expr, *plan->schema())), term.order != ast::SortOrder::Desc,
                               term.nulls == ast::NullsOrder::First});
    }
    plan = make_plan(LogicalPlan::Sort{std::move(plan), std::move(exprs)});
  }
  if (limit) {
    auto fetch = QTRY(limit_count(*limit->expr, "LIMIT must be a literal integer"));
    std::optional<uint64_t> skip;
    if (limit->offset) skip = QTRY(limit_count(**limit->offset, "OFFSET must be a literal integer"));
    plan = make_plan(LogicalPlan::Limit{std::move(plan), skip, fetch});
  }
  return plan;
}

Result<PlanRef> LogicalPlanBuilder::build_one_select(const ast::OneSelect& one) {
  if (const auto* values = std::get_if<ast::OneSelect::Values>(&one.v)) return build_values(*values);
  return build_core(std::get<ast::OneSelect::Select>(one.v));
}

Result<PlanRef> LogicalPlanBuilder::build_values(const ast::OneSelect::Values& values) {
  if (values.rows.empty()) return Err(parse_error("Empty VALUES clause"));
  const size_t width = values.rows.front().size();
  // VALUES has no input, so its expressions are resolved against a schema without columns.
  const LogicalSchema empty;
  std::vector<std::vector<LogicalExpr>> rows;
  rows.reserve(values.rows.size());
  for (const auto& row : values.rows) {
    if (row.size() != width) return Err(parse_error("All rows in VALUES must have the same number of columns"));
    std::vector<LogicalExpr> out;
    out.reserve(width);
    for (const auto& e : row) out.push_back(QTRY(build_expr(*e, empty)));
    rows.push_back(std::move(out));
  }
  LogicalSchema schema;
  // Names count from 1 and the type is Text whatever the values are: a width of 2 gives column1
  // and column2.
  for (size_t i = 0; i < width; ++i) schema.columns.push_back(ColumnInfo::computed("column" + std::to_string(i + 1), schema::Type::Text));
  return make_plan(LogicalPlan::Values{std::move(rows), std::move(schema)});
}

Result<PlanRef> LogicalPlanBuilder::build_core(const ast::OneSelect::Select& core) {
  PlanRef plan;
  if (!core.from) {
    // The one row has no columns, but it lets SELECT 1 produce a row; with no rows there would be
    // nothing to project from.
    plan = make_plan(LogicalPlan::EmptyRelation{true, LogicalSchema{}});
  } else {
    if (core.from->joins.size() + 1 > kMaxJoinedTables) {
      return Err(parse_error("Only up to " + std::to_string(kMaxJoinedTables) + " tables can be joined"));
    }
    plan = QTRY(build_select_table(*core.from->select));
    for (const auto& joined : core.from->joins) plan = QTRY(build_join(std::move(plan), joined));
  }
  if (core.where_clause) {
    // Built into a local first, because it needs the schema of plan, which the next line moves
    // into the new node. HAVING below follows the same order.
    LogicalExpr predicate = QTRY(build_expr(**core.where_clause, *plan->schema()));
    plan = make_plan(LogicalPlan::Filter{std::move(plan), std::move(predicate)});
  }
  if (core.group_by) {
    std::vector<LogicalExpr> groups;
    groups.reserve(core.group_by->exprs.size());
    for (const auto& g : core.group_by->exprs) groups.push_back(QTRY(build_expr(*g, *plan->schema())));
    plan = QTRY(build_aggregate_internal(std::move(plan), std::move(groups), core.columns));
    if (core.group_by->having) {
      // Here plan is already the aggregated one, so HAVING is resolved against its columns and not
      // those of the FROM tables.
      LogicalExpr predicate = QTRY(build_expr(**core.group_by->having, *plan->schema()));
      plan = make_plan(LogicalPlan::Filter{std::move(plan), std::move(predicate)});
    }
  } else {
    bool aggregates = false;
    for (const auto& rc : core.columns) {
      const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v);
      // Star columns hold no expression, so they are passed over. One aggregate is enough to send
      // the whole list through aggregation with an empty grouping list, as in SELECT count(*) FROM
      // t.
      if (e && expr_has_aggregate(*e->expr)) aggregates = true;
    }
    plan = aggregates ? QTRY(build_aggregate_internal(std::move(plan), {}, core.columns))
                      : QTRY(build_projection(std::move(plan), core.columns));
  }
  if (core.distinctness == ast::Distinctness::Distinct) plan = make_plan(LogicalPlan::Distinct{std::move(plan)});
  return plan;
}

// The expression list and the output schema grow together, one entry each, so column i of the
// schema describes expression i. The input's schema is held by reference while columns are built,
// so input is moved away only in the last statement.
Result<PlanRef> LogicalPlanBuilder::build_projection(PlanRef input, const std::vector<ast::ResultColumn>& columns) {
  const LogicalSchema& in = *input->schema();
  std::vector<LogicalExpr> exprs;
  LogicalSchema out;
  for (const auto& rc : columns) {
    if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
      LogicalExpr expr = QTRY(build_expr(*e->expr, in));
      const schema::Type ty = infer_expr_type(expr, in);
      std::string name;
      if (auto alias = written_alias(rc)) {
        name = *alias;
        expr = LogicalExpr::Alias{std::move(expr), *alias};
      } else {
        name = expr_to_column_name(*e->expr);
      }
      ColumnInfo info = ColumnInfo::computed(std::move(name), ty);
      // A plain column keeps what SQL compares it by.
      if (const auto* c = strip_alias(expr).as<LogicalExpr::Column>()) {
        // SELECT a AS b arrives here as an Alias around the column a, hence strip_alias: the
        // lookup goes by a, and b is only the output name.
        if (auto found = in.find_column(c->name, c->table)) {
          info.affinity = found->second->affinity;
          info.collation = found->second->collation;
        }
      }
      exprs.push_back(std::move(expr));
      out.columns.push_back(std::move(info));
    } else if (std::holds_alternative<ast::ResultColumn::Star>(rc.v)) {
      // A star copies the whole ColumnInfo, so the table and alias names stay with the column,
      // while an expression column starts from ColumnInfo::computed with just a name and a type.
      for (const auto& c : in.columns) {
        exprs.push_back(LogicalExpr::column(c.name));
        out.columns.push_back(c);
      }
    } else {
      const std::string& t = std::get<ast::ResultColumn::TableStar>(rc.v).name.value;
      for (const auto& c : in.columns) {
        if (!c.belongs_to(t)) continue;
        exprs.push_back(LogicalExpr::column(c.name, t));
        out.columns.push_back(c);
      }
    }
  }
  return make_plan(LogicalPlan::Projection{std::move(input), std::move(exprs), std::move(out)});
}

Result<PlanRef> LogicalPlanBuilder::build_select_table(const ast::SelectTable& table) {
  if (const auto* t = std::get_if<ast::SelectTable::Table>(&table.v)) {
    const std::string& name = t->name.name.value;
    // A common table expression's name is matched as SQL matches names (WITH
    // t AS (...) SELECT * FROM T reads the expression, not a table t); the
    // reference carries the name the WITH clause wrote.
    if (auto it = ctes_.find(util::normalize_ident(name)); it != ctes_.end()) {
      return make_plan(LogicalPlan::CTERef{it->second.name, it->second.plan->schema()});
    }
    auto found = catalog_.get_table(name);
    if (!found) return Err(parse_error("Table '" + name + "' not found"));
    std::optional<std::string> database;
    std::string table_part = name;
    // The first two dotted parts are used: main.t gives database main and table t. For a.b.c the
    // dots are at 1 and 3, so the table part is one character from position 2, which is b. The
    // scan itself keeps the full name as written.
    if (const size_t dot = name.find('.'); dot != std::string::npos) {
      database = name.substr(0, dot);
      const size_t end = name.find('.', dot + 1);
      table_part = name.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    }
    std::optional<std::string> alias = alias_text(t->alias);
    LogicalSchema schema;
    for (const auto& c : found->columns()) {
      // Columns without a name are skipped, so a position in this schema counts the named columns
      // only.
      if (!c.name) continue;
      schema.columns.push_back(ColumnInfo{*c.name, c.type(), database, table_part, alias,
                                          c.is_rowid_alias() ? Affinity::Integer : c.affinity(),
                                          c.declared_collation()});
    }
    return make_plan(LogicalPlan::TableScan{name, std::move(alias), std::move(schema), std::nullopt});
  }
  if (std::holds_alternative<ast::SelectTable::TableCall>(table.v)) {
    return Err(parse_error("Table-valued functions are not supported in logical plans"));
  }
  if (const auto* s = std::get_if<ast::SelectTable::Select>(&table.v)) return build_select(s->select);
  return Err(parse_error("Subquery in FROM clause not yet supported"));
}

// Left columns come first, then the right ones, and none are merged, not even those named in
// USING: inputs of 2 and 3 columns give 5.
SchemaRef LogicalPlanBuilder::build_join_schema(const LogicalPlan& left, const LogicalPlan& right) {
  LogicalSchema out;
  const auto& l = left.schema()->columns;
  const auto& r = right.schema()->columns;
  out.columns.reserve(l.size() + r.size());
  out.columns.insert(out.columns.end(), l.begin(), l.end());
  out.columns.insert(out.columns.end(), r.begin(), r.end());
  return out;
}

// A name must be found on both sides, or the join is refused. USING (id) gives one pair with id
// twice; the two are told apart by their place in the pair, the first read over the left input and
// the second over the right.
Result<LogicalPlanBuilder::EqualityPairs> LogicalPlanBuilder::build_using_conditions(
    const std::vector<std::string>& names, const LogicalSchema& left, const LogicalSchema& right) {
  EqualityPairs pairs;
  for (const auto& n : names) {
    if (!left.find_column(n, std::nullopt)) return Err(parse_error("Column " + n + " not found in left table"));
    if (!right.find_column(n, std::nullopt)) return Err(parse_error("Column " + n + " not found in right table"));
    pairs.emplace_back(LogicalExpr::column(n), LogicalExpr::column(n));
  }
  return pairs;
}

// Splits an ON condition at its ANDs. For a.x = b.y AND a.z > 3 with a on the left, the equality
// goes to pairs and the comparison to others. An OR is not split, so equalities below it stay
// inside one condition in others.
Result<void> LogicalPlanBuilder::extract_equijoin_conditions(const ast::Expr& e, const LogicalSchema& left,
                                                             const LogicalSchema& right, const LogicalSchema& joined,
                                                             EqualityPairs& pairs, std::vector<LogicalExpr>& others) {
  const ast::Expr* cur = &e;
  // ON (a = b) is ON a = b.
  while (const auto* p = cur->as<ast::Expr::Parenthesized>()) {
    // Parentheses around several expressions form a list, not a grouping, so unwrapping stops
    // there.
    if (p->exprs.size() != 1) break;
    cur = p->exprs.front().get();
  }
  if (const auto* b = cur->as<ast::Expr::Binary>()) {
    if (b->op == ast::Operator::And) {
      QTRY_VOID(extract_equijoin_conditions(*b->lhs, left, right, joined, pairs, others));
      return extract_equijoin_conditions(*b->rhs, left, right, joined, pairs, others);
    }
    if (b->op == ast::Operator::Equals) {
      // Each operand is resolved against its own side's schema, left then right, which is the
      // order Join keeps its pairs in.
      LogicalExpr l = QTRY(build_expr(*b->lhs, left));
      pairs.emplace_back(std::move(l), QTRY(build_expr(*b->rhs, right)));
      return {};
    }
  }
  // Whatever is left may read columns of both inputs, so it is resolved against the joined schema.
  others.push_back(QTRY(build_expr(*cur, joined)));
  return {};
}

Result<PlanRef> LogicalPlanBuilder::build_join(PlanRef left, const ast::JoinedSelectTable& joined) {
  PlanRef right = QTRY(build_select_table(*joined.table));
  // These refer into the nodes of left and right, which are moved into the Join only at the end,
  // after the last use of either schema.
  const LogicalSchema& ls = *left->schema();
  const LogicalSchema& rs = *right->schema();
  SchemaRef schema = build_join_schema(*left, *right);

  const auto* typed = std::get_if<ast::JoinOperator::TypedJoin>(&joined.op.v);
  const bool natural = typed && typed->join_type && typed->join_type->contains(ast::JoinType::NATURAL);
  EqualityPairs on;
  std::optional<LogicalExpr> filter;
  bool has_common = false;
  if (natural) {
    std::vector<std::string> common;
    for (const auto& l : ls.columns) {
      for (const auto& r : rs.columns) {
        if (l.name == r.name) common.push_back(l.name);
      }
    }
    has_common = !common.empty();
    if (has_common) on = QTRY(build_using_conditions(common, ls, rs));
  } else if (joined.constraint) {
    if (const auto* u = std::get_if<ast::JoinConstraint::Using>(&joined.constraint->v)) {
      std::vector<std::string> names;
      names.reserve(u->names.size());
      for (const auto& n : u->names) names.push_back(n.value);
      on = QTRY(build_using_conditions(names, ls, rs));
    } else {
      const auto& cond = std::get<ast::JoinConstraint::On>(joined.constraint->v);
      std::vector<LogicalExpr> others;
      QTRY_VOID(extract_equijoin_conditions(*cond.expr, ls, rs, *schema, on, others));
      for (auto& o : others) {
        // Leftover conditions are chained to the left, so three of them become (c1 AND c2) AND c3.
        // If the ON clause held nothing but equalities, the filter stays unset.
        if (!filter) filter = std::move(o);
        else filter = LogicalExpr::BinaryExpr{std::move(*filter), ast::Operator::And, std::move(o)};
      }
    }
  }
  const JoinType type = join_type_of(joined.op, has_common);
  return make_plan(LogicalPlan::Join{std::move(left), std::move(right), type, std::move(on), std::move(filter),
                                   std::move(schema)});
}

}  // namespace quarn_core::incremental
