// Runs the output-template fuzz target for a short while inside the test
// suite, on a small stack so that runaway recursion would show.
#include <gtest/gtest.h>

#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/orrindb-cal/src/small_stack.h"

// Gives the fuzz entry point another name while its source is included, so this test can call it
// as an ordinary function. The macro must be removed afterwards so that it does not rewrite later
// uses of the name.
#define LLVMFuzzerTestOneInput template_fuzz_one
#include "fuzz/template_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace orrindb_cal {
namespace {

TEST(TemplateFuzzSmoke, ParserFiltersAndRendering) {
  // Fragments of the template grammar, among them half tags, stray closers, invalid UTF-8 and a
  // decomposed accent that normalisation changes.
  const std::vector<std::string> words = {
      "{{", "}}", "{{/if}}", "{{else}}", "{{#each}}", "{{/each}}", "{{#if confidence}}", "{{^tags}}", "{{/tags}}",
      "{{#grain_type \"fact\"}}", "{{/grain_type}}", "{{! c }}", "{{subject}}", "{{grain.content}}", "{{$v}}",
      " | truncate 5", " | truncate(+100000)", " | date \"%Y-%m-%d %H:%M:%S%\"", " | join ', '", " | default \"a|b\"",
      " | json", " | relative", " | percent", " | uppercase", " | humanize", "|", "\"", "'", "(", ")", "#", "^", "/",
      "ELEMENT {\n", "HEADER {", "FOOTER {}", "SOURCE_BREAK", "element_omit {", "}\n", "{", "}", "-- c\n",
      "\xC3\x9F", "e\xCC\x81", "\xE2\x80\xAE", "\xFF", "\xC2\xA0", "\n", " ", "1700000000", "1e400", "-1",
      "{{grain.humanized_relation}}", "{{budget.utilization | percent}}", "{{source.label}}", "{{_index}}",
      "SOURCE_BREAK {\n--\n}\n", "{\"subject\":\"x\",\"relation\":\"a:b_c\"}"};
  // Capturing by reference works because the helper joins its thread before it returns, so words
  // outlives the run.
  testing::run_on_small_stack([&] {
    testing::run_fuzz_smoke(&template_fuzz_one, testing::read_seed_dir("fuzz_template"), words, 20000);
  });
}

}  // namespace
}  // namespace orrindb_cal
