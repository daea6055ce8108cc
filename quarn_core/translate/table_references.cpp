/*
 * Keeps track of the tables a query can see and the columns it reads from them, and derives from
 * that whether an index alone can serve a table. Reads enter by internal id through
 * TableReferences::mark_column_used; for the query's own tables they raise a mask and a count per
 * column, and expressions an index might hold are registered beside them. index_is_covering weighs
 * these three records against an index, so its answer is good only once the reads have been
 * entered. A subquery in FROM becomes a JoinedTable as well, with column names, affinities and
 * collations worked out from its plan.
 */
#include "quarn_core/translate/table_references.h"

#include <fmt/format.h>

#include <new>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/virtual_table.h"
#include "quarn_common/ascii_case.h"

namespace quarn_core::translate {

namespace {

TolveError out_of_memory() { return TolveError(TolveError::Kind::OutOfMemory); }

// Folds A to Z alone, whatever the locale; other bytes have to match exactly.
bool names_equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool plan_contains_table(const Plan& plan, const schema::Table& t);

// Tables match by identity of the shared schema object, not by name, so two aliases of one table
// both match. A subquery is never compared itself: its plan is searched instead, through
// plan_contains_table, which calls back here for each of its SELECTs.
bool refs_contain(const TableReferences& refs, const schema::Table& t) {
  auto check = [&](const schema::Table& mine) {
    if (const auto* sq = mine.subquery()) {
      return (*sq)->plan && plan_contains_table(*(*sq)->plan, t);
    }
    if (const auto* a = mine.btree()) {
      const auto* b = t.btree();
      return b && a->get() == b->get();
    }
    if (const auto* a = mine.virtual_table()) {
      const auto* b = t.virtual_table();
      return b && a->get() == b->get();
    }
    return false;
  };
  for (const auto& jt : refs.joined_tables) {
    if (check(jt.table)) return true;
  }
  for (const auto& oq : refs.outer_query_refs) {
    if (check(oq.table)) return true;
  }
  return false;
}

bool plan_contains_table(const Plan& plan, const schema::Table& t) {
  for (const SelectPlan* s : plan.selects()) {
    if (refs_contain(s->table_references, t)) return true;
  }
  return false;
}

}  // namespace

JoinedTable JoinedTable::new_table(schema::Table table, std::string identifier, TableInternalId id,
                                   std::optional<JoinInfo> join_info, size_t database_id) {
  JoinedTable jt;
  // The kind is asked before the table is moved into jt, as a moved-from table could not answer.
  if (table.virtual_table()) {
    jt.op = Operation::default_virtual_scan();
  } else if (table.subquery()) {
    jt.op = Operation::default_subquery_scan();
  } else {
    jt.op = Operation::default_btree_scan();
  }
  jt.table = std::move(table);
  jt.identifier = std::move(identifier);
  jt.internal_id = id;
  jt.join_info = std::move(join_info);
  jt.database_id = database_id;
  return jt;
}

// Call once per read: index_is_covering compares the counts with the reads that indexed
// expressions account for, so the number matters and not just the mask. Marking column 3 first
// grows the counts to 0, 0, 0, 1.
Result<void> JoinedTable::mark_column_used(size_t column) {
  try {
    if (column_use_counts.size() < column + 1) column_use_counts.resize(column + 1, 0);
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  ++column_use_counts[column];
  if (!col_used_mask.set(column)) return Err(out_of_memory());
  return {};
}

// Equivalent expressions are kept once, with the mask of the first. An expression that reads no
// column could relieve the table of nothing and is not kept.
Result<void> JoinedTable::register_expression_index_usage(ast::Expr normalized, BitSet mask) {
  if (mask.empty()) return {};
  for (const auto& u : expression_index_usages) {
    if (util::exprs_are_equivalent(u.normalized_expr, normalized)) return {};
  }
  expression_index_usages.push_back(ExpressionIndexUsage{std::move(normalized), std::move(mask)});
  return {};
}

// The positions of this table's columns named in the USING list of its join. For columns (x, ID)
// and USING (id) the mask holds 1. Without join information it is empty.
Result<ColumnMask> JoinedTable::using_dedup_hidden_cols() const {
  ColumnMask m;
  if (!join_info) return m;
  const auto& cols = table.columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].name) continue;
    for (const auto& n : join_info->using_) {
      if (names_equal_ci(*cols[i].name, n.value)) {
        if (!m.set(i)) return Err(out_of_memory());
        break;
      }
    }
  }
  return m;
}

// Whether the index entry alone can supply the columns in mask. For an index on (a, b) and a rowid
// alias id, reading {id, a} is covered, {a, c} is not, and {id} alone is declined.
bool index_covers_columns(const std::vector<schema::IndexColumn>& columns, const schema::BTreeTable& table,
                          const BitSet& mask) {
  // The rowid alias (the first column marked as one) is in every index
  // entry; only a read of nothing else is not worth the index. Asked of the
  // columns read alone, which are few, instead of a walk over the table's.
  const auto is_alias = [&](size_t c) {
    if (!table.has_rowid || c >= table.columns.size() || !table.columns[c].is_rowid_alias()) return false;
    for (size_t i = 0; i < c; ++i) {
      if (table.columns[i].is_rowid_alias()) return false;
    }
    return true;
  };
  size_t read = 0;
  bool alias_read = false;
  for (size_t c : mask) {
    ++read;
    if (is_alias(c)) {
      alias_read = true;
      continue;
    }
    bool covered = false;
    // A generated column is never matched by position, and a position outside the table counts as
    // not covered.
    if (c < table.columns.size() && !table.columns[c].is_generated()) {
      for (const auto& ic : columns) {
        if (ic.pos_in_table == c) {
          covered = true;
          break;
        }
      }
    }
    if (!covered) return false;
  }
  if (read == 1 && alias_read) return false;
  if (columns.empty()) return mask.empty();
  return true;
}

// A column read only inside indexed expressions need not be in the index itself. Take an index on
// (lower(a), b) and a query reading lower(a) and b: a has count 1 and is supplied once, so it is
// dropped, and b is found in the index. If the query also reads a by itself, its count is 2
// against 1, a stays needed, and the index does not cover.
bool JoinedTable::index_is_covering(const schema::Index& index) const {
  const auto* bt = table.btree();
  if (!bt) return false;
  // With no column read recorded there is nothing to judge by, and the index is not reported as
  // covering.
  if (col_used_mask.empty()) return false;
  if (index.index_method) return false;
  if (expression_index_usages.empty()) return index_covers_columns(index.columns, **bt, col_used_mask);
  // A copy, since columns are struck from it for this one index while the table's own mask must
  // serve the next.
  BitSet needed = col_used_mask;
  std::vector<uint32_t> supplied(column_use_counts.size(), 0);
  bool any = false;
  for (const auto& u : expression_index_usages) {
    bool matched = false;
    for (const auto& ic : index.columns) {
      if (ic.expr && util::exprs_are_equivalent(**ic.expr, u.normalized_expr)) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;
    any = true;
    for (size_t c : u.columns_mask) {
      // The expression masks and the counts are recorded separately, so a mask may reach past the
      // counts.
      if (c >= supplied.size()) supplied.resize(c + 1, 0);
      ++supplied[c];
    }
  }
  if (any) {
    for (size_t j = 0; j < supplied.size() && j < column_use_counts.size(); ++j) {
      // Equal numbers mean that every counted read lies inside a matched expression; one read more
      // and the column is still needed.
      if (supplied[j] != 0 && supplied[j] == column_use_counts[j]) needed.clear(j);
    }
  }
  // Unlike the empty mask above, this means that the matched expressions account for all the
  // reads.
  if (needed.empty()) return true;
  return index_covers_columns(index.columns, **bt, needed);
}

// False as well when the chosen operation uses no index.
bool JoinedTable::utilizes_covering_index() const {
  const auto& ix = op.index();
  return ix && index_is_covering(*ix);
}

// Appends in order. The vectors may reallocate, so pointers obtained earlier from the find
// functions must not be used afterwards.
void TableReferences::extend(TableReferences other) {
  for (auto& jt : other.joined_tables) joined_tables.push_back(std::move(jt));
  for (auto& oq : other.outer_query_refs) outer_query_refs.push_back(std::move(oq));
}

// The query's own tables are tried before those of enclosing queries. An outer reference gets the
// mask alone, without counts, as covering is asked only of joined tables. An id found in neither
// is an internal error, not a user's mistake.
Result<void> TableReferences::mark_column_used(TableInternalId id, size_t column) {
  if (JoinedTable* jt = find_joined_table_by_internal_id(id)) return jt->mark_column_used(column);
  if (OuterQueryReference* oq = find_outer_query_ref_by_internal_id(id)) {
    if (!oq->col_used_mask.set(column)) return Err(out_of_memory());
    return {};
  }
  return Err(TolveError::internal("table reference " + id.to_string() + " is not in scope"));
}

// Does nothing, and succeeds, when the expression reads no column, mixes tables or belongs to an
// enclosing query. It leaves the column counts alone; those come from mark_column_used.
Result<void> TableReferences::register_expression_index_usage(const ast::Expr& e) {
  auto usage = single_table_column_usage(e);
  if (!usage) return {};
  JoinedTable* jt = find_joined_table_by_internal_id(usage->first);
  if (!jt) return {};
  ast::Expr normalized = normalize_expr_for_index_matching(e, *jt, *this);
  return jt->register_expression_index_usage(std::move(normalized), std::move(usage->second));
}

// The comparison is exact, so the name must come in the same letter case as the stored
// identifiers.
const OuterQueryReference* TableReferences::find_outer_query_ref_by_identifier(std::string_view name) const {
  for (const auto& oq : outer_query_refs) {
    if (oq.identifier == name) return &oq;
  }
  return nullptr;
}

// The query's own tables hide outer ones of the same name. An entry marked cte_definition_only is
// passed over here, though find_outer_query_ref_by_identifier does return it. The table pointer
// leads into these vectors and lasts only while they are unchanged.
std::optional<std::pair<TableInternalId, const schema::Table*>>
TableReferences::find_table_and_internal_id_by_identifier(std::string_view name) const {
  for (const auto& jt : joined_tables) {
    if (jt.identifier == name) return std::pair{jt.internal_id, &jt.table};
  }
  for (const auto& oq : outer_query_refs) {
    if (oq.identifier == name && !oq.cte_definition_only) return std::pair{oq.internal_id, &oq.table};
  }
  return std::nullopt;
}

bool TableReferences::contains_table(const schema::Table& t) const { return refs_contain(*this, t); }

const JoinedTable* TableReferences::find_joined_table_by_internal_id(TableInternalId id) const {
  for (const auto& jt : joined_tables) {
    if (jt.internal_id == id) return &jt;
  }
  return nullptr;
}

JoinedTable* TableReferences::find_joined_table_by_internal_id(TableInternalId id) {
  for (auto& jt : joined_tables) {
    if (jt.internal_id == id) return &jt;
  }
  return nullptr;
}

const OuterQueryReference* TableReferences::find_outer_query_ref_by_internal_id(TableInternalId id) const {
  for (const auto& oq : outer_query_refs) {
    if (oq.internal_id == id) return &oq;
  }
  return nullptr;
}

OuterQueryReference* TableReferences::find_outer_query_ref_by_internal_id(TableInternalId id) {
  for (auto& oq : outer_query_refs) {
    if (oq.internal_id == id) return &oq;
  }
  return nullptr;
}

const schema::Table* TableReferences::find_table_by_internal_id(TableInternalId id) const {
  if (const auto* jt = find_joined_table_by_internal_id(id)) return &jt->table;
  if (const auto* oq = find_outer_query_ref_by_internal_id(id)) return &oq->table;
  return nullptr;
}

// Gives the one table an expression reads and the set of its columns. Reading columns 0 and 2 of t
// gives t with {0, 2}; t.a + u.b mixes tables and 1 + 2 reads none, so both give nothing.
std::optional<std::pair<TableInternalId, BitSet>> single_table_column_usage(const ast::Expr& e) {
  std::optional<TableInternalId> table;
  BitSet cols;
  bool mixed = false;
  std::vector<const ast::Expr*> stack{&e};
  while (!stack.empty() && !mixed) {
    const ast::Expr* x = stack.back();
    stack.pop_back();
    std::optional<TableInternalId> t;
    // The rowid is no column an index expression could hold.
    if (const auto* c = x->as<ast::Expr::Column>()) {
      t = c->table;
      (void)cols.set(c->column);
    }
    if (t) {
      // A second table settles the result, and the loop condition ends the walk.
      if (table && *table != *t) mixed = true;
      table = t;
    }
    schema::detail::each_child(*x, [&](const ast::Expr& child) { stack.push_back(&child); });
  }
  if (mixed || !table) return std::nullopt;
  return std::pair{*table, std::move(cols)};
}

// Turns bound columns of this table back into bare names, so that t.a + 1 becomes a + 1 and can be
// compared with the expression an index holds. Columns of other tables, and columns without a
// name, stay bound. The caller's expression is untouched.
ast::Expr normalize_expr_for_index_matching(const ast::Expr& e, const JoinedTable& table,
                                            const TableReferences& refs) {
  (void)refs;
  ast::Expr copy = e;
  std::vector<ast::Expr*> stack{&copy};
  const auto& cols = table.table.columns();
  while (!stack.empty()) {
    ast::Expr* x = stack.back();
    stack.pop_back();
    // The assignment destroys the node c points into, so c must not be read after it. Only leaves
    // are replaced, which keeps the other pointers on the stack valid.
    if (const auto* c = x->as<ast::Expr::Column>()) {
      if (c->table == table.internal_id && c->column < cols.size() && cols[c->column].name) {
        *x = ast::Expr::Id{ast::Name::bare(*cols[c->column].name)};
      }
      continue;
    }
    if (const auto* r = x->as<ast::Expr::RowId>()) {
      if (r->table == table.internal_id) *x = ast::Expr::Id{ast::Name::bare("rowid")};
      continue;
    }
    schema::detail::each_child(*x, [&](ast::Expr& child) { stack.push_back(&child); });
  }
  return copy;
}

namespace {

const char* affinity_type_name(Affinity a) {
  switch (a) {
    case Affinity::Integer: return "INTEGER";
    case Affinity::Text: return "TEXT";
    case Affinity::Real: return "REAL";
    case Affinity::Numeric: return "NUMERIC";
    case Affinity::Blob: return "BLOB";
  }
  return "BLOB";
}

// Must agree with affinity_type_name case by case, since new_subquery_from_plan puts both results
// into the same column.
schema::Type affinity_type(Affinity a) {
  switch (a) {
    case Affinity::Integer: return schema::Type::Integer;
    case Affinity::Text: return schema::Type::Text;
    case Affinity::Real: return schema::Type::Real;
    case Affinity::Numeric: return schema::Type::Numeric;
    case Affinity::Blob: return schema::Type::Blob;
  }
  return schema::Type::Blob;
}

// The affinity of column i of a compound: the first arm's that is not BLOB,
// unless another arm may yield a value of the other kind. Only when no arm
// has any affinity has the column none, so that a comparison applies the
// other operand's, as it does for the arms' expressions themselves.
ExprAffinityInfo compound_affinity(const std::vector<const SelectPlan*>& arms, size_t i) {
  std::optional<size_t> chosen;
  bool any = false;
  Affinity a = Affinity::Blob;
  for (size_t k = 0; k < arms.size() && !chosen; ++k) {
    if (i >= arms[k]->result_columns.size()) continue;
    // Each arm's expression is judged against that arm's own tables, the ones its column ids refer
    // to.
    auto info = get_expr_affinity_info(arms[k]->result_columns[i].expr, &arms[k]->table_references, nullptr);
    any = any || info.has_affinity;
    if (info.has_affinity && info.affinity != Affinity::Blob) {
      chosen = k;
      a = info.affinity;
    }
  }
  // An arm with BLOB affinity beside one with none gives BLOB; arms that all lack affinity give
  // none.
  if (!chosen) return any ? ExprAffinityInfo::of(Affinity::Blob) : ExprAffinityInfo::none();
  for (size_t k = 0; k < arms.size(); ++k) {
    if (k == *chosen || i >= arms[k]->result_columns.size()) continue;
    const uint8_t kinds = expr_data_type(arms[k]->result_columns[i].expr, &arms[k]->table_references);
    // chosen is never BLOB, so the test splits TEXT from the numeric affinities, each with its own
    // bit of kinds. A conflict in any other arm falls back to BLOB, which converts no value.
    if (a == Affinity::Text && (kinds & 1)) return ExprAffinityInfo::of(Affinity::Blob);
    if (a != Affinity::Text && (kinds & 2)) return ExprAffinityInfo::of(Affinity::Blob);
  }
  return ExprAffinityInfo::of(a);
}

// The affinity of a result column of `p`: a scalar subquery's is that of
// its own result, as where it stands in an expression.
ExprAffinityInfo result_affinity(const SelectPlan& p, const ast::Expr& e) {
  if (const auto* s = e.as<ast::Expr::SubqueryResult>()) {
    for (const auto& q : p.non_from_clause_subqueries) {
      if (q.internal_id != s->subquery_id) continue;
      const auto* un = std::get_if<SubqueryState::Unevaluated>(&q.state.v);
      const SelectPlan* inner = un && un->plan ? (**un->plan).select() : nullptr;
      // Recurses, so a scalar subquery within a scalar subquery takes the affinity of the
      // innermost column. A compound, or a subquery without a plan at hand, goes to the general
      // rule below.
      if (inner && inner->result_columns.size() == 1) return result_affinity(*inner, inner->result_columns[0].expr);
    }
  }
  return get_expr_affinity_info(e, &p.table_references, nullptr);
}

}  // namespace

// The first arm decides the number of columns and their default names; explicit names replace them
// by position, so the single name x over SELECT a, b gives x and b.
Result<JoinedTable> JoinedTable::new_subquery_from_plan(std::string identifier, Plan plan, TableInternalId id,
                                                        const std::vector<std::string>& explicit_names,
                                                        std::optional<size_t> cte_id, MaterializeHint hint,
                                                        const ext::SymbolTable* symbols) {
  const auto arms = plan.selects();
  if (arms.empty()) return Err(TolveError::internal("a subquery is a SELECT"));
  const SelectPlan& naming = *arms.front();
  std::vector<schema::Column> columns;
  for (size_t i = 0; i < naming.result_columns.size(); ++i) {
    const auto& rc = naming.result_columns[i];
    std::optional<std::string> name;
    if (i < explicit_names.size()) {
      name = explicit_names[i];
    } else if (auto n = rc.name(naming.table_references)) {
      name = std::string(*n);
    }
    // A simple SELECT can look through a scalar subquery, whereas a compound has to weigh all its
    // arms.
    const ExprAffinityInfo info = plan.select() ? result_affinity(naming, rc.expr) : compound_affinity(arms, i);
    const Affinity a = info.has_affinity ? info.affinity : Affinity::Blob;
    // As for a sort key: a COLLATE, or the column the expression reads
    // directly; a || b takes neither operand's.
    auto coll = QTRY(key_collation(rc.expr, naming.table_references, symbols));
    // A column keeps no host collation (it would compare by bytes in the
    // outer query): refused rather than silently dropped.
    if (coll && coll->kind == CollationSeq::Kind::Custom) {
      return Err(TolveError::parse(fmt::format("collation {} cannot be carried by a subquery, view or window column",
                                               coll->name())));
    }
    // A column of an expression without affinity has no declared type: it
    // reads as BLOB, but a comparison applies the other operand's affinity.
    columns.push_back(schema::Column::new_(std::move(name), info.has_affinity ? affinity_type_name(a) : "",
                                           std::nullopt, std::nullopt, affinity_type(a), coll, {}, std::nullopt));
  }
  auto sq = std::make_shared<schema::FromClauseSubquery>();
  // Copied here, as identifier itself is moved into the joined table further down.
  sq->name = identifier;
  // arms and naming point into plan, so the columns have to be complete before this move and
  // neither may be used after it.
  sq->plan = std::make_shared<Plan>(std::move(plan));
  sq->columns = std::move(columns);
  if (cte_id) sq->cte = schema::FromClauseSubqueryCteMetadata{*cte_id, false, hint};
  // Unlike in new_table, join_info and database_id keep their defaults, so a caller that joins
  // this subquery has to set the join itself.
  JoinedTable jt;
  jt.op = Operation::default_subquery_scan();
  jt.table = schema::Table(std::move(sq));
  jt.identifier = std::move(identifier);
  jt.internal_id = id;
  return jt;
}

}  // namespace quarn_core::translate

namespace quarn_core::schema {

// None stands both for a position past the last column and for a column without a name; callers
// cannot tell the two apart.
std::optional<std::string> plan_column_name(const Table& table, size_t i) {
  const auto& cols = table.columns();
  if (i >= cols.size()) return std::nullopt;
  return cols[i].name;
}

}  // namespace quarn_core::schema
