// Runs the importers' fuzz target for a short while inside the test suite,
// from its seeds and from the hand-written exports of every source.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput migrate_fuzz_one
#include "fuzz/migrate_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/test_paths.h"

namespace {

// The fixture of each source behind the byte that picks it.
std::vector<std::string> fixture_seeds() {
  const std::pair<char, const char*> files[] = {
      {0, "mem0_export.json"}, {1, "mem0_history.json"},    {2, "zep.json"},        {3, "zep_array.json"},
      {4, "letta_agent.json"}, {5, "letta_archival.jsonl"}, {6, "langgraph.jsonl"},
  };
  std::vector<std::string> out;
  for (const auto& [which, name] : files) {
    const auto bytes = db_test::read_file(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/import/" + name);
    out.push_back(std::string(1, which) + std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

TEST(MigrateFuzzSmoke, Importers) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_migrate");
  for (auto& s : fixture_seeds()) seeds.push_back(std::move(s));
  const std::vector<std::string> words = {
      "\"memory_id\":", "\"event\":\"DELETE\"", "\"event\":\"UPDATE\"", "\"new_memory\":", "\"created_at\":",
      "\"fact\":",      "\"content\":",         "\"key\":",             "\"value\":",      "\"prefix\":[",
      "\"blocks\":[",   "\"agents\":[",         "\n",                   std::string(1, '\0'), "1e300",
      "\"2024-07-20T01:23:45.678901-07:00\"",   "[[[[",                 "null",            "\"\\ud800\""};
  orrindb_cal::testing::run_fuzz_smoke(&migrate_fuzz_one, seeds, words, 150);
}

}  // namespace
