// The coordination-file fuzz target for a short while inside the suite:
// random inputs, and inputs built to reach the index, the slots and the
// live foreign writes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#define LLVMFuzzerTestOneInput mapped_shared_wal_fuzz_one
#include "fuzz/mapped_shared_wal_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(MappedSharedWalFuzzSmoke, DamagedFilesAndForeignWrites) {
  std::mt19937 rng(20261217);
  for (int it = 0; it < 400; ++it) {
    std::vector<uint8_t> in(1 + rng() % 600);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    // Half of the inputs keep the header intact and damage only through
    // the operations: few patches, aimed at the header and registry.
    if (it % 2 == 0 && in.size() > 2) {
      in[1] = static_cast<uint8_t>(rng() % 3);
      for (size_t k = 0; k < in[1] && 2 + 4 * k < in.size(); ++k) in[2 + 4 * k] |= 0x80;
    }
    mapped_shared_wal_fuzz_one(in.data(), in.size());
  }
}

}  // namespace
