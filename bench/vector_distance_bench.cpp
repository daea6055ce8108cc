// Cosine distance over 1024-dimensional float32 vectors: the SIMD kernel
// against a plain scalar loop, in cache and streaming a table of vectors
// from memory, with a plain read of the same bytes as the bandwidth mark.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "quarn_core/vector/vector_distance.h"
#include "quarn_core/vector/vector_types.h"

using namespace quarn_core::vector;

namespace {

constexpr size_t kDims = 1024;
// Four bytes per float32 component, so one vector takes 4096 bytes.
constexpr size_t kBytes = kDims * 4;
constexpr size_t kTable = 16384;  // 64 MiB of vectors, far beyond the caches

// A fixed seed gives the same values on every run, so benchmarks passing equal counts and seeds
// measure identical data.
std::vector<uint8_t> random_bytes(size_t n_vectors, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<uint8_t> out(n_vectors * kBytes);
  for (size_t i = 0; i < n_vectors * kDims; ++i) {
    float f = u(rng);
    // The buffer holds raw bytes, so memcpy writes the float without breaking aliasing rules.
    std::memcpy(out.data() + 4 * i, &f, 4);
  }
  return out;
}

// Takes the slice of one vector: index 1 covers bytes 4096 to 8191. The index must be below the
// number of vectors in the buffer, since subspan does not check its range.
Vector view(const std::vector<uint8_t>& bytes, size_t index) {
  return *Vector::from_data_with_dims(VectorType::Float32Dense, std::nullopt,
                                      std::span<const uint8_t>(bytes).subspan(index * kBytes, kBytes), 0);
}

// One pass gathers the dot product and both squared lengths, in double so that each product of two
// floats is exact. The result runs from about 0 (same direction) to 2 (opposite): (1,0) against
// (0,1) gives 1 - 0/1 = 1. An all-zero vector gives NaN.
double scalar_cosine(const uint8_t* a, const uint8_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    float x, y;
    std::memcpy(&x, a + 4 * i, 4);
    std::memcpy(&y, b + 4 * i, 4);
    ab += double(x) * y;
    aa += double(x) * x;
    bb += double(y) * y;
  }
  return 1 - ab / std::sqrt(aa * bb);
}

void BM_CosineInCache(benchmark::State& state) {
  auto bytes = random_bytes(2, 1);
  Vector a = view(bytes, 0), b = view(bytes, 1);
  for (auto _ : state) benchmark::DoNotOptimize(*vector_distance_cos(a, b));
  // Both vectors are read in each iteration, hence 2 * 4096 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kBytes);
}

// Uses the same seed as the kernel's in-cache run, so both work on the same pair.
void BM_CosineScalarLoopInCache(benchmark::State& state) {
  auto bytes = random_bytes(2, 1);
  for (auto _ : state) benchmark::DoNotOptimize(scalar_cosine(bytes.data(), bytes.data() + kBytes, kDims));
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kBytes);
}

// One query against every stored vector, as a vector search does.
void BM_CosineTableScan(benchmark::State& state) {
  auto table = random_bytes(kTable, 2);
  auto query = random_bytes(1, 3);
  Vector q = view(query, 0);
  for (auto _ : state) {
    double sum = 0;
    // The view of each row is built inside the timed loop, so its cost is part of the result.
    for (size_t i = 0; i < kTable; ++i) sum += *vector_distance_cos(q, view(table, i));
    benchmark::DoNotOptimize(sum);
  }
  // Counts the table's bytes only, not the query's, which keeps the rate comparable with the plain
  // memory read.
  state.SetBytesProcessed(int64_t(state.iterations()) * kTable * kBytes);
}

// Seeds 2 and 3 repeat the table and query of the kernel's scan.
void BM_ScalarLoopTableScan(benchmark::State& state) {
  auto table = random_bytes(kTable, 2);
  auto query = random_bytes(1, 3);
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < kTable; ++i) sum += scalar_cosine(query.data(), table.data() + i * kBytes, kDims);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTable * kBytes);
}

// The memory bandwidth mark: summing the same 64 MiB as 64-bit words.
void BM_MemoryReadTable(benchmark::State& state) {
  auto table = random_bytes(kTable, 2);
  for (auto _ : state) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const uint8_t* p = table.data();
    // Four separate sums keep the additions from forming one dependency chain. The table's size is
    // a multiple of 32, so no tail is left unread.
    for (size_t i = 0; i + 32 <= table.size(); i += 32) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      s0 += w[0];
      s1 += w[1];
      s2 += w[2];
      s3 += w[3];
    }
    // Using all four sums keeps the compiler from dropping any of the loads.
    benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * table.size());
}

}  // namespace

BENCHMARK(BM_CosineInCache);
BENCHMARK(BM_CosineScalarLoopInCache);
BENCHMARK(BM_CosineTableScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarLoopTableScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryReadTable)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
