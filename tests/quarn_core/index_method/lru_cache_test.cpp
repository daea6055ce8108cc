// The directory's byte-budgeted caches, and what a file's name says about
// it: checked against the names the full-text library really writes.
#include "quarn_core/index_method/lru_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "quarn_core/index_method/file_category.h"
#include "quarn_fts/index.h"
#include "quarn_fts/ram_directory.h"
#include "quarn_fts/segment.h"

namespace quarn_core::index_method {
namespace {

using quarn_fts::Bytes;

Bytes bytes(size_t n, uint8_t fill = 1) { return Bytes(std::vector<uint8_t>(n, fill)); }

TEST(LruCache, EvictsLeastRecentlyUsedWithinBudget) {
  LruCache<std::string> c(30);
  c.put("a", bytes(10));
  c.put("b", bytes(10));
  c.put("c", bytes(10));
  EXPECT_EQ(c.access_counter(), 3u);
  // A lookup refreshes "a"; a miss still draws a stamp.
  ASSERT_TRUE(c.get("a"));
  EXPECT_FALSE(c.get("zz"));
  EXPECT_EQ(c.access_counter(), 5u);
  c.put("d", bytes(10));  // "b" is now the oldest
  EXPECT_FALSE(c.contains("b"));
  EXPECT_TRUE(c.contains("a"));
  EXPECT_TRUE(c.contains("c"));
  EXPECT_EQ(c.current_bytes(), 30u);
  // contains() moves nothing: "c" is still the oldest.
  c.put("e", bytes(10));
  EXPECT_FALSE(c.contains("c"));
  EXPECT_EQ(c.size(), 3u);
}

TEST(LruCache, ReplacingGrowsPastBudgetAndTheNextNewKeyEvictsBack) {
  LruCache<std::string> c(30);
  c.put("a", bytes(10));
  c.put("b", bytes(10));
  c.put("a", bytes(25));  // no eviction on a replace
  EXPECT_EQ(c.current_bytes(), 35u);
  EXPECT_EQ(c.size(), 2u);
  c.put("c", bytes(5));  // evicts only "b", the older: 25 + 5 fits
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.contains("b"));
  EXPECT_TRUE(c.contains("a"));
  EXPECT_EQ(c.current_bytes(), 30u);
}

TEST(LruCache, ItemLargerThanBudgetEvictsEverythingAndStays) {
  LruCache<std::string> c(30);
  c.put("a", bytes(10));
  c.put("b", bytes(10));
  c.put("big", bytes(100));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.current_bytes(), 100u);
  auto got = c.get("big");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
  // Bytes handed out outlive their entry.
  c.put("x", bytes(1, 7));
  EXPECT_FALSE(c.contains("big"));
  EXPECT_EQ(got->span()[99], 1);
}

TEST(LruCache, SeedingStampsInOrderWithoutEviction) {
  LruCache<std::string> c(10, {{"m", bytes(8)}, {"t", bytes(8)}, {"f", bytes(8)}});
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.current_bytes(), 24u);
  EXPECT_EQ(c.access_counter(), 3u);
  ASSERT_TRUE(c.get("m"));
  c.put("n", bytes(1));  // evicts "t" then "f" (stamps 1, 2), keeps the refreshed "m"
  EXPECT_TRUE(c.contains("m"));
  EXPECT_FALSE(c.contains("t"));
  EXPECT_FALSE(c.contains("f"));
  EXPECT_EQ(c.current_bytes(), 9u);
}

TEST(LruCache, ChunkKeysAndRemoval) {
  LruCache<ChunkKey, ChunkKeyHash> c(1 << 20);
  c.put({"a.idx", 0}, bytes(4));
  c.put({"a.idx", 1}, bytes(4));
  c.put({"b.idx", 0}, bytes(4));
  c.remove_if([](const ChunkKey& k) { return k.path == "a.idx"; });
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.current_bytes(), 4u);
  EXPECT_TRUE(c.contains({"b.idx", 0}));
}

TEST(FileCategory, FromPathAndChunkCaching) {
  const std::pair<std::string, FileCategory> cases[] = {
      {"meta.json", FileCategory::Metadata},
      {".managed.json", FileCategory::Metadata},
      {".lock", FileCategory::Metadata},
      {"dir/x.lock", FileCategory::Metadata},
      {"x.info", FileCategory::Metadata},
      {"0000000000000001.term", FileCategory::TermDictionary},
      {"0000000000000001.fast", FileCategory::FastFields},
      {"0000000000000001.fieldnorm", FileCategory::FastFields},
      {"0000000000000001.idx", FileCategory::SegmentData},
      {"x.store", FileCategory::SegmentData},
      {"noext", FileCategory::SegmentData},
      {".term", FileCategory::SegmentData},  // the only dot comes first: no extension
      {"..", FileCategory::SegmentData},
      {std::string("bad\xff.term"), FileCategory::SegmentData},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(from_path(path), want);
  }
  EXPECT_FALSE(can_cache_chunks(quarn_fts::kMetaLockFile));
  EXPECT_TRUE(can_cache_chunks(quarn_fts::kWriterLockFile));
  EXPECT_TRUE(can_cache_chunks("meta.json"));
  EXPECT_TRUE(can_cache_chunks(std::string("\xff")));
  EXPECT_EQ(path_key("a//b"), "a/b");
  EXPECT_EQ(path_key("a/./b/"), "a/b");
  EXPECT_EQ(path_key("meta.json"), "meta.json");
}

// Every file the library writes, through a commit with deletions and a
// merge, falls into the category its role calls for.
TEST(FileCategory, NamesTheLibraryWrites) {
  auto dir = std::make_shared<quarn_fts::RamDirectory>();
  quarn_fts::Schema schema;
  const auto body = *schema.add_text_field("body", "default");
  auto index = quarn_fts::Index::create(dir, schema);
  ASSERT_TRUE(index);
  auto w = index->writer();
  ASSERT_TRUE(w);
  for (int64_t i = 1; i <= 20; ++i) {
    quarn_fts::Document d;
    d.rowid = i;
    d.add_text(body, "word" + std::to_string(i % 3));
    ASSERT_TRUE(w->add_document(d));
  }
  ASSERT_TRUE(w->commit());
  w->delete_by_rowid(3);
  ASSERT_TRUE(w->commit());
  std::map<FileCategory, int> seen;
  for (const std::string& f : dir->list()) {
    SCOPED_TRACE(f);
    const FileCategory c = from_path(f);
    ++seen[c];
    if (f == quarn_fts::kMetaFile) {
      EXPECT_EQ(c, FileCategory::Metadata);
    } else if (f.ends_with(".term")) {
      EXPECT_EQ(c, FileCategory::TermDictionary);
    } else if (f.ends_with(".fast") || f.ends_with(".fieldnorm")) {
      EXPECT_EQ(c, FileCategory::FastFields);
    } else {
      EXPECT_TRUE(f.ends_with(".idx") || f.ends_with(".del")) << "a file kind this test does not know";
      EXPECT_EQ(c, FileCategory::SegmentData);
    }
  }
  EXPECT_EQ(seen.size(), 4u);  // every category is met
  EXPECT_EQ(from_path(quarn_fts::kMetaLockFile), FileCategory::Metadata);
  EXPECT_EQ(from_path(quarn_fts::kWriterLockFile), FileCategory::Metadata);
}

}  // namespace
}  // namespace quarn_core::index_method
