#include "quarn_core/index_method/vector_sparse_ivf.h"

#include <limits>

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/index_method/vector_sparse_ivf_cursor.h"
#include "quarn_parser/src/ast/name.h"

namespace quarn_core::index_method {

namespace {

// A name as it goes into a pattern's SQL: quoted when SQL needs it, so that
// a keyword or a name with blanks still parses and matches.
std::string sql_name(std::string_view name) { return quarn_parser::ast::Name::bare(std::string(name)).as_ident(); }

}  // namespace

const char* debug(ScanOrder order) {
  return order == ScanOrder::DatasetFrequencyAsc ? "DatasetFrequencyAsc" : "QueryWeightDesc";
}

SparseIvfParameters read_sparse_ivf_parameters(const IndexMethodConfiguration& cfg) {
  SparseIvfParameters p;
  if (auto it = cfg.parameters.find("delta"); it != cfg.parameters.end() && it->second.is_float()) {
    p.delta = it->second.as_float();
  }
  if (auto it = cfg.parameters.find("scan_portion"); it != cfg.parameters.end() && it->second.is_float()) {
    p.scan_portion = it->second.as_float();
  }
  // Text parameters keep the quotes of their literal; the name itself is
  // compared exactly.
  if (auto it = cfg.parameters.find("scan_order"); it != cfg.parameters.end() && it->second.is_text() &&
                                                    strip_quotes(it->second.as_text().as_str()) == "dataset_frequency_asc") {
    p.scan_order = ScanOrder::DatasetFrequencyAsc;
  }
  return p;
}

std::string sparse_ivf_inverted_index_name(std::string_view index_name) {
  return std::string(index_name) + "_inverted_index";
}
std::string sparse_ivf_stats_index_name(std::string_view index_name) { return std::string(index_name) + "_stats"; }

std::string ComponentStat::debug() const {
  return fmt::format("ComponentStat {{ position: {}, cnt: {}, min: {}, max: {} }}", position, cnt, min, max);
}

namespace {

// Value `i` of a statistics row, checked, into `s`.
Result<void> take_stat_value(ComponentStat& s, size_t i, const ValueRef& v) {
  if (i < 2) {
    if (!v.is_integer()) return Err(TolveError::corrupt("stats index corrupted: expected integer"));
    if (i == 0) s.position = static_cast<uint32_t>(v.as_integer());
    else s.cnt = v.as_integer();
  } else if (v.is_null()) {
    // A NaN component is stored as NULL (the record format has no NaN);
    // fmin/fmax pass over it once a real value joins the component.
    (i == 2 ? s.min : s.max) = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!v.is_float()) return Err(TolveError::corrupt("stats index corrupted: expected float"));
    (i == 2 ? s.min : s.max) = v.as_float();
  }
  return {};
}

}  // namespace

Result<ComponentStat> parse_stat_row(const ImmutableRecord* record) {
  if (!record) return Err(TolveError::corrupt("stats index corrupted: expected row"));
  ComponentStat s;
  for (size_t i = 0; i < 4; ++i) QTRY_VOID(take_stat_value(s, i, QTRY(record->get_value(i))));
  return s;
}

Result<ComponentStat> parse_stat_row(const ImmutableRecord* record, std::vector<ValueRef>& scratch) {
  // A short or damaged row takes the value-by-value path, which names what
  // is wrong.
  if (!record || !record::values_into(record->get_payload(), scratch) || scratch.size() < 4) {
    return parse_stat_row(record);
  }
  ComponentStat s;
  for (size_t i = 0; i < 4; ++i) QTRY_VOID(take_stat_value(s, i, scratch[i]));
  return s;
}

Result<std::shared_ptr<IndexMethodAttachment>> VectorSparseInvertedIndexMethod::attach(
    const IndexMethodConfiguration& cfg) const {
  // The search reads the vector back from the table by its column, and the
  // write path takes the value after the vector as the rowid.
  if (cfg.columns.size() != 1) {
    return Err(TolveError::parse("toy_vector_sparse_ivf index must have exactly one column"));
  }
  if (!cfg.columns.front().pos_in_table) {
    return Err(TolveError::parse("toy_vector_sparse_ivf index column must be a column of the table"));
  }
  const std::string column = sql_name(cfg.columns.front().name);
  const std::string table = sql_name(cfg.table_name);
  const std::string texts[] = {
      fmt::format("SELECT vector_distance_jaccard({}, ?) as distance FROM {} ORDER BY distance LIMIT ?", column, table),
      fmt::format("SELECT vector_distance_jaccard(?, {}) as distance FROM {} ORDER BY distance LIMIT ?", column, table),
  };
  auto patterns = QTRY(parse_patterns(texts));
  return std::make_shared<VectorSparseInvertedIndexMethodAttachment>(cfg, std::move(patterns));
}

IndexMethodDefinition VectorSparseInvertedIndexMethodAttachment::definition() const {
  return IndexMethodDefinition{.method_name = "toy_vector_sparse_ivf",
                               .index_name = configuration_.index_name,
                               .patterns = patterns_,
                               .is_backing_btree = false,
                               .results_materialized = true};
}

Result<std::unique_ptr<IndexMethodCursor>> VectorSparseInvertedIndexMethodAttachment::init() const {
  return std::unique_ptr<IndexMethodCursor>(std::make_unique<VectorSparseInvertedIndexMethodCursor>(configuration_));
}

std::string VectorSparseInvertedIndexMethodAttachment::debug() const {
  return fmt::format("VectorSparseInvertedIndexMethodAttachment {{ configuration: {} }}", configuration_.debug());
}

}  // namespace quarn_core::index_method
