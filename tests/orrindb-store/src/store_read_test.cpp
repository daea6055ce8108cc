/*
 * Checks the store's read calls against grains whose hashes, times and order each test knows.
 * Facts and events go in through the `Memory` helper with made-up created_at values, and the reads
 * then go through `m->` to the store itself. States that plain adds do not leave, such as a
 * superseded grain, a damaged blob or two heads of equal age, are set with raw SQL through
 * `doctor`, after which reads run again. Results come in layers: the outer one says whether the
 * read failed, and for several lookups an inner optional says whether anything was found.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orrindb-core/grain_type.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using orrindb_core::GrainType;
using orrindb_core::Hash;
using read_test::hashes_of;
using read_test::hexes;
using read_test::Memory;

// The hash column holds raw bytes, so SQL must compare it with a blob literal such as X'0102'; the
// same digits as quoted text would match no row.
std::string hex_literal(const Hash& h) { return "X'" + h.to_string() + "'"; }

TEST(StoreRead, GetHasGrainCountAndStatsMatchTheFile) {
  Memory m;
  EXPECT_EQ(*m->count(), 0u);
  Hash a = m.fact("ns1", "alice", "knows", "bob", 1000);
  Hash b = m.event("ns2", "standup at nine", 2000, "session-1");
  Hash c = m.fact("ns1", "alice", "knows", "carol", 3000);

  auto got = m->get(b);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->hash, b);
  EXPECT_EQ(got->grain_type, GrainType::Event);
  EXPECT_TRUE(*m->has_grain(a));

  // Well formed, but the hash of bytes that were never stored. `get` turns that into an error,
  // while `has_grain` must succeed and carry false, since its result is dereferenced below.
  Hash unknown = Hash::of(std::vector<uint8_t>{1, 2, 3});
  auto missing = m->get(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "MEM-E001: grain not found: " + unknown.to_string());
  EXPECT_FALSE(*m->has_grain(unknown));

  // A superseded grain is still found and counted, but not as current.
  m.doctor("UPDATE grains SET svt = 5000, superseded_by = " + hex_literal(c) + " WHERE hash = " + hex_literal(a) +
           "; UPDATE triples SET cur = 0 WHERE seq = (SELECT seq FROM grains WHERE hash = " + hex_literal(a) + ");");
  EXPECT_TRUE(m->get(a));
  EXPECT_EQ(*m->count(), 3u);
  auto stats = m->stats();
  ASSERT_TRUE(stats) << stats.error().to_string();
  m.close();
  // The stats were read before the close and these counts come from the closed file; the test adds
  // nothing in between, so both must agree.
  auto n = [&](const std::string& sql) { return std::stoull(db_test::sqlite(m.path(), sql)); };
  EXPECT_EQ(stats->grains, n("select count(*) from grains"));
  EXPECT_EQ(stats->current, n("select count(*) from grains where svt is null"));
  EXPECT_EQ(stats->triples, n("select count(*) from triples"));
  EXPECT_EQ(stats->terms, n("select count(*) from terms"));
  EXPECT_EQ(stats->ops, n("select count(*) from oplog"));
  EXPECT_EQ(stats->events_indexed, n("select count(*) from thread_idx"));
  // Three grains, two of them without an svt. The two facts give two triples, the superseded one
  // included, the event gives none, and it alone is in thread_idx.
  EXPECT_EQ((orrindb_store::StoreStats{3, 2, 2, 7, 3, 1}), *stats);
}

TEST(StoreRead, GetOfAStoredRowThatIsNoBlobOrNoGrain) {
  Memory m;
  Hash a = m.fact("ns", "s", "p", "o", 1000);
  Hash b = m.fact("ns", "s", "p", "o2", 2000);
  // One row gets text where a blob belongs, the other a real blob of two bytes that is no grain.
  // Only the first may be reported as a storage error.
  m.doctor("UPDATE grains SET blob = 'text' WHERE hash = " + hex_literal(a) + "; UPDATE grains SET blob = X'0102' " +
           "WHERE hash = " + hex_literal(b) + ";");
  auto not_blob = m->get(a);
  ASSERT_FALSE(not_blob);
  EXPECT_EQ(not_blob.error().to_string(), "STO-E001: storage error: blob column not a blob");
  auto corrupt = m->get(b);
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().is(orrindb_core::OrrinDbError::Kind::Storage));
  // Listing a namespace with one undecodable blob fails whole.
  EXPECT_FALSE(m->recent_inner("ns", std::nullopt, 10, false));
}

TEST(StoreRead, LatestAndHeadHashFollowTheNewestWrite) {
  Memory m;
  Hash first = m.fact("ns", "alice", "lives_in", "paris", 1000);
  Hash second = m.fact("ns", "alice", "lives_in", "rome", 2000);
  m.fact("ns", "bob", "works_at", "acme", 3000);

  auto latest = m->latest("ns", "alice", "lives_in");
  ASSERT_TRUE(latest && *latest) << (latest ? "none" : latest.error().to_string());
  EXPECT_EQ((*latest)->hash, second);
  // Known texts never written together, and a namespace never stored.
  EXPECT_EQ(*m->latest("ns", "alice", "works_at"), std::nullopt);
  EXPECT_EQ(*m->latest("elsewhere", "alice", "lives_in"), std::nullopt);

  // Only for texts already stored: for an unknown one the inner optional would be empty and must
  // not be dereferenced.
  auto id = [&](const char* t) { return *m->term_lookup(t).value(); };
  auto o2 = m->head_hash_for_object(id("ns"), id("alice"), id("lives_in"), id("rome"));
  ASSERT_TRUE(o2 && *o2);
  EXPECT_EQ(**o2, std::vector<uint8_t>(second.bytes().begin(), second.bytes().end()));
  // Paris was written for this subject and relation, but rome took over as head at 2000, so asking
  // with the older object finds nothing.
  EXPECT_EQ(*m->head_hash_for_object(id("ns"), id("alice"), id("lives_in"), id("paris")), std::nullopt);

  auto heads = m->heads("ns", "alice", "lives_in");
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1u);
  // A head pairs the hash with its created_at. The second add replaced the first as head instead
  // of standing beside it.
  EXPECT_EQ((*heads)[0], std::make_pair(second, int64_t{2000}));
  EXPECT_TRUE(m->heads("ns", "alice", "unknown_rel")->empty());
  (void)first;
}

TEST(StoreRead, HeadsOrderNewestThenLargerHashAndShortHashes) {
  Memory m;
  Hash a = m.fact("ns", "alice", "role", "dev", 1000);
  // The subselects find the term ids by text, so the fact above has to be added first; otherwise
  // they would yield NULL.
  const std::string ids = "(SELECT id FROM terms WHERE term='ns'), (SELECT id FROM terms WHERE term='alice'), "
                          "(SELECT id FROM terms WHERE term='role')";
  Hash lo = Hash::of(std::vector<uint8_t>{1}), hi = Hash::of(std::vector<uint8_t>{2});
  // Which hash is larger is not known beforehand, and the tie-break below depends on it.
  if (lo > hi) std::swap(lo, hi);
  // Two heads of equal created_at, an older one, and one whose hash is short.
  m.doctor("INSERT INTO heads VALUES (" + ids + ", 101, " + hex_literal(lo) + ", 5000);" + "INSERT INTO heads VALUES (" +
           ids + ", 102, " + hex_literal(hi) + ", 5000);" + "INSERT INTO heads VALUES (" + ids +
           ", 103, X'00112233', 9000);");
  auto heads = m->heads("ns", "alice", "role");
  ASSERT_TRUE(heads) << heads.error().to_string();
  // At 5000 the larger hash goes first, and the real fact comes last with 1000. The row at 9000
  // would lead by time, but its hash has only 4 bytes, so it is left out without failing the list.
  std::vector<std::pair<Hash, int64_t>> want = {{hi, 5000}, {lo, 5000}, {a, 1000}};
  EXPECT_EQ(*heads, want);

  // A 31-byte current-value hash is a format error for latest.
  m.doctor("UPDATE entity_latest SET hash = substr(hash, 1, 31);");
  auto latest = m->latest("ns", "alice", "role");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().to_string(), "FMT-E001: format error: hash requires 32 bytes, got 31");
  // A current value whose grain is gone is "not found", not empty.
  m.doctor("UPDATE entity_latest SET hash = " + hex_literal(hi) + ";");
  // `hi` was put into heads but never into grains, so the current value points at nothing.
  EXPECT_EQ(m->latest("ns", "alice", "role").error().to_string(), "MEM-E001: grain not found: " + hi.to_string());
}

TEST(StoreRead, RecentSubjectsAndBlobLookups) {
  Memory m;
  Hash f1 = m.fact("ns", "alice", "knows", "bob", 1000);
  Hash e1 = m.event("ns", "hello there", 2000);
  Hash f2 = m.fact("ns", "carol", "knows", "dave", 3000);
  Hash f3 = m.fact("ns", "bob", "knows", "erin", 4000);
  m.fact("other", "zed", "knows", "yan", 5000);

  auto recent = [&](std::optional<GrainType> t, int64_t limit, bool live) {
    auto r = m->recent_inner("ns", t, limit, live);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? hashes_of(*r) : std::vector<std::string>{};
  };
  // Newest first, and only from the namespace asked for: zed's fact at 5000 is the newest of all
  // but belongs to another one.
  EXPECT_EQ(recent(std::nullopt, 100, false), hexes({f3, f2, e1, f1}));
  EXPECT_EQ(recent(std::nullopt, 2, false), hexes({f3, f2}));
  EXPECT_EQ(recent(GrainType::Fact, 100, false), hexes({f3, f2, f1}));
  EXPECT_EQ(recent(GrainType::Event, 100, false), hexes({e1}));
  // A limit of zero means no rows, not no limit.
  EXPECT_TRUE(recent(std::nullopt, 0, false).empty());
  EXPECT_TRUE(m->recent_inner("never", std::nullopt, 10, false)->empty());

  auto subjects = m->subjects_with_relation("ns", "knows");
  ASSERT_TRUE(subjects);
  // Subjects come in text order, not write order: bob was stored after carol yet precedes her.
  EXPECT_EQ(*subjects, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(m->subjects_with_relation("ns", "never_interned")->empty());

  auto by_hash = m->blob_by_hash(e1);
  ASSERT_TRUE(by_hash && *by_hash);
  // A grain's hash is the hash of its blob, so hashing the result again proves that the right
  // bytes came back.
  EXPECT_EQ(Hash::of(**by_hash), e1);
  // Sequence numbers follow the writes from 1: the event is 2 and carol's fact is 3, which the
  // UPDATE on triples below relies on.
  auto by_seq = m->blob_by_seq(2);
  ASSERT_TRUE(by_seq && *by_seq);
  EXPECT_EQ(Hash::of(**by_seq), e1);
  // Unlike `get`, the blob lookups answer a missing grain with an empty optional, not an error.
  EXPECT_EQ(*m->blob_by_seq(999), std::nullopt);
  EXPECT_EQ(*m->blob_by_hash(Hash::of(std::vector<uint8_t>{9})), std::nullopt);

  // Superseding carol's fact: live listings and the subject list leave it out.
  m.doctor("UPDATE grains SET svt = 6000, superseded_by = " + hex_literal(f3) + " WHERE hash = " + hex_literal(f2) +
           "; UPDATE triples SET cur = 0 WHERE seq = 3;");
  EXPECT_EQ(recent(std::nullopt, 100, true), hexes({f3, e1, f1}));
  EXPECT_EQ(recent(std::nullopt, 100, false), hexes({f3, f2, e1, f1}));
  // Carol drops out because her only `knows` triple now has cur = 0.
  EXPECT_EQ(*m->subjects_with_relation("ns", "knows"), (std::vector<std::string>{"alice", "bob"}));
}

}  // namespace
