// The memory file is plain SQL tables: a copy rebuilt by the sqlite3
// command from its text dump must answer every read as the original does.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using read_test::Memory;

// Turns a list read into text for comparison: the error's text when the read failed, otherwise the
// first 12 characters of each hash in the order returned. An empty result gives an empty string,
// so a missing, extra or reordered grain changes the text.
std::string render(const orrindb_store::Result<std::vector<orrindb_core::DeserializedGrain>>& r) {
  if (!r) return "error " + r.error().to_string();
  std::string out;
  for (const auto& g : *r) out += g.hash.to_string().substr(0, 12) + " ";
  return out;
}

// Every read of the store over a fixed script, as one text.
std::string session(orrindb_store::OrrinDB& s, const std::vector<orrindb_core::Hash>& hashes) {
  std::ostringstream out;
  for (const auto& h : hashes) {
    // A failed get is written out as its error text, so the copy has to fail in the same way too.
    auto g = s.get(h);
    out << "get " << (g ? g->hash.to_string() : g.error().to_string()) << " has " << *s.has_grain(h) << "\n";
  }
  auto st = s.stats();
  out << "count " << *s.count() << " stats " << st->grains << " " << st->current << " " << st->triples << " "
      << st->terms << " " << st->ops << " " << st->events_indexed << "\n";
  // carol is the object of two facts and the subject of none, so her row covers the key that has
  // no value: it prints "none" and no head lines.
  for (const char* subject : {"alice", "bob", "carol"}) {
    auto l = s.latest("ns", subject, "knows");
    out << "latest " << subject << " " << (l && *l ? (*l)->hash.to_string() : "none") << "\n";
    const auto heads = s.heads("ns", subject, "knows");
    for (const auto& [h, at] : *heads) out << "head " << h << " " << at << "\n";
  }
  out << "recent " << render(s.recent_inner("ns", std::nullopt, 50, false)) << "\n";
  out << "recent live facts " << render(s.recent_inner("ns", orrindb_core::GrainType::Fact, 50, true)) << "\n";
  const auto subjects = s.subjects_with_relation("ns", "knows");
  for (const auto& subj : *subjects) out << "subject " << subj << "\n";
  for (const char* q : {"coffee", "meeting notes", "alice bob", "tea tea coffee", "nothing"}) {
    out << "search " << q << ":";
    // Search hits are printed as bare seqs, so the copy must give its grains the same numbers as
    // the original.
    const auto seqs = s.search_text("ns", q, 5);
    for (int64_t seq : *seqs) out << " " << seq;
    out << "\n";
    out << "recall " << q << " " << render(s.recall_hybrid_tuned("ns", std::nullopt, std::nullopt, q, 5, {})) << "\n";
    out << "recall alice+" << q << " " << render(s.recall_hybrid_tuned("ns", "alice", std::nullopt, q, 5, {})) << "\n";
  }
  return out.str();
}

TEST(DumpCopy, TheStoreAnswersOnACopyRebuiltFromTheDump) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  Memory m;
  std::vector<orrindb_core::Hash> hashes;
  hashes.push_back(m.fact("ns", "alice", "knows", "bob", 1000));
  hashes.push_back(m.fact("ns", "alice", "knows", "carol", 2000));
  hashes.push_back(m.fact("ns", "bob", "knows", "carol", 3000, "bob and carol met over coffee"));
  hashes.push_back(m.event("ns", "meeting notes: alice wants tea, bob wants coffee", 4000, "s1"));
  hashes.push_back(m.event("ns", "coffee coffee coffee", 5000, "s1"));
  hashes.push_back(m.event("other", "coffee elsewhere", 6000));
  // Seq 5 is the fifth grain added, "coffee coffee coffee". With svt set it no longer counts as
  // live, so the script also reads a store that holds such a grain.
  m.doctor("UPDATE grains SET svt = 7000 WHERE seq = 5;");
  const std::string original = session(*m, hashes);

  // The session text is taken first, since the memory is closed from here on and the dump reads
  // the file with this store no longer open on it.
  m.close();
  const std::string copy = m.path() + ".copy.db";
  const std::string cmd = std::string(QUARN_SQLITE3) + " '" + m.path() + "' .dump | " + QUARN_SQLITE3 + " '" + copy + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto store = store_test::open_store(copy);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(session(*store, hashes), original);
  // Guards against two stores that agree on finding nothing. Each hit prints a blank before its
  // seq, so "search coffee: " with the blank appears only when there is at least one hit.
  EXPECT_NE(original.find("search coffee: "), std::string::npos);
}

}  // namespace
