#pragma once
// The optimizer's arithmetic: the fixed tuning table, the base row estimate
// of a table and the price of one table access (a full scan, or a seek or
// walk of a B-tree) repeated once per row of the join prefix. Pure
// computation on doubles: no state, no allocation, no failure.
#include <cstddef>
#include <optional>

namespace quarn_core::translate {

struct CostParams {
  double default_table_rows;
  double rows_per_page;
  double eq_selectivity_no_index;
  double eq_selectivity_index_no_stats;
  double range_selectivity;
  double is_null_selectivity;
  double is_not_null_selectivity;
  double like_selectivity;
  double not_like_selectivity;
  double other_selectivity;
  double in_subquery_values;
  double rescan_factor;
  double cpu_cost_per_row;
  double seek_cost;
  double index_cost_discount;
  double sort_cost_factor;
  double plan_row_margin;
  double hash_probe_cost_per_row;
  double hash_build_cost_per_row;
  double hash_row_bytes;
  double materialize_selectivity_threshold;
  double materialize_selectivity_threshold_repeated;
  double closed_range_factor;
};

inline constexpr CostParams DEFAULT_PARAMS{
    .default_table_rows = 1'000'000,
    .rows_per_page = 50,
    .eq_selectivity_no_index = 0.1,
    .eq_selectivity_index_no_stats = 0.0001,
    .range_selectivity = 0.4,
    .is_null_selectivity = 0.1,
    .is_not_null_selectivity = 0.9,
    .like_selectivity = 0.2,
    .not_like_selectivity = 0.2,
    .other_selectivity = 0.9,
    .in_subquery_values = 25,
    .rescan_factor = 0.2,
    .cpu_cost_per_row = 0.003,
    .seek_cost = 0.01,
    .index_cost_discount = 0.5,
    .sort_cost_factor = 0.002,
    .plan_row_margin = 0.001,
    .hash_probe_cost_per_row = 0.002,
    .hash_build_cost_per_row = 0.003,
    .hash_row_bytes = 100,
    .materialize_selectivity_threshold = 0.5,
    .materialize_selectivity_threshold_repeated = 0.15,
    .closed_range_factor = 0.2,
};

// The B-tree a seek or walk reads when it is not the plain table.
struct IndexCostInfo {
  size_t column_count = 1;
  double entries_per_page = 50;
  bool unique = false;
  bool covering = false;
};

// What one access uses of its seek key: the leading equality columns, and
// whether it has any key at all (a walk of the whole B-tree has none).
struct SeekShape {
  size_t eq_columns = 0;
  bool has_key = false;
  // Rows one seek returns when the key is not a full unique equality.
  double rows_per_seek = 1;
};

// Levels of a B-tree of `rows` rows: at least 1.
double btree_depth(double rows, const CostParams& params = DEFAULT_PARAMS);

// The price of reading a table `loops` times: without `index` a full scan
// of the table B-tree, else a seek or walk of that B-tree as `seek` says.
// `base_rows` is the table's row estimate.
double estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index, const SeekShape& seek,
                                      bool provides_order, double loops, double base_rows,
                                      const CostParams& params = DEFAULT_PARAMS);

// The charge of sorting `rows` rows.
double sort_cost(double rows, const CostParams& params = DEFAULT_PARAMS);

}  // namespace quarn_core::translate
