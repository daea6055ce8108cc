#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "orrindb-store/src/search_text.h"
#include "orrindb-store/src/tokenizer.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using read_test::Memory;

// A small corpus with recurring words, so that document frequencies,
// lengths and ties all vary; two namespaces share the vocabulary.
void fill(Memory& m) {
  const char* words[] = {"cat", "dog", "fox", "quick", "brown", "lazy", "the", "jumps", "over", "river"};
  uint32_t x = 7;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(x % 9);
    for (int w = 0; w < n; ++w) {
      x = x * 1103515245u + 12345u;
      text += std::string(w ? " " : "") + words[(x >> 16) % 10];
    }
    m.event(i % 4 == 3 ? "b" : "a", text, 1000 + i);
  }
  // Equal texts score alike: the newer one must come first.
  m.event("a", "otter otter", 5000);
  m.event("a", "otter otter", 5001);
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The ranking computed apart from the store: postings, N and the average
// length read by the sqlite3 command from the closed file, scored with the
// documented formula, then the live grains, best first.
std::vector<int64_t> reference(const std::string& path, const std::string& ns, const std::string& query, size_t k) {
  const auto stats = split_lines(db_test::sqlite(path, "select count(*), coalesce(sum(len),0) from fts_doc"));
  const double n = std::stod(stats[0].substr(0, stats[0].find('|')));
  const double total = std::stod(stats[0].substr(stats[0].find('|') + 1));
  const double avgdl = n < 1 ? 1.0 : std::max(total / n, 1.0);
  const double docs = std::max(n, 1.0);
  std::map<int64_t, double> score;
  for (const std::string& term : orrindb_store::tokenize(query)) {
    auto rows = split_lines(db_test::sqlite(
        path, "select p.seq, p.tf, d.len from fts_post p join fts_vocab v on v.id = p.term join fts_doc d on "
              "d.seq = p.seq where v.term = '" + term + "' and p.ns = (select id from terms where term = '" + ns +
                  "')"));
    const double df = static_cast<double>(rows.size());
    const double idf = std::log((docs - df + 0.5) / (df + 0.5) + 1);
    for (const std::string& r : rows) {
      int64_t seq, tf, len;
      char bar;
      std::istringstream(r) >> seq >> bar >> tf >> bar >> len;
      const double t = static_cast<double>(tf), l = static_cast<double>(std::max<int64_t>(len, 1));
      score[seq] += (idf * (t * 2.2)) / ((((l / avgdl) * 0.75) + 0.25) * 1.2 + t);
    }
  }
  std::vector<std::pair<int64_t, double>> ranked(score.begin(), score.end());
  std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  std::vector<int64_t> live;
  for (const std::string& s : split_lines(db_test::sqlite(path, "select seq from grains where svt is null")))
    live.push_back(std::stoll(s));
  std::vector<int64_t> out;
  for (auto& [seq, s] : ranked)
    if (out.size() < k && std::find(live.begin(), live.end(), seq) != live.end()) out.push_back(seq);
  return out;
}

TEST(SearchText, OrderEqualsTheFormulaOverTheFilesRows) {
  Memory m;
  fill(m);
  // Supersede a few grains so that liveness matters.
  m.doctor("UPDATE grains SET svt = 9000 WHERE seq IN (2, 5, 13);");
  struct Case {
    std::string ns, query;
    size_t k;
  };
  const std::vector<Case> cases = {
      {"a", "cat", 5},           {"a", "cat", 50},          {"a", "cat cat", 50},   {"a", "Dog! CAT?", 7},
      {"a", "the quick fox", 3}, {"a", "lazy river", 100},  {"b", "fox jumps", 10}, {"b", "brown", 1},
      {"a", "otter", 2},         {"a", "zebra", 5},         {"a", "otter cat", 4},
  };
  auto search_all = [&] {
    std::vector<std::vector<int64_t>> got;
    for (const Case& c : cases) {
      auto r = m->search_text(c.ns, c.query, c.k);
      EXPECT_TRUE(r) << r.error().to_string();
      got.push_back(r ? *r : std::vector<int64_t>{});
    }
    m.close();
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(got[i], reference(m.path(), cases[i].ns, cases[i].query, cases[i].k))
          << cases[i].ns << ": " << cases[i].query << " k=" << cases[i].k;
    return got;
  };
  const auto got = search_all();
  // Spot checks of what the table covers: a repeated term ranks like a single
  // one, and equal texts come out newest first.
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(got[8], (std::vector<int64_t>{42, 41}));
  EXPECT_TRUE(got[9].empty());
  // A file written elsewhere can hold the postings newest first: the same
  // rankings, though each term's rows no longer come in seq order.
  m.doctor(
      "CREATE TABLE t AS SELECT * FROM fts_post ORDER BY seq DESC, rowid; DELETE FROM fts_post; "
      "INSERT INTO fts_post SELECT * FROM t; DROP TABLE t;");
  EXPECT_EQ(search_all(), got);
}

TEST(SearchText, EmptyWithoutSqlWhenNothingCanMatch) {
  Memory m;
  m.event("a", "cat dog", 1000);
  EXPECT_TRUE(m->search_text("a", "cat", 0)->empty());
  EXPECT_TRUE(m->search_text("never", "cat", 5)->empty());
  EXPECT_TRUE(m->search_text("a", " ,.!? ", 5)->empty());
  EXPECT_EQ(*m->search_text("a", "cat", 5), (std::vector<int64_t>{1}));

  orrindb_store::OrrinDbOptions off;
  off.text_index = false;
  Memory plain(off);
  plain.event("a", "cat dog", 1000);
  EXPECT_TRUE(plain->search_text("a", "cat", 5)->empty());
}

TEST(SearchText, SupersededGrainsDoNotHideLiveMatchesBelowThePool) {
  Memory m;
  for (int i = 0; i < 12; ++i) m.event("a", "apple pie", 1000 + i);
  // Every grain but the two oldest superseded: the first pool of 4k
  // candidates (newest first on equal scores) holds no live grain.
  m.doctor("UPDATE grains SET svt = 9000 WHERE seq > 2;");
  EXPECT_EQ(*m->search_text("a", "apple", 1), (std::vector<int64_t>{2}));
  EXPECT_EQ(*m->search_text("a", "apple", 2), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(*m->search_text("a", "apple", 10), (std::vector<int64_t>{2, 1}));
}

// Searches keep the postings they read; whatever writes come between, a
// store that has searched all along ranks as one that opens the file fresh.
TEST(SearchText, KeptPostingsFollowEveryWrite) {
  Memory m;
  fill(m);
  const std::vector<std::string> queries = {"cat", "the quick fox", "otter dog", "river cat cat", "zebra"};
  auto search_all = [&] {
    std::vector<std::vector<int64_t>> got;
    for (const std::string& q : queries) {
      auto r = m->search_text("a", q, 6);
      EXPECT_TRUE(r) << r.error().to_string();
      got.push_back(r.value_or(std::vector<int64_t>{}));
    }
    return got;
  };
  auto expect_as_fresh = [&](const char* step) {
    const auto warm = search_all();
    m.reopen();
    EXPECT_EQ(warm, search_all()) << step;
  };
  (void)search_all();
  // Batches through the write road add to the kept lists.
  m.event("a", "cat cat zebra", 7000);
  m.event("b", "cat", 7001);
  expect_as_fresh("after adds");
  // A batch that rolls back leaves no trace in them, also when chunks of it
  // were written (and their postings kept) before the grain that fails.
  orrindb_core::Event dup("zebra river zebra");
  dup.common.namespace_ = "a";
  dup.common.created_at = 7002;
  ASSERT_TRUE(m->add(dup));
  std::vector<orrindb_core::Event> many;
  for (size_t i = 0; i < 2 * orrindb_store::kPreparedChunk + 22; ++i) {
    many.emplace_back(i % 2 ? "cat river otter" : "zebra fox");
    many.back().common.namespace_ = "a";
    many.back().common.created_at = 8000 + static_cast<int64_t>(i);
  }
  std::vector<const orrindb_core::AddableDyn*> long_batch;
  for (const auto& e : many) long_batch.push_back(&e);
  for (const bool last : {false, true}) {
    (void)search_all();
    std::vector<const orrindb_core::AddableDyn*> items = {&dup, &dup};
    if (last) items = long_batch, items.push_back(&dup);
    ASSERT_FALSE(m->add_batch_inner(items));
    expect_as_fresh(last ? "after a failed long batch" : "after a failed batch");
  }
  // A long batch that commits adds every chunk's postings.
  (void)search_all();
  ASSERT_TRUE(m->add_batch_inner(long_batch));
  expect_as_fresh("after a long batch");
  // Any other write drops them.
  (void)search_all();
  ASSERT_TRUE(m->execute("DELETE FROM fts_post WHERE seq IN (SELECT seq FROM fts_post ORDER BY seq LIMIT 9)"));
  expect_as_fresh("after a direct delete");
}

TEST(SearchText, SeqCsvJoinsWithoutBlanks) {
  EXPECT_EQ(orrindb_store::seq_csv(std::vector<int64_t>{12, 7, 105}), "12,7,105");
  EXPECT_EQ(orrindb_store::seq_csv(std::vector<int64_t>{-3}), "-3");
}

}  // namespace
