#include "quarn_core/stats.h"

#include "quarn_core/schema.h"
#include "quarn_core/util.h"

namespace quarn_core::stats {

using util::normalize_ident;

const IndexStat* TableStat::index_stats_of(std::string_view index_name) const {
  auto it = index_stats.find(normalize_ident(index_name));
  return it == index_stats.end() ? nullptr : &it->second;
}

IndexStat& TableStat::index_stats_mut(std::string_view index_name) { return index_stats[normalize_ident(index_name)]; }

const TableStat* AnalyzeStats::table_stats(std::string_view table) const {
  if (tables_.empty()) return nullptr;
  auto it = tables_.find(normalize_ident(table));
  return it == tables_.end() ? nullptr : &it->second;
}

TableStat& AnalyzeStats::table_stats_mut(std::string_view table) { return tables_[normalize_ident(table)]; }

void AnalyzeStats::remove_table(std::string_view table) { tables_.erase(normalize_ident(table)); }

void AnalyzeStats::remove_index(std::string_view table, std::string_view index) {
  auto it = tables_.find(normalize_ident(table));
  if (it != tables_.end()) it->second.index_stats.erase(normalize_ident(index));
}

std::optional<std::vector<uint64_t>> parse_stat_numbers(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<uint64_t> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    std::string_view piece = text.substr(i, j - i);
    i = j;
    if (piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<void> load_sqlite_stat1_row(std::span<const Value> row, const schema::Schema& schema, AnalyzeStats& stats) {
  if (row.size() < 3 || !row[0].is_text()) {
    return Err(TolveError(TolveError::Kind::ConversionError, "Expected text value"));
  }
  std::string_view tbl = row[0].as_text().as_str();
  std::optional<std::string_view> idx;
  if (row[1].is_text()) idx = row[1].as_text().as_str();
  if (!row[2].is_text()) return {};
  if (!schema.get_btree_table(tbl)) return {};
  auto numbers = parse_stat_numbers(row[2].as_text().as_str());
  if (!numbers) return {};
  if (!idx) {
    stats.table_stats_mut(tbl).row_count = (*numbers)[0];
    return {};
  }
  std::string index = normalize_ident(*idx);
  if (!schema.get_index(tbl, index)) return {};
  TableStat& ts = stats.table_stats_mut(tbl);
  IndexStat& is = ts.index_stats_mut(index);
  is.total_rows = (*numbers)[0];
  is.avg_rows_per_distinct_prefix.assign(numbers->begin() + 1, numbers->end());
  if (!ts.row_count) ts.row_count = (*numbers)[0];
  return {};
}

}  // namespace quarn_core::stats
