#include "quarn_core/translate/optimizer/access_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/optimizer/cost_model.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/optimizer/index_method_plan.h"
#include "quarn_core/translate/optimizer/join_order.h"
#include "quarn_core/translate/optimizer/outer_join.h"
#include "quarn_core/translate/optimizer/partial_index.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/optimizer/virtual_table_plan.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;
using Op = ast::Operator;

// One WHERE or ON term that can bound a key column of the table.
struct Constraint {
  size_t term = 0;
  std::optional<size_t> column;  // none: the rowid, or `expr`
  // An expression over the table's own columns, in the form index
  // expressions are stored in: it can be sought in an expression index.
  std::optional<X> expr;
  Op op = Op::Equals;            // as seen from the table column
  const X* other = nullptr;      // the constraining side
  Affinity affinity = Affinity::Blob;
  CollationSeq collation = CollationSeq::binary();
  bool in_list = false;  // `column IN (other...)`; `other` is the IN expression
  size_t in_values = 0;
  // Whether a seek can use it; the others only narrow the row estimate.
  bool seekable = true;
  TableMask mask = 0;  // the tables the constraining side reads
  double selectivity = 1;
  bool table_side_is_lhs = true;  // the table's operand is the term's left one
};

Op flip(Op op) {
  switch (op) {
    case Op::Less: return Op::Greater;
    case Op::LessEquals: return Op::GreaterEquals;
    case Op::Greater: return Op::Less;
    case Op::GreaterEquals: return Op::LessEquals;
    default: return op;
  }
}

bool is_seek_op(Op op) {
  return op == Op::Equals || op == Op::Less || op == Op::LessEquals || op == Op::Greater || op == Op::GreaterEquals;
}

bool is_numeric_affinity(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

// Whether a comparison under affinity `cmp` orders the values of a column of
// affinity `col` the way the column's index stores them.
bool affinity_fits(Affinity cmp, Affinity col) {
  if (cmp == Affinity::Blob) return true;
  if (cmp == Affinity::Text) return col == Affinity::Text;
  return is_numeric_affinity(col);
}

TableMask mask_bits(const BitSet& b) {
  TableMask m = 0;
  for (size_t i : b) {
    if (i < 64) m |= TableMask{1} << i;
  }
  return m;
}

// A term "hidden column of jt = value" or "hidden column IS NULL" (value
// null): the column and the value.
std::optional<std::pair<size_t, const X*>> hidden_column_term(const X& term, const JoinedTable& jt) {
  const X& e = unwrap(term);
  const X* column = nullptr;
  const X* value = nullptr;
  if (const auto* n = e.as<X::IsNull>()) {
    column = n->expr.get();
  } else if (const auto* b = e.as<X::Binary>(); b && b->op == Op::Equals) {
    column = b->lhs.get();
    value = b->rhs.get();
    const auto* c = unwrap(*column).as<X::Column>();
    if (!c || c->table != jt.internal_id) std::swap(column, value);
  }
  if (!column) return std::nullopt;
  const auto* c = unwrap(*column).as<X::Column>();
  const auto& cols = jt.table.columns();
  if (!c || c->table != jt.internal_id || c->column >= cols.size() || !cols[c->column].hidden()) return std::nullopt;
  return std::pair{c->column, value};
}

// A term a virtual table is offered: a comparison of one of its columns
// with a value that does not read the table, with the operator as the
// column sees it; or a table-function argument given as NULL (an equality
// with no value).
struct VirtualTerm {
  size_t column = 0;
  VirtualConstraintOp op = VirtualConstraintOp::Eq;
  const X* value = nullptr;
};
std::optional<VirtualTerm> virtual_table_term(const X& term, const JoinedTable& jt) {
  if (auto hidden = hidden_column_term(term, jt)) return VirtualTerm{hidden->first, VirtualConstraintOp::Eq, hidden->second};
  const auto* b = unwrap(term).as<X::Binary>();
  if (!b) return std::nullopt;
  std::optional<VirtualConstraintOp> op;
  std::optional<VirtualConstraintOp> flipped;
  switch (b->op) {
    case Op::Equals: op = flipped = VirtualConstraintOp::Eq; break;
    case Op::NotEquals: op = flipped = VirtualConstraintOp::Ne; break;
    case Op::Less: op = VirtualConstraintOp::Lt, flipped = VirtualConstraintOp::Gt; break;
    case Op::LessEquals: op = VirtualConstraintOp::Le, flipped = VirtualConstraintOp::Ge; break;
    case Op::Greater: op = VirtualConstraintOp::Gt, flipped = VirtualConstraintOp::Lt; break;
    case Op::GreaterEquals: op = VirtualConstraintOp::Ge, flipped = VirtualConstraintOp::Le; break;
    default: return std::nullopt;
  }
  auto column_of = [&](const X& e) -> std::optional<size_t> {
    const auto* c = unwrap(e).as<X::Column>();
    if (!c || c->table != jt.internal_id || c->column >= jt.table.columns().size()) return std::nullopt;
    return c->column;
  };
  if (auto c = column_of(*b->lhs)) return VirtualTerm{*c, *op, b->rhs.get()};
  if (auto c = column_of(*b->rhs)) return VirtualTerm{*c, *flipped, b->lhs.get()};
  return std::nullopt;
}

// One seek of a union scan: an equality or range on the rowid or on an
// index's first column, from one branch of an OR term.
struct UnionBranch {
  std::shared_ptr<schema::Index> index;  // null: the rowid
  const Constraint* eq = nullptr;
  const Constraint* lower = nullptr;
  const Constraint* upper = nullptr;
  // Equalities on the index's next key columns after `eq`'s; the bounds
  // then apply to the key column after them.
  std::vector<const Constraint*> more_eqs;
  // One seek per value of `column IN (...)`.
  const Constraint* in = nullptr;
  double rows = 1;
};

// The access chosen for one table after a given prefix, with its price.
struct Candidate {
  std::shared_ptr<schema::Index> index;  // null: the rowid
  std::vector<const Constraint*> eqs;
  const Constraint* lower = nullptr;
  const Constraint* upper = nullptr;
  const Constraint* in = nullptr;
  bool index_walk = false;  // a walk of the whole `index` (INDEXED BY without a usable term)
  // The terms a partial index's predicate stands for: its rows satisfy them.
  const std::vector<size_t>* implied = nullptr;
  // A union of seeks, one per branch of an OR term, read through a row
  // set; the OR term itself is still tested on every row. With `intersect`
  // the branches are AND-ed terms and only the rowids every branch found
  // are read; the terms are still tested on every row too.
  std::vector<UnionBranch> branches;
  bool intersect = false;
  // A hash join with the table as its probe side, keyed by equalities with
  // the build table.
  std::optional<HashJoinOp> hash;
  // The rows an index method finds for the WHERE term its pattern matched.
  const IndexMethodCandidate* method = nullptr;
  bool has_key() const { return !eqs.empty() || lower || upper || in || !branches.empty() || hash || method; }
  bool consumes(size_t term) const {
    if (method) return method->match.consumed_where_term == term;
    for (const auto* k : eqs) {
      if (k->term == term) return true;
    }
    if (hash) {
      for (const auto& key : hash->join_keys) {
        if (key.where_clause_idx == term) return true;
      }
    }
    if (implied && std::find(implied->begin(), implied->end(), term) != implied->end()) return true;
    if (intersect) {
      for (const auto& b : branches) {
        if ((b.eq && b.eq->term == term) || (b.lower && b.lower->term == term) || (b.upper && b.upper->term == term)) {
          return true;
        }
      }
    }
    return (lower && lower->term == term) || (upper && upper->term == term) || (in && in->term == term);
  }
};

struct Priced {
  Candidate candidate;
  double cost = 0;
  double rows = 0;  // rows one access returns
};

// Plans the access of every table of one FROM clause: the constraints the
// WHERE and ON terms put on each table are gathered once; a table is then
// priced after any set of tables already placed, which join ordering uses
// to weigh orders, and finally given the access chosen for its place.
class AccessPlanner {
 public:
  AccessPlanner(TableReferences& tables, std::vector<WhereTerm>& where,
                const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver)
      : tables_(tables), where_(where), subqueries_(subqueries), resolver_(resolver) {}

  Result<void> prepare() {
    term_masks_.resize(where_.size(), 0);
    for (size_t i = 0; i < where_.size(); ++i) {
      term_masks_[i] = mask_bits(QTRY(table_mask_from_expr(where_[i].expr, tables_, subqueries_)));
    }
    infos_.resize(tables_.joined_tables.size());
    for (size_t t = 0; t < infos_.size(); ++t) {
      QTRY_VOID(prepare_table(t));
      const TableMask self = TableMask{1} << t;
      for (TableMask m : term_masks_) {
        if (m & self) infos_[t].linked |= m & ~self;
      }
      infos_[t].self_selectivity = self_selectivity(t);
    }
    return {};
  }

  size_t table_count() const { return infos_.size(); }

  // The ORDER BY the query wants, when every term is a plain column (or
  // the rowid) of one table under NULL placement the B-trees give.
  Result<void> set_order_target(const std::vector<OrderTerm>& terms) {
    OrderTarget target;
    for (const auto& term : terms) {
      if (term.nulls && *term.nulls != (term.order == SortOrder::Asc ? NullsOrder::First : NullsOrder::Last)) return {};
      const X& base = unwrap_collate(term.expr);
      std::optional<size_t> table;
      for (size_t t = 0; t < infos_.size(); ++t) {
        if (key_column_of(base, tables_.joined_tables[t].internal_id)) table = t;
      }
      if (!table || (!target.keys.empty() && *table != target.table)) return {};
      const auto column = *key_column_of(base, tables_.joined_tables[*table].internal_id);
      const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(term.expr, tables_, resolver_.symbol_table()));
      const CollationSeq coll = parts.explicit_collation ? *parts.explicit_collation
                                : parts.column_collation ? *parts.column_collation
                                                         : CollationSeq::binary();
      target.table = *table;
      target.keys.push_back(OrderKey{column, term.order, coll});
    }
    if (!target.keys.empty()) order_ = std::move(target);
    return {};
  }

  bool order_satisfied() const { return order_satisfied_; }

  // The tables that must be visited before table t: every table before an
  // outer, semi, anti or CROSS joined table or a table-valued function in
  // the FROM list, and the tables an outer join's ON terms read.
  TableMask must_follow(size_t t) const {
    const JoinedTable& jt = tables_.joined_tables[t];
    TableMask m = 0;
    const bool fixed = (jt.join_info && (jt.join_info->join_type != JoinType::Inner || jt.join_info->no_reorder)) ||
                       jt.table.virtual_table() || infos_[t].reads_outer_tables;
    if (fixed) m |= (TableMask{1} << t) - 1;
    if (is_outer_join(jt)) {
      for (size_t i = 0; i < where_.size(); ++i) {
        if (where_[i].from_outer_join == jt.internal_id) m |= term_masks_[i];
      }
    }
    // A table function comes after the tables its arguments read.
    if (jt.table.virtual_table()) {
      for (size_t i = 0; i < where_.size(); ++i) {
        if (hidden_column_term(where_[i].expr, jt)) m |= term_masks_[i];
      }
    }
    return m & ~(TableMask{1} << t);
  }

  Result<std::optional<JoinStep>> price(size_t t, TableMask placed, double loops) {
    const Priced p = QTRY(best_access(t, placed, loops, false));
    const TableInfo& info = infos_[t];
    if (is_full_outer(*info.jt) && !p.candidate.hash) return std::optional<JoinStep>{};
    const TableMask self = TableMask{1} << t;
    const TableMask avail = placed | self;
    double cost = p.cost;
    double rows = loops * p.rows;
    // A column bounded from both sides narrows more than its two bounds.
    std::vector<std::optional<size_t>> lower_cols;
    std::vector<std::optional<size_t>> upper_cols;
    size_t closed = 0;
    // A method's row estimate already counts the table's own terms.
    const bool rows_are_final = p.candidate.method != nullptr;
    for (const auto& k : info.constraints) {
      if (rows_are_final || (k.mask & ~avail) != 0 || p.candidate.consumes(k.term)) continue;
      rows *= k.selectivity;
      if (!k.seekable || k.in_list || k.op == Op::Equals) continue;
      auto& mine = (k.op == Op::Greater || k.op == Op::GreaterEquals) ? lower_cols : upper_cols;
      const auto& other = (k.op == Op::Greater || k.op == Op::GreaterEquals) ? upper_cols : lower_cols;
      const std::optional<size_t> col = k.expr ? std::optional<size_t>{SIZE_MAX} : k.column;
      if (std::find(mine.begin(), mine.end(), col) != mine.end()) continue;
      if (std::find(other.begin(), other.end(), col) != other.end()) ++closed;
      mine.push_back(col);
    }
    for (size_t i = 0; i < closed; ++i) rows *= DEFAULT_PARAMS.closed_range_factor;
    // No term links the table with the prefix: every pair of rows is
    // produced, which the plain price of the access does not show.
    if (placed != 0 && !(info.linked & placed) && !rows_are_final) cost += loops * info.rows * info.self_selectivity;
    return std::optional<JoinStep>{JoinStep{cost, std::max(rows, 1.0)}};
  }

  // Writes the access of table t, read after the tables of `placed`.
  Result<void> assign(size_t t, TableMask placed, bool first, double loops) {
    TableInfo& info = infos_[t];
    JoinedTable& jt = *info.jt;
    if (const auto* vt = jt.table.virtual_table()) return assign_virtual(t, **vt, placed);
    if (!info.bt) return assign_subquery(t, placed, first);
    Priced p = QTRY(best_access(t, placed, loops, true));
    std::optional<IterationDirection> dir;
    if (first) dir = delivered_order(t, p.candidate);
    if (dir) order_satisfied_ = true;
    if (!p.candidate.has_key() && !p.candidate.index_walk) {
      if (dir == IterationDirection::Backwards) {
        jt.op = Operation{Scan{Scan::BTreeTable{IterationDirection::Backwards, nullptr}}};
        return {};
      }
      if (first || jt.indexed) return {};
      std::optional<Candidate> automatic = automatic_index(t, placed);
      if (!automatic) return {};
      p.candidate = std::move(*automatic);
    }
    std::vector<bool> before(where_.size());
    for (size_t i = 0; i < where_.size(); ++i) before[i] = where_[i].consumed;
    write(jt, p.candidate, dir.value_or(IterationDirection::Forwards));
    if (consumed_by_.size() < infos_.size()) consumed_by_.resize(infos_.size());
    for (size_t i = 0; i < where_.size(); ++i) {
      if (!before[i] && where_[i].consumed) consumed_by_[t].push_back(i);
    }
    if (p.candidate.hash && !p.candidate.hash->materialize_build_input) {
      // The build side is read by the hash build, in no particular order,
      // and its rows meet every term of theirs again at the probe.
      const size_t b = p.candidate.hash->build_table_idx;
      infos_[b].jt->op = Operation::default_btree_scan();
      for (size_t i : consumed_by_[b]) where_[i].consumed = false;
      consumed_by_[b].clear();
    }
    if (p.candidate.hash) {
      order_satisfied_ = false;
      has_hash_join_ = true;
    }
    return {};
  }

  bool has_hash_join() const { return has_hash_join_; }
  std::vector<double> start_values(const std::vector<TableMask>& must_follow) const {
    return greedy_start_values(must_follow);
  }
  // Row changes read their rows through one cursor per table.
  void forbid_hash_joins() { allow_hash_joins_ = false; }
  // SELECT materializes a FROM-clause subquery an inner loop reads, and
  // can seek it through an automatic index.
  void allow_subquery_indexes() { allow_subquery_indexes_ = true; }
  // Tables of a join may be read through their index methods; set before
  // prepare().
  void allow_index_methods() { method_candidates_ = true; }

 private:
  // A FROM-clause subquery read by an inner loop is materialized once; an
  // equality with the tables before it is then sought through an automatic
  // index built from the materialized rows instead of a scan per outer row.
  Result<void> assign_subquery(size_t t, TableMask placed, bool first) {
    TableInfo& info = infos_[t];
    JoinedTable& jt = *info.jt;
    const auto* sq = jt.table.subquery();
    if (!sq || !(*sq)->plan || !allow_subquery_indexes_ || first || jt.indexed || info.reads_outer_tables) return {};
    std::optional<Candidate> automatic = automatic_index(t, placed);
    if (!automatic) return {};
    write(jt, *automatic, IterationDirection::Forwards);
    return {};
  }

  // The comparisons of a virtual table's columns with values that do not
  // read it are offered to the table; usable are those whose value reads
  // only tables placed before it. The table's answer makes some of them its
  // filter arguments. An outer-joined table takes only its own ON terms.
  Result<void> assign_virtual(size_t t, const VirtualTable& vt, TableMask placed) {
    JoinedTable& jt = tables_.joined_tables[t];
    const TableMask self = TableMask{1} << t;
    std::vector<VirtualTableConstraint> found;
    for (size_t i = 0; i < where_.size(); ++i) {
      const WhereTerm& w = where_[i];
      if (w.consumed) continue;
      if (w.from_outer_join ? *w.from_outer_join != jt.internal_id : is_outer_join(jt)) continue;
      const auto offered = virtual_table_term(w.expr, jt);
      if (!offered) continue;
      const X* value = offered->value;
      const TableMask needs = value ? mask_bits(QTRY(table_mask_from_expr(*value, tables_, subqueries_))) : 0;
      // A table-function argument that reads the table itself stays offered,
      // unusable: the call cannot be made.
      if ((needs & self) && !hidden_column_term(w.expr, jt)) continue;
      found.push_back(
          VirtualTableConstraint{i, offered->column, offered->op, value, !(needs & self) && !(needs & ~placed)});
    }
    VirtualTablePlan plan = QTRY(plan_virtual_table_scan(vt, found));
    for (size_t term : plan.consumed_terms) where_[term].consumed = true;
    jt.op = Operation{Scan{std::move(plan.scan)}};
    return {};
  }

  struct OrderKey {
    std::optional<size_t> column;  // none: the rowid
    SortOrder order = SortOrder::Asc;
    CollationSeq collation = CollationSeq::binary();
  };
  struct OrderTarget {
    size_t table = 0;
    std::vector<OrderKey> keys;
  };

  // The direction in which access `c` of table t reads the rows in the
  // wanted order, if it does: key columns bound by an equality are fixed
  // and skipped, the rowid ends every key and is unique.
  std::optional<IterationDirection> delivered_order(size_t t, const Candidate& c) const {
    if (!order_ || order_->table != t) return std::nullopt;
    const TableInfo& info = infos_[t];
    if (!info.bt || c.in || !c.branches.empty() || c.method) return std::nullopt;
    if (!c.index && !c.eqs.empty()) return IterationDirection::Forwards;  // one row at most
    struct Key {
      std::optional<size_t> column;
      SortOrder order;
      CollationSeq collation;
      bool fixed;
    };
    std::vector<Key> keys;
    // Past a key column no ORDER BY term can name, later keys (the rowid
    // included) order nothing.
    bool opaque = false;
    if (c.index) {
      if (c.index->ephemeral) return std::nullopt;
      for (size_t j = 0; j < c.index->columns.size() && !opaque; ++j) {
        const auto& ic = c.index->columns[j];
        if (ic.pos_in_table == schema::IndexColumn::kExpression || encoded(info, ic.pos_in_table)) {
          opaque = j >= c.eqs.size();
          continue;
        }
        keys.push_back(Key{ic.pos_in_table, ic.order, ic.collation.value_or(CollationSeq::binary()), j < c.eqs.size()});
      }
    }
    if (!opaque) keys.push_back(Key{std::nullopt, SortOrder::Asc, CollationSeq::binary(), false});
    std::optional<IterationDirection> dir;
    size_t j = 0;
    for (const auto& want : order_->keys) {
      bool constant = false;
      for (const auto& k : keys) {
        constant = constant || (k.fixed && k.column == want.column && want.column && k.collation == want.collation);
      }
      if (constant) continue;
      while (j < keys.size() && keys[j].fixed) ++j;
      if (j == keys.size()) return std::nullopt;
      const Key& k = keys[j];
      if (k.column != want.column || (k.column && k.collation != want.collation)) return std::nullopt;
      if (want.column && encoded(info, *want.column)) return std::nullopt;
      const auto d = want.order == k.order ? IterationDirection::Forwards : IterationDirection::Backwards;
      if (dir && *dir != d) return std::nullopt;
      dir = d;
      if (!k.column) break;  // the rowid orders every row
      ++j;
    }
    return dir.value_or(IterationDirection::Forwards);
  }

  struct TableInfo {
    JoinedTable* jt = nullptr;
    // A rowid table read through its own B-trees; null for every other kind.
    const schema::BTreeTable* bt = nullptr;
    std::shared_ptr<const schema::Schema> schema;
    std::vector<std::shared_ptr<schema::Index>> indexes;
    bool indexed_by = false;
    bool reads_outer_tables = false;
    double rows = DEFAULT_PARAMS.default_table_rows;
    double stat_rows = 0;  // the statistics' row count, 0 without one
    double width = 1;
    std::vector<Constraint> constraints;
    TableMask linked = 0;  // the other tables some term reads along with this one
    double self_selectivity = 1;
    // The OR terms whose every branch bounds a column of this table: each
    // branch's bounds.
    struct OrTerm {
      size_t term = 0;
      std::vector<std::vector<Constraint>> branches;
    };
    std::vector<OrTerm> ors;
    // Each usable partial index with the WHERE terms that imply its predicate.
    std::vector<std::pair<const schema::Index*, std::vector<size_t>>> implied;
    // The index methods that could answer the table's WHERE terms, and the
    // tables their arguments read.
    std::vector<IndexMethodCandidate> methods;
    TableMask method_needs = 0;
  };

  static const std::vector<size_t>* implied_terms(const TableInfo& info, const schema::Index& ix) {
    for (const auto& [index, terms] : info.implied) {
      if (index == &ix) return &terms;
    }
    return nullptr;
  }

  Result<void> prepare_table(size_t t) {
    TableInfo& info = infos_[t];
    JoinedTable& jt = tables_.joined_tables[t];
    info.jt = &jt;
    if (const auto* sub = jt.table.subquery()) {
      if ((*sub)->plan) {
        info.reads_outer_tables = !(*sub)->plan->used_outer_query_ref_ids().empty();
        if (const auto* s = (*sub)->plan->select(); s && s->estimated_output_rows) {
          info.rows = std::max(*s->estimated_output_rows, 1.0);
        }
      }
    }
    const auto* btp = jt.table.btree();
    if (btp) {
      const auto& bt = **btp;
      info.schema = QTRY(resolver_.schema_of(jt.database_id));
      if (info.schema) {
        if (const auto* st = info.schema->analyze_stats.table_stats(bt.name)) {
          if (st->row_count) {
            info.stat_rows = static_cast<double>(*st->row_count);
          } else {
            for (const auto& [name, is] : st->index_stats) {
              if (is.total_rows) {
                info.stat_rows = static_cast<double>(*is.total_rows);
                break;
              }
            }
          }
        }
      }
      if (info.stat_rows > 0) info.rows = info.stat_rows;
      bool alias = false;
      for (const auto& c : bt.columns) alias = alias || c.is_rowid_alias();
      info.width = static_cast<double>(bt.columns.size()) + (alias ? 0 : 1);
      if (bt.has_rowid && jt.op.scan() && std::holds_alternative<Scan::BTreeTable>(jt.op.scan()->v)) {
        info.bt = &bt;
        QTRY_VOID(prepare_indexes(info));
        QTRY_VOID(prepare_index_methods(t));
      }
    }
    QTRY_VOID(collect_constraints(t));
    return {};
  }

  // An outer-joined table keeps its WHERE terms for the NULL row: no
  // method may answer them.
  Result<void> prepare_index_methods(size_t t) {
    TableInfo& info = infos_[t];
    const JoinedTable& jt = *info.jt;
    if (!method_candidates_ || !info.schema || is_outer_join(jt)) return {};
    info.methods = index_method_candidates(jt, t, *info.schema, where_, info.rows);
    if (info.methods.empty()) return {};
    for (const auto& a : info.methods.front().arguments) {
      info.method_needs |= mask_bits(QTRY(table_mask_from_expr(a, tables_, subqueries_)));
    }
    return {};
  }

  Result<void> prepare_indexes(TableInfo& info) {
    const JoinedTable& jt = *info.jt;
    bool not_indexed = false;
    std::optional<std::string> indexed_by;
    if (jt.indexed) {
      if (std::holds_alternative<ast::Indexed::NotIndexed>(jt.indexed->v)) {
        not_indexed = true;
      } else {
        indexed_by = std::get<ast::Indexed::IndexedBy>(jt.indexed->v).name.value;
      }
    }
    if (!not_indexed && info.schema) info.indexes = info.schema->get_indices(info.bt->name);
    // A partial index serves the query only where its WHERE terms imply the
    // index's predicate.
    std::erase_if(info.indexes, [&](const std::shared_ptr<schema::Index>& ix) {
      if (!ix->where_clause || ix->index_method) return false;
      auto terms = partial_index_predicate_terms(**ix->where_clause, jt, where_);
      if (!terms) return !indexed_by;  // INDEXED BY still names it below
      info.implied.emplace_back(ix.get(), std::move(*terms));
      return false;
    });
    if (indexed_by) {
      std::shared_ptr<schema::Index> named;
      const std::string want = util::normalize_ident(*indexed_by);
      for (const auto& ix : info.indexes) {
        if (!ix->index_method && util::normalize_ident(ix->name) == want) named = ix;
      }
      if (!named) return Err(TolveError::parse(fmt::format("no such index: {}", *indexed_by)));
      if (named->where_clause && !implied_terms(info, *named)) return Err(TolveError::parse("no query solution"));
      info.indexes = {named};
      info.indexed_by = true;
    }
    return {};
  }

  Result<CollationSeq> comparison_collation(const X& lhs, const X& rhs) {
    const auto* syms = resolver_.symbol_table();
    const auto a = QTRY(get_collseq_parts_from_expr_with_symbols(lhs, tables_, syms));
    const auto b = QTRY(get_collseq_parts_from_expr_with_symbols(rhs, tables_, syms));
    if (a.explicit_collation) return *a.explicit_collation;
    if (b.explicit_collation) return *b.explicit_collation;
    // A column compares under its own collation, BINARY when it declares
    // none, the left one first.
    if (a.column_collation) return *a.column_collation;
    if (unwrap(lhs).is<X::Column>()) return CollationSeq::binary();
    if (b.column_collation) return *b.column_collation;
    return CollationSeq::binary();
  }

  // An expression that reads columns of `jt` and of no other table, as an
  // expression index would hold it; nothing for anything else.
  std::optional<X> index_expression_of(const X& e, const JoinedTable& jt) const {
    const X& u = unwrap(e);
    if (u.is<X::Column>() || u.is<X::RowId>()) return std::nullopt;
    auto usage = single_table_column_usage(u);
    if (!usage || usage->first != jt.internal_id) return std::nullopt;
    return normalize_expr_for_index_matching(u, jt, tables_);
  }

  // One row of the table in the statistics' count, or of the assumed one.
  double one_row(const TableInfo& info) const {
    return 1.0 / (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows);
  }

  double eq_selectivity(const TableInfo& info, const Constraint& k) const {
    if (k.expr) return DEFAULT_PARAMS.eq_selectivity_no_index;
    if (!k.column) return one_row(info);
    if (info.bt && info.bt->columns[*k.column].primary_key()) return one_row(info);
    const auto* st = info.schema && info.bt ? info.schema->analyze_stats.table_stats(info.bt->name) : nullptr;
    for (const auto& ix : info.indexes) {
      if (ix->index_method || ix->columns.empty() || ix->columns[0].pos_in_table != *k.column) continue;
      if (ix->unique && ix->columns.size() == 1) return one_row(info);
      if (!st) return DEFAULT_PARAMS.eq_selectivity_index_no_stats;
      const auto* is = st->index_stats_of(ix->name);
      if (is && is->total_rows && *is->total_rows > 0 && !is->avg_rows_per_distinct_prefix.empty() &&
          is->avg_rows_per_distinct_prefix[0] > 0) {
        return static_cast<double>(is->avg_rows_per_distinct_prefix[0]) / static_cast<double>(*is->total_rows);
      }
    }
    return DEFAULT_PARAMS.eq_selectivity_no_index;
  }

  double op_selectivity(Op op) const {
    switch (op) {
      case Op::Less:
      case Op::LessEquals:
      case Op::Greater:
      case Op::GreaterEquals: return DEFAULT_PARAMS.range_selectivity;
      case Op::Is: return DEFAULT_PARAMS.is_null_selectivity;
      case Op::IsNot: return DEFAULT_PARAMS.is_not_null_selectivity;
      default: return DEFAULT_PARAMS.other_selectivity;
    }
  }

  // The equality constraint of `in` (the IN term `expr`, term `term`) on
  // `column`, and whether every value is a single value. For a list of
  // single values (the seekable kind when not negated) it carries the left
  // side's affinity and collation, under which the IN test compares.
  Result<std::pair<Constraint, bool>> in_list_constraint(const X::InList& in, size_t term,
                                                         std::optional<size_t> column, const X& expr) {
    Constraint k;
    k.term = term;
    k.column = column;
    k.op = Op::Equals;
    k.other = &expr;
    k.in_list = true;
    k.in_values = in.rhs.size();
    bool single = true;
    for (const auto& v : in.rhs) {
      if (QTRY(expr_vector_size(*v)) != 1) single = false;
      k.mask |= mask_bits(QTRY(table_mask_from_expr(*v, tables_, subqueries_)));
    }
    if (single && !in.not_) {
      const auto info_l = get_expr_affinity_info(*in.lhs, &tables_, &resolver_);
      k.affinity = info_l.has_affinity ? info_l.affinity : Affinity::Blob;
      const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(*in.lhs, tables_, resolver_.symbol_table()));
      k.collation = parts.explicit_collation ? *parts.explicit_collation
                    : parts.column_collation ? *parts.column_collation
                                             : CollationSeq::binary();
    }
    return std::pair{std::move(k), single};
  }

  Result<void> collect_constraints(size_t t) {
    TableInfo& info = infos_[t];
    const JoinedTable& jt = *info.jt;
    const bool outer = is_outer_join(jt);
    for (size_t i = 0; i < where_.size(); ++i) {
      const WhereTerm& term = where_[i];
      if (term.consumed) continue;
      // An ON term of an outer join restricts only that join's table; the
      // table of an outer join is sought only with its own ON terms, so the
      // WHERE terms still judge its NULL row.
      if (term.from_outer_join ? *term.from_outer_join != jt.internal_id : outer) continue;
      const X& e = unwrap(term.expr);
      if (const auto* b = e.as<X::Binary>(); b && (is_seek_op(b->op) || b->op == Op::NotEquals ||
                                                   b->op == Op::Is || b->op == Op::IsNot)) {
        for (int side = 0; side < 2; ++side) {
          const X& mine = side == 0 ? *b->lhs : *b->rhs;
          const X& other = side == 0 ? *b->rhs : *b->lhs;
          auto col = key_column_of(mine, jt.internal_id);
          std::optional<X> key_expr;
          if (!col) {
            key_expr = index_expression_of(mine, jt);
            if (!key_expr) continue;
            col = std::optional<size_t>{};
          }
          if (QTRY(expr_vector_size(other)) != 1 || QTRY(expr_vector_size(mine)) != 1) break;
          Constraint k;
          k.term = i;
          k.column = *col;
          k.expr = std::move(key_expr);
          k.op = side == 0 ? b->op : flip(b->op);
          k.other = &other;
          k.table_side_is_lhs = side == 0;
          k.mask = mask_bits(QTRY(table_mask_from_expr(other, tables_, subqueries_)));
          k.seekable = is_seek_op(b->op);
          if (k.seekable) {
            k.affinity = comparison_affinity(get_expr_affinity_info(mine, &tables_, &resolver_),
                                             get_expr_affinity_info(other, &tables_, &resolver_));
            k.collation = side == 0 ? QTRY(comparison_collation(mine, other)) : QTRY(comparison_collation(other, mine));
          }
          k.selectivity = k.op == Op::Equals ? eq_selectivity(info, k) : op_selectivity(k.op);
          info.constraints.push_back(std::move(k));
          break;
        }
      } else if (auto any_of = QTRY(equality_alternatives(e, t))) {
        // x = 1 OR x = 2 narrows like the IN list it amounts to.
        Constraint k;
        k.term = i;
        k.op = Op::NotEquals;
        k.seekable = false;
        k.mask = any_of->second;
        k.selectivity = std::min(static_cast<double>(any_of->first) /
                                     (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows),
                                 1.0);
        info.constraints.push_back(std::move(k));
      } else if (const auto* like = e.as<X::Like>()) {
        if (!key_column_of(*like->lhs, jt.internal_id)) continue;
        Constraint k;
        k.term = i;
        k.op = Op::NotEquals;
        k.seekable = false;
        k.mask = mask_bits(QTRY(table_mask_from_expr(*like->rhs, tables_, subqueries_)));
        k.selectivity = like->not_ ? DEFAULT_PARAMS.not_like_selectivity : DEFAULT_PARAMS.like_selectivity;
        info.constraints.push_back(std::move(k));
      } else if (const auto* in = e.as<X::InList>(); in && !in->rhs.empty()) {
        auto col = key_column_of(*in->lhs, jt.internal_id);
        if (!col) continue;
        auto [k, single] = QTRY(in_list_constraint(*in, i, *col, e));
        const double n = static_cast<double>(in->rhs.size());
        if (in->not_) {
          k.selectivity = std::max(std::pow(0.9, n), 0.01);
        } else {
          k.selectivity = std::min(n / (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows), 1.0);
        }
        k.seekable = single && !in->not_;
        info.constraints.push_back(std::move(k));
      }
      if (!outer && !term.from_outer_join) QTRY_VOID(collect_or_term(info, i, e));
    }
    return {};
  }

  // The bounds each branch of OR term `i` puts on columns of the table;
  // nothing is kept unless every branch has one.
  Result<void> collect_or_term(TableInfo& info, size_t i, const X& e) {
    const auto* top = e.as<X::Binary>();
    if (!top || top->op != Op::Or || !info.bt) return {};
    const JoinedTable& jt = *info.jt;
    TableInfo::OrTerm ot;
    ot.term = i;
    std::vector<const X*> branches;
    std::vector<const X*> stack{&e};
    while (!stack.empty()) {
      const X* x = stack.back();
      stack.pop_back();
      const auto* b = x->as<X::Binary>();
      if (b && b->op == Op::Or) {
        stack.push_back(b->rhs.get());
        stack.push_back(b->lhs.get());
      } else {
        branches.push_back(x);
      }
    }
    for (const X* branch : branches) {
      std::vector<Constraint> bounds;
      std::vector<const X*> conjuncts{&unwrap(*branch)};
      while (!conjuncts.empty()) {
        const X& c = unwrap(*conjuncts.back());
        conjuncts.pop_back();
        if (const auto* in = c.as<X::InList>(); in && !in->not_ && !in->rhs.empty()) {
          const auto col = key_column_of(*in->lhs, jt.internal_id);
          if (!col || QTRY(expr_vector_size(*in->lhs)) != 1) continue;
          auto [k, single] = QTRY(in_list_constraint(*in, i, *col, c));
          if (!single) continue;
          Constraint one = k;
          one.in_list = false;
          k.selectivity = std::min(eq_selectivity(info, one) * static_cast<double>(k.in_values), 1.0);
          bounds.push_back(std::move(k));
          continue;
        }
        const auto* b = c.as<X::Binary>();
        if (!b) continue;
        if (b->op == Op::And) {
          conjuncts.push_back(b->rhs.get());
          conjuncts.push_back(b->lhs.get());
          continue;
        }
        if (!is_seek_op(b->op)) continue;
        for (int side = 0; side < 2; ++side) {
          const X& mine = side == 0 ? *b->lhs : *b->rhs;
          const X& other = side == 0 ? *b->rhs : *b->lhs;
          const auto col = key_column_of(mine, jt.internal_id);
          if (!col) continue;
          if (QTRY(expr_vector_size(other)) != 1 || QTRY(expr_vector_size(mine)) != 1) break;
          Constraint k;
          k.term = i;
          k.column = *col;
          k.op = side == 0 ? b->op : flip(b->op);
          k.other = &other;
          k.mask = mask_bits(QTRY(table_mask_from_expr(other, tables_, subqueries_)));
          k.affinity = comparison_affinity(get_expr_affinity_info(mine, &tables_, &resolver_),
                                           get_expr_affinity_info(other, &tables_, &resolver_));
          k.collation = side == 0 ? QTRY(comparison_collation(mine, other)) : QTRY(comparison_collation(other, mine));
          k.selectivity = k.op == Op::Equals ? eq_selectivity(info, k) : op_selectivity(k.op);
          bounds.push_back(std::move(k));
          break;
        }
      }
      if (bounds.empty()) return {};
      ot.branches.push_back(std::move(bounds));
    }
    info.ors.push_back(std::move(ot));
    return {};
  }

  // For an OR whose every branch is an equality between one and the same
  // column of table t and a value of other tables: the number of branches
  // and the tables the values read.
  Result<std::optional<std::pair<size_t, TableMask>>> equality_alternatives(const X& e, size_t t) {
    const auto* top = e.as<X::Binary>();
    if (!top || top->op != Op::Or) return std::optional<std::pair<size_t, TableMask>>{};
    const TableInternalId id = tables_.joined_tables[t].internal_id;
    std::optional<std::optional<size_t>> column;
    size_t count = 0;
    TableMask mask = 0;
    std::vector<const X*> stack{&e};
    while (!stack.empty()) {
      const X& u = unwrap(*stack.back());
      stack.pop_back();
      const auto* b = u.as<X::Binary>();
      if (!b) return std::optional<std::pair<size_t, TableMask>>{};
      if (b->op == Op::Or) {
        stack.push_back(b->rhs.get());
        stack.push_back(b->lhs.get());
        continue;
      }
      if (b->op != Op::Equals) return std::optional<std::pair<size_t, TableMask>>{};
      bool matched = false;
      for (int side = 0; side < 2 && !matched; ++side) {
        const auto col = key_column_of(side == 0 ? *b->lhs : *b->rhs, id);
        if (!col || (column && *column != *col)) continue;
        const TableMask m = mask_bits(QTRY(table_mask_from_expr(side == 0 ? *b->rhs : *b->lhs, tables_, subqueries_)));
        if (m & (TableMask{1} << t)) continue;
        column = *col;
        mask |= m;
        matched = true;
      }
      if (!matched) return std::optional<std::pair<size_t, TableMask>>{};
      ++count;
    }
    return std::optional<std::pair<size_t, TableMask>>{std::pair{count, mask}};
  }

  // The seek of index `ix` that the usable constraints allow: equalities on
  // its leading key columns, then at most one bound each way on the next.
  template <class Usable>
  Candidate index_candidate(const TableInfo& info, const std::shared_ptr<schema::Index>& ix,
                            const Usable& usable) const {
    Candidate c;
    c.index = ix;
    size_t key = 0;
    for (; key < ix->columns.size(); ++key) {
      const Constraint* eq = nullptr;
      for (const auto& k : info.constraints) {
        if (usable(k) && !k.in_list && k.op == Op::Equals && usable_on(info, *ix, k, key)) {
          eq = &k;
          break;
        }
      }
      if (!eq) break;
      c.eqs.push_back(eq);
    }
    if (key == ix->columns.size()) return c;
    for (const auto& k : info.constraints) {
      if (!usable(k) || k.in_list || k.op == Op::Equals || !usable_on(info, *ix, k, key)) continue;
      if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
        if (!c.lower) c.lower = &k;
      } else if (!c.upper) {
        c.upper = &k;
      }
    }
    return c;
  }

  // How much one seek narrows table t once the tables of `available` are
  // read: ln(rows / rows per seek) of its best keyed candidate (the rowid or
  // an index), 0 when none can be used.
  double seek_score(size_t t, TableMask available) const {
    const TableInfo& info = infos_[t];
    if (!info.bt) return 0;
    const TableMask self = TableMask{1} << t;
    auto usable = [&](const Constraint& k) { return k.seekable && !(k.mask & self) && !(k.mask & ~available); };
    const double base = std::max(info.rows, 1.0);
    double best = 0;
    auto score = [&](double rows) { best = std::max(best, std::log(base / std::max(rows, 1.0))); };
    for (const auto& ix : info.indexes) {
      if (ix->index_method || ix->columns.empty()) continue;
      const Candidate c = index_candidate(info, ix, usable);
      if (!c.has_key()) continue;
      score(ix->unique && c.eqs.size() >= ix->columns.size() ? 1.0 : rows_per_seek(info, c));
    }
    Candidate rowid;
    for (const auto& k : info.constraints) {
      if (!usable(k) || k.column || k.expr || k.in_list) continue;
      if (k.op == Op::Equals) {
        score(1.0);
      } else if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
        if (!rowid.lower) rowid.lower = &k;
      } else if (!rowid.upper) {
        rowid.upper = &k;
      }
    }
    if (rowid.has_key()) score(rows_per_seek(info, rowid));
    return best;
  }

  // The tables that alone bound the first key column of one of t's keys
  // (the rowid or an index): the tables t can be sought from.
  TableMask seek_neighbours(size_t t) const {
    const TableInfo& info = infos_[t];
    TableMask out = 0;
    if (!info.bt) return out;
    const TableMask self = TableMask{1} << t;
    for (const auto& k : info.constraints) {
      const TableMask others = k.mask & ~self;
      if (!k.seekable || k.in_list || others == 0 || (others & (others - 1)) != 0) continue;
      bool first_key = !k.column && !k.expr;
      for (size_t i = 0; i < info.indexes.size() && !first_key; ++i) {
        const auto& ix = info.indexes[i];
        first_key = !ix->index_method && !ix->columns.empty() && usable_on(info, *ix, k, 0);
      }
      if (first_key) out |= others;
    }
    return out;
  }

  // For joins too large to weigh every order: per table, how good a start
  // it makes. A table that others can be sought from and that can hardly be
  // sought itself weighs little; the weight is scaled by the rows its own
  // terms leave.
  std::vector<double> greedy_start_values(const std::vector<TableMask>& must_follow) const {
    const size_t n = infos_.size();
    std::vector<double> in(n, 0), out(n, 0), own(n, 0), values(n, 0);
    double total = 0;
    for (size_t t = 0; t < n; ++t) {
      if (must_follow[t] != 0) {
        if (t != 1) continue;
        const double s = seek_score(t, TableMask{1});
        if (s > 0) {
          out[0] += s;
          in[t] += s;
        }
        continue;
      }
      const TableMask neighbours = seek_neighbours(t);
      const double s = seek_score(t, neighbours);
      if (s > 0) {
        own[t] = s;
        total += s;
        in[t] += s * static_cast<double>(n - 1);
      }
      for (size_t u = 0; u < n; ++u) {
        if (u == t || !(neighbours & (TableMask{1} << u))) continue;
        const double d = seek_score(t, TableMask{1} << u) - s;
        if (d != 0) {
          out[u] += d;
          in[t] += d;
        }
      }
    }
    for (size_t t = 0; t < n; ++t) {
      out[t] += total - own[t];
      const double weight = (in[t] + 1) / (out[t] + 1);
      values[t] = weight * self_selectivity(t) * infos_[t].rows;
    }
    return values;
  }

  double self_selectivity(size_t t) const {
    double s = 1;
    for (const auto& k : infos_[t].constraints) {
      if (k.mask == 0 || k.mask == (TableMask{1} << t)) s *= k.selectivity;
    }
    return std::clamp(s, 0.0, 1.0);
  }

  // Whether an index key column can be sought with constraint k.
  bool usable_on(const TableInfo& info, const schema::Index& ix, const Constraint& k, size_t key) const {
    const auto& ic = ix.columns[key];
    if (ic.pos_in_table == schema::IndexColumn::kExpression) {
      // The key's stored form keeps its written COLLATE and parentheses.
      if (!k.expr || !ic.expr || !util::exprs_are_equivalent(unwrap_collate(**ic.expr), *k.expr)) return false;
      return k.collation == ic.collation.value_or(CollationSeq::binary());
    }
    if (k.expr || k.column != ic.pos_in_table) return false;
    if (encoded(info, ic.pos_in_table)) return false;
    const auto& col = info.bt->columns[ic.pos_in_table];
    if (!affinity_fits(k.affinity, col.affinity_with_strict(info.bt->is_strict))) return false;
    return k.collation == ic.collation.value_or(CollationSeq::binary());
  }

  // A column of a custom type stores its values encoded: a key would have
  // to be encoded the same way before it could be sought.
  bool encoded(const TableInfo& info, size_t column) const {
    return info.bt->is_strict && info.schema &&
           info.schema->get_type_def(info.bt->columns[column].ty_str, true) != nullptr;
  }

  // Rows one seek of `c` returns, from the index's statistics when they
  // know its equality prefix, else from the constraints' selectivities.
  double rows_per_seek(const TableInfo& info, const Candidate& c) const {
    double range = 1;
    if (c.lower) range *= c.lower->selectivity;
    if (c.upper) range *= c.upper->selectivity;
    if (c.index && !c.eqs.empty() && info.schema && info.bt) {
      if (const auto* st = info.schema->analyze_stats.table_stats(info.bt->name)) {
        const auto* is = st->index_stats_of(c.index->name);
        if (is && is->avg_rows_per_distinct_prefix.size() >= c.eqs.size()) {
          return std::max(static_cast<double>(is->avg_rows_per_distinct_prefix[c.eqs.size() - 1]) * range, 1.0);
        }
      }
    }
    double rows = info.rows * range;
    for (const auto* k : c.eqs) rows *= k->selectivity;
    // A partial index holds only the rows its predicate keeps.
    if (c.implied) {
      for (const auto& k : info.constraints) {
        if (&k == c.lower || &k == c.upper || std::find(c.eqs.begin(), c.eqs.end(), &k) != c.eqs.end()) continue;
        if (std::find(c.implied->begin(), c.implied->end(), k.term) != c.implied->end()) rows *= k.selectivity;
      }
    }
    return std::max(rows, 1.0);
  }

  // The cheapest way to read table t after the tables of `placed`.
  Result<Priced> best_access(size_t t, TableMask placed, double loops, bool for_assignment) {
    const TableInfo& info = infos_[t];
    const double R = info.rows;
    Priced best;
    best.rows = R;
    best.cost = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, loops, R);
    if (!info.bt) return best;
    const TableMask self = TableMask{1} << t;
    auto usable = [&](const Constraint& k) {
      if (!k.seekable || (k.mask & self) || (k.mask & ~placed)) return false;
      return !(for_assignment && where_[k.term].consumed);
    };
    bool have = !info.indexed_by;
    if (info.indexed_by) best.cost = std::numeric_limits<double>::max();
    // Only the outermost table can give the whole result its order; an
    // access that does is credited with the sort it saves.
    const bool wants_order = placed == 0 && order_ && order_->table == t;
    bool best_ordered = wants_order && delivered_order(t, best.candidate).has_value();
    const double saving = wants_order ? sort_cost(R) : 0;
    auto consider = [&](Candidate c, const IndexCostInfo& ci) {
      const SeekShape shape{c.eqs.size(), c.has_key(), rows_per_seek(info, c)};
      const bool ordered = wants_order && delivered_order(t, c).has_value();
      const double cost = estimate_cost_for_scan_or_seek(ci, shape, ordered, loops, R);
      const double threshold = best.cost + (ordered && !best_ordered ? saving : 0);
      if (have && cost >= threshold - 1e-9) return;
      have = true;
      best_ordered = ordered;
      const bool unique = ci.unique && c.eqs.size() >= ci.column_count;
      best = Priced{std::move(c), cost, unique ? 1.0 : (shape.has_key ? shape.rows_per_seek : R)};
    };
    for (const auto& ix : info.indexes) {
      if (ix->index_method || ix->columns.empty()) continue;
      Candidate c = index_candidate(info, ix, usable);
      c.implied = implied_terms(info, *ix);
      const double k1 = static_cast<double>(ix->columns.size()) + 1;
      IndexCostInfo ci{ix->columns.size(), std::max(DEFAULT_PARAMS.rows_per_page * info.width / k1, 1.0), ix->unique,
                       info.jt->index_is_covering(*ix)};
      if (!c.has_key()) {
        // A walk of the whole index: the named one, one whose order the
        // query wants, or one that holds every column read, whose fewer
        // and denser pages the price weighs against the table's.
        if (!info.indexed_by && !ci.covering && !(wants_order && delivered_order(t, c))) continue;
        c.index_walk = true;
      }
      consider(std::move(c), ci);
    }
    if (!info.indexed_by) {
      // The rowid: an equality, else a range.
      Candidate rowid;
      for (const auto& k : info.constraints) {
        if (!usable(k) || k.column || k.expr || k.in_list) continue;
        if (k.op == Op::Equals) {
          if (rowid.eqs.empty()) rowid.eqs.push_back(&k);
        } else if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
          if (!rowid.lower) rowid.lower = &k;
        } else if (!rowid.upper) {
          rowid.upper = &k;
        }
      }
      if (!rowid.eqs.empty()) rowid.lower = rowid.upper = nullptr;
      if (rowid.has_key()) consider(std::move(rowid), IndexCostInfo{1, DEFAULT_PARAMS.rows_per_page, true, true});
      QTRY_VOID(consider_in_seek(info, usable, loops, best));
      consider_union(info, usable, loops, best);
      consider_intersection(info, usable, loops, best);
    }
    consider_hash_join(t, placed, loops, for_assignment, best);
    consider_index_method(t, placed, loops, for_assignment, best);
    return best;
  }

  // The table's first index-method candidate, when the method priced it
  // and the tables its arguments read come before: one query of the method
  // per row of the prefix, each returning the method's row estimate.
  void consider_index_method(size_t t, TableMask placed, double loops, bool for_assignment, Priced& best) const {
    const TableInfo& info = infos_[t];
    if (info.methods.empty()) return;
    const IndexMethodCandidate& m = info.methods.front();
    if (!m.estimate || (info.method_needs & ~placed) != 0) return;
    if (for_assignment && m.match.consumed_where_term && where_[*m.match.consumed_where_term].consumed) return;
    const double cost = loops * m.estimate->cost;
    if (!(cost < best.cost)) return;
    Candidate c;
    c.method = &m;
    best = Priced{std::move(c), cost, std::max(static_cast<double>(m.estimate->rows), 1.0)};
  }

  static bool is_full_outer(const JoinedTable& jt) {
    return jt.join_info && jt.join_info->join_type == JoinType::FullOuter;
  }

  // Whether column `column` of the table (none: the rowid) could serve a
  // seek: the rowid, or a column some index of the table holds.
  static bool indexed_column(const TableInfo& info, std::optional<size_t> column) {
    if (!column) return true;
    for (const auto& ix : info.indexes) {
      if (ix->index_method) continue;
      for (const auto& ic : ix->columns) {
        if (ic.pos_in_table == *column) return true;
      }
    }
    return false;
  }

  // The hash alternative for table t (the probe side): the one table placed
  // before it (the build side) is read once into a hash table keyed by the
  // equalities between the two, and t's scan looks each of its rows up
  // there. The build side must be the whole prefix: the build rows that
  // found no partner are then exactly the rows an outer join adds, and the
  // table is built once per execution. A seek through an index serves an
  // equality on an indexed column better, except for a FULL OUTER join,
  // which only a hash join can carry out.
  void consider_hash_join(size_t t, TableMask placed, double loops, bool for_assignment, Priced& best) {
    const TableInfo& info = infos_[t];
    const JoinedTable& jt = *info.jt;
    const JoinType type = jt.join_info ? jt.join_info->join_type : JoinType::Inner;
    const bool full = type == JoinType::FullOuter;
    // Only a hash join carries out a FULL OUTER JOIN: the setting that
    // turns hash joins off leaves it alone.
    if (!allow_hash_joins_ || (!full && !resolver_.hash_joins_enabled())) return;
    if (!info.bt || placed == 0) return;
    if (type != JoinType::Inner && type != JoinType::LeftOuter && !full) return;
    // Behind several tables, the build side is their join, computed once
    // into a table of its own; the build table is the one of them the
    // equalities read.
    const bool materialize = (placed & (placed - 1)) != 0;
    size_t b = static_cast<size_t>(std::countr_zero(placed));
    if (materialize) {
      if (full || !may_materialize(placed, loops)) return;
      std::optional<size_t> found;
      for (const auto& k : info.constraints) {
        if (k.op != Op::Equals || !k.seekable || k.in_list || k.expr || k.mask == 0 || (k.mask & (k.mask - 1)) != 0 ||
            (k.mask & ~placed) != 0 || (for_assignment && where_[k.term].consumed)) {
          continue;
        }
        found = static_cast<size_t>(std::countr_zero(k.mask));
        break;
      }
      if (!found) return;
      b = *found;
    }
    const TableMask build_mask = TableMask{1} << b;
    const TableInfo& build = infos_[b];
    const JoinedTable& bjt = *build.jt;
    if (!build.bt || jt.indexed || bjt.indexed || !tables_.outer_query_refs.empty()) return;
    if (jt.join_info && !jt.join_info->using_.empty()) return;
    if (bjt.join_info && (bjt.join_info->join_type != JoinType::Inner || !bjt.join_info->using_.empty())) return;
    if (!full && (best.candidate.has_key() || build.bt->root_page == info.bt->root_page)) return;
    // A correlated subquery would read the build table's row, which the
    // build does not leave in place.
    for (const auto& sq : subqueries_) {
      if (sq.correlated) return;
    }
    HashJoinOp op;
    op.build_table_idx = b;
    op.probe_table_idx = t;
    op.mem_budget = resolver_.hash_join_mem_budget();
    op.join_type = full ? HashJoinType::FullOuter
                   : type == JoinType::LeftOuter ? HashJoinType::LeftOuter
                                                 : HashJoinType::Inner;
    for (const auto& k : info.constraints) {
      if (k.op != Op::Equals || !k.seekable || k.in_list || k.expr || k.mask != build_mask) continue;
      if (for_assignment && where_[k.term].consumed) continue;
      // Keys compare under the built-in collations only: the hash must
      // agree with the comparison.
      const auto kind = k.collation.kind;
      if (kind == CollationSeq::Kind::Locale || kind == CollationSeq::Kind::Custom) return;
      if (!full) {
        if (indexed_column(info, k.column)) return;
        if (auto bcol = key_column_of(*k.other, bjt.internal_id); bcol && indexed_column(build, *bcol)) return;
      }
      op.join_keys.push_back(HashJoinKey{k.term, k.table_side_is_lhs ? BinaryExprSide::Rhs : BinaryExprSide::Lhs});
    }
    if (op.join_keys.empty()) return;
    op.materialize_build_input = materialize;
    // The build side: the build table's rows that pass its own terms, or
    // the rows of the join before the probe, which are written once and
    // read once more.
    const double B = materialize ? std::max(loops, 1.0) : std::max(build.rows * build.self_selectivity, 1.0);
    const double P = std::max(info.rows, 1.0);
    const auto spill = [](double x, double y) { return 2 * (std::ceil(x / 50) + std::ceil(y / 50)); };
    const double spill_rows = std::floor(static_cast<double>(op.mem_budget) / 100);
    const double cost = (materialize ? 2 : 1) * B * 0.003 + P * 0.004 + (B > spill_rows ? spill(B, P) : 0);
    const double probe_rows = P * info.self_selectivity;
    op.use_bloom_filter = probe_rows > 0 && probe_rows / B >= 2;
    if (!full && cost >= best.cost) return;
    Candidate c;
    c.hash = std::move(op);
    best = Priced{std::move(c), cost, P};
  }

  // Whether the join of the tables of `placed`, `rows` rows, can be the
  // build input of a hash join: rowid tables joined by inner joins, whose
  // rows the hash entries can carry as they are stored, few enough rows,
  // and no subquery that could read one of their rows.
  bool may_materialize(TableMask placed, double rows) const {
    if (rows > 200000 || !subqueries_.empty()) return false;
    for (size_t x = 0; x < infos_.size(); ++x) {
      if (!(placed & (TableMask{1} << x))) continue;
      const TableInfo& i = infos_[x];
      if (!i.bt || i.bt->is_strict || i.jt->indexed) return false;
      if (i.jt->join_info && (i.jt->join_info->join_type != JoinType::Inner || !i.jt->join_info->using_.empty())) {
        return false;
      }
      for (size_t pos : i.jt->col_used_mask) {
        if (pos < i.bt->columns.size() && i.bt->columns[pos].is_generated()) return false;
      }
    }
    return true;
  }

  // A union of one seek per branch of an OR term, when cheaper than `best`:
  // the branches' rowids merge in a row set, each row is read once.
  template <class Usable>
  void consider_union(const TableInfo& info, const Usable& usable, double loops, Priced& best) {
    const double R = info.rows;
    const double P = DEFAULT_PARAMS.rows_per_page;
    for (const auto& ot : info.ors) {
      if (where_[ot.term].consumed) continue;
      std::vector<UnionBranch> chosen;
      double cost = 0;
      for (const auto& bounds : ot.branches) {
        std::optional<std::pair<double, UnionBranch>> pick;
        auto offer = [&](std::shared_ptr<schema::Index> ix, const Constraint& k) {
          UnionBranch b;
          b.index = std::move(ix);
          if (k.in_list) {
            // One seek per value, each as an equality would be.
            const bool unique = !b.index || (b.index->unique && b.index->columns.size() == 1);
            const double n = static_cast<double>(k.in_values);
            const double per_value = unique ? 1.0 : std::max(R * k.selectivity / n, 1.0);
            b.in = &k;
            b.rows = std::max(per_value * n, 1.0);
            const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
            const IndexCostInfo ci{b.index ? b.index->columns.size() : 1,
                                   b.index ? std::max(P * info.width / k1, 1.0) : P, unique, true};
            const double c = n * estimate_cost_for_scan_or_seek(ci, SeekShape{1, true, per_value}, false, 1, R);
            if (!pick || c < pick->first) pick = {c, std::move(b)};
            return;
          }
          size_t key = 0;  // the key column the bounds apply to
          if (k.op == Op::Equals) {
            b.eq = &k;
            key = 1;
            // The branch's equalities on the index's next key columns.
            while (b.index && key < b.index->columns.size()) {
              const Constraint* next = nullptr;
              for (const auto& o : bounds) {
                if (usable(o) && !o.in_list && o.op == Op::Equals && usable_on(info, *b.index, o, key)) {
                  next = &o;
                  break;
                }
              }
              if (!next) break;
              b.more_eqs.push_back(next);
              ++key;
            }
          }
          if (k.op != Op::Equals || (b.index && key < b.index->columns.size())) {
            // Both bounds of the branch on the same key, where it has them.
            for (const auto& o : bounds) {
              if (!usable(o) || o.in_list || o.op == Op::Equals) continue;
              if (b.index ? !usable_on(info, *b.index, o, key) : (key > 0 || o.column != k.column)) continue;
              auto& slot = (o.op == Op::Greater || o.op == Op::GreaterEquals) ? b.lower : b.upper;
              if (!slot) slot = &o;
            }
          }
          const size_t eq_columns = b.eq ? 1 + b.more_eqs.size() : 0;
          const bool unique = !b.index || (b.index->unique && b.index->columns.size() == eq_columns);
          double rows = R;
          if (b.eq) rows *= b.eq->selectivity;
          for (const auto* e : b.more_eqs) rows *= e->selectivity;
          if (b.lower) rows *= b.lower->selectivity;
          if (b.upper) rows *= b.upper->selectivity;
          rows = (b.eq && unique) ? 1.0 : std::max(rows, 1.0);
          b.rows = rows;
          const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
          const IndexCostInfo ci{b.index ? b.index->columns.size() : 1,
                                 b.index ? std::max(P * info.width / k1, 1.0) : P, unique, true};
          const double c = estimate_cost_for_scan_or_seek(ci, SeekShape{eq_columns, true, rows}, false, 1, R);
          if (!pick || c < pick->first) pick = {c, std::move(b)};
        };
        for (const auto& k : bounds) {
          if (!usable(k) || !k.column) {
            if (usable(k) && !k.column) offer(nullptr, k);
            continue;
          }
          for (const auto& ix : info.indexes) {
            if (ix->index_method || ix->where_clause || ix->columns.empty() || info.indexed_by) continue;
            if (usable_on(info, *ix, k, 0)) offer(ix, k);
          }
        }
        if (!pick) {
          chosen.clear();
          break;
        }
        cost += pick->first;
        chosen.push_back(std::move(pick->second));
      }
      if (chosen.empty()) continue;
      double miss = 1;
      double sum = 0;
      for (const auto& b : chosen) {
        miss *= 1 - std::min(b.rows / std::max(R, 1.0), 1.0);
        sum += b.rows;
      }
      const double rows = std::max(R * (1 - miss), 1.0);
      const double total = loops * (cost + 2 * DEFAULT_PARAMS.cpu_cost_per_row * sum +
                                    std::max(R / P, 1.0) * rows / std::max(R, 1.0) + rows * DEFAULT_PARAMS.cpu_cost_per_row);
      if (total >= best.cost - 1e-9) continue;
      Candidate c;
      c.branches = std::move(chosen);
      best = Priced{std::move(c), total, rows};
    }
  }

  // An intersection of seeks, one per AND-ed term that compares a column
  // with a constant and leads a different index (or bounds the rowid),
  // when cheaper than `best`: only the rowids every seek found are read.
  // One index whose key columns two of the terms fill serves them better
  // with a single seek, and vetoes the intersection.
  template <class Usable>
  void consider_intersection(const TableInfo& info, const Usable& usable, double loops, Priced& best) {
    const double R = info.rows;
    const double P = DEFAULT_PARAMS.rows_per_page;
    struct Found {
      const Constraint* k;
      std::shared_ptr<schema::Index> index;  // null: the rowid
    };
    std::vector<Found> found;
    for (const auto& k : info.constraints) {
      if (!usable(k) || k.in_list || k.expr || k.mask != 0 || !is_seek_op(k.op)) continue;
      if (!k.column) {
        found.push_back(Found{&k, nullptr});
        continue;
      }
      for (const auto& ix : info.indexes) {
        if (ix->index_method || ix->columns.empty() || ix->columns[0].pos_in_table != *k.column) continue;
        if (usable_on(info, *ix, k, 0)) found.push_back(Found{&k, ix});
        break;
      }
    }
    if (found.size() < 2) return;
    for (const auto& ix : info.indexes) {
      if (ix->index_method) continue;
      size_t count = 0;
      std::optional<size_t> lowest;  // the lowest key position an earlier candidate holds
      for (const auto& f : found) {
        if (!f.k->column) continue;
        std::optional<size_t> pos;
        for (size_t j = 0; j < ix->columns.size() && !pos; ++j) {
          if (ix->columns[j].pos_in_table == *f.k->column) pos = j;
        }
        if (!pos) continue;
        if (*pos == 0 || (lowest && *lowest < *pos)) ++count;
        lowest = lowest ? std::min(*lowest, *pos) : *pos;
      }
      if (count >= 2) return;
    }
    std::vector<Found> kept;
    for (const auto& f : found) {
      bool dup = false;
      for (const auto& k : kept) dup = dup || (f.index && k.index == f.index);
      if (!dup) kept.push_back(f);
    }
    if (kept.size() < 2) return;
    std::vector<UnionBranch> chosen;
    double cost = 0;
    double sum = 0;
    double hit = 1;
    for (const auto& f : kept) {
      UnionBranch b;
      b.index = f.index;
      if (f.k->op == Op::Equals) {
        b.eq = f.k;
      } else if (f.k->op == Op::Greater || f.k->op == Op::GreaterEquals) {
        b.lower = f.k;
      } else {
        b.upper = f.k;
      }
      const bool unique = !b.index || b.index->unique;
      const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
      const IndexCostInfo ci{b.index ? b.index->columns.size() : 1, b.index ? std::max(P * info.width / k1, 1.0) : P,
                             unique, true};
      double rows = (b.eq && unique && (!b.index || b.index->columns.size() == 1)) ? 1.0
                                                                                   : std::max(R * f.k->selectivity, 1.0);
      b.rows = rows;
      cost += estimate_cost_for_scan_or_seek(ci, SeekShape{b.eq ? size_t{1} : 0, true, rows}, false, 1, R);
      sum += rows;
      hit *= std::min(rows / std::max(R, 1.0), 1.0);
      chosen.push_back(std::move(b));
    }
    const double rows = std::max(R * hit, 1.0);
    const double total = loops * (cost + 1.5 * DEFAULT_PARAMS.cpu_cost_per_row * sum +
                                  std::max(R / P, 1.0) * rows / std::max(R, 1.0));
    if (total >= best.cost - 1e-9) return;
    Candidate c;
    c.branches = std::move(chosen);
    c.intersect = true;
    best = Priced{std::move(c), total, rows};
  }

  // One seek per value of an IN list, on the rowid or an index's first
  // column, when it beats the current access and the IN tests it leaves.
  template <class Usable>
  Result<void> consider_in_seek(const TableInfo& info, const Usable& usable, double loops, Priced& best) {
    const double R = info.rows;
    const double P = DEFAULT_PARAMS.rows_per_page;
    double values = 0;
    for (const auto& k : info.constraints) {
      if (k.in_list && k.seekable && !best.candidate.consumes(k.term)) values += static_cast<double>(k.in_values);
    }
    if (values == 0) return {};
    double bound = best.cost + loops * best.rows * values * DEFAULT_PARAMS.cpu_cost_per_row;
    const double depth = btree_depth(R);
    std::optional<Priced> chosen;
    auto price_one = [&](const Constraint& k, std::shared_ptr<schema::Index> ix, double V, double E, bool covering) {
      const double probes = loops * static_cast<double>(k.in_values);
      const double rho = DEFAULT_PARAMS.rescan_factor;
      const double l = std::max(V / E, 1.0);
      double descent = 0;
      double leaf = 0;
      if (std::abs(V - R) < 1) {
        descent = probes > 1 ? depth + rho * depth * (probes - 1) : depth;
        leaf = probes > 1 ? l + rho * (probes - 1) * l : l;
      } else {
        descent = depth * probes;
        leaf = V <= 1 ? 0 : (probes > 1 ? l + rho * (probes - 1) * l : l);
      }
      const double fetches = covering ? 0 : probes * (V / std::max(R, 1.0)) * std::max(R / P, 1.0);
      const double cost = std::max(DEFAULT_PARAMS.seek_cost * probes + DEFAULT_PARAMS.cpu_cost_per_row * probes * V +
                                       descent + leaf + fetches - DEFAULT_PARAMS.index_cost_discount,
                                   0.001);
      if (cost >= bound) return;
      bound = cost;
      Candidate c;
      c.index = std::move(ix);
      c.in = &k;
      chosen = Priced{std::move(c), cost, std::max(R * k.selectivity, 1.0)};
    };
    for (const auto& ix : info.indexes) {
      if (ix->index_method || ix->where_clause || ix->columns.empty()) continue;
      const double V = ix->unique && ix->columns.size() == 1
                           ? 1.0
                           : std::max(std::sqrt(R * DEFAULT_PARAMS.eq_selectivity_index_no_stats), 1.0);
      const double E = std::max(P * info.width / (static_cast<double>(ix->columns.size()) + 1), 1.0);
      const bool covering = info.jt->index_is_covering(*ix);
      for (const auto& k : info.constraints) {
        if (k.in_list && usable(k) && usable_on(info, *ix, k, 0)) price_one(k, ix, V, E, covering);
      }
    }
    for (const auto& k : info.constraints) {
      if (k.in_list && usable(k) && !k.column) price_one(k, nullptr, 1.0, P, false);
    }
    if (chosen) best = std::move(*chosen);
    return {};
  }

  // An inner loop with equalities on columns no index leads with reads its
  // table once per execution into an index over those columns (and the
  // rowid) instead of scanning it for every outer row.
  std::optional<Candidate> automatic_index(size_t t, TableMask placed) {
    const TableInfo& info = infos_[t];
    const JoinedTable& jt = *info.jt;
    // A materialized subquery's rows sit in an ephemeral rowid table with
    // the subquery's columns.
    const auto* sq = info.bt ? nullptr : jt.table.subquery();
    if (!info.bt && !sq) return std::nullopt;
    const std::string& name = sq ? (*sq)->name : info.bt->name;
    const auto& columns = sq ? (*sq)->columns : info.bt->columns;
    const bool strict = !sq && info.bt->is_strict;
    auto ix = std::make_shared<schema::Index>();
    ix->name = fmt::format("ephemeral_{}_{}", name, jt.internal_id.id);
    ix->table_name = name;
    ix->ephemeral = true;
    ix->has_rowid = true;
    Candidate c;
    const TableMask self = TableMask{1} << t;
    for (const auto& k : info.constraints) {
      if (!k.seekable || k.in_list || k.op != Op::Equals || !k.column || where_[k.term].consumed) continue;
      if ((k.mask & self) || (k.mask & ~placed) || *k.column >= columns.size()) continue;
      const auto& col = columns[*k.column];
      if (col.is_generated() || (!sq && encoded(info, *k.column))) continue;
      const auto coll = col.declared_collation().value_or(CollationSeq::binary());
      if (k.collation != coll || !affinity_fits(k.affinity, col.affinity_with_strict(strict))) continue;
      bool dup = false;
      for (const auto& ic : ix->columns) dup = dup || ic.pos_in_table == *k.column;
      if (dup) continue;
      schema::IndexColumn ic;
      ic.name = col.name.value_or("");
      ic.pos_in_table = *k.column;
      ic.collation = coll;
      ix->columns.push_back(std::move(ic));
      c.eqs.push_back(&k);
    }
    if (c.eqs.empty()) return std::nullopt;
    c.index = std::move(ix);
    if (sq) {
      // Every column follows the keys: a subquery may be written straight
      // into the index and its rows read back from there.
      auto& index = *c.index;
      for (size_t pos = 0; pos < columns.size(); ++pos) {
        bool dup = false;
        for (const auto& ic : index.columns) dup = dup || ic.pos_in_table == pos;
        if (dup) continue;
        schema::IndexColumn ic;
        ic.name = columns[pos].name.value_or("");
        ic.pos_in_table = pos;
        ic.collation = columns[pos].declared_collation().value_or(CollationSeq::binary());
        index.columns.push_back(std::move(ic));
      }
      return c;
    }
    // The other columns the query reads follow, so that the matches need
    // no read of the table row.
    const auto& bt = *info.bt;
    auto& index = *c.index;
    for (size_t pos : jt.col_used_mask) {
      if (pos >= bt.columns.size()) continue;
      const auto& col = bt.columns[pos];
      if (col.is_rowid_alias() || col.is_generated() || encoded(info, pos)) continue;
      bool dup = false;
      for (const auto& ic : index.columns) dup = dup || ic.pos_in_table == pos;
      if (dup) continue;
      schema::IndexColumn ic;
      ic.name = col.name.value_or("");
      ic.pos_in_table = pos;
      ic.collation = col.declared_collation().value_or(CollationSeq::binary());
      index.columns.push_back(std::move(ic));
    }
    return c;
  }

  SeekConstraintTerm term_of(const Constraint& k) const { return {k.op, *k.other, k.affinity}; }

  void consume(const Constraint* k) {
    if (k) where_[k->term].consumed = true;
  }

  void write(JoinedTable& jt, const Candidate& c, IterationDirection dir) {
    if (c.method) {
      if (c.method->match.consumed_where_term) where_[*c.method->match.consumed_where_term].consumed = true;
      jt.op = Operation{c.method->to_query()};
      return;
    }
    if (c.hash) {
      for (const auto& key : c.hash->join_keys) where_[key.where_clause_idx].consumed = true;
      jt.op = Operation{*c.hash};
      return;
    }
    if (c.implied) {
      for (size_t term : *c.implied) where_[term].consumed = true;
    }
    if (c.index_walk) {
      jt.op = Operation{Scan{Scan::BTreeTable{dir, c.index}}};
      return;
    }
    if (!c.branches.empty()) {
      MultiIndexScanOp op;
      const auto& front = c.branches.front();
      op.where_term_idx = front.in ? front.in->term : front.eq ? front.eq->term : front.lower ? front.lower->term
                                                                                              : front.upper->term;
      op.set_op = SetOperation{SetOperation::Union{}};
      if (c.intersect) {
        SetOperation::Intersection inter;
        for (size_t i = 1; i < c.branches.size(); ++i) {
          const auto& b = c.branches[i];
          (void)inter.additional_consumed_terms.set(b.eq ? b.eq->term : b.lower ? b.lower->term : b.upper->term);
        }
        op.set_op = SetOperation{std::move(inter)};
      }
      for (const auto& b : c.branches) {
        if (b.in) {
          const auto& in = std::get<X::InList>(b.in->other->v);
          InSeekSource::LiteralList list;
          for (const auto& v : in.rhs) list.values.push_back(*v);
          list.affinity = b.in->affinity;
          MultiIndexBranch mb;
          mb.index = b.index;
          mb.access.v = MultiIndexBranchAccess::InSeek{InSeekSource{std::move(list)}};
          mb.estimated_rows = b.rows;
          op.branches.push_back(std::move(mb));
          continue;
        }
        std::vector<SeekRangeConstraint> cols;
        const auto order_of = [&](size_t key) {
          return b.index ? b.index->columns[key].order : ast::SortOrder::Asc;
        };
        if (b.eq && b.index) {
          SeekRangeConstraint rc;
          rc.sort_order = order_of(0);
          rc.eq = term_of(*b.eq);
          cols.push_back(std::move(rc));
          for (const auto* e : b.more_eqs) {
            SeekRangeConstraint more;
            more.sort_order = order_of(cols.size());
            more.eq = term_of(*e);
            cols.push_back(std::move(more));
          }
        } else if (b.eq) {
          // The rowid is sought as the range from the value to itself.
          SeekRangeConstraint rc;
          rc.lower_bound = SeekConstraintTerm{Op::GreaterEquals, *b.eq->other, b.eq->affinity};
          rc.upper_bound = SeekConstraintTerm{Op::LessEquals, *b.eq->other, b.eq->affinity};
          cols.push_back(std::move(rc));
        }
        if (b.lower || b.upper) {
          SeekRangeConstraint rc;
          rc.sort_order = order_of(cols.size());
          if (b.lower) rc.lower_bound = term_of(*b.lower);
          if (b.upper) rc.upper_bound = term_of(*b.upper);
          cols.push_back(std::move(rc));
        }
        MultiIndexBranch mb;
        mb.index = b.index;
        mb.access.v = MultiIndexBranchAccess::Seek{build_seek_def(std::move(cols), IterationDirection::Forwards,
                                                                  b.index != nullptr)};
        mb.estimated_rows = b.rows;
        op.branches.push_back(std::move(mb));
      }
      jt.op = Operation{std::move(op)};
      return;
    }
    if (c.in) {
      const auto& in = std::get<X::InList>(c.in->other->v);
      InSeekSource::LiteralList list;
      for (const auto& v : in.rhs) list.values.push_back(*v);
      list.affinity = c.in->affinity;
      jt.op = Operation{Search{Search::InSeek{c.index, InSeekSource{std::move(list)}}}};
      consume(c.in);
      return;
    }
    if (!c.index && !c.eqs.empty()) {
      jt.op = Operation{Search{Search::RowidEq{*c.eqs.front()->other}}};
      consume(c.eqs.front());
      return;
    }
    std::vector<SeekRangeConstraint> cols;
    for (size_t k = 0; k < c.eqs.size(); ++k) {
      SeekRangeConstraint rc;
      rc.sort_order = c.index->columns[k].order;
      rc.eq = term_of(*c.eqs[k]);
      cols.push_back(std::move(rc));
      consume(c.eqs[k]);
    }
    if (c.lower || c.upper) {
      SeekRangeConstraint rc;
      rc.sort_order = c.index ? c.index->columns[c.eqs.size()].order : ast::SortOrder::Asc;
      if (c.lower) rc.lower_bound = term_of(*c.lower);
      if (c.upper) rc.upper_bound = term_of(*c.upper);
      cols.push_back(std::move(rc));
      consume(c.lower);
      consume(c.upper);
    }
    SeekDef def = build_seek_def(std::move(cols), dir, c.index != nullptr);
    jt.op = Operation{Search{Search::Seek{c.index, std::move(def)}}};
  }

  TableReferences& tables_;
  std::vector<WhereTerm>& where_;
  const std::vector<NonFromClauseSubquery>& subqueries_;
  const Resolver& resolver_;
  std::vector<TableMask> term_masks_;
  std::vector<TableInfo> infos_;
  std::optional<OrderTarget> order_;
  bool order_satisfied_ = false;
  bool has_hash_join_ = false;
  bool allow_hash_joins_ = true;
  bool allow_subquery_indexes_ = false;
  bool method_candidates_ = false;
  // The terms each table's access marked consumed.
  std::vector<std::vector<size_t>> consumed_by_;
};

// Why a query with a FULL OUTER JOIN found no plan: the table can only be
// joined by a hash join on an equality of its ON clause with the one table
// before it.
std::optional<TolveError> full_outer_failure(const TableReferences& tables,
                                             const std::vector<NonFromClauseSubquery>& subqueries) {
  bool full = false;
  size_t outer = 0;
  for (const auto& jt : tables.joined_tables) {
    if (!jt.join_info) continue;
    full = full || jt.join_info->join_type == JoinType::FullOuter;
    if (jt.join_info->join_type == JoinType::FullOuter || jt.join_info->join_type == JoinType::LeftOuter) ++outer;
  }
  if (!full) return std::nullopt;
  const auto error = [](const char* m) { return TolveError(TolveError::Kind::PlanningError, m); };
  if (outer > 1) return error("FULL OUTER JOIN chaining is not yet supported");
  for (const auto& sq : subqueries) {
    if (sq.correlated) return error("FULL OUTER JOIN is not supported with correlated subqueries that reference the joined tables");
  }
  return error("FULL OUTER JOIN requires an equality condition in the ON clause");
}

SeekKey key_of(const std::optional<SeekConstraintTerm>& bound, SeekOp strict, SeekOp inclusive, SeekOp absent,
               Op strict_op) {
  if (!bound) return SeekKey{SeekKeyComponent{SeekKeyComponent::None{}}, absent, Affinity::Blob};
  return SeekKey{SeekKeyComponent{SeekKeyComponent::Expr{bound->expr}}, bound->op == strict_op ? strict : inclusive,
                 bound->affinity};
}

}  // namespace

SeekDef build_seek_def(std::vector<SeekRangeConstraint> columns, IterationDirection dir, bool nullable) {
  const bool fwd = dir == IterationDirection::Forwards;
  SeekDef def;
  def.iter_dir = dir;
  const SeekKey eq_start{SeekKeyComponent{SeekKeyComponent::None{}}, fwd ? SeekOp::ge(true) : SeekOp::le(true),
                         Affinity::Blob};
  const SeekKey eq_end{SeekKeyComponent{SeekKeyComponent::None{}}, fwd ? SeekOp::gt() : SeekOp::lt(), Affinity::Blob};
  if (columns.empty() || columns.back().eq) {
    def.prefix = std::move(columns);
    def.start = eq_start;
    def.end = eq_end;
    return def;
  }
  SeekRangeConstraint last = std::move(columns.back());
  columns.pop_back();
  def.prefix = std::move(columns);
  const bool asc = last.sort_order == ast::SortOrder::Asc;
  // Which bound opens the scan: the lower one when walking the column up.
  const bool lower_first = fwd == asc;
  const auto& first = lower_first ? last.lower_bound : last.upper_bound;
  const auto& second = lower_first ? last.upper_bound : last.lower_bound;
  const Op first_strict = lower_first ? Op::Greater : Op::Less;
  const Op second_strict = lower_first ? Op::Less : Op::Greater;
  if (fwd) {
    def.start = key_of(first, SeekOp::gt(), SeekOp::ge(false), SeekOp::ge(false), first_strict);
    def.end = key_of(second, SeekOp::ge(false), SeekOp::gt(), SeekOp::gt(), second_strict);
  } else {
    def.start = key_of(first, SeekOp::lt(), SeekOp::le(false), SeekOp::le(false), first_strict);
    def.end = key_of(second, SeekOp::le(false), SeekOp::lt(), SeekOp::lt(), second_strict);
  }
  if (nullable) {
    // NULL sorts below every value: a range without a lower bound stops
    // short of the NULL entries, wherever the walk meets them.
    const SeekKeyComponent null{SeekKeyComponent::Null{}};
    if (lower_first && !first) def.start = SeekKey{null, fwd ? SeekOp::gt() : SeekOp::lt(), Affinity::Blob};
    if (!lower_first && !second) def.end = SeekKey{null, fwd ? SeekOp::ge(false) : SeekOp::le(false), Affinity::Blob};
  }
  return def;
}

Result<void> choose_access_paths(TableReferences& tables, std::vector<WhereTerm>& where,
                                 const std::vector<JoinOrderMember>& join_order,
                                 const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver) {
  AccessPlanner planner(tables, where, subqueries, resolver);
  QTRY_VOID(planner.prepare());
  planner.forbid_hash_joins();
  TableMask placed = 0;
  double rows = 1;
  for (size_t pos = 0; pos < join_order.size(); ++pos) {
    const size_t t = join_order[pos].original_idx;
    QTRY_VOID(planner.assign(t, placed, pos == 0, rows));
    const auto step = QTRY(planner.price(t, placed, rows));
    if (step) rows = step->rows;
    placed |= TableMask{1} << t;
  }
  return {};
}

Result<std::optional<double>> optimize_join_order(TableReferences& tables, std::vector<WhereTerm>& where,
                                                  std::vector<JoinOrderMember>& join_order,
                                                  const std::vector<NonFromClauseSubquery>& subqueries,
                                                  const Resolver& resolver, std::vector<OrderTerm>* order_by,
                                                  bool index_methods) {
  const size_t n = tables.joined_tables.size();
  if (n == 0) return std::optional<double>{};
  if (n > kMaxJoinedTables) {
    return Err(TolveError::parse(fmt::format("Only up to {} tables can be joined", kMaxJoinedTables)));
  }
  simplify_outer_joins(tables, where);
  AccessPlanner planner(tables, where, subqueries, resolver);
  if (index_methods && n > 1) planner.allow_index_methods();
  QTRY_VOID(planner.prepare());
  planner.allow_subquery_indexes();
  if (order_by && !order_by->empty()) QTRY_VOID(planner.set_order_target(*order_by));
  std::vector<TableMask> must_follow(n);
  for (size_t t = 0; t < n; ++t) must_follow[t] = planner.must_follow(t);
  const PriceJoinStep price = [&](size_t rhs, TableMask placed, double loops) {
    return planner.price(rhs, placed, loops);
  };
  std::vector<double> start_values;
  if (n > kExhaustiveJoinLimit) start_values = planner.start_values(must_follow);
  // One table has no order to weigh: its price is the plan, as the search
  // would find it, without the search's bookkeeping.
  Result<JoinOrderChoice> chosen = JoinOrderChoice{};
  if (n == 1) {
    const auto step = QTRY(planner.price(0, 0, 1.0));
    if (step) chosen = JoinOrderChoice{{0}, step->cost, step->rows};
    else chosen = Err(TolveError(TolveError::Kind::PlanningError, "No valid query plan found"));
  } else {
    chosen = compute_best_join_order(n, must_follow, price, 1.0, start_values.empty() ? nullptr : &start_values);
  }
  if (!chosen && chosen.error().kind() == TolveError::Kind::PlanningError) {
    if (auto full = full_outer_failure(tables, subqueries)) return Err(std::move(*full));
  }
  const JoinOrderChoice choice = QTRY(std::move(chosen));
  join_order.clear();
  TableMask placed = 0;
  double rows = 1;
  for (size_t pos = 0; pos < n; ++pos) {
    const size_t t = choice.order[pos];
    const JoinedTable& jt = tables.joined_tables[t];
    join_order.push_back(JoinOrderMember{jt.internal_id, t, is_outer_join(jt)});
    QTRY_VOID(planner.assign(t, placed, pos == 0, rows));
    // The last table's row count feeds no further step: pricing it again
    // would only repeat the search for its access (a single-table statement
    // would search three times).
    if (pos + 1 == n) break;
    const auto step = QTRY(planner.price(t, placed, rows));
    if (step) rows = step->rows;
    placed |= TableMask{1} << t;
  }
  if (planner.has_hash_join()) {
    // A hash join's build table has no loop of its own: its rows come with
    // the matches of its probe table.
    std::erase_if(join_order, [&](const JoinOrderMember& m) {
      for (const auto& jt : tables.joined_tables) {
        // A materialized build input takes the tables before its probe
        // out of the loops once it is emitted.
        if (const auto* h = jt.op.hash_join(); h && !h->materialize_build_input && h->build_table_idx == m.original_idx) {
          return true;
        }
      }
      return false;
    });
  }
  // The rows come out in the wanted order: no sort.
  if (order_by && planner.order_satisfied()) order_by->clear();
  return std::optional<double>{choice.rows};
}

}  // namespace quarn_core::translate
