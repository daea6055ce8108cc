// Stored files come back from the database and may be damaged: every reader
// must answer a damaged file with an error, never a crash or a huge
// allocation (the sanitizers watch for both).
#include <gtest/gtest.h>

#include <random>

#include "quarn_fts/index.h"
#include "quarn_fts/ram_directory.h"

namespace quarn_fts {
namespace {

// Builds the undamaged index that the tests start from and sets body to the field they search.
// Rowids run from -300 to 1093 in steps of 7, so negative and non-consecutive values get stored
// too.
std::shared_ptr<RamDirectory> sample_index(FieldId& body) {
  auto dir = std::make_shared<RamDirectory>();
  Schema schema;
  body = *schema.add_text_field("body", "default");
  auto index = *Index::create(dir, schema);
  auto w = *index.writer();
  for (int i = 0; i < 200; ++i) {
    Document d;
    d.rowid = i * 7 - 300;
    d.add_text(body, "word" + std::to_string(i % 13) + " common text number " + std::to_string(i));
    EXPECT_TRUE(w.add_document(d));
  }
  // This document has not been committed yet, so the delete acts on work still pending in the
  // writer.
  w.delete_by_rowid(-300);
  EXPECT_TRUE(w.commit());
  // This one is already committed, so the delete has to be recorded apart from the segment's own
  // files, which gives the damage loop a deletion file to work on as well.
  w.delete_by_rowid(-293);
  EXPECT_TRUE(w.commit());
  return dir;
}

// Opens and searches; returns whether everything succeeded.
bool open_and_search(const std::shared_ptr<RamDirectory>& dir, FieldId body) {
  // Damage may surface at any of three stages: reading the meta, opening the segments or running a
  // query. An error from any of them counts as a refusal.
  auto index = Index::open(dir);
  if (!index) return false;
  auto s = index->searcher();
  if (!s) return false;
  // The queries cover a term in every document, a pair of words and a word that is absent; no hits
  // still counts as success.
  const FieldId fields[] = {body};
  for (const char* q : {"common", "word3 number", "nothing"})
    if (!s->search(s->words_query(q, fields), 10)) return false;
  return true;
}

// The result is dereferenced unchecked, so name must exist; callers take it from list().
Bytes file(RamDirectory& dir, const std::string& name) { return *dir.atomic_read(name); }

TEST(HostileFiles, DamagedSegmentFilesGiveErrors) {
  FieldId body = 0;
  auto clean = sample_index(body);
  ASSERT_TRUE(open_and_search(clean, body));
  std::mt19937 rng(11);
  size_t failures = 0, runs = 0;
  // The list includes meta.json, so the meta file is damaged in the same way as the segment files.
  for (const auto& name : clean->list()) {
    const auto original = file(*clean, name).to_vector();
    // Truncations at every length of the short files and a sample of the long.
    std::vector<std::vector<uint8_t>> damaged;
    // A 3000-byte file is cut in steps of 21, giving 143 lengths. Cuts start at 0, so the empty
    // file is tried, and they stop short of the full length.
    for (size_t n = 0; n < original.size(); n += (original.size() < 200 ? 1 : 1 + original.size() / 150))
      damaged.emplace_back(original.begin(), original.begin() + n);
    for (int k = 0; k < 150; ++k) {
      auto v = original;
      if (v.empty()) break;
      const int flips = 1 + static_cast<int>(rng() % 3);
      // The mask lies between 1 and 255 and is never zero, so each flip changes the byte it hits.
      for (int f = 0; f < flips; ++f) v[rng() % v.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      damaged.push_back(std::move(v));
    }
    for (auto& v : damaged) {
      auto dir = std::make_shared<RamDirectory>();
      // Each run gets a fresh directory with intact copies; the damaged file is put in last, over
      // its intact copy, so just one file is bad at a time.
      for (const auto& other : clean->list()) dir->put(other, file(*clean, other).to_vector());
      dir->put(name, std::move(v));
      failures += open_and_search(dir, body) ? 0 : 1;
      ++runs;
    }
  }
  // Most damage is caught (some flips only change a rowid or a count that
  // still fits); none of it crashed.
  EXPECT_GT(failures, runs / 2);
}

TEST(HostileFiles, MetaJsonRefusals) {
  // Each JSON object below breaks one rule and is otherwise acceptable, so a refusal points at
  // that rule. Among them: 2 deletions with deletion generation 0, all 5 of 5 documents deleted,
  // next_segment_id 1 not above the existing segment 1, the same segment id twice, and a
  // next_segment_id at the 64-bit maximum, which leaves no higher id. The last text nests 100000
  // brackets, which would exhaust the stack of a parser that recursed without a limit.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{",
      R"({"version":2,"opstamp":0,"next_segment_id":1,"schema":{"fields":[]},"segments":[]})",
      R"({"version":1,"opstamp":-1,"next_segment_id":1,"schema":{"fields":[]},"segments":[]})",
      R"({"version":1,"opstamp":0,"next_segment_id":1,"schema":{"fields":[{"name":"rowid","analyzer":"default"}]},"segments":[]})",
      R"({"version":1,"opstamp":0,"next_segment_id":1,"schema":{"fields":[{"name":"a","analyzer":"stem"}]},"segments":[]})",
      // A segment id must be 16 hex digits: a path in its place is refused.
      R"({"version":1,"opstamp":0,"next_segment_id":9,"schema":{"fields":[]},"segments":[{"id":"../../etc/passwd","max_doc":1,"del_gen":0,"num_deleted":0}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":9,"schema":{"fields":[]},"segments":[{"id":"0000000000000001","max_doc":99999999999,"del_gen":0,"num_deleted":0}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":9,"schema":{"fields":[]},"segments":[{"id":"0000000000000001","max_doc":5,"del_gen":0,"num_deleted":2}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":9,"schema":{"fields":[]},"segments":[{"id":"0000000000000001","max_doc":5,"del_gen":1,"num_deleted":5}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":1,"schema":{"fields":[]},"segments":[{"id":"0000000000000001","max_doc":5,"del_gen":0,"num_deleted":0}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":9,"schema":{"fields":[]},"segments":[{"id":"0000000000000001","max_doc":5,"del_gen":0,"num_deleted":0},{"id":"0000000000000001","max_doc":5,"del_gen":0,"num_deleted":0}]})",
      R"({"version":1,"opstamp":0,"next_segment_id":18446744073709551615,"schema":{"fields":[]},"segments":[]})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& text : bad) {
    // Cut to 120 characters because the bracket text is 200000 long.
    SCOPED_TRACE(text.substr(0, 120));
    auto r = parse_index_meta(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FtsErrorKind::Corrupt);
  }
  // What a commit writes reads back the same.
  IndexMeta meta;
  ASSERT_TRUE(meta.schema.add_text_field("title", "ngram"));
  meta.segments.push_back({3, 10, 2, 4});
  // Has to lie above the segment id 3 used here, or the parser would refuse the text by the rule
  // tested above.
  meta.next_segment_id = 4;
  meta.opstamp = 17;
  const std::string text = serialize_index_meta(meta);
  auto back = parse_index_meta(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, meta);
}

// Opening succeeds without the .idx file; its absence shows only when searcher() needs the
// segment. The kind must be NotFound rather than Corrupt, so callers can tell a missing file from
// a damaged one.
TEST(HostileFiles, MissingSegmentFileIsNotFound) {
  FieldId body = 0;
  auto dir = sample_index(body);
  for (const auto& name : dir->list())
    if (name.ends_with(".idx")) {
      ASSERT_TRUE(dir->delete_file(name));
    }
  auto index = Index::open(dir);
  ASSERT_TRUE(index);
  auto s = index->searcher();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, FtsErrorKind::NotFound);
}

}  // namespace
}  // namespace quarn_fts
