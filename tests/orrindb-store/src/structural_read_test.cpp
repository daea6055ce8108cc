// Structural recall, the history of a chain, reverse provenance and
// verification, on files whose supersession links and blobs the sqlite3
// command sets or damages.
#include <gtest/gtest.h>

#include <cctype>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/telemetry.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using orrindb_core::Hash;
using read_test::hashes_of;
using read_test::hexes;
using read_test::Memory;
using orrindb_store::HistoryEntry;
using orrindb_store::telemetry::TelemetryMode;

std::string lit(const Hash& h) { return "X'" + h.to_string() + "'"; }

// SQL that makes `newer` the successor of `older` as supersession leaves the
// two rows: the newer names what it replaced, the older its successor.
std::string link(const Hash& older, const Hash& newer) {
  return "UPDATE grains SET supersedes = " + lit(older) + " WHERE hash = " + lit(newer) +
         "; UPDATE grains SET superseded_by = " + lit(newer) + ", svt = 1 WHERE hash = " + lit(older) +
         "; UPDATE triples SET cur = 0 WHERE seq = (SELECT seq FROM grains WHERE hash = " + lit(older) + ");";
}

// SQL that swaps the text `from` for `to` (of the same length) inside the
// blob of `h`, leaving it a blob.
std::string swap_in_blob(const Hash& h, const std::string& from, const std::string& to) {
  const std::string at = "instr(blob, CAST('" + from + "' AS BLOB))";
  return "UPDATE grains SET blob = CAST(substr(blob, 1, " + at + " - 1) || CAST('" + to + "' AS BLOB) || substr(blob, " +
         at + " + " + std::to_string(from.size()) + ") AS BLOB) WHERE hash = " + lit(h) + ";";
}

std::vector<std::string> history_hashes(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.hash.to_string());
  return out;
}

TEST(StructuralRecall, CurrentTriplesOfASubjectNewestFirst) {
  Memory m({}, TelemetryMode::Aggregate);
  Hash paris = m.fact("ns", "alice", "lives_in", "paris", 1000);
  Hash acme = m.fact("ns", "alice", "works_at", "acme", 2000);
  Hash rome = m.fact("ns", "alice", "lives_in", "rome", 3000);
  m.fact("ns", "bob", "lives_in", "oslo", 4000);
  m.fact("other", "alice", "lives_in", "lima", 5000);

  EXPECT_EQ(hashes_of(*m->recall("ns", "alice", std::nullopt, 16)), hexes({rome, acme, paris}));
  EXPECT_EQ(hashes_of(*m->recall("ns", "alice", "lives_in", 16)), hexes({rome, paris}));
  EXPECT_EQ(hashes_of(*m->recall("ns", "alice", std::nullopt, 2)), hexes({rome, acme}));
  EXPECT_EQ(m->telemetry()->event_buffer().size(), 3u);

  // k = 0 asks nothing of the file but is still a recall; texts the store
  // never saw name nothing and are not.
  EXPECT_TRUE(m->recall("ns", "alice", std::nullopt, 0)->empty());
  EXPECT_EQ(m->telemetry()->event_buffer().size(), 4u);
  EXPECT_TRUE(m->recall("ns", "nobody", std::nullopt, 16)->empty());
  EXPECT_TRUE(m->recall("nowhere", "alice", std::nullopt, 16)->empty());
  EXPECT_TRUE(m->recall("ns", "alice", "never_stored", 16)->empty());
  EXPECT_EQ(m->telemetry()->event_buffer().size(), 4u);
  // Known texts that no current triple joins are a recall with no results.
  EXPECT_TRUE(m->recall("ns", "bob", "works_at", 16)->empty());
  ASSERT_EQ(m->telemetry()->event_buffer().size(), 5u);
  EXPECT_EQ(m->telemetry()->event_buffer().back().n_results, 0u);
  const auto& e = m->telemetry()->event_buffer().at(1);
  EXPECT_EQ(e.relation, "lives_in");
  EXPECT_EQ(e.query, std::nullopt);
  EXPECT_EQ(e.top_hashes, (std::vector<Hash>{rome, paris}));

  // A superseded grain is no longer recalled; a blob that does not decode
  // fails the recall whole.
  m.doctor(link(paris, rome));
  EXPECT_EQ(hashes_of(*m->recall("ns", "alice", "lives_in", 16)), hexes({rome}));
  m.doctor("UPDATE grains SET blob = X'0102' WHERE hash = " + lit(acme) + ";");
  EXPECT_FALSE(m->recall("ns", "alice", std::nullopt, 16));
  EXPECT_EQ(hashes_of(*m->recall("ns", "alice", "lives_in", 16)), hexes({rome}));
}

TEST(History, FollowsSupersedesLinksFromTheHead) {
  Memory m;
  EXPECT_TRUE(m->history("ns", "alice", "lives_in")->empty());
  Hash a = m.fact("ns", "alice", "lives_in", "paris", 1000);
  Hash b = m.fact("ns", "alice", "lives_in", "rome", 2000);
  // Plain adds link nothing: only the head.
  EXPECT_EQ(history_hashes(*m->history("ns", "alice", "lives_in")), hexes({b}));

  Hash c = m.fact("ns", "alice", "lives_in", "oslo", 3000);
  m.doctor(link(a, b) + link(b, c));
  auto chain = m->history("ns", "alice", "lives_in");
  ASSERT_TRUE(chain) << chain.error().to_string();
  ASSERT_EQ(history_hashes(*chain), hexes({c, b, a}));
  EXPECT_EQ((*chain)[0].superseded_by, std::nullopt);
  EXPECT_EQ((*chain)[1].superseded_by, c);
  EXPECT_EQ((*chain)[2].superseded_by, b);
  EXPECT_EQ((*chain)[0].object, "oslo");
  EXPECT_EQ((*chain)[2].created_at, 1000);
  EXPECT_DOUBLE_EQ((*chain)[1].confidence, 1.0);
  EXPECT_TRUE(m->history("ns", "alice", "works_at")->empty());

  // A forgotten version ends the chain at the gap.
  m.doctor("DELETE FROM grains WHERE hash = " + lit(b) + ";");
  EXPECT_EQ(history_hashes(*m->history("ns", "alice", "lives_in")), hexes({c}));
}

TEST(History, LongAndCyclicChainsAreCut) {
  Memory m;
  std::vector<Hash> all;
  for (int i = 0; i < 600; ++i) all.push_back(m.fact("ns", "s", "p", "v" + std::to_string(i), 1000 + i));
  m.doctor("UPDATE grains SET supersedes = (SELECT g.hash FROM grains g WHERE g.seq = grains.seq - 1);");
  auto chain = m->history("ns", "s", "p");
  ASSERT_TRUE(chain) << chain.error().to_string();
  ASSERT_EQ(chain->size(), 513u);
  EXPECT_EQ(chain->front().hash, all[599]);
  EXPECT_EQ(chain->back().hash, all[599 - 512]);

  // Two versions naming each other repeat until the cut.
  Memory two;
  Hash x = two.fact("ns", "s", "p", "x", 1000);
  Hash y = two.fact("ns", "s", "p", "y", 2000);
  two.doctor(link(x, y) + "UPDATE grains SET supersedes = " + lit(y) + " WHERE hash = " + lit(x) + ";");
  chain = two->history("ns", "s", "p");
  ASSERT_EQ(chain->size(), 513u);
  EXPECT_EQ((*chain)[2].hash, y);

  // A link to a row without a blob adds no entry; its self-link must still
  // end the walk.
  two.doctor("UPDATE grains SET blob = 'text', supersedes = hash WHERE hash = " + lit(x) + ";");
  EXPECT_EQ(history_hashes(*two->history("ns", "s", "p")), hexes({y}));
}

TEST(Provenance, GrainsNamingTheSourceNewestFirst) {
  Memory m;
  Hash source = m.event("ns", "alice said she moved to rome", 1000);
  auto derived = [&](const std::string& ns, const std::string& o, const std::string& from) {
    orrindb_core::Fact f("alice", "lives_in", o);
    f.common.namespace_ = ns;
    f.common.derived_from = from;
    return m.add(f);
  };
  Hash first = derived("ns", "rome", source.to_string());
  Hash other_ns = derived("elsewhere", "italy", source.to_string());
  std::string upper = source.to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  derived("ns", "upper", upper);
  Hash unrelated_source = m.event("ns", "bob spoke", 2000);
  derived("ns", "oslo", unrelated_source.to_string());

  EXPECT_EQ(hashes_of(*m->grains_derived_from(source)), hexes({other_ns, first}));
  EXPECT_TRUE(m->grains_derived_from(first)->empty());
  // Superseded grains still count; one undecodable blob fails every lookup.
  m.doctor(link(first, other_ns));
  EXPECT_EQ(hashes_of(*m->grains_derived_from(source)), hexes({other_ns, first}));
  // A value that is no blob is passed over.
  m.doctor("UPDATE grains SET blob = 'text' WHERE hash = " + lit(unrelated_source) + ";");
  EXPECT_EQ(hashes_of(*m->grains_derived_from(source)), hexes({other_ns, first}));
  m.doctor("UPDATE grains SET blob = X'00' WHERE hash = " + lit(unrelated_source) + ";");
  EXPECT_FALSE(m->grains_derived_from(source));
}

TEST(Verify, CountsTamperedAndUndecodableGrains) {
  Memory m;
  auto report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->passed());
  EXPECT_EQ(report->grains, 0u);

  Hash a = m.fact("ns", "alice", "lives_in", "paris", 1000);
  Hash b = m.fact("ns", "bob", "lives_in", "rome", 2000);
  Hash c = m.fact("ns", "carol", "lives_in", "oslo", 3000);
  m.event("ns", "a meeting", 4000, "session-1");
  report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->passed());
  EXPECT_EQ(report->integrity, "ok");
  EXPECT_EQ(report->grains, 4u);

  // A blob that still decodes under the old hash, a blob that no longer
  // decodes, and a short stored hash.
  m.doctor(swap_in_blob(a, "paris", "parix"));
  report = m->verify();
  EXPECT_EQ(report->mismatches, 1u);
  EXPECT_EQ(report->undecodable, 0u);
  EXPECT_FALSE(report->passed());
  m.doctor("UPDATE grains SET blob = 'text' WHERE hash = " + lit(b) + "; UPDATE grains SET hash = X'01' WHERE hash = " +
           lit(c) + ";");
  report = m->verify();
  EXPECT_EQ(report->grains, 4u);
  EXPECT_EQ(report->mismatches, 2u);
  EXPECT_EQ(report->undecodable, 1u);
  EXPECT_EQ(report->integrity, "ok");
}

TEST(Nearest, NeedsAnEmbedder) {
  Memory m;
  m.fact("ns", "alice", "lives_in", "paris", 1000);
  EXPECT_FALSE(m->has_embedder());
  auto hits = m->nearest_semantic("ns", std::nullopt, std::nullopt, "paris", 5);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().to_string(),
            "VAL-E001: validation error: novelty check requires an embedder (e.g. --embed-cmd); none installed");
}

}  // namespace
