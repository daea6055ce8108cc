#pragma once
// The model the access planner's files share: the constraints the WHERE
// and ON terms put on each table of one FROM clause, the candidate accesses
// with their prices, and the planner's state. Only those files include it;
// the rest of the compiler reaches the planner through access_path.h.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarn_common/zeroed_run.h"
#include "quarn_core/affinity.h"
#include "quarn_core/bit_set.h"
#include "quarn_core/collation.h"
#include "quarn_core/translate/operation.h"
#include "quarn_core/translate/optimizer/cost_model.h"
#include "quarn_core/translate/optimizer/index_method_plan.h"
#include "quarn_core/translate/optimizer/join_order.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::schema {
class BTreeTable;
class Index;
class Schema;
}  // namespace quarn_core::schema

namespace quarn_core::translate {
class Resolver;
}  // namespace quarn_core::translate

namespace quarn_core::translate::access {

using X = ast::Expr;
using Op = ast::Operator;

// One WHERE or ON term that can bound a key column of the table.
struct Constraint {
  size_t term = 0;
  std::optional<size_t> column;  // none: the rowid, or `expr`
  // An expression over the table's own columns, in the form index
  // expressions are stored in: it can be sought in an expression index.
  // Boxed: nearly every constraint has none, and held inline it made each
  // constraint of every prepare several cache lines of fresh memory.
  ast::Box<X> expr;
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
  // A bound of another table's column carried over a join equality with
  // this one (t.c = s.x AND s.x > 5 bounds t.c too): `term` is the bound's
  // term, which a seek with this constraint does not consume, since it
  // judges s's rows. `carried_from` is s.
  bool carried = false;
  size_t carried_from = 0;
};

inline bool is_seek_op(Op op) {
  return op == Op::Equals || op == Op::Less || op == Op::LessEquals || op == Op::Greater || op == Op::GreaterEquals;
}

inline bool is_numeric_affinity(Affinity a) {
  return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real;
}

// Whether a comparison under affinity `cmp` orders the values of a column of
// affinity `col` the way the column's index stores them.
inline bool affinity_fits(Affinity cmp, Affinity col) {
  if (cmp == Affinity::Blob) return true;
  if (cmp == Affinity::Text) return col == Affinity::Text;
  return is_numeric_affinity(col);
}

inline TableMask mask_bits(const BitSet& b) {
  TableMask m = 0;
  for (size_t i : b) {
    if (i < 64) m |= TableMask{1} << i;
  }
  return m;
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
  // The seek tests the whole of its branch of the OR: a row it finds needs
  // no other test of that branch.
  bool exact = false;
};

// The equalities of a seek, one per leading key column. Every pricing of a
// table builds and moves a candidate per index, and keys are short: the
// first few live inside the list, a longer key moves them all to the heap.
class EqList {
 public:
  static constexpr size_t kInline = 4;
  void push_back(const Constraint* k) {
    if (spill_.empty() && size_ < kInline) {
      inline_[size_++] = k;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.begin() + size_);
    spill_.push_back(k);
  }
  size_t size() const { return spill_.empty() ? size_ : spill_.size(); }
  bool empty() const { return size() == 0; }
  const Constraint* const* begin() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  const Constraint* const* end() const { return begin() + size(); }
  const Constraint* operator[](size_t i) const { return begin()[i]; }
  const Constraint* front() const { return *begin(); }

 private:
  std::array<const Constraint*, kInline> inline_{};
  size_t size_ = 0;
  std::vector<const Constraint*> spill_;
};

// The access chosen for one table after a given prefix, with its price.
struct Candidate {
  // Null: the rowid. One of the table's indexes, which outlive the search:
  // a candidate is built and dropped per index on every pricing, and a
  // shared count would pay two atomic steps for each.
  const schema::Index* index = nullptr;
  // The automatic index `index` stands for, which nothing else holds.
  std::shared_ptr<schema::Index> automatic;
  EqList eqs;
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

// The ORDER BY the query wants, when one table's access could deliver it.
struct OrderKey {
  std::optional<size_t> column;  // none: the rowid
  SortOrder order = SortOrder::Asc;
  CollationSeq collation = CollationSeq::binary();
};
struct OrderTarget {
  size_t table = 0;
  std::vector<OrderKey> keys;
};

// The indexes a table may be read through: the catalog's own list where
// every index of it may serve (the table's schema, which its TableInfo
// holds, keeps the list alive), else the ones kept aside that may.
class TableIndexes {
 public:
  using Listed = std::vector<std::shared_ptr<schema::Index>>;
  using Kept = std::vector<std::shared_ptr<schema::Index>>;

  void view(const Listed& listed) { listed_ = &listed; }
  void keep(Kept kept) {
    kept_ = std::move(kept);
    listed_ = nullptr;
  }
  size_t size() const { return listed_ ? listed_->size() : kept_.size(); }
  bool empty() const { return size() == 0; }
  const std::shared_ptr<schema::Index>& operator[](size_t i) const { return listed_ ? (*listed_)[i] : kept_[i]; }

  class Iterator {
   public:
    Iterator(const TableIndexes& l, size_t i) : l_(&l), i_(i) {}
    const std::shared_ptr<schema::Index>& operator*() const { return (*l_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const TableIndexes* l_;
    size_t i_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, size()}; }

 private:
  const Listed* listed_ = nullptr;
  Kept kept_;
};

// What the planner knows of one table of the FROM clause.
struct TableInfo {
  JoinedTable* jt = nullptr;
  // A rowid table read through its own B-trees; null for every other kind.
  const schema::BTreeTable* bt = nullptr;
  std::shared_ptr<const schema::Schema> schema;
  TableIndexes indexes;
  // Bit i: whether indexes[i] holds every column the query reads, which the
  // table's every pricing asks; indexes past the 64th are asked each time.
  uint64_t covering = 0;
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
    // Per branch: every conjunct of it is one of its bounds.
    std::vector<bool> whole;
  };
  std::vector<OrTerm> ors;
  // Each usable partial index with the WHERE terms that imply its predicate.
  std::vector<std::pair<const schema::Index*, std::vector<size_t>>> implied;
  // The index methods that could answer the table's WHERE terms, and the
  // tables their arguments read.
  std::vector<IndexMethodCandidate> methods;
  TableMask method_needs = 0;
};

// Whether a constraint can key a seek of table `self` read after the tables
// of `placed`; with `where`, a term an access placed earlier consumed cannot.
struct SeekUsable {
  TableMask self = 0;
  TableMask placed = 0;
  const std::vector<WhereTerm>* where = nullptr;
  bool operator()(const Constraint& k) const {
    if (!k.seekable || (k.mask & self) || (k.mask & ~placed)) return false;
    return !(where && (*where)[k.term].consumed);
  }
};

// The tables each WHERE term reads, one mask a term: inline for the few
// terms of nearly every statement, on the heap past them.
using TermMasks = quarn_common::ZeroedRun<TableMask, 16>;

// The planner's state for one FROM clause: the statement's tables and
// terms (whose `consumed` flags the assignment writes), what was gathered
// per table, and the choices made so far.
struct AccessPlanState {
  AccessPlanState(TableReferences& t, std::vector<WhereTerm>& w, const std::vector<NonFromClauseSubquery>& sq,
                  const Resolver& r)
      : tables(t), where(w), subqueries(sq), resolver(r) {}

  TableReferences& tables;
  std::vector<WhereTerm>& where;
  const std::vector<NonFromClauseSubquery>& subqueries;
  const Resolver& resolver;
  TermMasks term_masks;
  std::vector<TableInfo> infos;
  std::optional<OrderTarget> order;
  bool order_satisfied = false;
  bool has_hash_join = false;
  bool allow_hash_joins = true;
  bool allow_subquery_indexes = false;
  bool method_candidates = false;
  // The terms each table's access marked consumed.
  std::vector<std::vector<size_t>> consumed_by;
};

}  // namespace quarn_core::translate::access
