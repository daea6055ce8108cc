// The reply readers' fuzz target for a short while inside the suite, from
// its seeds and the words a reply is made of.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput llm_reply_fuzz_one
#include "fuzz/llm_reply_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"

namespace {

TEST(LlmReplyFuzzSmoke, Readers) {
  const std::vector<std::string> words = {
      "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "-1", "1.5", "1e999", "18446744073709551616",
      "\"id\":", "\"supported\":", "\"keep\":", "\"confidence\":", "\"results\":", "\"notes\":",
      "\"recommendations\":", "\"evidence\":", "\"model\":", "\\u0000", "\\ud800", "\xff", "\xe2\x80\x94", "```",
      std::string(130, '['),
  };
  orrindb_cal::testing::run_fuzz_smoke(&llm_reply_fuzz_one, orrindb_cal::testing::read_seed_dir("fuzz_llm_reply"),
                                       words, 3000);
}

}  // namespace
