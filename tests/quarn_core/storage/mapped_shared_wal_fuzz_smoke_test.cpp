// The coordination-file fuzz target for a short while inside the suite: its
// seeds, stacked mutations of them, and random inputs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#define LLVMFuzzerTestOneInput mapped_shared_wal_fuzz_one
#include "fuzz/mapped_shared_wal_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"

namespace {

TEST(MappedSharedWalFuzzSmoke, DamagedFilesAndForeignWrites) {
  const auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_mapped_shared_wal");
  ASSERT_FALSE(seeds.empty());
  orrindb_cal::testing::run_fuzz_smoke(&mapped_shared_wal_fuzz_one, seeds, {}, 300);
  std::mt19937 rng(20261217);
  for (int it = 0; it < 200; ++it) {
    std::vector<uint8_t> in(1 + rng() % 600);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    mapped_shared_wal_fuzz_one(in.data(), in.size());
  }
}

}  // namespace
