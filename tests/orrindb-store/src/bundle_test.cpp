// The change feed, the MGB1 export and import, the blob insert, the
// supersession flip and the fork listing.
#include <fmt/format.h>

#include <limits>

#include "orrindb-core/event.h"
#include "orrindb-store/src/bundle_format.h"
#include "tests/orrindb-store/src/bundle_test_util.h"
#include "tests/orrindb-store/src/embed_test_util.h"

namespace {

using namespace store_test;
using namespace bundle_test;
using orrindb_store::BundleExport;
using orrindb_store::BundleImport;
using orrindb_store::ForkGroup;
using orrindb_store::OpCode;

// Base creation time. Tests add or subtract small offsets, so which grain is newer is fixed by the
// test and not by the moment it runs.
constexpr int64_t kT = 1'700'000'000'000;

// Reads error() only when the result failed, since a successful one has no error to read. "<ok>"
// makes an unexpected success visible in a failed comparison.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(StoreChanges, CursorsLimitsAndShortHashes) {
  read_test::Memory m;
  std::vector<Hash> h;
  for (int i = 0; i < 5; ++i) h.push_back(m.fact("shared", "ada", fmt::format("r{}", i), "x", kT + i));
  // Returns just the sequence numbers of one page. A failed read is recorded as a test failure and
  // gives an empty list.
  auto seqs = [&](int64_t since, int64_t limit) {
    std::vector<int64_t> out;
    auto r = m->changes_since(since, limit);
    EXPECT_TRUE(r) << err(r);
    if (r)
      for (const auto& op : *r) out.push_back(op.op_seq);
    return out;
  };
  // The cursor is exclusive: after 2 with limit 2 come 3 and 4. Passing the last number seen as
  // the next cursor pages through the log without a gap or a repeat.
  EXPECT_EQ(seqs(0, 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seqs(2, 2), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(seqs(4, 2), (std::vector<int64_t>{5}));
  EXPECT_EQ(seqs(5, 2), (std::vector<int64_t>{}));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(seqs(0, 0), (std::vector<int64_t>{}));
  // A cursor below the first number reads from the start.
  auto all = m->changes_since(-7, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[3].hash, h[3]);
  EXPECT_EQ((*all)[3].op, 1);
  EXPECT_EQ((*all)[4].hlc, m->last_hlc());

  // A longer cell reads as its first 32 bytes; a shorter one, or one of
  // another kind, fails the whole read.
  m.doctor("UPDATE oplog SET hash = x'" + h[0].to_string() + "ff' WHERE op_seq = 1");
  all = m->changes_since(0, 100);
  ASSERT_TRUE(all) << err(all);
  EXPECT_EQ(all->front().hash, h[0]);
  // A blob of 31 bytes is reported with its length, while NULL and text both count as 0 bytes.
  for (auto [cell, got] : {std::pair("substr(hash, 1, 31)", 31), std::pair("NULL", 0), std::pair("'text'", 0)}) {
    m.doctor(fmt::format("UPDATE oplog SET hash = {} WHERE op_seq = 2", cell));
    EXPECT_EQ(err(m->changes_since(0, 100)), fmt::format("FMT-E001: format error: hash requires 32 bytes, got {}", got))
        << cell;
  }
  // Row 2 is still damaged at this point, but cursor 2 starts behind it, so the read succeeds.
  EXPECT_TRUE(m->changes_since(2, 100));
}

TEST(StoreBundleExport, WritesTheLogWithTheBlobsOfStoredGrains) {
  read_test::Memory m;
  db_test::TempDir dir;
  // Encoded from the same values that are added below, which gives the expected hashes and lengths
  // without asking the memory.
  const Blob a = encode(fact("shared", "ada", "city", "paris", kT));
  const Blob b = encode(fact("shared", "bob", "likes", "tea", kT + 1));
  ASSERT_TRUE(m->add(fact("shared", "ada", "city", "paris", kT)));
  ASSERT_TRUE(m->add(fact("shared", "bob", "likes", "tea", kT + 1)));
  auto c = m->supersede(a.hash, fact("shared", "ada", "city", "rome", kT + 2));
  ASSERT_TRUE(c) << err(c);
  ASSERT_TRUE(m->forget(b.hash));
  // The bytes of C are read back from the memory rather than encoded here, so the expected length
  // and hash are those of the stored blob.
  const auto blob_c = m->blob_by_hash(*c);
  ASSERT_TRUE(blob_c && *blob_c);
  const Hash sha_c = Hash::of(**blob_c);

  const std::string whole = dir / "whole.mgb";
  auto r = m->bundle_since(0, whole);
  ASSERT_TRUE(r) << err(r);
  const auto log = *m->changes_since(0, 100);
  ASSERT_EQ(log.size(), 5u);
  // Expected text for one record: op, clock value, grain hash, blob length and the hash of the
  // blob bytes, with "-" where the record carries no blob.
  auto line = [&](size_t i, size_t len, const std::string& sha) {
    return fmt::format("{} {} {} {} {}", log[i].op, log[i].hlc, log[i].hash.to_string(), len, sha);
  };
  // Add A, add B (forgotten since: no blob), the supersession's add and
  // op 2 of C, the forget of B.
  EXPECT_EQ(python_records(whole),
            (std::vector<std::string>{line(0, a.bytes.size(), a.hash.to_string()), line(1, 0, "-"),
                                      line(2, blob_c->value().size(), sha_c.to_string()),
                                      line(3, blob_c->value().size(), sha_c.to_string()), line(4, 0, "-"), "end"}));
  EXPECT_EQ(log[3].op, 2);
  EXPECT_EQ(log[4].op, 3);
  const auto bytes = db_test::read_file(whole);
  // The byte count is the size of the whole file, magic included, and last_op_seq is the cursor
  // for the next export.
  EXPECT_EQ(*r, (BundleExport{.records = 5, .bytes = bytes.size(), .last_op_seq = 5}));

  // Any cursor at or below 0 exports the whole log; the export from cursor
  // 2 continues the first two records exactly.
  ASSERT_TRUE(m->bundle_since(-3, dir / "all.mgb"));
  EXPECT_EQ(db_test::read_file(dir / "all.mgb"), bytes);
  auto cut = m->bundle_since(2, dir / "rest.mgb");
  ASSERT_TRUE(cut);
  // A record takes 45 bytes plus its blob. Starting after 2 leaves out two records and the blob of
  // A; B was forgotten, so its record had no blob to subtract.
  EXPECT_EQ(*cut, (BundleExport{.records = 3, .bytes = bytes.size() - 45 * 2 - a.bytes.size(), .last_op_seq = 5}));
  // The 4 bytes of magic, the record of A with its blob, then the bare record of B. Adding the
  // rest without its own magic must rebuild the full export byte for byte.
  auto joined = std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4 + 45 + a.bytes.size() + 45);
  const auto rest = db_test::read_file(dir / "rest.mgb");
  joined.insert(joined.end(), rest.begin() + 4, rest.end());
  EXPECT_EQ(joined, bytes);
  const std::string tail = dir / "tail.mgb";

  // Nothing after the cursor: the magic alone, and the cursor back.
  for (int64_t since : {5, 99}) {
    auto empty = m->bundle_since(since, tail);
    ASSERT_TRUE(empty) << err(empty);
    EXPECT_EQ(*empty, (BundleExport{.records = 0, .bytes = 4, .last_op_seq = since}));
    EXPECT_EQ(db_test::read_file(tail), (std::vector<uint8_t>{'M', 'G', 'B', '1'}));
  }

  // A directory that is not there: the system's text, and no file.
  const std::string nowhere = dir / "missing/x.mgb";
  EXPECT_EQ(err(m->bundle_since(0, nowhere)), "STO-E001: storage error: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  // A log the export cannot read leaves the file it would replace alone.
  m.doctor("UPDATE oplog SET hash = x'00' WHERE op_seq = 4");
  EXPECT_EQ(err(m->bundle_since(0, whole)), "FMT-E001: format error: hash requires 32 bytes, got 1");
  EXPECT_EQ(db_test::read_file(whole), bytes);
}

// One crafted bundle per branch of the import, each into a memory holding
// grain K; the result, and which of the grains are stored afterwards.
TEST(StoreBundleImport, EveryBranchOnCraftedBundles) {
  const Blob k = encode(fact("shared", "kim", "city", "oslo", kT));
  const Blob a = encode(fact("shared", "ada", "city", "paris", kT + 1));
  const Blob b = encode(fact("shared", "bob", "likes", "tea", kT + 2));
  // The parent's hash is stored inside the grain, so a supersede record needs only the new grain's
  // blob to say what it replaces.
  auto derived = [&](const Hash& from, std::string o) {
    auto f = fact("shared", "kim", "city", std::move(o), kT + 3);
    f.common.derived_from = from.to_string();
    return encode(f);
  };
  const Blob k2 = derived(k.hash, "rome");
  const int64_t big = 1'000'000;
  struct Case {
    const char* name;
    Bundle bundle;
    // Highest clock value to import, inclusive; empty means no limit.
    std::optional<int64_t> until;
    std::string result;  // "applied/skipped" or the error
    std::string stored;  // of k, a, b, k2: which grains are there, "-" for absent
  };
  const std::vector<uint8_t> junk_bytes = {0xde, 0xad, 0xbe, 0xef};
  // The hash does match these bytes, so this case passes the content check and can fail only in
  // decoding.
  const Blob junk{junk_bytes, Hash::of(junk_bytes)};
  // The blob ends its record, so changing the last byte of the bundle spoils the content while the
  // record's lengths still fit.
  Bundle bad_blob;
  bad_blob.add(1, a);
  bad_blob.bytes.back() ^= 1;  // the blob no longer hashes to its record's hash
  // Records apply one after another: an error ends the import, but what came before it stays, as
  // "ka--" beside an error shows. The limit is tested before the op code, and a record over it is
  // skipped without ending the import. In "unknown op beyond the limit", op 7 and the add of B at
  // big + 1 are skipped, A at big and B at 5 are applied, hence "2/2".
  const std::vector<Case> cases = {
      {"magic only", Bundle(), {}, "0/0", "k---"},
      {"three bytes", Bundle{.bytes = {'M', 'G', 'B'}}, {}, "FMT-E001: format error: not a MGB1 bundle", "k---"},
      {"other magic", Bundle{.bytes = {'M', 'G', 'B', '2'}}.add(1, a), {}, "FMT-E001: format error: not a MGB1 bundle",
       "k---"},
      {"adds", Bundle().add(1, a).add(2, b), {}, "2/0", "kab-"},
      {"the same add twice", Bundle().add(1, a).add(2, a), {}, "1/1", "ka--"},
      {"an add of a stored grain", Bundle().add(1, k), {}, "0/1", "k---"},
      {"add then forget", Bundle().add(1, a).forget(2, a.hash), {}, "2/0", "k---"},
      {"forget of a stored grain", Bundle().forget(1, k.hash), {}, "1/0", "----"},
      {"add without blob, then its forget", Bundle().record(1, 1, a.hash).forget(2, a.hash), {}, "0/2", "k---"},
      {"supersede without blob, grain absent", Bundle().record(2, 1, k2.hash), {}, "0/1", "k---"},
      {"supersede with blob", Bundle().supersede(1, k2), {}, "1/0", "k--2"},
      {"truncated record after a good one", Bundle().add(1, a).raw(std::vector<uint8_t>(44, 1)), {},
       "FMT-E001: format error: truncated bundle record", "ka--"},
      {"one byte after a good record", Bundle().add(1, a).raw({1}), {}, "FMT-E001: format error: truncated bundle record",
       "ka--"},
      {"blob past the end", Bundle().add(1, a).record(1, 2, b.hash, b.bytes, static_cast<uint32_t>(b.bytes.size() + 1)),
       {}, "FMT-E001: format error: truncated bundle blob", "ka--"},
      {"blob length at the top", Bundle().record(1, 2, b.hash, {}, 0xffffffffu), {},
       "FMT-E001: format error: truncated bundle blob", "k---"},
      {"unknown op", Bundle().add(1, a).record(7, 2, b.hash).add(3, b), {}, "FMT-E001: format error: unknown bundle op 7",
       "ka--"},
      {"unknown op beyond the limit", Bundle().record(7, big + 1, b.hash).add(big, a).add(big + 1, b).add(5, b), big,
       "2/2", "kab-"},
      {"a blob that does not decode, after good ones", Bundle().add(1, a).add(2, junk).add(3, b), {},
       "FMT-E001: format error: blob too short (minimum 10 bytes)", "ka--"},
      {"a blob that is not its hash's content", bad_blob.add(2, b), {},
       "FMT-E001: format error: bundle blob does not match its hash " + a.hash.to_string(), "k---"},
      {"another grain's blob under a hash", Bundle().record(1, 1, b.hash, a.bytes).add(2, b), {},
       "FMT-E001: format error: bundle blob does not match its hash " + b.hash.to_string(), "k---"},
      {"a supersede whose blob is not its hash's content", Bundle().record(2, 1, k.hash, k2.bytes), {},
       "FMT-E001: format error: bundle blob does not match its hash " + k.hash.to_string(), "k---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_test::Memory m;
    // The same values as k, so the stored grain has k's hash and the crafted records can refer to
    // it.
    ASSERT_TRUE(m->add(fact("shared", "kim", "city", "oslo", kT)));
    db_test::TempDir dir;
    auto r = m->import_bundle_until(c.bundle.write(dir / "b.mgb"), c.until);
    EXPECT_EQ(r ? fmt::format("{}/{}", r->applied, r->skipped) : r.error().to_string(), c.result);
    std::string stored;
    for (auto [h, mark] : {std::pair(k.hash, 'k'), std::pair(a.hash, 'a'), std::pair(b.hash, 'b'),
                           std::pair(k2.hash, '2')})
      stored += *m->has_grain(h) ? mark : '-';
    EXPECT_EQ(stored, c.stored);
    // Checked after failed imports as well: one that stops halfway must still leave a memory that
    // passes verification.
    auto v = m->verify();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->passed()) << v->integrity;
  }

  read_test::Memory m;
  db_test::TempDir dir;
  EXPECT_EQ(err(m->import_bundle_until(dir / "none.mgb", {})), "STO-E001: storage error: No such file or directory");
}

// The parent in derived_from comes first, then the entries of merge_parents in their order,
// without repeats. With derived_from d and the list p, d, 5, null, p, "zz" the result is d, p: the
// later d and p are repeats, and the other three are not hashes. A merge_parents that is a plain
// text instead of an array is ignored.
TEST(StoreBundleImport, SupersedeParentsComeFromTheGrainOnce) {
  using orrindb_core::Json;
  // Hashes of arbitrary bytes will do, since the parents are only read from the grain and not
  // looked up.
  const Hash d = Hash::of(std::vector<uint8_t>{1}), p = Hash::of(std::vector<uint8_t>{2});
  struct Case {
    std::optional<std::string> derived_from;
    orrindb_core::Json context;
    std::vector<Hash> parents;
  };
  const std::vector<Case> cases = {
      {d.to_string(), nullptr, {d}},
      {"not a hash", nullptr, {}},
      {"NOT A HASH", {{"merge_parents", Json::array({p.to_string()})}}, {p}},
      {d.to_string(), {{"merge_parents", Json::array({p.to_string(), d.to_string(), 5, nullptr, p.to_string(), "zz"})}},
       {d, p}},
      {{}, {{"merge_parents", p.to_string()}}, {}},
      {{}, {{"other", Json::array({p.to_string()})}}, {}},
  };
  for (const auto& c : cases) {
    auto f = fact("shared", "a", "b", "c", kT);
    f.common.derived_from = c.derived_from;
    if (!c.context.is_null()) f.common.context = c.context;
    // Encoding and decoding first gives supersede_parents() a grain as it looks after being read
    // from a blob.
    auto g = orrindb_core::deserialize_blob(encode(f).bytes);
    ASSERT_TRUE(g);
    EXPECT_EQ(orrindb_store::supersede_parents(*g), c.parents) << c.context.dump();
  }
}

// The blob insert: one more head, the current value only for a newer
// (created_at, hash); the imported clock value and operation code logged;
// postings written so the grain is found at once.
TEST(StoreInsertBlob, AddsAHeadAndMovesTheCurrentValueOnlyForANewerGrain) {
  auto object_of_latest = [](OrrinDB& s) {
    auto g = s.latest("shared", "ada", "city");
    EXPECT_TRUE(g);
    return g && *g ? std::string((*g)->get_str("object").value_or("?")) : "<none>";
  };
  struct Case {
    int64_t imported_at;
    std::string latest;
  };
  // The stored grain dates from 200, so 100 arrives as an older one and 300 as a newer one. Both
  // leave two heads; only the first head and the current value differ.
  for (const Case& c : {Case{100, "paris"}, Case{300, "rome"}}) {
    read_test::Memory m;
    const Hash stored = m.fact("shared", "ada", "city", "paris", 200);
    const Blob in = encode(fact("shared", "ada", "city", "rome", c.imported_at));
    ASSERT_TRUE(m->insert_blob(in.bytes, in.hash, OpCode::Supersede, 42)) << c.imported_at;
    EXPECT_EQ(object_of_latest(*m), c.latest);
    auto heads = *m->heads("shared", "ada", "city");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].first, c.imported_at > 200 ? in.hash : stored);
    // Sequence number 2, then the clock value 42 and op 2 just as they were passed in.
    EXPECT_EQ(rows_text(*m, "SELECT op_seq, hlc, op FROM oplog ORDER BY op_seq").back(), "2|42|2");
  }

  // Equal created_at: the larger hash, whichever arrives first.
  const Blob x = encode(fact("shared", "ada", "city", "x", 500)), y = encode(fact("shared", "ada", "city", "y", 500));
  // Which of the two hashes is larger cannot be seen from the facts, so the expected winner is
  // computed.
  const std::string winner = x.hash > y.hash ? "x" : "y";
  // Both orders of arrival must end with the same value, or two memories holding the same grains
  // would disagree.
  for (bool x_first : {true, false}) {
    read_test::Memory m;
    for (const Blob* b : x_first ? std::vector{&x, &y} : std::vector{&y, &x})
      ASSERT_TRUE(m->insert_blob(b->bytes, b->hash, OpCode::Add, 1));
    EXPECT_EQ(object_of_latest(*m), winner);
  }

  // Searchable at once, the counters moved; a later local add gets a
  // larger clock value than the imported one.
  read_test::Memory m;
  // The shifted value is about 2.6e17, well within the 9.2e18 that int64_t can hold.
  const int64_t far = int64_t{4'000'000'000'000} << 16;  // beyond any wall clock of today
  const Blob e = encode(fact("shared", "eve", "plays", "violin", kT));
  ASSERT_TRUE(m->search_text("shared", "violin", 5));  // the postings are kept from here on
  ASSERT_TRUE(m->insert_blob(e.bytes, e.hash, OpCode::Add, far));
  EXPECT_EQ(*m->search_text("shared", "violin", 5), std::vector<int64_t>{1});
  // The counters are those of a single document with three terms.
  EXPECT_EQ(m->fts_doc_count(), 1);
  EXPECT_EQ(m->fts_total_len(), 3);
  m.fact("shared", "eve", "plays", "cello", kT + 1);
  const auto hlcs = column0(*m, "SELECT hlc FROM oplog ORDER BY op_seq");
  ASSERT_EQ(hlcs.size(), 2u);
  EXPECT_EQ(hlcs[0], std::to_string(far));
  // The local clock continues from the largest value it has seen, so a local change sorts after
  // the imported one it follows.
  EXPECT_GT(std::stoll(hlcs[1]), far);
  // The search is repeated after a reopen, so the postings may not exist only in the state of the
  // open memory.
  m.reopen();
  EXPECT_EQ(*m->search_text("shared", "violin", 5), std::vector<int64_t>{1});

  // A blob that does not decode stores nothing.
  const auto before = table_dump(*m);
  // The hash is correct for these three bytes, so it is the decoding that refuses them.
  EXPECT_FALSE(m->insert_blob({1, 2, 3}, Hash::of(std::vector<uint8_t>{1, 2, 3}), OpCode::Add, 1));
  EXPECT_EQ(table_dump(*m), before);
}

TEST(StoreInsertBlob, AnImportedGrainGetsItsEmbeddingLikeAnAddedOne) {
  read_test::Memory m;
  // Set before the insert; the vector is then expected as soon as insert_blob() returns, with no
  // further call.
  m->set_embedder(embed_test::vec_embed(3));
  const Blob in = encode(fact("shared", "ada", "city", "rome", 300));
  ASSERT_TRUE(m->insert_blob(in.bytes, in.hash, OpCode::Add, 7));
  EXPECT_EQ(rows_text(*m, "SELECT vector_extract(e.vec) FROM grains g JOIN embeddings e USING (seq)"),
            std::vector<std::string>{"[1,1,1]"});
}

TEST(StoreInsertBlob, TheClockStopsAtItsLargestValue) {
  read_test::Memory m;
  db_test::TempDir dir;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Blob a = encode(fact("shared", "ada", "city", "paris", kT));
  // Brings the clock to the largest int64_t in one step. Counting on from there would overflow, so
  // the clock has to stay where it is.
  auto r = m->import_bundle_until(Bundle().add(kMax, a).write(dir / "b.mgb"), {});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(m->last_hlc(), kMax);
  m.fact("shared", "bob", "likes", "tea", kT);
  const auto f1 = fact("shared", "cyd", "likes", "tea", kT), f2 = fact("shared", "dan", "likes", "tea", kT);
  const orrindb_core::AddableDyn* batch[] = {&f1, &f2};
  ASSERT_TRUE(m->add_batch_inner(batch));
  ASSERT_TRUE(m->forget(a.hash));
  // Five rows: the import, the single add, two from the batch and the forget. With equal clock
  // values, only op_seq still tells their order.
  EXPECT_EQ(column0(*m, "SELECT hlc FROM oplog ORDER BY op_seq"), std::vector<std::string>(5, std::to_string(kMax)));
  EXPECT_EQ(m->last_hlc(), kMax);
}

// Gives "live|superseded_by|supersedes", where the first field is 1 while svt is NULL. A live
// grain without links reads "1||", and a hash that is not stored reads "absent".
std::string grain_state(OrrinDB& s, const Hash& h) {
  auto rows = rows_text(s, "SELECT svt IS NULL, hex(superseded_by), hex(supersedes) FROM grains WHERE hash = x'" +
                               h.to_string() + "'");
  return rows.empty() ? "absent" : rows.front();
}

TEST(StoreSupersedeFlip, PlainAndConcurrentCases) {
  // Plain: A live and the current value, B (of the same key, older by its
  // clock) imported as a second head. The flip retires A's head, so the
  // current value passes to B instead of naming a superseded grain.
  read_test::Memory m;
  const Hash a = m.fact("shared", "ada", "city", "paris", kT + 5);
  // Puts a current osp row for A (seq 1) in by hand, so that the flip has one to retire; it must
  // read "1|0" afterwards.
  ASSERT_TRUE(m->execute("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (1, 4, 2, 3, 1, 1)"));
  auto bf = fact("shared", "ada", "city", "rome", kT);
  bf.common.derived_from = a.to_string();
  const Blob b = encode(bf);
  ASSERT_TRUE(m->insert_blob(b.bytes, b.hash, OpCode::Supersede, 1));
  // Inserting B alone changes nothing here: A is newer by 5 and stays the current value until the
  // flip.
  ASSERT_EQ(rows_text(*m, "SELECT seq FROM entity_latest"), std::vector<std::string>{"1"});
  auto r = m->apply_supersede_flip(a, b.hash);
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(*r);
  // hex() in SQLite prints capitals while to_string() gives small letters. The cast is needed
  // because toupper() is undefined for negative char values.
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  EXPECT_EQ(grain_state(*m, a), "0|" + upper(b.hash.to_string()) + "|");
  EXPECT_EQ(grain_state(*m, b.hash), "1||" + upper(a.to_string()));
  // The row of A loses its cur mark and that of B has it, in step with heads and entity_latest
  // below.
  EXPECT_EQ(rows_text(*m, "SELECT seq, cur FROM triples ORDER BY seq"), (std::vector<std::string>{"1|0", "2|1"}));
  EXPECT_EQ(rows_text(*m, "SELECT seq, cur FROM osp ORDER BY seq"), (std::vector<std::string>{"1|0"}));
  EXPECT_EQ(rows_text(*m, "SELECT seq FROM heads"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows_text(*m, "SELECT seq, hex(hash) FROM entity_latest"),
            std::vector<std::string>{"2|" + upper(b.hash.to_string())});
  // Again, or with an old grain this memory lacks: nothing to do.
  auto dump = table_dump(*m);
  // false reports that there was nothing to do, and the equal dumps confirm that no table was
  // touched on the way.
  EXPECT_FALSE(*m->apply_supersede_flip(a, b.hash));
  EXPECT_FALSE(*m->apply_supersede_flip(Hash::of(std::vector<uint8_t>{9}), b.hash));
  EXPECT_EQ(table_dump(*m), dump);

  // Concurrent: A superseded here by C; B, newer, also supersedes A.
  for (bool b_newer : {true, false}) {
    SCOPED_TRACE(b_newer);
    read_test::Memory n;
    const Hash a2 = n.fact("shared", "ada", "city", "paris", kT);
    // C takes over from A first, at kT + 10. B is then dated kT + 20 or kT + 5, which puts it on
    // either side of C.
    auto c = n->supersede(a2, fact("shared", "ada", "city", "oslo", kT + 10));
    ASSERT_TRUE(c);
    auto bf2 = fact("shared", "ada", "city", "rome", b_newer ? kT + 20 : kT + 5);
    bf2.common.derived_from = a2.to_string();
    const Blob b2 = encode(bf2);
    // Not stored: nothing written.
    dump = table_dump(*n);
    EXPECT_FALSE(*n->apply_supersede_flip(a2, b2.hash));
    EXPECT_EQ(table_dump(*n), dump);
    // Stored, but not a head (as a local add into the key leaves it).
    ASSERT_TRUE(n->insert_blob(b2.bytes, b2.hash, OpCode::Add, 1));
    ASSERT_TRUE(n->execute("DELETE FROM heads WHERE hash = ?1", std::tuple(orrindb_store::hash_value(b2.hash))));
    // A has seq 1, C 2 and B 3, so this points the current value back at C. The flip itself must
    // then add the head of B and choose the newer grain.
    ASSERT_TRUE(n->execute("UPDATE entity_latest SET seq = 2, hash = ?1", std::tuple(orrindb_store::hash_value(*c))));
    EXPECT_TRUE(*n->apply_supersede_flip(a2, b2.hash));
    const Hash newest = b_newer ? b2.hash : *c, other = b_newer ? *c : b2.hash;
    auto heads = *n->heads("shared", "ada", "city");
    EXPECT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads.front().first, newest);
    EXPECT_EQ(heads.back().first, other);
    EXPECT_EQ(rows_text(*n, "SELECT hex(hash) FROM entity_latest"), std::vector<std::string>{upper(newest.to_string())});
    // A keeps C as its successor; the later flip does not overwrite it. The second supersession is
    // recorded only on B, whose supersedes names A.
    EXPECT_EQ(grain_state(*n, a2), "0|" + upper(c->to_string()) + "|");
    EXPECT_EQ(grain_state(*n, b2.hash), "1||" + upper(a2.to_string()));
    // A replay recognises the pair.
    dump = table_dump(*n);
    EXPECT_FALSE(*n->apply_supersede_flip(a2, b2.hash));
    EXPECT_EQ(table_dump(*n), dump);
  }

  // Concurrent with a new grain without a triple: linked, but no head or
  // current value with 0 ids.
  read_test::Memory q;
  const Hash a3 = q.fact("shared", "ada", "city", "paris", kT);
  ASSERT_TRUE(q->supersede(a3, fact("shared", "ada", "city", "oslo", kT + 10)));
  orrindb_core::Event ev("moved");
  ev.common.derived_from = a3.to_string();
  const Blob e = encode(ev);
  ASSERT_TRUE(q->insert_blob(e.bytes, e.hash, OpCode::Add, 1));
  // Taken after the insert and before the flip, so a difference could come only from the flip.
  const auto heads_before = rows_text(*q, "SELECT * FROM heads"), latest_before = rows_text(*q, "SELECT * FROM entity_latest");
  // Still true, because linking the event to A is a change even though heads and current value
  // stay as they are.
  EXPECT_TRUE(*q->apply_supersede_flip(a3, e.hash));
  EXPECT_EQ(rows_text(*q, "SELECT * FROM heads"), heads_before);
  EXPECT_EQ(rows_text(*q, "SELECT * FROM entity_latest"), latest_before);
  EXPECT_FALSE(*q->apply_supersede_flip(a3, e.hash));
}

TEST(StoreSupersedeFlip, AFailedFlipLeavesThePairUnappliedAndAReplayCompletesIt) {
  read_test::Memory m;
  db_test::TempDir dir;
  const Hash a = m.fact("shared", "ada", "city", "paris", kT);
  auto bf = fact("shared", "ada", "city", "rome", kT + 1);
  bf.common.derived_from = a.to_string();
  const Blob b = encode(bf);
  // The bundle holds a single record with clock value 7, which shows up again in the log rows
  // below.
  const std::string path = Bundle().supersede(7, b).write(dir / "b.mgb");
  // A late statement of the flip fails: its earlier ones must not stay.
  m.doctor("CREATE TRIGGER keep_heads BEFORE DELETE ON heads BEGIN SELECT RAISE(ABORT, 'heads are kept'); END");
  // The import stores B and then flips A, and the two do not share a transaction. When the trigger
  // aborts the flip, B remains stored while A goes back to "1||", live and without links.
  auto r = m->import_bundle_until(path, {});
  ASSERT_FALSE(r);
  EXPECT_NE(err(r).find("heads are kept"), std::string::npos) << err(r);
  EXPECT_EQ(grain_state(*m, a), "1||");
  EXPECT_TRUE(*m->has_grain(b.hash));  // its insert committed before
  m.doctor("DROP TRIGGER keep_heads");
  r = m->import_bundle_until(path, {});
  ASSERT_TRUE(r) << err(r);
  // B is already stored, yet the record counts as applied because its flip was still due. Only a
  // further import, with both done, counts it as skipped.
  EXPECT_EQ(*r, (BundleImport{.applied = 1, .skipped = 0}));
  EXPECT_EQ(grain_state(*m, a).substr(0, 2), "0|");
  // The replay's flip is logged as a supersession of its own.
  EXPECT_EQ(rows_text(*m, "SELECT op, hlc FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|" + column0(*m, "SELECT hlc FROM oplog WHERE op_seq = 1")[0], "2|7", "2|7"}));
  EXPECT_EQ(*m->import_bundle_until(path, {}), (BundleImport{.applied = 0, .skipped = 1}));
}

TEST(StoreForks, EveryKeyWithSeveralHeadsNewestFirst) {
  read_test::Memory m;
  db_test::TempDir dir;
  m.fact("shared", "ada", "city", "paris", kT);
  m.fact("work", "ada", "city", "paris", kT);
  // The same subject and relation in two namespaces are two keys with one head apiece, so there is
  // no fork yet.
  EXPECT_EQ(*m->open_forks(), std::vector<ForkGroup>{});
  const Blob r1 = encode(fact("shared", "ada", "city", "rome", kT + 2));
  const Blob r2 = encode(fact("shared", "ada", "city", "oslo", kT + 1));
  const Blob w1 = encode(fact("work", "ada", "city", "lima", kT - 1));
  // All three records are plain adds. An imported add joins the existing heads, so it can open a
  // fork where a local add would replace them.
  auto r = m->import_bundle_until(Bundle().add(1, r1).add(2, r2).add(3, w1).write(dir / "b.mgb"), {});
  ASSERT_TRUE(r) << err(r);
  auto forks = m->open_forks();
  ASSERT_TRUE(forks) << err(forks);
  // The order of the groups is not part of the check, so they are sorted by namespace. The order
  // of the hashes inside a group is: rome at kT + 2, oslo at kT + 1, then paris at kT.
  std::sort(forks->begin(), forks->end(), [](const ForkGroup& x, const ForkGroup& y) { return x.ns < y.ns; });
  const Hash paris_shared = encode(fact("shared", "ada", "city", "paris", kT)).hash;
  const Hash paris_work = encode(fact("work", "ada", "city", "paris", kT)).hash;
  EXPECT_EQ(*forks, (std::vector<ForkGroup>{{"shared", "ada", "city", {r1.hash, r2.hash, paris_shared}},
                                            {"work", "ada", "city", {paris_work, w1.hash}}}));
  // An ordinary add closes a fork.
  m.fact("work", "ada", "city", "quito", kT + 9);
  // quito is now the only head of its key in "work", and the fork in "shared" is left as it was.
  forks = m->open_forks();
  ASSERT_EQ(forks->size(), 1u);
  EXPECT_EQ(forks->front().ns, "shared");
}

}  // namespace
