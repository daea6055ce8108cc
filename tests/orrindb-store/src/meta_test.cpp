// The meta table as other layers use it: put replaces, scan finds exactly
// the keys that begin with a prefix, delete of a missing key is fine.
#include <algorithm>

#include "orrindb-store/src/meta.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs sorted(Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}

TEST(StoreMeta, LikePatternEscapesItsWildcardsAndEscape) {
  EXPECT_EQ(orrindb_store::like_prefix_pattern(""), "%");
  EXPECT_EQ(orrindb_store::like_prefix_pattern("qry:"), "qry:%");
  EXPECT_EQ(orrindb_store::like_prefix_pattern(R"(a_b%c\d)"), R"(a\_b\%c\\d%)");
}

TEST(StoreMeta, PutScanDelete) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  for (const char* k : {"qry:one", "qry:two", "QRY:upper", "qryx", "a_b", "axb", "a%b", "azb", R"(a\b)", "ab",
                        "tpl:t"}) {
    ASSERT_TRUE(s->meta_put(k, std::string("v-") + k));
  }
  ASSERT_TRUE(s->meta_put("qry:one", "second"));
  // Rows that are not text pairs are passed over (the columns' text
  // affinity turns numbers into text; blobs and NULL stay what they are).
  ASSERT_TRUE(s->execute("INSERT INTO meta(k, v) VALUES ('qry:blobv', x'00'), ('qry:nullv', NULL), (x'7172793a62', 'b')"));

  const std::vector<std::pair<std::string, Pairs>> scans = {
      {"qry:", {{"one", "second"}, {"two", "v-qry:two"}}},
      {"QRY:", {{"upper", "v-QRY:upper"}}},
      {"a_", {{"b", "v-a_b"}}},
      {"a%", {{"b", "v-a%b"}}},
      {R"(a\)", {{"b", R"(v-a\b)"}}},
      {"tpl:t", {{"", "v-tpl:t"}}},
      {"none:", {}},
  };
  for (const auto& [prefix, expected] : scans) {
    SCOPED_TRACE(prefix);
    auto got = s->meta_scan(prefix);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(sorted(*got), expected);
  }
  auto all = s->meta_scan("");
  ASSERT_TRUE(all);
  // The eleven keys and the two open stamps; keys come back whole.
  EXPECT_EQ(all->size(), 13u);
  EXPECT_NE(std::find(all->begin(), all->end(), std::pair<std::string, std::string>{"text_index", "1"}), all->end());

  ASSERT_TRUE(s->meta_delete("qry:two"));
  ASSERT_TRUE(s->meta_delete("never"));
  EXPECT_EQ(sorted(*s->meta_scan("qry:")), (Pairs{{"one", "second"}}));
}

}  // namespace
