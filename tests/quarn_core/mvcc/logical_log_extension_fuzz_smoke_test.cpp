// The logical log's extension-block fuzz target for a short while inside
// the suite.
#include <gtest/gtest.h>

// The macro renames the entry point that the included fuzz source defines, so the test below can
// call it by a name of its own and targets sharing the default name can be linked together.
#define LLVMFuzzerTestOneInput logical_log_extension_fuzz_one
#include "fuzz/logical_log_extension_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"

namespace {

TEST(LogicalLogExtensionFuzzSmoke, Blocks) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_logical_log_extension");
  // Explicit lengths keep the embedded zero bytes, which would otherwise end each literal.
  seeds.push_back(std::string("\x02\x00\x00\x00", 4) + std::string("\x02\x00\x00\x00\x01\x00\x00\x00z", 9) +
                  std::string("\x01\x00\x00\x00\x03\x00\x00\x00\x08\x96\x01", 11));
  // The record's flags field holds 5, which the extension parser refuses.
  seeds.push_back(std::string("\x01\x00\x00\x00", 4) + std::string("\x01\x00\x05\x00\x00\x00\x00\x00", 8));
  const std::vector<std::string> words = {std::string("\x01\x00\x00\x00", 4), std::string("\xff\xff\xff\xff", 4),
                                          std::string(9, '\x80') + '\x01', "\x81"};
  orrindb_cal::testing::run_fuzz_smoke(&logical_log_extension_fuzz_one, seeds, words, 4000);
}

}  // namespace
