// The pruned nearest-neighbour search of a "toy_vector_sparse_ivf" index.
//
// Only rows sharing a component with the query are candidates. The lists of
// the query's components are read one after the other, each in order of
// rising row sum; every row is scored once, exactly, from the table. Once
// `limit` rows are kept, a row first met in the lists still to read shares
// with the query only their components, so the sum of its component-wise
// minima is at most M = min(sum of those components' largest values, the
// query's sum); with non-negative values its similarity is then at most
// M / (S_row + S_query - M), which falls below the worst kept similarity t
// as soon as S_row exceeds M / t - (S_query - M): the rest of the list is
// cut there. Lists are cut no earlier than that (a small slack covers the
// 32-bit sums), so with delta 0 and the whole query scanned the result is
// the exact one.
//
// When the query's values are non-negative numbers, a tighter cut holds for
// any row: its component-wise minima on the lists still to read (and on the
// components a scan portion left out) are at most min(query weight, largest
// stored value) each, and with those weights read heaviest first the lists
// left are the light ones. Such a row's similarity is below t once its sum
// passes max(x, M) for that smaller M, so it could never enter the kept
// set: cutting it too leaves every answer as it was, for any delta.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "quarn_core/index_method/vector_sparse_ivf_cursor.h"
#include "quarn_core/vector/vector_distance.h"

namespace quarn_core::index_method {

namespace {

// Relative slack of a list's cut: the row sums and the distances are
// 32-bit float sums of up to a few thousand values.
constexpr double kCutSlack = 1e-5;

}  // namespace

io::IOStep<bool> VectorSparseInvertedIndexMethodCursor::query_start(std::span<const Value> arguments) {
  if (!inverted_ || !stats_ || !table_) return Err(TolveError::internal("cursor must be opened"));
  using Step = SearchState::Step;
  if (search_.step == Step::Done) search_ = SearchState{};
  if (search_.step == Step::Init) {
    results_.clear();
    result_pos_ = 0;
    if (auto r = start_search(arguments); !r) {
      search_ = SearchState{};
      return Err(std::move(r).error());
    }
  }
  auto r = search_step();
  // A failed search is over: the next one starts afresh.
  if (!r) search_ = SearchState{};
  return r;
}

Result<void> VectorSparseInvertedIndexMethodCursor::start_search(std::span<const Value> args) {
  if (args.size() < 2 || !args[1].is_blob()) return Err(TolveError::internal("first value must be sparse vector"));
  if (args.size() < 3 || !args[2].is_integer()) {
    return Err(TolveError::internal("second value must be i64 limit parameter"));
  }
  auto v = QTRY(vector::Vector::from_vec(args[1].as_blob()));
  if (v.vector_type != vector::VectorType::Float32Sparse) {
    return Err(TolveError::internal("first value must be sparse vector"));
  }
  SearchState& s = search_;
  const int64_t limit = args[2].as_integer();
  s.limit = limit < 0 ? UINT64_MAX : static_cast<uint64_t>(limit);
  s.sum = sparse_vector_sum(v);
  const auto weights = v.as_f32_sparse().values;
  s.weights_bound = std::isfinite(s.sum);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!(weights[i] >= 0.0f) || !std::isfinite(weights[i])) s.weights_bound = false;
  }
  s.query = std::move(v);
  // Nothing can be kept: no list needs reading.
  s.step = s.limit == 0 ? SearchState::Step::Done : SearchState::Step::CollectSeek;
  return {};
}

void VectorSparseInvertedIndexMethodCursor::select_components() {
  SearchState& s = search_;
  if (params_.scan_order == ScanOrder::DatasetFrequencyAsc) {
    std::stable_sort(s.collecting.begin(), s.collecting.end(),
                     [](const auto& a, const auto& b) { return a.first.cnt < b.first.cnt; });
  } else {
    // Descending under the IEEE total order: positive NaN first, negative
    // NaN last, +0 before -0.
    auto rank = [](double d) { return std::isnan(d) ? (std::signbit(d) ? -1 : 1) : 0; };
    std::stable_sort(s.collecting.begin(), s.collecting.end(), [&](const auto& a, const auto& b) {
      const double x = static_cast<double>(a.second), y = static_cast<double>(b.second);
      const int rx = rank(x), ry = rank(y);
      if (rx != ry) return rx > ry;
      if (rx != 0) return false;
      return x > y || (x == y && !std::signbit(x) && std::signbit(y));
    });
  }
  const size_t n = s.collecting.size();
  const double want = std::ceil(params_.scan_portion * static_cast<double>(n));
  const size_t k = !(want > 0) ? 0 : want >= static_cast<double>(n) ? n : static_cast<size_t>(want);
  s.components.clear();
  s.list_bound.clear();
  s.skipped_bound = 0;
  for (size_t i = 0; i < n; ++i) {
    const double bound = std::fmin(static_cast<double>(s.collecting[i].second), s.collecting[i].first.max);
    if (i < k) {
      s.components.push_back(s.collecting[i].first);
      s.list_bound.push_back(bound);
    } else {
      s.skipped_bound += bound;
    }
  }
  s.collecting.clear();
  s.next_component = 0;
  s.collected.clear();
  s.distances.clear();
  s.key.reset();
}

Result<void> VectorSparseInvertedIndexMethodCursor::choose_threshold() {
  SearchState& s = search_;
  s.sum_threshold.reset();
  if (s.distances.empty() || s.distances.size() < s.limit) return {};
  double remained = -0.0;
  for (size_t i = s.next_component; i < s.components.size(); ++i) remained += s.components[i].max;
  const double m = std::fmin(remained, s.sum);
  const double t = 1.0 - std::prev(s.distances.end())->distance;
  if (!(t > 0)) return {};
  const double a = t + params_.delta;
  const double x = m / a - (s.sum - m);
  if (m > x) {
    s.sum_threshold = s.sum * a > m * (1 + kCutSlack) ? -1.0 : m;
  } else {
    s.sum_threshold = x + std::fabs(x) * kCutSlack;
  }
  if (s.weights_bound) {
    double light = s.skipped_bound;
    for (size_t i = s.next_component; i < s.components.size(); ++i) light += s.list_bound[i];
    light = std::max(light, 0.0);
    const double cut = std::max(light / t - (s.sum - light), light);
    // The slack covers the 32-bit sums behind the stored row sums and the
    // distances at the scale of the sums involved.
    s.sum_threshold = std::min(*s.sum_threshold, cut + (cut + s.sum + light) * kCutSlack);
  }
  return {};
}

Result<bool> VectorSparseInvertedIndexMethodCursor::take_inverted_entry(const ImmutableRecord* rec) {
  SearchState& s = search_;
  if (!rec) return Err(TolveError::corrupt("inverted index corrupted: expected row"));
  const ValueRef component = QTRY(rec->get_value(0));
  if (!component.is_integer()) return Err(TolveError::corrupt("inverted index corrupted: expected integer"));
  const ValueRef sum = QTRY(rec->get_value(1));
  // A row whose values sum to NaN is stored with a NULL sum, first in its
  // list: it is a candidate like any other.
  if (!sum.is_float() && !sum.is_null()) return Err(TolveError::corrupt("inverted index corrupted: expected float"));
  const ValueRef rowid = QTRY(rec->get_value(2));
  if (!rowid.is_integer()) return Err(TolveError::corrupt("inverted index corrupted: expected integer"));
  if (static_cast<uint32_t>(component.as_integer()) != s.component) return false;
  if (s.sum_threshold && sum.is_float() && !(sum.as_float() <= *s.sum_threshold)) return false;
  if (s.collected.insert(rowid.as_integer()).second) s.current.push_back(rowid.as_integer());
  return true;
}

Result<void> VectorSparseInvertedIndexMethodCursor::evaluate(const ImmutableRecord* row, int64_t rowid) {
  SearchState& s = search_;
  const size_t pos = *cfg_.columns.front().pos_in_table;
  const auto value = QTRY(row->get_value_opt(pos));
  if (!value || !value->is_blob()) return Err(TolveError::internal("table column value must be sparse vector"));
  const auto v = QTRY(vector::parse_vector(*value, std::nullopt));
  if (v.vector_type != vector::VectorType::Float32Sparse) {
    return Err(TolveError::internal("table column value must be sparse vector"));
  }
  const double distance = QTRY(vector::vector_distance_jaccard(v, *s.query));
  s.distances.insert(Candidate{distance, rowid});
  if (s.distances.size() > s.limit) s.distances.erase(std::prev(s.distances.end()));
  return {};
}

io::IOStep<bool> VectorSparseInvertedIndexMethodCursor::search_step() {
  using Step = SearchState::Step;
  SearchState& s = search_;
  auto end_list = [&] {
    std::sort(s.current.begin(), s.current.end());
    s.current_pos = 0;
    s.step = Step::EvaluateSeek;
  };
  for (;;) {
    switch (s.step) {
      case Step::Init:
        return Err(TolveError::internal("search must be started"));
      case Step::Done:
        results_.assign(s.distances.begin(), s.distances.end());
        result_pos_ = 0;
        return io::IOResult<bool>(!results_.empty());
      case Step::CollectSeek: {
        const vector::VectorSparse sp = s.query->as_f32_sparse();
        if (s.idx >= sp.idx.size()) {
          select_components();
          s.step = Step::Seek;
          break;
        }
        if (!s.key) {
          const std::array<ValueRef, 1> key{ValueRef::integer(sp.idx[s.idx])};
          s.key = QTRY(ImmutableRecord::from_value_refs(key));
        }
        const SeekResult r = QTRY_IO(stats_->seek(SeekKey::index_key(*s.key), SeekOp::ge(true)));
        s.key.reset();
        if (r == SeekResult::Found) {
          s.step = Step::CollectRead;
        } else if (r == SeekResult::TryAdvance) {
          // The row sits in an interior page: one step reaches it.
          s.step = Step::CollectNext;
        } else {
          ++s.idx;
        }
        break;
      }
      case Step::CollectNext: {
        (void)QTRY_IO(stats_->next());
        const ImmutableRecord* rec = stats_->has_record() ? QTRY_IO(stats_->record()) : nullptr;
        const auto first = rec ? QTRY(rec->get_value_opt(0)) : std::nullopt;
        if (first && first->is_integer() &&
            first->as_integer() == static_cast<int64_t>(s.query->as_f32_sparse().idx[s.idx])) {
          s.step = Step::CollectRead;
        } else {
          ++s.idx;
          s.step = Step::CollectSeek;
        }
        break;
      }
      case Step::CollectRead: {
        const ImmutableRecord* rec = QTRY_IO(stats_->record());
        const ComponentStat stat = QTRY(parse_stat_row(rec));
        s.collecting.emplace_back(stat, s.query->as_f32_sparse().values[s.idx]);
        ++s.idx;
        s.step = Step::CollectSeek;
        break;
      }
      case Step::Seek: {
        if (!s.key) {
          if (s.next_component >= s.components.size()) {
            s.step = Step::Done;
            break;
          }
          QTRY_VOID(choose_threshold());
          s.component = s.components[s.next_component++].position;
          const std::array<ValueRef, 1> key{ValueRef::integer(s.component)};
          s.key = QTRY(ImmutableRecord::from_value_refs(key));
        }
        const SeekResult r = QTRY_IO(inverted_->seek(SeekKey::index_key(*s.key), SeekOp::ge(false)));
        s.key.reset();
        s.current.clear();
        if (r == SeekResult::Found) {
          s.step = Step::Read;
        } else if (r == SeekResult::TryAdvance) {
          s.step = Step::Next;
        } else {
          end_list();
        }
        break;
      }
      case Step::Read: {
        const ImmutableRecord* rec = QTRY_IO(inverted_->record());
        if (QTRY(take_inverted_entry(rec))) {
          s.step = Step::Next;
        } else {
          end_list();
        }
        break;
      }
      case Step::Next:
        (void)QTRY_IO(inverted_->next());
        if (inverted_->has_record()) {
          s.step = Step::Read;
        } else {
          end_list();
        }
        break;
      case Step::EvaluateSeek: {
        if (s.current_pos >= s.current.size()) {
          s.step = Step::Seek;
          break;
        }
        const SeekResult r =
            QTRY_IO(table_->seek(SeekKey::table_rowid(s.current[s.current_pos]), SeekOp::ge(true)));
        if (r != SeekResult::Found) {
          return Err(TolveError::corrupt("vector_sparse_ivf corrupted: unable to find rowid in main table"));
        }
        s.step = Step::EvaluateRead;
        break;
      }
      case Step::EvaluateRead: {
        const ImmutableRecord* rec = QTRY_IO(table_->record());
        if (rec) QTRY_VOID(evaluate(rec, s.current[s.current_pos]));
        ++s.current_pos;
        s.step = Step::EvaluateSeek;
        break;
      }
    }
  }
}

io::IOStep<bool> VectorSparseInvertedIndexMethodCursor::query_next() {
  if (result_pos_ >= results_.size()) return io::IOResult<bool>(false);
  ++result_pos_;
  return io::IOResult<bool>(result_pos_ < results_.size());
}

Result<Value> VectorSparseInvertedIndexMethodCursor::query_column(size_t) {
  if (result_pos_ >= results_.size()) {
    return Err(TolveError::internal("search_result must not be empty when query_column is called"));
  }
  return Value::real(results_[result_pos_].distance);
}

Result<std::optional<int64_t>> VectorSparseInvertedIndexMethodCursor::query_rowid() {
  if (result_pos_ >= results_.size()) {
    return Err(TolveError::internal("search_result must not be empty when query_rowid is called"));
  }
  return std::optional<int64_t>(results_[result_pos_].rowid);
}

}  // namespace quarn_core::index_method
