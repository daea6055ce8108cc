#include "tests/orrindb-core/corpus_cases.h"

#include <gtest/gtest.h>

#include "orrindb-core/deserialize.h"
#include "tests/orrindb-core/grain_test_util.h"

namespace {
using namespace orrindb_core;

// The cases the Python check also reads: the reader here gives exactly the
// expected entries, and a second encoding gives the same bytes.
TEST(CorpusCases, DecodeToTheExpectedEntries) {
  for (const auto& c : grain_corpus::cases()) {
    SCOPED_TRACE(c.name);
    auto g = c.grain();
    ASSERT_TRUE(g) << g.error();
    auto d = deserialize_blob(g->blob);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(grain_test::fields_json(*d), c.expected);
    EXPECT_EQ(d->hash, g->hash);
    EXPECT_EQ(c.grain()->blob, g->blob);
  }
}

}  // namespace
