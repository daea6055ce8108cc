#pragma once
// Planner statistics read from sqlite_stat1: per table a row count and per
// index the row count and the average rows per distinct key prefix. Plain
// values owned by a catalog copy; names are keyed in ASCII lower case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::schema {
class Schema;
}

namespace quarn_core::stats {

struct IndexStat {
  std::optional<uint64_t> total_rows;
  std::vector<uint64_t> avg_rows_per_distinct_prefix;  // [i]: rows per value of the first i + 1 key columns
  bool operator==(const IndexStat&) const = default;
};

struct TableStat {
  std::optional<uint64_t> row_count;
  std::unordered_map<std::string, IndexStat> index_stats;

  const IndexStat* index_stats_of(std::string_view index_name) const;
  // Inserts an empty entry under the lower-cased name when there is none.
  IndexStat& index_stats_mut(std::string_view index_name);
  bool operator==(const TableStat&) const = default;
};

class AnalyzeStats {
 public:
  const TableStat* table_stats(std::string_view table) const;
  TableStat& table_stats_mut(std::string_view table);
  void remove_table(std::string_view table);
  void remove_index(std::string_view table, std::string_view index);
  bool empty() const { return tables_.empty(); }
  bool operator==(const AnalyzeStats&) const = default;

 private:
  std::unordered_map<std::string, TableStat> tables_;
};

// The numbers of a stat text: whitespace-separated unsigned decimals, each an
// optional '+' and digits only; nothing when there is none or one fails.
std::optional<std::vector<uint64_t>> parse_stat_numbers(std::string_view text);

// One row of SELECT tbl, idx, stat FROM sqlite_stat1 into `stats`. Only a
// table name that is not text is an error; rows for unknown tables or
// indexes and malformed stat texts are skipped.
Result<void> load_sqlite_stat1_row(std::span<const Value> row, const schema::Schema& schema, AnalyzeStats& stats);

}  // namespace quarn_core::stats
