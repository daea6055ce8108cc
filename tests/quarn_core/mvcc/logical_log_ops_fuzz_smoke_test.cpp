// The logical log's operation fuzz target for a short while inside the
// suite, from its seeds and from operations of every kind.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput logical_log_ops_fuzz_one
#include "fuzz/logical_log_ops_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

namespace {

TEST(LogicalLogOpsFuzzSmoke, Operations) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_logical_log_ops");
  std::mt19937_64 rng(17);
  for (int i = 0; i < 6; ++i) {
    const auto tx = logical_log_test::generated_tx(rng, 1, 1 + i, i % 2 == 0);
    seeds.push_back(std::string(1, static_cast<char>(tx.op_count)) + std::string(tx.ops.begin(), tx.ops.end()));
  }
  const std::vector<std::string> words = {
      std::string("\x00\x00\xff\xff\xff\xff", 6), std::string("\x01\x03\xfe\xff\xff\xff", 6),
      std::string("\x04\x00\x00\x00\x00\x00\x64", 7), std::string(9, '\xff'), std::string(8, '\x80') + '\x01',
      "\x0a\x03" "abc", "\x12\x01x", "\x18\x0a", "\x25", "SQLite format 3"};
  orrindb_cal::testing::run_fuzz_smoke(&logical_log_ops_fuzz_one, seeds, words, 4000);
}

}  // namespace
