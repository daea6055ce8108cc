#include "quarn_core/translate/access_path.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr_affinity.h"
#include "quarn_core/translate/expr_collation.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"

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
};

const X& unwrap(const X& e) {
  const X* p = &e;
  while (const auto* par = p->as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = par->exprs[0].get();
  }
  return *p;
}

// The key column of table `id` the expression reads directly: a column
// (none for the rowid alias, which is the rowid) or the rowid.
std::optional<std::optional<size_t>> key_column_of(const X& e, TableInternalId id) {
  const X& u = unwrap(e);
  if (const auto* c = u.as<X::Column>(); c && c->table == id) {
    if (c->is_rowid_alias) return std::optional<size_t>{};
    return std::optional<size_t>{c->column};
  }
  if (const auto* r = u.as<X::RowId>(); r && r->table == id) return std::optional<size_t>{};
  return std::nullopt;
}

// Without the parentheses and COLLATE clauses around it.
const X& unwrap_collate(const X& e) {
  const X* p = &e;
  for (;;) {
    if (const auto* par = p->as<X::Parenthesized>(); par && par->exprs.size() == 1) {
      p = par->exprs[0].get();
    } else if (const auto* c = p->as<X::Collate>()) {
      p = c->expr.get();
    } else {
      return *p;
    }
  }
}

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

class Chooser {
 public:
  Chooser(TableReferences& tables, std::vector<WhereTerm>& where, const std::vector<JoinOrderMember>& order,
          const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver)
      : tables_(tables), where_(where), order_(order), subqueries_(subqueries), resolver_(resolver) {}

  Result<void> run() {
    for (size_t pos = 0; pos < order_.size(); ++pos) QTRY_VOID(choose(pos));
    return {};
  }

 private:
  // Whether every table `e` reads is placed before join position `pos`.
  Result<bool> placed_before(const X& e, size_t pos) {
    const BitSet mask = QTRY(table_mask_from_expr(e, tables_, subqueries_));
    for (size_t k = pos; k < order_.size(); ++k) {
      if (mask.contains(order_[k].original_idx)) return false;
    }
    return true;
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
    if (!usage || usage->first != jt.internal_id || usage->second.empty()) return std::nullopt;
    return normalize_expr_for_index_matching(u, jt, tables_);
  }

  Result<std::vector<Constraint>> constraints_for(size_t pos) {
    const JoinedTable& jt = tables_.joined_tables[order_[pos].original_idx];
    const bool outer = jt.join_info && (jt.join_info->join_type == JoinType::LeftOuter ||
                                        jt.join_info->join_type == JoinType::FullOuter);
    std::vector<Constraint> out;
    for (size_t i = 0; i < where_.size(); ++i) {
      const WhereTerm& t = where_[i];
      if (t.consumed) continue;
      // An ON term of an outer join restricts only that join's table; the
      // table of an outer join is sought only with its own ON terms, so the
      // WHERE terms still judge its NULL row.
      if (t.from_outer_join ? *t.from_outer_join != jt.internal_id : outer) continue;
      const X& e = unwrap(t.expr);
      if (const auto* b = e.as<X::Binary>(); b && is_seek_op(b->op)) {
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
          if (QTRY(expr_vector_size(other)) != 1) break;
          if (!QTRY(placed_before(other, pos))) continue;
          const Affinity aff = comparison_affinity(get_expr_affinity_info(mine, &tables_, &resolver_),
                                                   get_expr_affinity_info(other, &tables_, &resolver_));
          const CollationSeq coll = side == 0 ? QTRY(comparison_collation(mine, other))
                                              : QTRY(comparison_collation(other, mine));
          out.push_back(Constraint{i, *col, std::move(key_expr), side == 0 ? b->op : flip(b->op), &other, aff, coll,
                                   false});
          break;
        }
      } else if (const auto* in = e.as<X::InList>(); in && !in->not_ && !in->rhs.empty()) {
        auto col = key_column_of(*in->lhs, jt.internal_id);
        if (!col) continue;
        bool ok = true;
        Affinity aff = get_expr_affinity_info(*in->lhs, &tables_, &resolver_).affinity;
        for (const auto& v : in->rhs) {
          if (QTRY(expr_vector_size(*v)) != 1 || !QTRY(placed_before(*v, pos))) ok = false;
        }
        if (!ok) continue;
        // The IN test compares each value under the left side's affinity
        // and collation.
        const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(*in->lhs, tables_, resolver_.symbol_table()));
        CollationSeq coll = parts.explicit_collation   ? *parts.explicit_collation
                            : parts.column_collation ? *parts.column_collation
                                                     : CollationSeq::binary();
        if (!get_expr_affinity_info(*in->lhs, &tables_, &resolver_).has_affinity) aff = Affinity::Blob;
        out.push_back(Constraint{i, *col, std::nullopt, Op::Equals, &e, aff, coll, true});
      }
    }
    return out;
  }

  struct Candidate {
    std::shared_ptr<schema::Index> index;  // null: the rowid
    std::vector<const Constraint*> eqs;
    const Constraint* lower = nullptr;
    const Constraint* upper = nullptr;
    const Constraint* in = nullptr;
    // Higher is better: rowid equality, unique full equality, equality
    // columns, ranges, IN.
    int rank() const {
      if (in) return 1;
      int r = static_cast<int>(eqs.size()) * 4;
      if (!index && !eqs.empty()) return 1000;
      if (index && index->unique && eqs.size() == index->columns.size()) r += 500;
      if (lower || upper) r += (lower && upper) ? 3 : 2;
      if (!index && !eqs.empty()) r += 1;
      return r;
    }
  };

  Result<void> choose(size_t pos) {
    JoinedTable& jt = tables_.joined_tables[order_[pos].original_idx];
    const auto* btp = jt.table.btree();
    if (!btp || !(*btp)->has_rowid) return {};
    const auto& bt = **btp;
    if (!jt.op.scan() || !std::holds_alternative<Scan::BTreeTable>(jt.op.scan()->v)) return {};
    const auto constraints = QTRY(constraints_for(pos));

    bool not_indexed = false;
    std::optional<std::string> indexed_by;
    if (jt.indexed) {
      if (std::holds_alternative<ast::Indexed::NotIndexed>(jt.indexed->v)) {
        not_indexed = true;
      } else {
        indexed_by = std::get<ast::Indexed::IndexedBy>(jt.indexed->v).name.value;
      }
    }
    std::vector<std::shared_ptr<schema::Index>> indexes;
    const auto schema = QTRY(resolver_.schema_of(jt.database_id));
    if (!not_indexed && schema) indexes = schema->get_indices(bt.name);
    // A column of a custom type stores its values encoded: a key would have
    // to be encoded the same way before it could be sought.
    const auto encoded = [&](size_t column) {
      return bt.is_strict && schema && schema->get_type_def(bt.columns[column].ty_str, true) != nullptr;
    };
    if (indexed_by) {
      std::shared_ptr<schema::Index> named;
      const std::string want = util::normalize_ident(*indexed_by);
      for (const auto& ix : indexes) {
        if (!ix->index_method && util::normalize_ident(ix->name) == want) named = ix;
      }
      if (!named) return Err(TolveError::parse(fmt::format("no such index: {}", *indexed_by)));
      if (named->where_clause) return Err(TolveError::parse("no query solution"));
      indexes = {named};
    }

    std::optional<Candidate> best;
    auto consider = [&](Candidate c) {
      if (c.eqs.empty() && !c.lower && !c.upper && !c.in) return;
      if (!best || c.rank() > best->rank()) best = std::move(c);
    };
    // The rowid: an equality, else a range, else an IN list.
    if (!indexed_by) {
      Candidate rowid;
      for (const auto& k : constraints) {
        if (k.column || k.expr) continue;
        if (k.in_list) {
          if (!rowid.in) rowid.in = &k;
        } else if (k.op == Op::Equals) {
          if (rowid.eqs.empty()) rowid.eqs.push_back(&k);
        } else if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
          if (!rowid.lower) rowid.lower = &k;
        } else if (!rowid.upper) {
          rowid.upper = &k;
        }
      }
      if (!rowid.eqs.empty()) {
        rowid.lower = rowid.upper = nullptr;
        rowid.in = nullptr;
      } else if (rowid.lower || rowid.upper) {
        rowid.in = nullptr;
      }
      consider(std::move(rowid));
    }
    for (const auto& ix : indexes) {
      if (ix->index_method || ix->where_clause || ix->columns.empty()) continue;
      Candidate c;
      c.index = ix;
      auto usable = [&](const Constraint& k, size_t key) {
        const auto& ic = ix->columns[key];
        if (ic.pos_in_table == schema::IndexColumn::kExpression) {
          // The key's stored form keeps its written COLLATE and parentheses.
          if (!k.expr || !ic.expr || !util::exprs_are_equivalent(unwrap_collate(**ic.expr), *k.expr)) return false;
          return k.collation == ic.collation.value_or(CollationSeq::binary());
        }
        if (k.expr || k.column != ic.pos_in_table) return false;
        if (encoded(ic.pos_in_table)) return false;
        const auto& col = bt.columns[ic.pos_in_table];
        if (!affinity_fits(k.affinity, col.affinity_with_strict(bt.is_strict))) return false;
        return k.collation == ic.collation.value_or(CollationSeq::binary());
      };
      size_t key = 0;
      for (; key < ix->columns.size(); ++key) {
        const Constraint* eq = nullptr;
        for (const auto& k : constraints) {
          if (!k.in_list && k.op == Op::Equals && usable(k, key)) {
            eq = &k;
            break;
          }
        }
        if (!eq) break;
        c.eqs.push_back(eq);
      }
      if (key < ix->columns.size()) {
        for (const auto& k : constraints) {
          if (k.in_list || k.op == Op::Equals || !usable(k, key)) continue;
          if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
            if (!c.lower) c.lower = &k;
          } else if (!c.upper) {
            c.upper = &k;
          }
        }
      }
      if (c.eqs.empty() && !c.lower && !c.upper) {
        for (const auto& k : constraints) {
          if (k.in_list && usable(k, 0)) {
            c.in = &k;
            break;
          }
        }
      }
      if (indexed_by && c.eqs.empty() && !c.lower && !c.upper && !c.in) {
        // The named index is read even without a usable term.
        jt.op = Operation{Scan{Scan::BTreeTable{IterationDirection::Forwards, ix}}};
        return {};
      }
      consider(std::move(c));
    }
    if (!best && pos > 0 && !jt.indexed) best = automatic_index(jt, bt, constraints, encoded);
    if (!best) return {};
    assign(jt, *best);
    return {};
  }

  // An inner loop with equalities on columns no index leads with reads its
  // table once per execution into an index over those columns (and the
  // rowid) instead of scanning it for every outer row.
  template <class Encoded>
  static std::optional<Candidate> automatic_index(const JoinedTable& jt, const schema::BTreeTable& bt,
                                                  const std::vector<Constraint>& constraints, const Encoded& encoded) {
    auto ix = std::make_shared<schema::Index>();
    ix->name = fmt::format("ephemeral_{}_{}", bt.name, jt.internal_id.id);
    ix->table_name = bt.name;
    ix->ephemeral = true;
    ix->has_rowid = true;
    Candidate c;
    for (const auto& k : constraints) {
      if (k.in_list || k.op != Op::Equals || !k.column) continue;
      const auto& col = bt.columns[*k.column];
      if (col.is_generated() || encoded(*k.column)) continue;
      const auto coll = col.declared_collation().value_or(CollationSeq::binary());
      if (k.collation != coll || !affinity_fits(k.affinity, col.affinity_with_strict(bt.is_strict))) continue;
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
    return c;
  }

  SeekConstraintTerm term_of(const Constraint& k) const { return {k.op, *k.other, k.affinity}; }

  void consume(const Constraint* k) {
    if (k) where_[k->term].consumed = true;
  }

  void assign(JoinedTable& jt, const Candidate& c) {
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
    SeekDef def = build_seek_def(std::move(cols), IterationDirection::Forwards, c.index != nullptr);
    jt.op = Operation{Search{Search::Seek{c.index, std::move(def)}}};
  }

  TableReferences& tables_;
  std::vector<WhereTerm>& where_;
  const std::vector<JoinOrderMember>& order_;
  const std::vector<NonFromClauseSubquery>& subqueries_;
  const Resolver& resolver_;
};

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
  return Chooser(tables, where, join_order, subqueries, resolver).run();
}

}  // namespace quarn_core::translate
