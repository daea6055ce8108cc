/*
 * Answers questions about finished plans: what a result column is called and typed, which tables a
 * plan reads and which outer references it uses. The table search is a mutual recursion: a plan
 * asks each of its SELECT arms, an arm asks its FROM subqueries and expression subqueries, and
 * those ask their own plans. Column lookups go from the internal id in an expression to a table in
 * the given references, so they need a bound expression and the references it was bound against. A
 * lookup that finds nothing gives an empty optional, not an error.
 */
#include "quarn_core/translate/plan.h"

#include <algorithm>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/infer_expression_primitive.h"
#include "quarn_core/type_def.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/plan_context.h"

namespace quarn_core::translate {

namespace {

// Folds only A to Z, whatever the locale, so Users equals USERS but accented letters must match
// byte for byte. The size test comes first because std::equal with three iterators would read past
// the end of a shorter b.
bool eq_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

bool select_reads_table(const SelectPlan& s, size_t db, std::string_view name) {
  for (const auto& jt : s.table_references.joined_tables) {
    // A FROM subquery is judged by what its plan reads, never by its own name: with (SELECT * FROM
    // u) AS t, a search for t skips this entry and a search for u finds it.
    if (const auto* sq = jt.table.subquery()) {
      if ((*sq)->plan && (*sq)->plan->reads_table(db, name)) return true;
      continue;
    }
    if (jt.database_id == db && eq_ci(jt.table.name(), name)) return true;
  }
  for (const auto& sub : s.non_from_clause_subqueries) {
    if (sub.reads_table(db, name)) return true;
  }
  return false;
}

}  // namespace

// A column or rowid expression returns from within its own branch, so the implicit name is reached
// only by other kinds of expression. The result is a view, for an alias into this object's own
// string, so it must not outlive its source.
std::optional<std::string_view> ResultSetColumn::name(const TableReferences& refs) const {
  if (alias) return *alias;
  if (const auto* c = expr.as<ast::Expr::Column>()) {
    const schema::Table* t = nullptr;
    if (const auto* jt = refs.find_joined_table_by_internal_id(c->table)) {
      // A column the index method query covers gets no table column name, so name_or_expr falls
      // back to the expression's text.
      if (const auto* q = jt->op.index_method_query(); q && q->covered_columns.contains(c->column)) {
        return std::nullopt;
      }
      t = &jt->table;
    } else if (const auto* oq = refs.find_outer_query_ref_by_internal_id(c->table)) {
      t = &oq->table;
    }
    if (!t) return std::nullopt;
    const auto& cols = t->columns();
    if (c->column >= cols.size() || !cols[c->column].name) return std::nullopt;
    return *cols[c->column].name;
  }
  if (const auto* r = expr.as<ast::Expr::RowId>()) {
    const schema::Table* t = refs.find_table_by_internal_id(r->table);
    if (!t) return std::nullopt;
    // A rowid read is shown under the column that aliases it: with id INTEGER PRIMARY KEY, SELECT
    // rowid is named id. Without such a column the name is rowid.
    if (const auto* bt = t->btree(); bt && (*bt)->has_rowid) {
      for (const auto& col : (*bt)->columns) {
        if (col.is_rowid_alias() && col.name) return *col.name;
      }
    }
    return "rowid";
  }
  if (implicit_column_name) return *implicit_column_name;
  return std::nullopt;
}

std::optional<std::string> ResultSetColumn::declared_type(const TableReferences& refs) const {
  const auto* c = expr.as<ast::Expr::Column>();
  if (!c) return std::nullopt;
  const schema::Table* t = refs.find_table_by_internal_id(c->table);
  if (!t) return std::nullopt;
  const auto& cols = t->columns();
  if (c->column >= cols.size() || cols[c->column].ty_str().empty()) return std::nullopt;
  return cols[c->column].ty_str();
}

std::optional<ColumnTypeInfo> ResultSetColumn::type_info(const TableReferences& refs, const schema::Schema& schema) const {
  const auto* c = expr.as<ast::Expr::Column>();
  // A rowid expression also takes this way, since it is not a Column node: its type is inferred,
  // not looked up.
  if (!c) {
    const auto inferred = infer_expression_primitive(expr, &refs);
    if (!inferred) return std::nullopt;
    return ColumnTypeInfo{.declared_type = std::string(*inferred), .custom_type_name = std::nullopt};
  }
  const schema::Table* t = refs.find_table_by_internal_id(c->table);
  if (!t || c->column >= t->columns().size()) return std::nullopt;
  const schema::Column& column = t->columns()[c->column];
  ColumnTypeInfo info{.declared_type = column.ty_str(), .custom_type_name = std::nullopt, .array_dimensions = column.array_dimensions()};
  const auto* bt = t->btree();
  // Outside a STRICT table a declared type is reported as written and never looked up among the
  // custom types.
  if (!bt || !(*bt)->is_strict || column.ty_str().empty()) return info;
  // A declared type that does not resolve is described as a plain one.
  auto resolved = schema.resolve_type_unchecked(column.ty_str());
  if (!resolved || !*resolved || (*resolved)->chain.empty()) return info;
  const schema::TypeDef& type = *(*resolved)->chain.front();
  std::string name = type.name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  info.custom_type_name = std::move(name);
  info.custom_kind = std::holds_alternative<schema::TypeDef::Struct>(type.kind)  ? 3
                     : std::holds_alternative<schema::TypeDef::Union>(type.kind) ? 4
                                                                                  : 1;
  return info;
}

std::string ResultSetColumn::name_or_expr(const TableReferences& refs) const {
  if (auto n = name(refs)) return std::string(*n);
  std::string out;
  ast::StringSink sink(out);
  ast::TokenStream stream(sink);
  const TableReferences* list[] = {&refs};
  ast::PlanContext<TableReferences> ctx(list);
  (void)ast::to_tokens(expr, stream, ctx);
  return out;
}

// The keys lie in registers start to start + num_keys - 1: 3 keys from 5 are registers 5, 6 and 7.
// The fields are copied into the instruction, so the table id, collations and label must be set
// before this call.
void DistinctCtx::emit_deduplication_insns(vdbe::ProgramBuilder& program, size_t num_keys, size_t start) const {
  auto data = std::make_shared<vdbe::HashDistinctData>();
  data->hash_table_id = hash_table_id;
  data->key_start_reg = start;
  data->num_keys = num_keys;
  data->collations = collations;
  data->target_pc = label_on_conflict;
  program.emit_insn(vdbe::insn::HashDistinct{.data = std::move(data)});
}

// Once the subquery is Evaluated its state holds no plan and the answer is false, so this must be
// asked before evaluation.
bool NonFromClauseSubquery::reads_table(size_t database_id, std::string_view table_name) const {
  const auto* u = std::get_if<SubqueryState::Unevaluated>(&state.v);
  return u && u->plan && (**u->plan).reads_table(database_id, table_name);
}

void DmlSafety::require(DmlSafetyReason r) {
  if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(r);
}

// The order fixes the table positions: target t with FROM a, b gives t 0, a 1 and b 2, the bit
// numbers table_mask_from_expr then uses. The tables are copied, so changes to the result do not
// reach the plan.
TableReferences UpdatePlan::build_read_scope_tables() const {
  TableReferences out;
  out.joined_tables.push_back(target_table);
  for (const auto& jt : from_tables.joined_tables) out.joined_tables.push_back(jt);
  out.outer_query_refs = from_tables.outer_query_refs;
  out.right_join_swapped = from_tables.right_join_swapped;
  return out;
}

// The pointers lead into this plan and die with it. A DELETE or UPDATE plan gives an empty list,
// so reads_table answers false and used_outer_query_ref_ids gives nothing for it.
std::vector<const SelectPlan*> Plan::selects() const {
  std::vector<const SelectPlan*> out;
  if (const auto* s = select()) {
    out.push_back(s);
  } else if (const auto* c = compound()) {
    for (const auto& [arm, op] : c->left) out.push_back(&arm);
    out.push_back(&c->right_most);
  }
  return out;
}

// Precondition: the plan is a SELECT or a compound. For the other kinds compound() is null.
const std::vector<ResultSetColumn>& Plan::select_result_columns() const {
  if (const auto* s = select()) return s->result_columns;
  return compound()->right_most.result_columns;
}

bool Plan::reads_table(size_t database_id, std::string_view table_name) const {
  for (const SelectPlan* s : selects()) {
    if (select_reads_table(*s, database_id, table_name)) return true;
  }
  return false;
}

// An id appears once for each arm that uses it, so duplicates are possible. Nested subqueries are
// not searched: a use inside one counts only if it is marked on the arm's own reference.
std::vector<TableInternalId> Plan::used_outer_query_ref_ids() const {
  std::vector<TableInternalId> out;
  for (const SelectPlan* s : selects()) {
    for (const auto& oq : s->table_references.outer_query_refs) {
      if (!oq.col_used_mask.empty() || oq.rowid_referenced) out.push_back(oq.internal_id);
    }
  }
  return out;
}

}  // namespace quarn_core::translate
