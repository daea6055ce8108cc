#include "quarn_core/translate/optimizer/cost_model.h"

#include <algorithm>
#include <cmath>

namespace quarn_core::translate {

double btree_depth(double rows, const CostParams& params) {
  if (rows <= 1) return 1;
  // Pricing asks again and again for the same few row counts.
  thread_local double last_rows = -1;
  thread_local double last_fanout = -1;
  thread_local double last_depth = 1;
  if (rows != last_rows || params.rows_per_page != last_fanout) {
    last_rows = rows;
    last_fanout = params.rows_per_page;
    last_depth = std::max(std::ceil(std::log(rows) / std::log(params.rows_per_page)), 1.0);
  }
  return last_depth;
}

double estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index, const SeekShape& seek,
                                      bool provides_order, double loops, double base_rows, const CostParams& params) {
  const double L = loops;
  const double R = base_rows;
  // Repeated reads of the same pages are mostly cached: each repetition
  // after the first pays a fraction of the charge.
  const auto repeat = [&](double x) { return L > 1 ? x + (L - 1) * x * params.rescan_factor : x; };
  if (!index) {
    const double pages = std::max(R / params.rows_per_page, 1.0);
    return repeat(pages) + L * R * params.cpu_cost_per_row;
  }
  const double depth = btree_depth(R, params);
  const bool unique_hit = index->unique && seek.eq_columns >= index->column_count;
  const double S = unique_hit ? 1.0 : seek.rows_per_seek;
  const bool full_range = std::abs(S - R) < 1;
  const double leaf_pages = std::max(S / index->entries_per_page, 1.0);
  double descent = 0;
  double leaf = 0;
  if (full_range) {
    descent = repeat(depth);
    leaf = repeat(leaf_pages);
  } else {
    descent = L * depth;
    leaf = S > 1 ? repeat(leaf_pages) : 0;
  }
  const double fetches =
      index->covering ? 0 : L * (S / std::max(R, 1.0)) * std::max(R / params.rows_per_page, 1.0);
  double cost = descent + leaf + fetches + L * params.seek_cost + L * S * params.cpu_cost_per_row -
                params.index_cost_discount;
  cost = std::max(cost, 0.001);
  // A walk of a whole index that neither covers the query nor gives its
  // order only adds a table fetch per row to a table scan.
  if (!unique_hit && !seek.has_key && !provides_order && !index->covering) cost *= 2;
  return cost;
}

double sort_cost(double rows, const CostParams& params) {
  return rows * std::log2(std::max(rows, 1.0)) * params.sort_cost_factor;
}

}  // namespace quarn_core::translate
