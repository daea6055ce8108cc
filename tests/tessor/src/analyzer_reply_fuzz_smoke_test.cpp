// Runs the analyzer-reply fuzz target for a short while inside the test
// suite, under the sanitizers, from its seeds.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput analyzer_reply_fuzz_one
#include "fuzz/analyzer_reply_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"

TEST(AnalyzerReplyFuzzSmoke, Readers) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_analyzer_reply");
  ASSERT_FALSE(seeds.empty());
  orrindb_cal::testing::run_fuzz_smoke(
      analyzer_reply_fuzz_one, seeds,
      {"0", "1", "{", "}", "[", "]", ",", ":", "null", "\"", "\"findings\":", "\"summary\":", "\"target\":",
       "\"evidence\":", "\"confidence\":", "1e308", "-0", "\"id\":", "\"title\":", "\\u0000", "\xc2\xa0", "\xff"},
      20000);
}
