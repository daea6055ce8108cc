#include "quarn_core/translate/optimizer/access_assignment.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/delivered_order.h"
#include "quarn_core/translate/optimizer/index_choice.h"
#include "quarn_core/translate/optimizer/seek_def.h"
#include "quarn_core/translate/optimizer/table_constraints.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/optimizer/virtual_table_plan.h"
#include "quarn_core/translate/planner.h"

namespace quarn_core::translate::access {

namespace {

// An inner loop with equalities on columns no index leads with reads its
// table once per execution into an index over those columns (and the
// rowid) instead of scanning it for every outer row.
std::optional<Candidate> automatic_index(const AccessPlanState& ap, size_t t, TableMask placed) {
  const TableInfo& info = ap.infos[t];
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
    if (!k.seekable || k.in_list || k.op != Op::Equals || !k.column || ap.where[k.term].consumed) continue;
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
  c.index = ix.get();
  c.automatic = std::move(ix);
  if (sq) {
    // Every column follows the keys: a subquery may be written straight
    // into the index and its rows read back from there.
    auto& index = *c.automatic;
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
  auto& index = *c.automatic;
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

SeekConstraintTerm term_of(const Constraint& k) { return {k.op, k.affinity, k.other}; }

void consume(AccessPlanState& ap, const Constraint* k) {
  if (k && !k->carried) ap.where[k->term].consumed = true;
}

// The operation shares the index the candidate names: its automatic one,
// else the table's own entry.
std::shared_ptr<schema::Index> shared_index(const TableInfo& info, const Candidate& c) {
  if (c.automatic || !c.index) return c.automatic;
  for (const auto& ix : info.indexes) {
    if (ix.get() == c.index) return ix;
  }
  return nullptr;
}

void write(AccessPlanState& ap, TableInfo& info, const Candidate& c, IterationDirection dir) {
  JoinedTable& jt = *info.jt;
  if (c.method) {
    if (c.method->match.consumed_where_term) ap.where[*c.method->match.consumed_where_term].consumed = true;
    jt.op = Operation{c.method->to_query()};
    return;
  }
  if (c.hash) {
    for (const auto& key : c.hash->join_keys) ap.where[key.where_clause_idx].consumed = true;
    jt.op = Operation{*c.hash};
    return;
  }
  if (c.implied) {
    for (size_t term : *c.implied) ap.where[term].consumed = true;
  }
  if (c.index_walk) {
    jt.op = Operation{Scan{Scan::BTreeTable{dir, shared_index(info, c)}}};
    return;
  }
  if (!c.branches.empty()) {
    MultiIndexScanOp op;
    const auto& front = c.branches.front();
    op.where_term_idx = front.in ? front.in->term : front.eq ? front.eq->term : front.lower ? front.lower->term
                                                                                            : front.upper->term;
    op.set_op = SetOperation{SetOperation::Union{}};
    // A union whose every seek tests its whole branch has tested the OR.
    if (!c.intersect && std::all_of(c.branches.begin(), c.branches.end(), [](const auto& b) { return b.exact; })) {
      ap.where[op.where_term_idx].consumed = true;
    }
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
        list.values = in.rhs;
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
        rc.lower_bound = SeekConstraintTerm{Op::GreaterEquals, b.eq->affinity, b.eq->other};
        rc.upper_bound = SeekConstraintTerm{Op::LessEquals, b.eq->affinity, b.eq->other};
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
    list.values = in.rhs;
    list.affinity = c.in->affinity;
    jt.op = Operation{Search{Search::InSeek{shared_index(info, c), InSeekSource{std::move(list)}}}};
    consume(ap, c.in);
    return;
  }
  if (!c.index && !c.eqs.empty()) {
    jt.op = Operation{Search{Search::RowidEq{c.eqs.front()->other}}};
    consume(ap, c.eqs.front());
    return;
  }
  std::vector<SeekRangeConstraint> cols;
  cols.reserve(c.eqs.size() + (c.lower || c.upper ? 1 : 0));
  for (size_t k = 0; k < c.eqs.size(); ++k) {
    SeekRangeConstraint rc;
    rc.sort_order = c.index->columns[k].order;
    rc.eq = term_of(*c.eqs[k]);
    cols.push_back(std::move(rc));
    consume(ap, c.eqs[k]);
  }
  if (c.lower || c.upper) {
    SeekRangeConstraint rc;
    rc.sort_order = c.index ? c.index->columns[c.eqs.size()].order : ast::SortOrder::Asc;
    if (c.lower) rc.lower_bound = term_of(*c.lower);
    if (c.upper) rc.upper_bound = term_of(*c.upper);
    cols.push_back(std::move(rc));
    consume(ap, c.lower);
    consume(ap, c.upper);
  }
  SeekDef def = build_seek_def(std::move(cols), dir, c.index != nullptr);
  jt.op = Operation{Search{Search::Seek{shared_index(info, c), std::move(def)}}};
}

// A FROM-clause subquery read by an inner loop is materialized once; an
// equality with the tables before it is then sought through an automatic
// index built from the materialized rows instead of a scan per outer row.
Result<void> assign_subquery(AccessPlanState& ap, size_t t, TableMask placed, bool first) {
  TableInfo& info = ap.infos[t];
  JoinedTable& jt = *info.jt;
  const auto* sq = jt.table.subquery();
  if (!sq || !(*sq)->plan || !ap.allow_subquery_indexes || first || jt.indexed || info.reads_outer_tables) return {};
  std::optional<Candidate> automatic = automatic_index(ap, t, placed);
  if (!automatic) return {};
  write(ap, info, *automatic, IterationDirection::Forwards);
  return {};
}

// The comparisons of a virtual table's columns with values that do not
// read it are offered to the table; usable are those whose value reads
// only tables placed before it. The table's answer makes some of them its
// filter arguments. An outer-joined table takes only its own ON terms.
Result<void> assign_virtual(AccessPlanState& ap, size_t t, const VirtualTable& vt, TableMask placed) {
  JoinedTable& jt = ap.tables.joined_tables[t];
  const TableMask self = TableMask{1} << t;
  std::vector<VirtualTableConstraint> found;
  for (size_t i = 0; i < ap.where.size(); ++i) {
    const WhereTerm& w = ap.where[i];
    if (w.consumed) continue;
    if (w.from_outer_join ? *w.from_outer_join != jt.internal_id : is_outer_join(jt)) continue;
    const auto offered = virtual_table_term(w.expr, jt);
    if (!offered) continue;
    const X* value = offered->value;
    const TableMask needs = value ? mask_bits(QTRY(table_mask_from_expr(*value, ap.tables, ap.subqueries))) : 0;
    // A table-function argument that reads the table itself stays offered,
    // unusable: the call cannot be made.
    if ((needs & self) && !hidden_column_term(w.expr, jt)) continue;
    found.push_back(
        VirtualTableConstraint{i, offered->column, offered->op, value, !(needs & self) && !(needs & ~placed)});
  }
  VirtualTablePlan plan = QTRY(plan_virtual_table_scan(vt, found));
  for (size_t term : plan.consumed_terms) ap.where[term].consumed = true;
  jt.op = Operation{Scan{std::move(plan.scan)}};
  return {};
}

}  // namespace

// Writes the access of table t, read after the tables of `placed`.
Result<void> assign_access(AccessPlanState& ap, size_t t, TableMask placed, bool first, double loops,
                           Priced* known) {
  TableInfo& info = ap.infos[t];
  JoinedTable& jt = *info.jt;
  if (const auto* vt = jt.table.virtual_table()) return assign_virtual(ap, t, **vt, placed);
  if (!info.bt) return assign_subquery(ap, t, placed, first);
  Priced p = known ? std::move(*known) : QTRY(best_access(ap, t, placed, loops, true));
  std::optional<IterationDirection> dir;
  if (first) dir = delivered_order(ap, t, p.candidate);
  if (dir) ap.order_satisfied = true;
  if (!p.candidate.has_key() && !p.candidate.index_walk) {
    if (dir == IterationDirection::Backwards) {
      jt.op = Operation{Scan{Scan::BTreeTable{IterationDirection::Backwards, nullptr}}};
      return {};
    }
    if (first || jt.indexed) return {};
    std::optional<Candidate> automatic = automatic_index(ap, t, placed);
    if (!automatic) return {};
    p.candidate = std::move(*automatic);
  }
  // Only a hash join's build table gives the terms its access consumed
  // back (below), and a hash join takes two tables: the record is kept
  // only where one may come.
  const bool record = ap.allow_hash_joins && ap.infos.size() > 1;
  std::vector<bool> before;
  if (record) {
    before.resize(ap.where.size());
    for (size_t i = 0; i < ap.where.size(); ++i) before[i] = ap.where[i].consumed;
  }
  write(ap, info, p.candidate, dir.value_or(IterationDirection::Forwards));
  if (record) {
    if (ap.consumed_by.size() < ap.infos.size()) ap.consumed_by.resize(ap.infos.size());
    for (size_t i = 0; i < ap.where.size(); ++i) {
      if (!before[i] && ap.where[i].consumed) ap.consumed_by[t].push_back(i);
    }
  }
  if (p.candidate.hash && !p.candidate.hash->materialize_build_input) {
    // The build side is read by the hash build, in no particular order,
    // and its rows meet every term of theirs again at the probe.
    const size_t b = p.candidate.hash->build_table_idx;
    ap.infos[b].jt->op = Operation::default_btree_scan();
    for (size_t i : ap.consumed_by[b]) ap.where[i].consumed = false;
    ap.consumed_by[b].clear();
  }
  if (p.candidate.hash) {
    ap.order_satisfied = false;
    ap.has_hash_join = true;
  }
  return {};
}

}  // namespace quarn_core::translate::access
