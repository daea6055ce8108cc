// The seeds of the mutated-SQL fuzz target, replayed with every
// experimental feature on: each script runs without a crash or a sanitizer
// report and leaves a connection that still answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/sql_exec_runner.h"
#include "sql_rows.h"
#include "tests/test_paths.h"

namespace quarn_test {
namespace {

TEST(SqlSeeds, EveryFuzzSeedRunsWithEverySwitchOn) {
  size_t scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARN_SQL_SEEDS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto conn = quarn_fuzz::run_sql_script(text.str());
    ASSERT_TRUE(conn);
    EXPECT_EQ(rows_of(conn, "SELECT 1"), "1");
    (void)conn->close();
    ++scripts;
  }
  EXPECT_GE(scripts, 8u);
}

}  // namespace
}  // namespace quarn_test
