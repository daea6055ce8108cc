#include "quarn_core/translate/optimizer/access_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "quarn_common/thread_slot.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/optimizer/access_assignment.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/delivered_order.h"
#include "quarn_core/translate/optimizer/hash_join_choice.h"
#include "quarn_core/translate/optimizer/index_choice.h"
#include "quarn_core/translate/optimizer/join_order.h"
#include "quarn_core/translate/optimizer/join_start_values.h"
#include "quarn_core/translate/optimizer/outer_join.h"
#include "quarn_core/translate/optimizer/table_constraints.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/optimizer/unique_key_access.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate {

namespace access {
namespace {

bool is_full_outer(const JoinedTable& jt) {
  return jt.join_info && jt.join_info->join_type == JoinType::FullOuter;
}

// The table's row estimate and width, the indexes and index methods it may
// be read through, and its constraints.
Result<void> prepare_table(AccessPlanState& ap, size_t t) {
  TableInfo& info = ap.infos[t];
  JoinedTable& jt = ap.tables.joined_tables[t];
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
    info.schema = QTRY(ap.resolver.schema_of(jt.database_id));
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
      QTRY_VOID(prepare_indexes(ap, info));
      QTRY_VOID(prepare_index_methods(ap, t));
    }
  }
  QTRY_VOID(collect_constraints(ap, t));
  return {};
}

// The table list and the first table's constraint list of the thread's
// last planned FROM clause, for its next one: nearly every statement plans
// one and allocated both each time. Kept only while short, handed back
// emptied.
struct PlannerRooms {
  std::vector<TableInfo> infos;
  std::vector<Constraint> constraints;
};
constexpr size_t kMostRoomKept = 16;

template <class T>
void take_room(std::vector<T>& v, std::vector<T>& spare) {
  if (v.capacity() == 0 && spare.capacity() != 0) v = std::exchange(spare, {});
}

template <class T>
void keep_room(std::vector<T>& v, std::vector<T>& spare) {
  if (v.capacity() == 0 || v.capacity() > kMostRoomKept || spare.capacity() != 0) return;
  v.clear();
  spare = std::move(v);
}

// Plans the access of every table of one FROM clause: the constraints the
// WHERE and ON terms put on each table are gathered once; a table is then
// priced after any set of tables already placed, which join ordering uses
// to weigh orders, and finally given the access chosen for its place.
class AccessPlanner {
 public:
  AccessPlanner(TableReferences& tables, std::vector<WhereTerm>& where,
                const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver)
      : ap_(tables, where, subqueries, resolver) {}
  AccessPlanner(const AccessPlanner&) = delete;
  AccessPlanner& operator=(const AccessPlanner&) = delete;
  ~AccessPlanner() {
    if (auto* rooms = quarn_common::thread_slot<PlannerRooms>()) {
      if (!ap_.infos.empty()) keep_room(ap_.infos.front().constraints, rooms->constraints);
      keep_room(ap_.infos, rooms->infos);
    }
  }

  Result<void> prepare() {
    ap_.term_masks.resize(ap_.where.size());
    for (size_t i = 0; i < ap_.where.size(); ++i) {
      ap_.term_masks[i] = mask_bits(QTRY(table_mask_from_expr(ap_.where[i].expr, ap_.tables, ap_.subqueries)));
    }
    auto* rooms = quarn_common::thread_slot<PlannerRooms>();
    if (rooms) take_room(ap_.infos, rooms->infos);
    ap_.infos.resize(ap_.tables.joined_tables.size());
    if (rooms && !ap_.infos.empty()) take_room(ap_.infos.front().constraints, rooms->constraints);
    for (size_t t = 0; t < ap_.infos.size(); ++t) {
      QTRY_VOID(prepare_table(ap_, t));
      const TableMask self = TableMask{1} << t;
      for (TableMask m : ap_.term_masks) {
        if (m & self) ap_.infos[t].linked |= m & ~self;
      }
      ap_.infos[t].self_selectivity = self_selectivity(ap_, t);
    }
    return {};
  }

  size_t table_count() const { return ap_.infos.size(); }

  // The ORDER BY the query wants, when every term is a plain column (or
  // the rowid) of one table under NULL placement the B-trees give.
  Result<void> set_order_target(const std::vector<OrderTerm>& terms) { return access::set_order_target(ap_, terms); }

  bool order_satisfied() const { return ap_.order_satisfied; }

  // The tables that must be visited before table t: every table before an
  // outer, semi, anti or CROSS joined table or a table-valued function in
  // the FROM list, and the tables an outer join's ON terms read.
  TableMask must_follow(size_t t) const {
    const JoinedTable& jt = ap_.tables.joined_tables[t];
    TableMask m = 0;
    const bool fixed = (jt.join_info && (jt.join_info->join_type != JoinType::Inner || jt.join_info->no_reorder)) ||
                       jt.table.virtual_table() || ap_.infos[t].reads_outer_tables;
    if (fixed) m |= (TableMask{1} << t) - 1;
    if (is_outer_join(jt)) {
      for (size_t i = 0; i < ap_.where.size(); ++i) {
        if (ap_.where[i].from_outer_join == jt.internal_id) m |= ap_.term_masks[i];
      }
    }
    // A table function comes after the tables its arguments read.
    if (jt.table.virtual_table()) {
      for (size_t i = 0; i < ap_.where.size(); ++i) {
        if (hidden_column_term(ap_.where[i].expr, jt)) m |= ap_.term_masks[i];
      }
    }
    return m & ~(TableMask{1} << t);
  }

  Result<std::optional<JoinStep>> price(size_t t, TableMask placed, double loops) {
    last_.reset();
    Priced p = QTRY(best_access(ap_, t, placed, loops, false));
    const TableInfo& info = ap_.infos[t];
    if (is_full_outer(*info.jt) && !p.candidate.hash && !full_join_seek_ok(ap_, t, placed, p.candidate)) {
      return std::optional<JoinStep>{};
    }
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
      // A carried bound narrows the rows only as the seek it keys: as a
      // test it is the other table's own term, counted there.
      if (k.carried) continue;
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
    last_ = LastPriced{t, placed, loops, std::move(p)};
    return std::optional<JoinStep>{JoinStep{cost, std::max(rows, 1.0)}};
  }

  // Writes the access of table t, read after the tables of `placed`. The
  // access just priced for the outermost place is the one the assignment
  // would find while nothing is assigned and no term consumed (a single
  // table's statement prices, then assigns).
  Result<void> assign(size_t t, TableMask placed, bool first, double loops) {
    Priced* known = nullptr;
    if (placed == 0 && last_ && last_->t == t && last_->placed == 0 && last_->loops == loops &&
        std::none_of(ap_.where.begin(), ap_.where.end(), [](const WhereTerm& w) { return w.consumed; })) {
      known = &last_->priced;
    }
    auto done = assign_access(ap_, t, placed, first, loops, known);
    last_.reset();
    return done;
  }

  bool has_hash_join() const { return ap_.has_hash_join; }
  std::vector<double> start_values(const std::vector<TableMask>& must_follow) const {
    return greedy_start_values(ap_, must_follow);
  }
  // Row changes read their rows through one cursor per table.
  void forbid_hash_joins() { ap_.allow_hash_joins = false; }
  // SELECT materializes a FROM-clause subquery an inner loop reads, and
  // can seek it through an automatic index.
  void allow_subquery_indexes() { ap_.allow_subquery_indexes = true; }
  // Tables of a join may be read through their index methods; set before
  // prepare().
  void allow_index_methods() { ap_.method_candidates = true; }

 private:
  struct LastPriced {
    size_t t;
    TableMask placed;
    double loops;
    Priced priced;
  };
  AccessPlanState ap_;
  std::optional<LastPriced> last_;
};

}  // namespace
}  // namespace access

namespace {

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

}  // namespace

Result<void> choose_access_paths(TableReferences& tables, std::vector<WhereTerm>& where,
                                 const std::vector<JoinOrderMember>& join_order,
                                 const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver) {
  access::AccessPlanner planner(tables, where, subqueries, resolver);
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
  // A query that pins one row by a unique key has one sensible plan: it
  // needs no order of its own and none of the search's pricing.
  if (n == 1 && (!order_by || order_by->empty()) && QTRY(assign_unique_key_access(tables, where, join_order, resolver))) {
    return std::optional<double>{1.0};
  }
  simplify_outer_joins(tables, where);
  access::AccessPlanner planner(tables, where, subqueries, resolver);
  if (index_methods && n > 1) planner.allow_index_methods();
  QTRY_VOID(planner.prepare());
  planner.allow_subquery_indexes();
  if (order_by && !order_by->empty()) QTRY_VOID(planner.set_order_target(*order_by));
  // One table has no order to weigh: its price is the plan, as the search
  // would find it, without the search's bookkeeping.
  Result<JoinOrderChoice> chosen = JoinOrderChoice{};
  if (n == 1) {
    const auto step = QTRY(planner.price(0, 0, 1.0));
    // Its order is the table alone: no list made for it.
    if (step) chosen = JoinOrderChoice{{}, step->cost, step->rows};
    else chosen = Err(TolveError(TolveError::Kind::PlanningError, "No valid query plan found"));
  } else {
    std::vector<TableMask> must_follow(n);
    for (size_t t = 0; t < n; ++t) must_follow[t] = planner.must_follow(t);
    // The search prices some steps more than once: the FROM order, the
    // greedy bound and the exhaustive walk start from the same prefixes. A
    // price depends on its arguments alone while the search runs (nothing
    // is assigned yet), so a small join keeps the prices it made; a list
    // walk finds them faster than pricing again.
    struct PricedStep {
      size_t rhs;
      TableMask placed;
      double loops;
      std::optional<JoinStep> step;
    };
    std::vector<PricedStep> priced;
    const bool keep_prices = n <= 4;
    // One price per table after each set of the others, n x 2^(n-1) (a
    // set reached with other row counts adds one): the list grows once.
    if (keep_prices) priced.reserve(n << (n - 1));
    const auto price = [&](size_t rhs, TableMask placed, double loops) -> Result<std::optional<JoinStep>> {
      if (keep_prices) {
        for (const PricedStep& p : priced) {
          if (p.rhs == rhs && p.placed == placed && p.loops == loops) return p.step;
        }
      }
      auto step = QTRY(planner.price(rhs, placed, loops));
      if (keep_prices) priced.push_back(PricedStep{rhs, placed, loops, step});
      return step;
    };
    std::vector<double> start_values;
    if (n > kExhaustiveJoinLimit) start_values = planner.start_values(must_follow);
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
    const size_t t = n == 1 ? 0 : choice.order[pos];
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
