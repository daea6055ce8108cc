#pragma once
// How the loop over one joined table reads its rows. The planner writes the
// default scan of each table kind; the optimizer fills every other form;
// the loop emitter and the plan text read them. Operations own their
// expressions, but for a seek's bounds, a rowid equality's value and an IN
// list's values, which point into the statement's terms, and share their
// indexes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/seek.h"
#include "quarn_core/bit_set.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema {
class Index;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
using ast::TableInternalId;

enum class IterationDirection : uint8_t { Forwards, Backwards };

// One side of a seek constraint: the operator as seen from the table
// column, the affinity applied to the constraining expression, and that
// expression. The expression is the constraining operand inside the
// statement's own WHERE or ON term, which lives on the heap as long as the
// plan: a copy made per prepare wrote a whole tree of fresh memory for
// every key column the emitter only reads.
struct SeekConstraintTerm {
  ast::Operator op = ast::Operator::Equals;
  Affinity affinity = Affinity::Blob;
  const ast::Expr* expr = nullptr;
};

// One constrained key column of a seek: an equality, or one or two bounds.
struct SeekRangeConstraint {
  ast::SortOrder sort_order = ast::SortOrder::Asc;
  std::optional<SeekConstraintTerm> eq;
  std::optional<SeekConstraintTerm> lower_bound;
  std::optional<SeekConstraintTerm> upper_bound;
  // The affinity of the key column's comparison (present for a prefix
  // constraint, whose `eq` carries it).
  std::optional<Affinity> affinity() const { return eq ? std::optional(eq->affinity) : std::nullopt; }
};

struct SeekKeyComponent {
  // The bound's expression, held as its constraint term holds it.
  struct Expr {
    const ast::Expr* expr = nullptr;
  };
  struct Null {};
  struct None {};
  std::variant<Expr, Null, None> v = None{};
};

struct SeekKey {
  SeekKeyComponent last_component;
  SeekOp op = SeekOp::ge(false);
  Affinity affinity = Affinity::Blob;
};

struct SeekDef {
  std::vector<SeekRangeConstraint> prefix;
  SeekKey start;
  SeekKey end;
  IterationDirection iter_dir = IterationDirection::Forwards;
};

struct InSeekSource {
  // The values are the IN expression's own list in the statement's term,
  // seen as a seek's bounds see theirs: its elements, which stay where they
  // are when the term moves.
  struct LiteralList {
    std::span<const ast::Box<ast::Expr>> values;
    Affinity affinity = Affinity::Blob;
  };
  struct Subquery {
    size_t cursor_id = 0;
  };
  std::variant<LiteralList, Subquery> v;
};

// The scans: a stored table (through an index when one is given), a
// virtual table with its best-index choice, a FROM-clause subquery's rows.
struct BTreeTableScan {
  IterationDirection iter_dir = IterationDirection::Forwards;
  std::shared_ptr<schema::Index> index;
};
struct VirtualTableScan {
  int32_t idx_num = -1;
  std::optional<std::string> idx_str;
  std::vector<ast::Expr> constraints;
};
struct SubqueryScan {
  IterationDirection iter_dir = IterationDirection::Forwards;
};

struct Scan {
  using BTreeTable = BTreeTableScan;
  using VirtualTable = VirtualTableScan;
  using Subquery = SubqueryScan;
  std::variant<BTreeTable, VirtualTable, Subquery> v;
};

struct Search {
  // The compared expression inside the statement's term, as a seek's bounds.
  struct RowidEq {
    const ast::Expr* cmp_expr = nullptr;
  };
  struct Seek {
    std::shared_ptr<schema::Index> index;  // null: the table's rowid B-tree
    SeekDef seek_def;
  };
  struct InSeek {
    std::shared_ptr<schema::Index> index;
    InSeekSource source;
  };
  std::variant<RowidEq, Seek, InSeek> v;
};

struct IndexMethodQuery {
  std::shared_ptr<schema::Index> index;
  size_t pattern_idx = 0;
  std::vector<ast::Expr> arguments;
  // Table column position -> position of the method's value for it.
  std::map<size_t, size_t> covered_columns;
};

enum class BinaryExprSide : uint8_t { Lhs, Rhs };

struct HashJoinKey {
  size_t where_clause_idx = 0;
  BinaryExprSide build_side = BinaryExprSide::Lhs;
};

enum class HashJoinType : uint8_t { Inner, LeftOuter, FullOuter };

struct HashJoinOp {
  size_t build_table_idx = 0;
  size_t probe_table_idx = 0;
  std::vector<HashJoinKey> join_keys;
  size_t mem_budget = 0;
  bool materialize_build_input = false;
  bool use_bloom_filter = false;
  HashJoinType join_type = HashJoinType::Inner;
};

struct UnionBranchPrePostFilters {
  std::vector<ast::Expr> pre_filter_exprs;
  std::vector<ast::Expr> post_filter_exprs;
  bool requires_table_cursor = false;
};

struct MultiIndexBranchAccess {
  struct Seek {
    SeekDef seek_def;
  };
  struct InSeek {
    InSeekSource source;
  };
  std::variant<Seek, InSeek> v;
};

struct MultiIndexBranch {
  std::shared_ptr<schema::Index> index;  // null: PRIMARY KEY
  MultiIndexBranchAccess access;
  double estimated_rows = 0;
  std::optional<UnionBranchPrePostFilters> union_residuals;
};

struct SetOperation {
  struct Union {};
  struct Intersection {
    BitSet additional_consumed_terms;
  };
  std::variant<Union, Intersection> v;
};

struct MultiIndexScanOp {
  std::vector<MultiIndexBranch> branches;
  size_t where_term_idx = 0;
  SetOperation set_op;
};

struct Operation {
  std::variant<Scan, Search, IndexMethodQuery, HashJoinOp, MultiIndexScanOp> v;

  static Operation default_btree_scan() { return {Scan{Scan::BTreeTable{}}}; }
  static Operation default_virtual_scan() { return {Scan{Scan::VirtualTable{}}}; }
  static Operation default_subquery_scan() { return {Scan{Scan::Subquery{}}}; }

  // The index the operation reads through: of a B-tree scan, a seek, an IN
  // seek or an index-method query; null for every other form.
  const std::shared_ptr<schema::Index>& index() const;
  const Scan* scan() const { return std::get_if<Scan>(&v); }
  const Search* search() const { return std::get_if<Search>(&v); }
  const IndexMethodQuery* index_method_query() const { return std::get_if<IndexMethodQuery>(&v); }
  const HashJoinOp* hash_join() const { return std::get_if<HashJoinOp>(&v); }
};

struct JoinOrderMember {
  TableInternalId table_id;
  size_t original_idx = 0;
  bool is_outer = false;
};

struct WhereTerm;

// The operand of the key's term on the build side (get_build_expr) or the
// other one (get_probe_expr); parentheses around the term are looked through.
const ast::Expr& get_build_expr(const HashJoinKey& key, const std::vector<WhereTerm>& terms);
const ast::Expr& get_probe_expr(const HashJoinKey& key, const std::vector<WhereTerm>& terms);

// The affinity letters of a seek key into an ephemeral index of
// `num_key_columns` columns (plus one when it ends with a rowid); nothing
// when every letter would be BLOB.
std::optional<std::shared_ptr<const std::string>> synthesized_seek_affinity_str(size_t num_key_columns,
                                                                                bool has_rowid,
                                                                                const SeekDef& seek_def);

}  // namespace quarn_core::translate
