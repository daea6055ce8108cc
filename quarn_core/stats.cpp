/*
 * Holds the planner's row statistics and converts them between counters, bytes and stat text.
 * Names pass through normalize_ident before they reach a map, so lookups and inserts agree on the
 * key. StatAccum counts distinct key prefixes row by row, can be carried as bytes between calls,
 * and renders its result as text. In the other direction load_sqlite_stat1_row parses such text
 * and files the numbers under a table or index, after checking that the schema knows it.
 */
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

StatAccum StatAccum::new_(size_t columns) {
  StatAccum a;
  a.distinct_.assign(columns, 0);
  return a;
}

// `same` is the number of leading columns equal to the previous row's, so each longer prefix
// begins a new distinct value. With three columns and same = 1, distinct_[1] and distinct_[2] grow
// and distinct_[0] stays. The first row needs same = 0, and a full duplicate raises only rows_.
void StatAccum::push(size_t same) {
  ++rows_;
  for (size_t j = same; j < distinct_.size(); ++j) ++distinct_[j];
}

namespace {
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_u64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
}  // namespace

std::vector<uint8_t> StatAccum::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(16 + 8 * distinct_.size());
  // Layout: column count, row count, then one counter per column, each 8 bytes little-endian. Two
  // columns take 32 bytes.
  put_u64(out, distinct_.size());
  put_u64(out, rows_);
  for (uint64_t d : distinct_) put_u64(out, d);
  return out;
}

std::optional<StatAccum> StatAccum::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const uint64_t k = get_u64(bytes, 0);
  // Dividing the remaining size avoids the overflow that 8 * k could have, and it bounds the
  // reserve below. Bytes past the last counter are ignored.
  if (k > (bytes.size() - 16) / 8) return std::nullopt;
  StatAccum a;
  a.rows_ = get_u64(bytes, 8);
  a.distinct_.reserve(k);
  for (uint64_t j = 0; j < k; ++j) a.distinct_.push_back(get_u64(bytes, 16 + 8 * j));
  return a;
}

std::string StatAccum::get_stat1() const {
  if (rows_ == 0) return {};
  std::string out = std::to_string(rows_);
  for (uint64_t d : distinct_) {
    // Rounds the average up, so it is never 0 once there are rows. With 10 rows and distinct
    // counts 3 and 10 the text is "10 4 1".
    uint64_t avg = d == 0 ? rows_ : rows_ / d + (rows_ % d != 0 ? 1 : 0);
    out += " " + std::to_string(avg);
  }
  return out;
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
    std::string_view field = text.substr(i, j - i);
    i = j;
    if (field[0] == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying whether v * 10 + d still fits in 64 bits.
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
  // Checked before table_stats_mut, which would otherwise insert an entry for an unknown index's
  // table.
  if (!schema.get_index(tbl, index)) return {};
  TableStat& ts = stats.table_stats_mut(tbl);
  IndexStat& is = ts.index_stats_mut(index);
  is.total_rows = (*numbers)[0];
  // The text "10 4 1" gives total_rows 10 and the averages 4 and 1.
  is.avg_rows_per_distinct_prefix.assign(numbers->begin() + 1, numbers->end());
  // An index row only fills a gap, while a row without an index name overwrites, so the table's
  // own count wins in either order.
  if (!ts.row_count) ts.row_count = (*numbers)[0];
  return {};
}

}  // namespace quarn_core::stats
