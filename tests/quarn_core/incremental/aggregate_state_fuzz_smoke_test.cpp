// The aggregate-state blob fuzz target for a short while inside the suite,
// from its seeds and from the blobs of states of every kind.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput aggregate_state_fuzz_one
#include "fuzz/aggregate_state_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"

namespace {

TEST(AggregateStateFuzzSmoke, Blobs) {
  namespace inc = quarn_core::incremental;
  using quarn_core::Value;
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_aggregate_state");
  inc::AggregateState s;
  s.count = 3;
  s.sums[0].add(Value::integer(INT64_MAX), 2);
  s.sums[1].add(Value::real(1.5), 1);
  s.avgs[0].add(Value::text("12"), 1);
  s.mins[2] = Value::text("m");
  s.maxs[2] = Value::blob(std::vector<uint8_t>{1, 2});
  s.distinct_counts[1] = 2;
  s.distinct_sums[1].add(Value::integer(-5), 1);
  s.counts[0] = 3;
  const std::vector<Value> key = {Value::integer(7), Value::null()};
  auto blob = s.to_blob(every_kind(), key);
  ASSERT_TRUE(blob.has_value());
  seeds.emplace_back(blob->begin(), blob->end());
  const std::vector<std::string> words = {std::string("\x08", 1), std::string("\x09", 1), std::string("\x07", 1),
                                          std::string(8, '\xff'), std::string("\x81\x80\x80\x80\x00", 5)};
  orrindb_cal::testing::run_fuzz_smoke(&aggregate_state_fuzz_one, seeds, words, 6000);
}

}  // namespace
