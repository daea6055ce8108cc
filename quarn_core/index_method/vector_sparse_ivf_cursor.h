#pragma once
// The cursor of a "toy_vector_sparse_ivf" index: creation and removal of its
// two backing indexes, the write path (one inverted entry and one
// statistics update per stored component of a row) and the pruned search.
// Every B-tree step may leave I/O pending: the write and search machines
// keep their position in their state and continue there at the next call.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/index_method/vector_sparse_ivf.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/vector/vector_types.h"

namespace quarn_core::index_method {

// The sum of a vector's values as the index stores it: 32-bit float
// additions in stored order from -0, widened.
double sparse_vector_sum(const vector::Vector& v);

class VectorSparseInvertedIndexMethodCursor final : public IndexMethodCursor {
 public:
  explicit VectorSparseInvertedIndexMethodCursor(IndexMethodConfiguration configuration);

  io::IOStep<io::Unit> create(IndexMethodConnection& connection, size_t db) override;
  io::IOStep<io::Unit> destroy(IndexMethodConnection& connection, size_t db) override;
  io::IOStep<io::Unit> open_read(IndexMethodConnection& connection, size_t db) override;
  io::IOStep<io::Unit> open_write(IndexMethodConnection& connection, size_t db) override;
  io::IOStep<io::Unit> insert(std::span<const Value> values) override;
  io::IOStep<io::Unit> delete_(std::span<const Value> values) override;
  io::IOStep<bool> query_start(std::span<const Value> arguments) override;
  io::IOStep<bool> query_next() override;
  Result<Value> query_column(size_t column) override;
  Result<std::optional<int64_t>> query_rowid() override;

  const SparseIvfParameters& parameters() const { return params_; }

 private:
  // One row's walk over its components, shared by insert and delete.
  struct WriteState {
    enum class Step : uint8_t { Init, Prepare, SeekInverted, NextInverted, WriteInverted, SeekStats, NextStats,
                                ReadStats, UpdateStats };
    Step step = Step::Init;
    std::optional<vector::Vector> vector;
    double sum = 0;
    int64_t rowid = 0;
    size_t idx = 0;
    // The key of the seek in progress, and the entry to write next: a row
    // costs a seek and an insert per component in each index, so neither
    // is packed into a record only to be unpacked by the seek, and the
    // record's buffer serves every row.
    std::array<ValueRef, 3> key{};
    size_t key_len = 0;
    ImmutableRecord record;
    std::vector<ValueRef> scratch;
  };

  // A distance in the order the results take: numbers rising, then every
  // NaN.
  struct Candidate {
    double distance;
    int64_t rowid;
    friend bool operator<(const Candidate& a, const Candidate& b) {
      const bool na = std::isnan(a.distance), nb = std::isnan(b.distance);
      if (na != nb) return nb;
      if (!na && a.distance != b.distance) return a.distance < b.distance;
      return a.rowid < b.rowid;
    }
  };

  struct SearchState {
    enum class Step : uint8_t { Init, CollectSeek, CollectNext, CollectRead, Seek, Read, Next, EvaluateSeek,
                                EvaluateRead, Done };
    Step step = Step::Init;
    std::optional<vector::Vector> query;
    double sum = 0;
    size_t idx = 0;
    uint64_t limit = 0;
    std::optional<ImmutableRecord> key;
    std::vector<std::pair<ComponentStat, float>> collecting;
    std::vector<ComponentStat> components;  // the lists still to read, from `next_component`
    size_t next_component = 0;
    // With a query of non-negative numbers: min(query weight, largest
    // stored value) per list, and summed over the components left out.
    bool weights_bound = false;
    std::vector<double> list_bound;
    double skipped_bound = 0;
    std::unordered_set<int64_t> collected;
    std::set<Candidate> distances;
    std::optional<double> sum_threshold;
    uint32_t component = 0;
    std::vector<int64_t> current;
    size_t current_pos = 0;
  };

  io::IOStep<io::Unit> write(std::span<const Value> values, bool inserting);
  io::IOStep<io::Unit> write_step(std::span<const Value> values, bool inserting);
  io::IOStep<bool> search_step();
  Result<void> begin_row(std::span<const Value> values);
  Result<void> stats_row(const ComponentStat* old, uint32_t component, float value, bool inserting);
  void reset_write();
  Result<void> start_search(std::span<const Value> arguments);
  void select_components();
  Result<void> choose_threshold();
  Result<bool> take_inverted_entry(const ImmutableRecord* record);
  Result<void> evaluate(const ImmutableRecord* row, int64_t rowid);
  Result<std::string> schema_prefix(IndexMethodConnection& connection, size_t db) const;
  Result<void> open_storage(IndexMethodConnection& connection, size_t db);

  IndexMethodConfiguration cfg_;
  std::string inverted_name_;
  std::string stats_name_;
  SparseIvfParameters params_;
  std::unique_ptr<storage::BTreeCursor> inverted_;
  std::unique_ptr<storage::BTreeCursor> stats_;
  std::unique_ptr<storage::BTreeCursor> table_;
  WriteState write_;
  SearchState search_;
  std::vector<Candidate> results_;
  size_t result_pos_ = 0;
};

}  // namespace quarn_core::index_method
