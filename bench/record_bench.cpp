// Record decoding and record-to-key comparison: the inner loops of every
// scan and index seek.
#include <benchmark/benchmark.h>

#include <random>

#include "quarn_core/immutable_record.h"
#include "quarn_core/numeric/format_float.h"
#include "quarn_core/record_compare.h"

namespace {
using namespace quarn_core;

std::vector<Value> sample_row(int cols) {
  std::vector<Value> row;
  for (int i = 0; i < cols; ++i) {
    switch (i % 4) {
      case 0: row.push_back(Value::integer(i * 1000003)); break;
      case 1: row.push_back(Value::text("column text " + std::to_string(i))); break;
      case 2: row.push_back(Value::real(i * 0.25)); break;
      default: row.push_back(Value::null());
    }
  }
  return row;
}

void BM_DecodeLastColumn(benchmark::State& st) {
  auto row = sample_row(static_cast<int>(st.range(0)));
  auto payload = *record::serialize(std::span<const Value>(row));
  for (auto _ : st) benchmark::DoNotOptimize(record::value(payload, row.size() - 1));
}
BENCHMARK(BM_DecodeLastColumn)->Arg(4)->Arg(16)->Arg(64);

void BM_DecodeAllColumnsIterator(benchmark::State& st) {
  auto row = sample_row(static_cast<int>(st.range(0)));
  auto payload = *record::serialize(std::span<const Value>(row));
  for (auto _ : st) {
    auto it = *ValueIterator::create(payload);
    while (auto v = it.next()) benchmark::DoNotOptimize(*v);
  }
}
BENCHMARK(BM_DecodeAllColumnsIterator)->Arg(4)->Arg(16)->Arg(64);

// Every column of one row by its index, as the instruction layer reads a
// row: a new payload into the cursor's reused record, then columns 0..n-1.
// Rewalk reads each column from the bare payload, walking the header from
// the start every time (quadratic in the column count; how the record read
// its columns before it kept its header parse); Row reads through the
// record, which parses the header once.
template <bool kRow>
void all_columns_by_index(benchmark::State& st) {
  auto row = sample_row(static_cast<int>(st.range(0)));
  auto payload = *record::serialize(std::span<const Value>(row));
  auto rec = *ImmutableRecord::create(payload.size());
  for (auto _ : st) {
    rec.invalidate();
    (void)rec.start_serialization(payload);
    for (size_t i = 0; i < row.size(); ++i) {
      if constexpr (kRow)
        benchmark::DoNotOptimize(rec.get_value(i));
      else
        benchmark::DoNotOptimize(record::value(rec.get_payload(), i));
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(row.size()));
}
void BM_AllColumnsByIndexRewalk(benchmark::State& st) { all_columns_by_index<false>(st); }
void BM_AllColumnsByIndexRow(benchmark::State& st) { all_columns_by_index<true>(st); }
BENCHMARK(BM_AllColumnsByIndexRewalk)->Arg(4)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_AllColumnsByIndexRow)->Arg(4)->Arg(16)->Arg(64)->Arg(256);

void BM_Serialize(benchmark::State& st) {
  auto row = sample_row(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(record::serialize(std::span<const Value>(row)));
}
BENCHMARK(BM_Serialize)->Arg(4)->Arg(16);

// strategy 0 Int, 1 String, 2 Generic; key equal on the first column so the
// comparison continues into the second.
void BM_CompareRecord(benchmark::State& st) {
  std::vector<Value> row = st.range(0) == 1
                               ? std::vector<Value>{Value::text("key-000123"), Value::integer(7), Value::integer(42)}
                               : std::vector<Value>{Value::integer(123), Value::integer(7), Value::integer(42)};
  auto payload = *record::serialize(std::span<const Value>(row));
  std::vector<ValueRef> key = {row[0].as_ref(), ValueRef::integer(8)};
  std::vector<KeyInfo> ki(3);
  auto strategy = static_cast<RecordCompare>(st.range(0));
  for (auto _ : st)
    benchmark::DoNotOptimize(compare_record(strategy, payload, key, ki, std::weak_ordering::greater));
}
BENCHMARK(BM_CompareRecord)->Arg(0)->Arg(1)->Arg(2);

void BM_FormatFloat(benchmark::State& st) {
  std::mt19937_64 rng(1);
  std::vector<double> xs(1024);
  for (auto& x : xs) x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 60);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(numeric::format_float(xs[i++ & 1023]));
}
BENCHMARK(BM_FormatFloat);

}  // namespace

BENCHMARK_MAIN();
