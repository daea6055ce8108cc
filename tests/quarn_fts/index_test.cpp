#include "quarn_fts/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "quarn_fts/ram_directory.h"

namespace quarn_fts {
namespace {

// A corpus of generated sentences over a small vocabulary, so that words
// repeat within and across documents.
std::vector<std::string> corpus(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) {
      // Skewed: low words are common.
      const size_t w = std::min<size_t>(rng() % 16, rng() % 16);
      if (!s.empty()) s += ' ';
      s += words[w];
    }
    out.push_back(s);
  }
  return out;
}

struct Fixture {
  std::shared_ptr<RamDirectory> dir = std::make_shared<RamDirectory>();
  Schema schema;
  FieldId title = 0, body = 0;
  Index index;

  Fixture() {
    title = *schema.add_text_field("title", "default");
    body = *schema.add_text_field("body", "default");
    index = *Index::create(dir, schema);
  }
  Document doc(int64_t rowid, const std::string& t, const std::string& b) const {
    Document d;
    d.rowid = rowid;
    d.add_text(title, t).add_text(body, b);
    return d;
  }
  std::vector<Hit> search(const std::string& words, size_t k = 1000,
                          std::vector<std::pair<FieldId, float>> boosts = {}) {
    auto s = index.searcher();
    EXPECT_TRUE(s) << s.error().message;
    const FieldId fields[] = {title, body};
    auto hits = s->search(s->words_query(words, fields), k, boosts);
    EXPECT_TRUE(hits) << hits.error().message;
    return *hits;
  }
};

std::vector<int64_t> rowids(const std::vector<Hit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.rowid);
  return out;
}

TEST(Index, CommitPublishesSegmentFilesAndMeta) {
  Fixture fx;
  auto w = fx.index.writer();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_document(fx.doc(10, "Hello World", "first body")));
  ASSERT_TRUE(w->add_document(fx.doc(20, "Other", "hello again, hello")));
  EXPECT_TRUE(fx.search("hello").empty());  // nothing before the commit
  auto op = w->commit();
  ASSERT_TRUE(op);

  auto hits = fx.search("HELLO");
  ASSERT_EQ(hits.size(), 2u);
  // The files a segment is made of, with the extensions storage expects.
  std::vector<std::string> exts;
  for (const auto& f : fx.dir->list()) exts.push_back(f.substr(f.find('.') + 1));
  std::sort(exts.begin(), exts.end());
  EXPECT_EQ(exts, (std::vector<std::string>{"fast", "fieldnorm", "idx", "json", "term"}));

  auto reopened = Index::open(fx.dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->schema(), fx.schema);
  auto meta = reopened->load_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->opstamp, *op);
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->segments[0].max_doc, 2u);
  EXPECT_FALSE(Index::create(fx.dir, fx.schema));  // one index per directory
}

TEST(Index, OneWriterAtATime) {
  Fixture fx;
  auto w = fx.index.writer();
  ASSERT_TRUE(w);
  auto second = fx.index.writer();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FtsErrorKind::LockBusy);
}

TEST(Index, RanksByScoreThenRowidAndAppliesBoosts) {
  Fixture fx;
  auto w = *fx.index.writer();
  // Same text: same score, so rowid order decides.
  for (int64_t r : {7, 3, 5}) ASSERT_TRUE(w.add_document(fx.doc(r, "", "apple pie")));
  ASSERT_TRUE(w.add_document(fx.doc(9, "", "apple apple")));
  ASSERT_TRUE(w.add_document(fx.doc(1, "apple", "")));
  ASSERT_TRUE(w.add_document(fx.doc(2, "", "nothing here")));
  ASSERT_TRUE(w.commit());
  auto hits = fx.search("apple");
  EXPECT_EQ(rowids(hits), (std::vector<int64_t>{9, 1, 3, 5, 7}));
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  EXPECT_EQ(hits[2].score, hits[4].score);
  EXPECT_EQ(rowids(fx.search("apple", 2)), (std::vector<int64_t>{9, 1}));
  EXPECT_TRUE(fx.search("apple", 0).empty());

  // A title boost lifts the title match above the body matches.
  auto boosted = fx.search("apple", 10, {{fx.title, 3.0f}});
  EXPECT_EQ(rowids(boosted), (std::vector<int64_t>{1, 9, 3, 5, 7}));
  EXPECT_FLOAT_EQ(boosted[0].score, 3 * hits[1].score);
  auto s = *fx.index.searcher();
  const std::pair<FieldId, float> zero[] = {{fx.body, 0.0f}};
  EXPECT_FALSE(s.search(s.words_query("apple", std::vector<FieldId>{fx.body}), 10, zero));
}

// One corpus reaching the index by different roads must score the same:
// statistics are taken over the live documents of the whole index.
TEST(Index, ScoresDoNotDependOnCommitsDeletesOrMerges) {
  const auto titles = corpus(300, 1), bodies = corpus(300, 2);
  const std::vector<std::string> queries = {"alpha", "pi", "omicron xi", "beta gamma delta", "nu mu eta zeta"};

  Fixture one;
  {
    auto w = *one.index.writer();
    for (size_t i = 0; i < titles.size(); ++i) ASSERT_TRUE(w.add_document(one.doc(int64_t(i) * 3, titles[i], bodies[i])));
    ASSERT_TRUE(w.commit());
  }

  Fixture many;
  {
    // Small commits; decoys added then deleted; every fifth document first
    // added with other text, deleted and re-added with its own; a tiny
    // memory budget flushes segments between commits.
    WriterOptions opts;
    opts.memory_budget = 4096;
    auto w = *many.index.writer(opts);
    for (size_t i = 0; i < titles.size(); ++i) {
      const int64_t r = int64_t(i) * 3;
      if (i % 5 == 0) {
        ASSERT_TRUE(w.add_document(many.doc(r, "pi pi pi", "decoy alpha")));
        if (i % 10 == 0) {
          ASSERT_TRUE(w.commit());
        }
        w.delete_by_rowid(r);
      }
      ASSERT_TRUE(w.add_document(many.doc(r, titles[i], bodies[i])));
      ASSERT_TRUE(w.add_document(many.doc(r + 1, "alpha beta", "gamma")));
      if (i % 7 == 0) {
        ASSERT_TRUE(w.commit());
      }
      w.delete_by_rowid(r + 1);
    }
    ASSERT_TRUE(w.commit());
    EXPECT_GT(w.committed().segments.size(), 5u);
  }
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto a = one.search(q), b = many.search(q);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].rowid, b[i].rowid);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }

  auto w = *many.index.writer();
  auto merged = w.merge_all();
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc, titles.size());
  EXPECT_EQ((*merged)->num_deleted, 0u);
  // Only the merged segment's files and the meta file are left.
  EXPECT_EQ(many.dir->list().size(), 5u);
  for (const auto& q : queries) {
    auto a = one.search(q), b = many.search(q);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].rowid, b[i].rowid);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
  // A second merge has nothing to do.
  auto again = w.merge_all();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

// A directory that keeps open segments, over an in-memory one.
class KeepingDirectory final : public Directory {
 public:
  Result<std::shared_ptr<FileHandle>> open_read(const std::string& p) override { return ram.open_read(p); }
  Status delete_file(const std::string& p) override { return ram.delete_file(p); }
  bool exists(const std::string& p) override { return ram.exists(p); }
  Result<WritePtr> open_write(const std::string& p) override { return ram.open_write(p); }
  Result<Bytes> atomic_read(const std::string& p) override { return ram.atomic_read(p); }
  Status atomic_write(const std::string& p, std::span<const uint8_t> b) override { return ram.atomic_write(p, b); }
  Status sync_directory() override { return {}; }
  std::shared_ptr<SegmentReader> cached_segment(const SegmentMeta& m) override {
    auto it = kept.find(m.id);
    if (it == kept.end()) return nullptr;
    ++reused;
    return it->second;
  }
  void cache_segment(const SegmentMeta& m, const std::shared_ptr<SegmentReader>& r) override { kept[m.id] = r; }

  RamDirectory ram;
  std::map<SegmentId, std::shared_ptr<SegmentReader>> kept;
  size_t reused = 0;
};

// Merging chosen segments leaves the others as they were and every answer
// unchanged; a directory that keeps open segments is asked for them, and a
// kept reader of an earlier deletion generation is not taken for a later one.
TEST(Index, MergesChosenSegmentsAndReusesKeptReaders) {
  const auto titles = corpus(120, 5), bodies = corpus(120, 6);
  auto dir = std::make_shared<KeepingDirectory>();
  Schema schema;
  const FieldId title = *schema.add_text_field("title", "default");
  const FieldId body = *schema.add_text_field("body", "default");
  Index index = *Index::create(dir, schema);
  auto doc = [&](size_t i) {
    Document d;
    d.rowid = static_cast<int64_t>(i);
    d.add_text(title, titles[i]).add_text(body, bodies[i]);
    return d;
  };
  auto answers = [&] {
    auto s = index.searcher();
    EXPECT_TRUE(s);
    const FieldId fields[] = {title, body};
    std::vector<std::pair<int64_t, float>> out;
    for (const char* q : {"alpha", "pi xi", "omicron"}) {
      auto hits = s->search(s->words_query(q, fields), 1000);
      EXPECT_TRUE(hits);
      for (const auto& h : *hits) out.emplace_back(h.rowid, h.score);
    }
    return out;
  };
  {
    auto w = *index.writer();
    for (size_t i = 0; i < titles.size(); ++i) {
      ASSERT_TRUE(w.add_document(doc(i)));
      if (i % 20 == 19) {
        ASSERT_TRUE(w.commit());
      }
    }
    w.delete_by_rowid(3);
    w.delete_by_rowid(45);
    ASSERT_TRUE(w.commit());
  }
  const auto before = answers();
  EXPECT_GT(dir->reused, 0u);
  auto w = *index.writer();
  const auto segments = w.committed().segments;
  ASSERT_EQ(segments.size(), 6u);
  const SegmentId chosen[] = {segments[0].id, segments[2].id, segments[3].id, 999};
  auto merged = w.merge(chosen);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc, 58u);  // 60 documents, two of them deleted
  const auto& now = w.committed().segments;
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0], segments[1]);
  EXPECT_EQ(now[1], segments[4]);
  EXPECT_EQ(now[2], segments[5]);
  EXPECT_EQ(now.back(), **merged);
  EXPECT_EQ(answers(), before);
  // Nothing chosen: nothing to merge.
  auto none = w.merge(std::span<const SegmentId>());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Index, DeletesByRowid) {
  Fixture fx;
  auto w = *fx.index.writer();
  for (int64_t r = 1; r <= 4; ++r) ASSERT_TRUE(w.add_document(fx.doc(r, "word", "")));
  ASSERT_TRUE(w.commit());
  w.delete_by_rowid(2);
  w.delete_by_rowid(99);  // no such row: harmless
  EXPECT_EQ(rowids(fx.search("word")), (std::vector<int64_t>{1, 2, 3, 4}));  // not yet committed
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(rowids(fx.search("word")), (std::vector<int64_t>{1, 3, 4}));
  auto meta = *fx.index.load_meta();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].num_deleted, 1u);
  EXPECT_TRUE(fx.dir->exists(delete_file(meta.segments[0].id, 1)));

  // A second generation replaces the first file.
  w.delete_by_rowid(3);
  ASSERT_TRUE(w.commit());
  meta = *fx.index.load_meta();
  EXPECT_FALSE(fx.dir->exists(delete_file(meta.segments[0].id, 1)));
  EXPECT_TRUE(fx.dir->exists(delete_file(meta.segments[0].id, 2)));

  // Deleting every document drops the segment and its files.
  w.delete_by_rowid(1);
  w.delete_by_rowid(4);
  ASSERT_TRUE(w.commit());
  EXPECT_TRUE(fx.index.load_meta()->segments.empty());
  EXPECT_EQ(fx.dir->list(), (std::vector<std::string>{"meta.json"}));
  EXPECT_TRUE(fx.search("word").empty());
}

TEST(Index, RollbackForgetsUncommittedWork) {
  Fixture fx;
  WriterOptions opts;
  opts.memory_budget = 1;  // every document becomes a segment at once
  auto w = *fx.index.writer(opts);
  ASSERT_TRUE(w.add_document(fx.doc(1, "kept", "")));
  ASSERT_TRUE(w.commit());
  ASSERT_TRUE(w.add_document(fx.doc(2, "kept", "")));
  w.delete_by_rowid(1);
  EXPECT_EQ(w.pending_operations(), 2u);
  ASSERT_TRUE(w.rollback());
  EXPECT_EQ(fx.dir->list().size(), 5u);  // one segment and meta.json
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(rowids(fx.search("kept")), (std::vector<int64_t>{1}));

  // A writer dropped with flushed, uncommitted segments leaves no files.
  ASSERT_TRUE(w.add_document(fx.doc(3, "lost", "")));
  { IndexWriter gone = std::move(w); }
  EXPECT_EQ(fx.dir->list().size(), 5u);
  EXPECT_TRUE(fx.search("lost").empty());
}

TEST(Index, DocumentsWithoutTextAndBadFields) {
  Fixture fx;
  auto w = *fx.index.writer();
  Document empty;
  empty.rowid = 5;
  ASSERT_TRUE(w.add_document(empty));
  Document bad;
  bad.add_text(Schema::kRowid, "x");
  EXPECT_EQ(w.add_document(bad).error().kind, FtsErrorKind::InvalidArgument);
  ASSERT_TRUE(w.commit());
  auto s = *fx.index.searcher();
  EXPECT_EQ(s.num_docs(), 1u);
  EXPECT_TRUE(fx.search("anything").empty());
}

TEST(Schema, RefusesBadFieldNames) {
  Schema s;
  EXPECT_FALSE(s.add_text_field("", "default"));
  EXPECT_FALSE(s.add_text_field("-x", "default"));
  EXPECT_FALSE(s.add_text_field("rowid", "default"));
  EXPECT_FALSE(s.add_text_field("a", "Default"));
  EXPECT_TRUE(s.add_text_field("a", "ngram"));
  EXPECT_FALSE(s.add_text_field("a", "raw"));
}

}  // namespace
}  // namespace quarn_fts

namespace quarn_fts {
namespace {

// Each field's analyzer serves its documents and the query words alike.
TEST(Index, QueriesUseEachFieldsAnalyzer) {
  auto dir = std::make_shared<RamDirectory>();
  Schema schema;
  const FieldId tag = *schema.add_text_field("tag", "raw");
  const FieldId name = *schema.add_text_field("name", "ngram");
  const FieldId text = *schema.add_text_field("text", "whitespace");
  auto index = *Index::create(dir, schema);
  auto w = *index.writer();
  const std::vector<std::tuple<int64_t, std::string, std::string, std::string>> rows = {
      {1, "New York", "Zürich", "C++ rocks"}, {2, "new york", "Zug", "c++ Rocks"}, {3, "York", "rich", "plain"}};
  for (const auto& [r, a, b, c] : rows) {
    Document d;
    d.rowid = r;
    d.add_text(tag, a).add_text(name, b).add_text(text, c);
    ASSERT_TRUE(w.add_document(d));
  }
  ASSERT_TRUE(w.commit());
  auto s = *index.searcher();
  auto found = [&](const std::string& q, FieldId f) {
    const FieldId fields[] = {f};
    auto hits = *s.search(s.words_query(q, fields), 10);
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.rowid);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(found("New York", tag), (std::vector<int64_t>{1}));  // the whole value, case kept
  EXPECT_EQ(found("York", tag), (std::vector<int64_t>{3}));
  EXPECT_EQ(found("ric", name), (std::vector<int64_t>{1, 3}));    // grams of "ric": ri, ric, ic
  EXPECT_EQ(found("Zu", name), (std::vector<int64_t>{2}));        // "Zü" is another gram
  EXPECT_EQ(found("C++", text), (std::vector<int64_t>{1}));
}

}  // namespace
}  // namespace quarn_fts

namespace quarn_fts {
namespace {

// Postings longer than a compressed block are cut across blocks, and terms
// start inside blocks: every document must still be found with its
// frequency, before and after a merge.
TEST(Index, PostingsSpanningBlocks) {
  Fixture fx;
  auto w = *fx.index.writer();
  const int n = 12000;
  for (int i = 0; i < n; ++i) {
    // "common" in every document, once or twice; "rare" in every 1000th.
    std::string body = i % 3 == 0 ? "common x common" : "common";
    if (i % 1000 == 0) body += " rare";
    ASSERT_TRUE(w.add_document(fx.doc(i, "w" + std::to_string(i % 50), body)));
    if (i == n / 2) {
      ASSERT_TRUE(w.commit());
    }
  }
  ASSERT_TRUE(w.commit());
  auto s = *fx.index.searcher();
  const TermInfo* t = s.segment(0).find_term(term_key(fx.body, "common"));
  ASSERT_NE(t, nullptr);
  EXPECT_GT(t->length, SegmentReader::kBlockSize);

  auto check = [&] {
    auto hits = fx.search("common", 100000);
    ASSERT_EQ(hits.size(), size_t(n));
    // Best first, equal scores by rowid; bodies of the same text score alike.
    std::map<int64_t, float> by_rowid;
    for (size_t k = 0; k < hits.size(); ++k) {
      by_rowid[hits[k].rowid] = hits[k].score;
      if (k > 0) {
        EXPECT_TRUE(hits[k - 1].score > hits[k].score ||
                    (hits[k - 1].score == hits[k].score && hits[k - 1].rowid < hits[k].rowid));
      }
    }
    EXPECT_EQ(by_rowid[3], by_rowid[n - 3]);
    EXPECT_EQ(by_rowid[1], by_rowid[n - 1]);
    EXPECT_NE(by_rowid[1], by_rowid[3]);
    EXPECT_EQ(rowids(fx.search("rare", 100)).size(), size_t(n / 1000));
  };
  check();
  auto before = fx.search("common rare w7", 50);
  ASSERT_TRUE(w.merge_all());
  check();
  auto after = fx.search("common rare w7", 50);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].rowid, after[i].rowid);
    EXPECT_EQ(before[i].score, after[i].score);
  }
}

}  // namespace
}  // namespace quarn_fts
