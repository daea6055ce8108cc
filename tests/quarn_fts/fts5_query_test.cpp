// Generated queries over a generated two-column corpus, here and in sqlite3's
// FTS5 (tokenize 'unicode61 remove_diacritics 0'): words, alternatives,
// AND, NOT, phrases and column filters must match the same documents. The
// index has several segments and deleted documents. Scores of multi-word
// and phrase queries are checked against BM25 computed here from the texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "quarn_fts/index.h"
#include "quarn_fts/query_parser.h"
#include "quarn_fts/ram_directory.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_fts {
namespace {

// Few words, so that phrases of two and three words occur often.
const std::vector<std::string> kWords = {"river", "stone", "Stone", "light", "cloud", "ember",
                                         "frost", "Café",  "café",  "naïve", "日本語", "Straße"};

struct Corpus {
  std::vector<std::pair<std::string, std::string>> docs;  // title, body; rowid = index + 1
  // Holds rowids, not indexes into docs, so a lookup for docs[i] must ask for i + 1.
  std::set<int64_t> deleted;
};

// Takes the generator by reference and advances it: a test that goes on to draw queries from the
// same rng gets different ones if the draws in here change.
Corpus make_corpus(size_t n, std::mt19937& rng) {
  Corpus c;
  auto text = [&](size_t max_len) {
    std::string s;
    // The length runs from 0 to max_len inclusive, so empty titles and bodies occur as well.
    const size_t len = rng() % (max_len + 1);
    for (size_t k = 0; k < len; ++k) {
      // The smaller of two draws favours the front of kWords: of 144 equally likely pairs, 23 give
      // index 0 and one gives index 11. Document frequencies therefore differ widely from word to
      // word.
      const size_t w = std::min<size_t>(rng() % kWords.size(), rng() % kWords.size());
      s += (k ? (rng() % 5 == 0 ? ", " : " ") : "") + kWords[w];
    }
    return s;
  };
  for (size_t i = 0; i < n; ++i) c.docs.emplace_back(text(4), text(16));
  // Indexes 0, 7, 14 and so on, which are rowids 1, 8, 15.
  for (size_t i = 0; i < n; i += 7) c.deleted.insert(static_cast<int64_t>(i) + 1);
  return c;
}

// One generated query in both syntaxes. FTS5 gets every word quoted (a
// quoted single word is that word) and every operator parenthesized.
struct Generated {
  std::string ours, fts5;
};

std::string word(std::mt19937& rng) { return kWords[rng() % kWords.size()]; }

// Of the five draws, two give a bare word, one a word in a column and two a phrase of two or three
// words, which is tied to a column half of the time. The column is drawn first even where it goes
// unused.
Generated leaf(std::mt19937& rng) {
  const char* cols[] = {"title", "body"};
  const std::string col = cols[rng() % 2];
  switch (rng() % 5) {
    case 0:
    case 1: {
      const auto w = word(rng);
      return {w, "\"" + w + "\""};
    }
    case 2: {
      const auto w = word(rng);
      return {col + ":" + w, col + " : \"" + w + "\""};
    }
    default: {
      std::string p = word(rng) + " " + word(rng);
      if (rng() % 3 == 0) p += " " + word(rng);
      if (rng() % 2) return {"\"" + p + "\"", "\"" + p + "\""};
      return {col + ":\"" + p + "\"", col + " : \"" + p + "\""};
    }
  }
}

// Depth bounds the recursion, and one draw in three stops early with a leaf. Depth 4 gives at most
// 16 leaves. Both strings are built from the same subtrees with the same grouping, so they differ
// in syntax but not in structure.
Generated generate(std::mt19937& rng, int depth) {
  if (depth == 0 || rng() % 3 == 0) return leaf(rng);
  const Generated a = generate(rng, depth - 1), b = generate(rng, depth - 1);
  switch (rng() % 4) {
    case 0:
      return {"(" + a.ours + " AND " + b.ours + ")", "(" + a.fts5 + " AND " + b.fts5 + ")"};
    case 1:
      return {"(" + a.ours + " OR " + b.ours + ")", "(" + a.fts5 + " OR " + b.fts5 + ")"};
    case 2:
      return {"(" + a.ours + " NOT " + b.ours + ")", "(" + a.fts5 + " NOT " + b.fts5 + ")"};
    default:  // side by side: alternatives, conjunction being off
      return {"(" + a.ours + " " + b.ours + ")", "(" + a.fts5 + " OR " + b.fts5 + ")"};
  }
}

// Runs `sql` through the sqlite3 command; the rows after each "Q|n" line
// belong to query n.
std::map<size_t, std::vector<std::string>> run_sqlite(const std::string& sql) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // script.
  const auto tmp = std::filesystem::temp_directory_path() / ("quarn_fts_query_" + std::to_string(::getpid()) + ".sql");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell below opens it.
  std::ofstream(tmp) << sql;
  // Error output joins the rows, so a rejected statement shows up among the lines of a query
  // instead of looking like an empty result.
  const std::string cmd = std::string(QUARN_SQLITE3) + " :memory: < " + tmp.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::map<size_t, std::vector<std::string>> out;
  if (!p) return out;
  // Lines that come before the first marker, such as errors from the setup statements, are filed
  // under query 0.
  size_t current = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with("Q|")) {
      current = std::stoul(l.substr(2));
      // Creates the entry even when no row follows, so a query without matches is present with an
      // empty list.
      out[current];
    } else {
      out[current].push_back(l);
    }
  }
  ::pclose(p);
  // pclose has waited for the command to end, so the script is no longer being read.
  std::filesystem::remove(tmp);
  return out;
}

// The field ids and the index are placeholders until build has filled them in; a test must call
// build before it takes a searcher or makes a parser from them.
struct Built {
  std::shared_ptr<RamDirectory> dir = std::make_shared<RamDirectory>();
  Schema schema;
  FieldId title = 0, body = 0;
  Index index;
};

// Returns void because the fatal assertions of gtest return from the function they stand in. That
// ends build but not its caller, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
void build(Built& b, const Corpus& c) {
  b.title = *b.schema.add_text_field("title", "default");
  b.body = *b.schema.add_text_field("body", "default");
  b.index = *Index::create(b.dir, b.schema);
  auto w = *b.index.writer();
  for (size_t i = 0; i < c.docs.size(); ++i) {
    Document d;
    d.rowid = static_cast<int64_t>(i) + 1;
    d.add_text(b.title, c.docs[i].first).add_text(b.body, c.docs[i].second);
    ASSERT_TRUE(w.add_document(d));
    // Commits after indexes 0, 53, 106 and so on, so the first batch is a single document. With
    // 500 documents this makes ten commits, and the last 22 documents wait for the final one.
    if (i % 53 == 0) {
      ASSERT_TRUE(w.commit());
    }
  }
  // Deleting after the last add makes the deletions fall on documents committed earlier as well as
  // on ones still pending; the commit below publishes both kinds of change.
  for (int64_t r : c.deleted) w.delete_by_rowid(r);
  ASSERT_TRUE(w.commit());
}

// The texts go into SQL literals unescaped, which works because neither kWords nor the separators
// contain a single quote. A new word with one would need it doubled here.
std::string fts5_setup(const Corpus& c) {
  std::string sql = "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize='unicode61 remove_diacritics 0');\n";
  for (size_t i = 0; i < c.docs.size(); ++i)
    sql += "INSERT INTO t(rowid, title, body) VALUES(" + std::to_string(i + 1) + ", '" + c.docs[i].first + "', '" +
           c.docs[i].second + "');\n";
  for (int64_t r : c.deleted) sql += "DELETE FROM t WHERE rowid = " + std::to_string(r) + ";\n";
  return sql;
}

TEST(Fts5Queries, MatchSetsEqualFts5) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::mt19937 rng(11);
  const Corpus corpus = make_corpus(500, rng);
  Built b;
  ASSERT_NO_FATAL_FAILURE(build(b, corpus));

  std::vector<Generated> queries;
  // Depths cycle through 1, 2, 3 and 4, mixing simple queries with nested ones.
  for (int i = 0; i < 300; ++i) queries.push_back(generate(rng, 1 + i % 4));
  std::string sql = fts5_setup(corpus);
  for (size_t i = 0; i < queries.size(); ++i) {
    std::string escaped;
    // Doubles single quotes for the SQL literal; the double quotes that FTS5 needs around words
    // pass through unchanged.
    for (char ch : queries[i].fts5) escaped += ch == '\'' ? "''" : std::string(1, ch);
    // The marker row goes out before the query's own rows, and run_sqlite relies on that order to
    // assign them.
    sql += "SELECT 'Q', " + std::to_string(i) + ";\nSELECT rowid FROM t WHERE t MATCH '" + escaped + "';\n";
  }
  auto fts5 = run_sqlite(sql);

  auto searcher = *b.index.searcher();
  const QueryParser parser(b.schema, {b.title, b.body});
  size_t nonempty = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].ours + "  /  " + queries[i].fts5);
    std::set<int64_t> expected;
    for (const auto& row : fts5[i]) expected.insert(std::stoll(row));  // an error line fails here
    auto q = parser.parse(queries[i].ours);
    ASSERT_TRUE(q) << q.error().message;
    // The limit is far above the corpus size, so the hits are the whole match set and not a
    // best-scoring part of it.
    auto hits = searcher.search(*q, 1000000);
    ASSERT_TRUE(hits) << hits.error().message;
    std::set<int64_t> got;
    for (const auto& h : *hits) got.insert(h.rowid);
    EXPECT_EQ(got, expected);
    nonempty += !expected.empty();
  }
  // With empty sets on both sides every comparison above would pass, so more than 100 of the 300
  // queries must have matches.
  EXPECT_GT(nonempty, queries.size() / 3);  // the generator makes queries that match
}

// BM25 as searcher.h states it, from the texts: `units` are (field, words)
// pairs, each a word (one entry) or a phrase.
std::map<int64_t, double> reference_scores(const Corpus& c, const std::vector<std::pair<int, std::vector<std::string>>>& units) {
  std::map<int64_t, double> out;
  // Indexed by document and then field, 0 for title and 1 for body, the same numbers the units
  // use. Deleted documents get their tokens too, which keeps the index equal to rowid - 1.
  std::vector<std::array<std::vector<std::string>, 2>> tokens(c.docs.size());
  double live = 0, lengths[2] = {0, 0};
  for (size_t i = 0; i < c.docs.size(); ++i) {
    for (int f = 0; f < 2; ++f)
      for (auto& t : analyze(AnalyzerKind::Default, f == 0 ? c.docs[i].first : c.docs[i].second))
        tokens[i][f].push_back(t.text);
    // Deleted documents add nothing to the document count or the field lengths, so the averages
    // below cover live documents alone.
    if (c.deleted.contains(static_cast<int64_t>(i) + 1)) continue;
    live += 1;
    for (int f = 0; f < 2; ++f) lengths[f] += static_cast<double>(tokens[i][f].size());
  }
  // Each unit is scored alone, with the document frequency and average length of its own field,
  // and then added to the document's total.
  for (const auto& [f, words] : units) {
    std::map<int64_t, double> tf;
    for (size_t i = 0; i < c.docs.size(); ++i) {
      if (c.deleted.contains(static_cast<int64_t>(i) + 1)) continue;
      const auto& t = tokens[i][f];
      // Adding on the left avoids subtracting unsigned sizes, which would wrap around when the
      // text is shorter than the phrase. Three tokens and a two-word phrase give starts 0 and 1.
      for (size_t s = 0; s + words.size() <= t.size(); ++s)
        if (std::equal(words.begin(), words.end(), t.begin() + static_cast<ptrdiff_t>(s)))
          tf[static_cast<int64_t>(i) + 1] += 1;
    }
    // An entry in tf appears at the first occurrence, so its size is the number of live documents
    // with the word or the whole phrase.
    const double df = static_cast<double>(tf.size());
    // The added 1 keeps the logarithm above zero even for a word in every document. With 342 live
    // documents and the word in 171 of them, this is log(2), about 0.693.
    const double idf = std::log(1 + (live - df + 0.5) / (df + 0.5));
    const double avgdl = lengths[f] / live;
    for (const auto& [rowid, n] : tf) {
      const double dl = static_cast<double>(tokens[static_cast<size_t>(rowid - 1)][f].size());
      // BM25 with k1 = 1.2 and b = 0.75, so 2.2 is k1 + 1 and 0.25 is 1 - b. In a field of average
      // length one occurrence gives a factor of 2.2 / 2.2 = 1, and two give 4.4 / 3.2 = 1.375.
      out[rowid] += idf * n * 2.2 / (n + 1.2 * (0.25 + 0.75 * dl / avgdl));
    }
  }
  return out;
}

TEST(Fts5Queries, ScoresEqualBm25Reference) {
  std::mt19937 rng(5);
  const Corpus corpus = make_corpus(400, rng);
  Built b;
  ASSERT_NO_FATAL_FAILURE(build(b, corpus));
  auto searcher = *b.index.searcher();
  const QueryParser parser(b.schema, {b.title, b.body});
  using Units = std::vector<std::pair<int, std::vector<std::string>>>;
  // Units are written as the default analyzer emits them, in lower case. A word without a column
  // becomes one unit for each field, and a word repeated in the query, as in "café CAFÉ", is
  // counted once.
  const std::pair<std::string, Units> cases[] = {
      {"river Stone", {{0, {"river"}}, {1, {"river"}}, {0, {"stone"}}, {1, {"stone"}}}},
      {"café CAFÉ naïve, 日本語", {{0, {"café"}}, {1, {"café"}}, {0, {"naïve"}}, {1, {"naïve"}}, {0, {"日本語"}}, {1, {"日本語"}}}},
      {"body:\"river stone\" title:frost", {{1, {"river", "stone"}}, {0, {"frost"}}}},
      {"\"light cloud ember\"", {{0, {"light", "cloud", "ember"}}, {1, {"light", "cloud", "ember"}}}},
      {"+body:river body:light", {{1, {"river"}}, {1, {"light"}}}},  // river required, light adds
  };
  for (const auto& [text, units] : cases) {
    SCOPED_TRACE(text);
    auto expected = reference_scores(corpus, units);
    // The reference adds up units as alternatives. For the required word, drop the documents that
    // lack units[0]; those that remain keep what the optional word added to their score.
    if (text.starts_with("+")) std::erase_if(expected, [&](const auto& e) { return !reference_scores(corpus, {units[0]}).contains(e.first); });
    ASSERT_FALSE(expected.empty());
    auto hits = searcher.search(*parser.parse(text), 1000000);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), expected.size());
    for (const auto& h : *hits) {
      ASSERT_TRUE(expected.contains(h.rowid)) << h.rowid;
      // The tolerance is relative: an expected score of 4 may be off by 0.00004.
      EXPECT_NEAR(h.score, expected[h.rowid], 1e-5 * expected[h.rowid]) << h.rowid;
    }
  }
}

// Plain words keep fts_match's meaning: a document matches exactly when one
// of its words, in any default field, is among the query's words.
TEST(Fts5Queries, PlainWordsAreTheWordSetMatch) {
  std::mt19937 rng(9);
  const Corpus corpus = make_corpus(300, rng);
  Built b;
  ASSERT_NO_FATAL_FAILURE(build(b, corpus));
  auto searcher = *b.index.searcher();
  const QueryParser parser(b.schema, {b.title, b.body});
  // None of these may act as an operator between words: "river-stone" has to mean river or stone,
  // not river without stone.
  const char* separators[] = {" ", ", ", "-", "...", " !! ", "\t"};
  for (int i = 0; i < 100; ++i) {
    std::string text;
    std::set<std::string> set;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      // "absent" is not in kWords, so some queries contain a word that no document has, and some
      // consist of nothing else.
      const std::string w = rng() % 6 == 0 ? "absent" : word(rng);
      text += (k ? separators[rng() % 6] : "") + w;
      // Analyzing the word folds its case, so "Stone" and "stone" become one entry, comparable
      // with the document tokens below.
      for (auto& t : analyze(AnalyzerKind::Default, w)) set.insert(t.text);
    }
    SCOPED_TRACE(text);
    std::set<int64_t> expected;
    for (size_t d = 0; d < corpus.docs.size(); ++d) {
      if (corpus.deleted.contains(static_cast<int64_t>(d) + 1)) continue;
      // The space keeps the last word of the title from running into the first word of the body.
      for (auto& t : analyze(AnalyzerKind::Default, corpus.docs[d].first + " " + corpus.docs[d].second))
        if (set.contains(t.text)) expected.insert(static_cast<int64_t>(d) + 1);
    }
    auto q = parser.parse(text);
    ASSERT_TRUE(q) << q.error().message;
    auto hits = *searcher.search(*q, 1000000);
    std::set<int64_t> got;
    for (const auto& h : hits) got.insert(h.rowid);
    EXPECT_EQ(got, expected);
    // And the same tree as the searcher's own word query.
    const FieldId fields[] = {b.title, b.body};
    auto direct = *searcher.search(searcher.words_query(text, fields), 1000000);
    ASSERT_EQ(direct.size(), hits.size());
    // Exact equality is intended, as both queries should lead to the same arithmetic. Scores are
    // compared rank by rank.
    for (size_t k = 0; k < hits.size(); ++k) EXPECT_EQ(direct[k].score, hits[k].score);
  }
}

// What FTS5 cannot express: exclusions alone, NOT in front of an
// alternative, required clauses among optional ones, and boosts.
TEST(Fts5Queries, ExclusionsRequirementsAndBoosts) {
  std::mt19937 rng(3);
  const Corpus corpus = make_corpus(300, rng);
  Built b;
  ASSERT_NO_FATAL_FAILURE(build(b, corpus));
  auto searcher = *b.index.searcher();
  QueryParser parser(b.schema, {b.title, b.body});
  auto run = [&](const std::string& text) {
    auto q = parser.parse(text);
    // EXPECT and not ASSERT, because the bare return inside ASSERT does not compile in a lambda
    // that returns a value.
    EXPECT_TRUE(q) << text << ": " << q.error().message;
    std::map<int64_t, float> out;
    auto hits = searcher.search(*q, 1000000);
    EXPECT_TRUE(hits);
    for (const auto& h : *hits) out[h.rowid] = h.score;
    return out;
  };
  // The word must be given in its analyzed form, since it is compared with tokens: "river" can
  // match, "River" cannot.
  auto has = [&](size_t d, int f, const std::string& w) {
    for (auto& t : analyze(AnalyzerKind::Default, f == 0 ? corpus.docs[d].first : corpus.docs[d].second))
      if (t.text == w) return true;
    return false;
  };
  std::set<int64_t> without_river, river_or_no_frost, river_without_frost;
  for (size_t d = 0; d < corpus.docs.size(); ++d) {
    const auto rowid = static_cast<int64_t>(d) + 1;
    if (corpus.deleted.contains(rowid)) continue;
    const bool river = has(d, 1, "river"), frost = has(d, 0, "frost");
    if (!river) without_river.insert(rowid);
    if (river || !frost) river_or_no_frost.insert(rowid);
    if (river && !frost) river_without_frost.insert(rowid);
  }
  auto keys = [](const std::map<int64_t, float>& m) {
    std::set<int64_t> k;
    for (const auto& e : m) k.insert(e.first);
    return k;
  };
  const auto excluded = run("-body:river");
  EXPECT_EQ(keys(excluded), without_river);
  // An exclusion only filters, so the documents it leaves all score zero.
  for (const auto& e : excluded) EXPECT_EQ(e.second, 0.0f);
  EXPECT_EQ(keys(run("NOT body:river")), without_river);
  // After OR, NOT makes an alternative of its own, while the minus sign below excludes from the
  // whole query. A document with neither word, or with both, matches here but not there.
  EXPECT_EQ(keys(run("body:river OR NOT title:frost")), river_or_no_frost);
  EXPECT_EQ(keys(run("body:river OR -title:frost")), river_without_frost);
  EXPECT_EQ(keys(run("body:river -title:frost")), river_without_frost);
  // An optional clause that finds nothing must not take away documents the required one matched.
  EXPECT_EQ(keys(run("+body:river title:nothing-here")), keys(run("body:river")));

  const auto plain = run("body:river"), boosted = run("body:river^2.5");
  // Fatal, because at() below throws for a rowid missing from the boosted result.
  ASSERT_EQ(keys(plain), keys(boosted));
  for (const auto& [rowid, score] : plain) EXPECT_FLOAT_EQ(boosted.at(rowid), 2.5f * score);
  // The boost belongs to the parser and takes effect through the queries it parses from now on. It
  // is set back right after the one query that needs it, so later calls of run are unaffected.
  parser.set_field_boost(b.body, 2.5f);
  const auto field_boosted = run("body:river title:river");
  parser.set_field_boost(b.body, 1.0f);
  const auto unboosted = run("title:river");
  for (const auto& [rowid, score] : field_boosted) {
    const float t = unboosted.contains(rowid) ? unboosted.at(rowid) : 0.0f;
    const float bd = plain.contains(rowid) ? plain.at(rowid) : 0.0f;
    // A document found in one field has 0 for the other. With 1 from the title and 2 from the
    // body, the expected score is 1 + 2.5 * 2 = 6.
    EXPECT_NEAR(score, t + 2.5f * bd, 1e-5f * score) << rowid;
  }

  // A tree built by hand deeper than the searcher takes is refused, not
  // walked to the end of the stack.
  Query deep = Query::term(b.body, "river");
  // Each round puts the tree under one more required clause. The term itself counts as a level, so
  // kMaxQueryDepth rounds end exactly one level past the limit.
  for (size_t i = 0; i < Searcher::kMaxQueryDepth; ++i) {
    Query outer;
    outer.clauses.push_back({Occur::Must, std::move(deep)});
    deep = std::move(outer);
  }
  auto refused = searcher.search(deep, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "query nested deeper than 256");
  // Taking off the outermost level leaves a tree of exactly the permitted depth. It must be
  // accepted and match as many documents as the bare term, since a lone required clause changes
  // nothing.
  Query inner = std::move(deep.clauses[0].query);
  EXPECT_EQ(keys(run("body:river")).size(), searcher.search(inner, 1000000)->size());
}

}  // namespace
}  // namespace quarn_fts
