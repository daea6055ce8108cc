#pragma once
// "toy_vector_sparse_ivf": nearest neighbours by Jaccard distance over one
// column of sparse 32-bit float vectors.
//
// Storage: two `backing_btree` indexes on the indexed table, made when the
// index is created and dropped with it, written only by this method:
//   {index}_inverted_index: (component, vector sum, rowid), one entry per
//     stored component of each row, all three compared; a sum that is not a
//     number is NULL.
//   {index}_stats: (component, cnt, min, max), compared on the component
//     only: how many rows carry the component and the smallest and largest
//     value ever inserted for it. Rows are never removed.
// A search reads the lists of the query's components in order of rising
// vector sum and stops a list once no further row of it can beat the rows
// kept so far.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/index_method/index_method.h"

namespace quarn_core {
class ImmutableRecord;
}

namespace quarn_core::index_method {

class VectorSparseInvertedIndexMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<IndexMethodAttachment>> attach(const IndexMethodConfiguration& configuration) const override;
  std::string debug() const override { return "VectorSparseInvertedIndexMethod"; }
};

enum class ScanOrder : uint8_t { DatasetFrequencyAsc, QueryWeightDesc };
const char* debug(ScanOrder order);

// The WITH options; a value of the wrong type leaves the default.
struct SparseIvfParameters {
  double delta = 0.0;
  double scan_portion = 1.0;
  ScanOrder scan_order = ScanOrder::QueryWeightDesc;
};
SparseIvfParameters read_sparse_ivf_parameters(const IndexMethodConfiguration& configuration);

std::string sparse_ivf_inverted_index_name(std::string_view index_name);
std::string sparse_ivf_stats_index_name(std::string_view index_name);

// One row of the statistics index.
struct ComponentStat {
  uint32_t position = 0;
  int64_t cnt = 0;
  double min = 0;
  double max = 0;
  std::string debug() const;
};

// The statistics row `record` (null: the cursor stood on no row).
Result<ComponentStat> parse_stat_row(const ImmutableRecord* record);
// The same, decoding the row in one pass into `scratch` (the write path's).
Result<ComponentStat> parse_stat_row(const ImmutableRecord* record, std::vector<ValueRef>& scratch);

class VectorSparseInvertedIndexMethodAttachment final : public IndexMethodAttachment {
 public:
  VectorSparseInvertedIndexMethodAttachment(IndexMethodConfiguration configuration,
                                            std::vector<std::shared_ptr<const quarn_parser::ast::Select>> patterns)
      : configuration_(std::move(configuration)), patterns_(std::move(patterns)) {}
  IndexMethodDefinition definition() const override;
  Result<std::unique_ptr<IndexMethodCursor>> init() const override;
  std::string debug() const override;
  const IndexMethodConfiguration& configuration() const { return configuration_; }

 private:
  IndexMethodConfiguration configuration_;
  std::vector<std::shared_ptr<const quarn_parser::ast::Select>> patterns_;
};

}  // namespace quarn_core::index_method
