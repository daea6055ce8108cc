// Single-word rankings against sqlite3's FTS5 bm25() over the same corpus:
// both use the same BM25 shape, so a word's hits must come in FTS5's order
// (documents FTS5 scores equally may come in any order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "quarn_fts/index.h"
#include "quarn_fts/ram_directory.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_fts {
namespace {

// Words are pasted unescaped into SQL string literals below, so none may contain a single quote.
// "Stone"/"stone" and "Café"/"café" must fold to one term on both sides, and the accented and
// Japanese entries do the same check beyond ASCII.
const std::vector<std::string> kWords = {"river", "stone", "Stone", "light", "cloud", "ember", "frost", "grove",
                                         "haven", "isle",  "jade",  "Café",  "café",  "naïve", "日本語", "Straße",
                                         "orbit", "pulse", "quill", "raven"};

TEST(Fts5Ranking, SingleWordOrderMatchesFts5) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < len; ++k) {
      // The smaller of two draws favours low indexes: "river" (index 0) comes up with a chance of
      // about 39 in 400, "raven" (index 19) about 1 in 400. Queries thus cover both common and
      // rare words.
      const size_t w = std::min<size_t>(rng() % kWords.size(), rng() % kWords.size());
      s += (k ? (rng() % 4 == 0 ? ", " : " ") : "") + kWords[w];
    }
    docs.push_back(s);
  }
  const std::vector<std::string> queries = {"river", "stone", "café", "naïve", "日本語", "straße", "raven", "pulse"};

  auto dir = std::make_shared<RamDirectory>();
  Schema schema;
  const FieldId body = *schema.add_text_field("body", "default");
  auto index = *Index::create(dir, schema);
  {
    auto w = *index.writer();
    for (size_t i = 0; i < docs.size(); ++i) {
      Document d;
      // Rowids start at 1 to match the INSERT statements below; the two result sets are joined on
      // them.
      d.rowid = static_cast<int64_t>(i) + 1;
      d.add_text(body, docs[i]);
      ASSERT_TRUE(w.add_document(d));
      // Commits after documents 0, 97, 194, 291 and 388, and once more after the loop, so ranking
      // has to hold across batches of 1, 97 and finally 11 documents.
      if (i % 97 == 0) {
        ASSERT_TRUE(w.commit());
      }
    }
    ASSERT_TRUE(w.commit());
  }

  const auto tmp = std::filesystem::temp_directory_path() / ("quarn_fts_rank_" + std::to_string(::getpid()) + ".sql");
  {
    // The inner scope closes the stream, which flushes the script to disk before the shell reads
    // it.
    std::ofstream sql(tmp);
    sql << "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61 remove_diacritics 0');\n";
    for (size_t i = 0; i < docs.size(); ++i) sql << "INSERT INTO t(rowid, body) VALUES(" << i + 1 << ", '" << docs[i] << "');\n";
    // Result rows don't name their query, so a marker row such as "Q|river" goes before each set.
    // The inner double quotes make the word an FTS5 string, and 17 significant digits carry a
    // double through text unchanged.
    for (const auto& q : queries)
      sql << "SELECT 'Q', '" << q << "';\nSELECT rowid, printf('%.17g', bm25(t)) FROM t WHERE t MATCH '\"" << q
          << "\"';\n";
  }
  const std::string cmd = std::string(QUARN_SQLITE3) + " :memory: < " + tmp.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::map<int64_t, double>> fts5;
  std::string current;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with("Q|")) {
      current = l.substr(2);
      fts5[current];
      continue;
    }
    // A row like "17|-2.5" gives rowid 17 and score -2.5; a line without a bar fails the test and
    // is shown.
    const auto bar = l.find('|');
    ASSERT_NE(bar, std::string::npos) << l;
    fts5[current][std::stoll(l.substr(0, bar))] = std::stod(l.substr(bar + 1));
  }
  ASSERT_EQ(::pclose(p), 0);
  std::filesystem::remove(tmp);

  auto searcher = *index.searcher();
  const FieldId fields[] = {body};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    const auto& expected = fts5[q];
    ASSERT_FALSE(expected.empty());
    // The limit lies far above the 400 documents, so no hit is cut off and the sizes can be
    // compared.
    auto hits = searcher.search(searcher.words_query(q, fields), 100000);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), expected.size());
    for (size_t i = 0; i < hits->size(); ++i) {
      ASSERT_TRUE(expected.contains((*hits)[i].rowid));
      if (i == 0) continue;
      // FTS5's bm25() is negative, better is lower: never a strict inversion.
      const double prev = expected.at((*hits)[i - 1].rowid), cur = expected.at((*hits)[i].rowid);
      // With scores -2.0 then -1.5 the check passes, with -1.5 then -2.0 it fails, and ties pass
      // in either order. The slack is relative, so it stays small even for scores near zero.
      EXPECT_LE(prev, cur + 1e-9 * std::fabs(cur)) << "rowids " << (*hits)[i - 1].rowid << ", " << (*hits)[i].rowid;
    }
  }
}

}  // namespace
}  // namespace quarn_fts
