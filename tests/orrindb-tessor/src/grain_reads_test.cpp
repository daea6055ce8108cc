// The adapter's reading half on real memory files: which grains each read
// returns and in which order, how they map to the engine's records, and how
// store failures reach the engine.
#include "orrindb-tessor/src/grain_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orrindb-core/fact.h"
#include "orrindb-tessor/src/borrowed_substrate.h"
#include "orrindb-tessor/src/engine_grains.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "tessor/src/json_write.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;
using tessor::GrainRecord;
using tessor::GrainSelection;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class GrainReadsTest : public AdapterTest {
 protected:
  std::vector<std::string> read(std::string_view type, std::optional<std::string_view> ns = std::nullopt,
                                GrainSelection sel = {}) {
    auto r = grains_of_type(*facade_, type, ns, sel);
    EXPECT_TRUE(r) << err(r);
    return r ? hashes_of(*r) : std::vector<std::string>{"<error>"};
  }
  // MessagePack values for grains written by hand.
  static std::vector<uint8_t> mp_str(std::string_view s) {
    std::vector<uint8_t> out;
    if (s.size() < 32) {
      out.push_back(static_cast<uint8_t>(0xa0 | s.size()));
    } else {
      out = {0xd9, static_cast<uint8_t>(s.size())};
    }
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  static std::vector<uint8_t> mp_uint(uint64_t v) {
    std::vector<uint8_t> out = {0xcf};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
  }
  // A fact of namespace "shared" stored from a blob written by hand, with
  // the header's creation second `sec` and the payload members `extra`
  // (compact key to encoded value) beside type, subject, relation, object
  // (and the namespace, unless `extra` gives one).
  std::string add_raw_fact(std::string_view subject, uint32_t sec,
                           std::map<std::string, std::vector<uint8_t>> extra = {}) {
    std::vector<uint8_t> blob = {1, 0, 1, 0, 0, static_cast<uint8_t>(sec >> 24), static_cast<uint8_t>(sec >> 16),
                                 static_cast<uint8_t>(sec >> 8), static_cast<uint8_t>(sec)};
    extra.try_emplace("ns", mp_str("shared"));
    extra["s"] = mp_str(subject);
    extra["r"] = mp_str("p");
    extra["o"] = mp_str("x");
    extra["t"] = mp_str("fact");
    blob.push_back(static_cast<uint8_t>(0x80 | extra.size()));
    for (const auto& [k, v] : extra) {
      auto key = mp_str(k);
      blob.insert(blob.end(), key.begin(), key.end());
      blob.insert(blob.end(), v.begin(), v.end());
    }
    const Hash h = Hash::of(blob);
    with_store([&](OrrinDB& s) { return s.insert_blob(blob, h, orrindb_store::OpCode::Add, 1); });
    return h.to_string();
  }
  std::string add_without_created_at(uint32_t sec) { return add_raw_fact("old", sec); }
  // A fact whose map holds exactly these text members (each shorter than
  // 32 bytes), in this order.
  std::string add_text_members(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string bytes = {1, 0, 1, 0, 0, 0x65, 0x53, static_cast<char>(0xf1), 0x00};
    bytes += static_cast<char>(0x80 | members.size());
    for (const auto& [k, v] : members) {
      for (const std::string* t : {&k, &v}) bytes += static_cast<char>(0xa0 | t->size()) + *t;
    }
    const std::vector<uint8_t> blob(bytes.begin(), bytes.end());
    const Hash h = Hash::of(blob);
    with_store([&](OrrinDB& s) { return s.insert_blob(blob, h, orrindb_store::OpCode::Add, 1); });
    return h.to_string();
  }
};

TEST_F(GrainReadsTest, TypeDispatchIsExact) {
  for (const char* bad : {"state", "Fact", "workflow", "reasoning", "consensus", "consent", "", "facts"}) {
    auto r = grains_of_type(*facade_, bad, std::nullopt, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), fmt::format("TES-E001 substrate call failed: unsupported grain type \"{}\"", bad));
  }
  for (const char* good : {"fact", "event", "tool", "observation", "goal", "skill", "recommendation"})
    EXPECT_EQ(read(good), std::vector<std::string>{}) << good;
}

TEST_F(GrainReadsTest, NamespaceReadsNewestFirstLogWalkOldestFirstEachOnce) {
  const std::string a = add(fact("ada", "city", "paris", 1));
  const std::string b = add(fact("bob", "city", "rome", 2, "work"));
  const std::string c = add(fact("cy", "city", "oslo", 3));
  const std::string ev = add({{"content", "a meeting"}, {"namespace", "shared"}, {"created_at", kT0 + 4}}, "event");
  // A superseded fact stays readable beside its successor, both unmarked.
  auto d = facade_->cal_supersede(*Hash::from_hex(a), "fact", fact("ada", "city", "lyon", 5));
  ASSERT_TRUE(d) << d.error().to_string();
  const std::string dh = d->to_string();
  const std::string gone = add(fact("eve", "city", "nice", 6));
  forget(gone);

  EXPECT_EQ(read("fact", "shared"), (std::vector<std::string>{dh, c, a}));
  EXPECT_EQ(read("fact", "work"), (std::vector<std::string>{b}));
  EXPECT_EQ(read("fact", "never-seen"), (std::vector<std::string>{}));
  EXPECT_EQ(read("fact"), (std::vector<std::string>{a, b, c, dh}));
  EXPECT_EQ(read("event"), (std::vector<std::string>{ev}));
  auto all = grains_of_type(*facade_, "fact", std::nullopt, {});
  ASSERT_TRUE(all) << err(all);
  for (const GrainRecord& r : *all) EXPECT_FALSE(r.superseded_by()) << r.hash();
}

// The walk's bound counts log rows, not sequences: a sparse log whose
// later rows sit past the read bound in sequence is still walked to its
// end, in log order.
TEST_F(GrainReadsTest, LogWalkReachesRowsPastTheBoundInSequence) {
  const std::string a = add(fact("ada", "city", "paris", 1));
  const std::string b = add(fact("bob", "city", "rome", 2));
  const std::string c = add(fact("cy", "city", "oslo", 3));
  struct Case {
    const char* name;
    int64_t seq;  // the new sequence of b's log row
    std::vector<std::string> want;
  } cases[] = {
      {"just past the bound", kReadLimit + 1, {a, c, b}},
      {"far past the bound", int64_t{1} << 40, {a, c, b}},
      // Back inside the bound, above c's row: the fast bound's side.
      {"back within the bound", kReadLimit, {a, c, b}},
  };
  for (const Case& cs : cases) {
    with_store([&](OrrinDB& s) {
      return s.execute("UPDATE oplog SET op_seq = ?1 WHERE hash = ?2",
                       std::tuple(cs.seq, orrindb_store::hash_value(*Hash::from_hex(b))));
    });
    EXPECT_EQ(read("fact"), cs.want) << cs.name;
  }
}

// The walk reads each batch of log rows with the grains stored in log
// order, and joins alone the rows whose grain that read did not meet. Over a
// table whose order the log does not follow (a grain moved to the end and
// one to the front, a forgotten one, a log row whose hash cell is longer
// than a hash) and any batch size, it must find what one plain join of the
// whole log finds.
TEST_F(GrainReadsTest, LogWalkFindsWhatThePlainJoinFinds) {
  std::vector<std::string> h;
  for (int i = 0; i < 9; ++i) h.push_back(add(fact("s" + std::to_string(i), "p", "o", i)));
  forget(h[3]);
  auto cell = [](const std::string& hex) { return orrindb_store::hash_value(*Hash::from_hex(hex)); };
  with_store([&](OrrinDB& s) { return s.execute("UPDATE grains SET seq = 1000000 WHERE hash = ?1", std::tuple(cell(h[1]))); });
  with_store([&](OrrinDB& s) { return s.execute("UPDATE grains SET seq = -5 WHERE hash = ?1", std::tuple(cell(h[6]))); });
  // Through negative keys, so that no row meets another's new key.
  with_store([&](OrrinDB& s) { return s.execute("UPDATE oplog SET op_seq = -op_seq"); });
  with_store([&](OrrinDB& s) { return s.execute("UPDATE oplog SET op_seq = -op_seq * 10"); });
  // Before h[5]'s own row: the hash's first row then names no grain.
  const Hash h5 = *Hash::from_hex(h[5]);
  std::vector<uint8_t> longer(h5.bytes().begin(), h5.bytes().end());
  longer.push_back(0);
  with_store([&](OrrinDB& s) {
    return s.execute(
        "INSERT INTO oplog(op_seq, hlc, op, hash) SELECT op_seq - 5, 0, 0, ?2 FROM oplog WHERE hash = ?1",
        std::tuple(cell(h[5]), quarn::Value::blob(longer)));
  });
  // A grain logged again after the others: read once, where it came first.
  with_store([&](OrrinDB& s) {
    return s.execute("INSERT INTO oplog(op_seq, hlc, op, hash) SELECT max(op_seq) + 10, 0, 0, ?1 FROM oplog",
                     std::tuple(cell(h[2])));
  });

  std::vector<std::string> want;
  {
    auto rows = with_store([&](OrrinDB& s) {
      return s.query_all(
          "SELECT o.hash, CASE WHEN g.gtype = 0 THEN g.blob END FROM oplog o LEFT JOIN grains g ON g.hash = o.hash "
          "WHERE o.op <> ?1 ORDER BY o.op_seq",
          std::tuple(static_cast<int64_t>(orrindb_store::OpCode::Forget)));
    });
    ASSERT_TRUE(rows);
    std::set<std::string> seen;
    for (const auto& row : *rows) {
      const auto key = orrindb_store::v_blob(*row.get_value(0));
      ASSERT_TRUE(key && key->size() >= 32);
      const std::string hex = Hash::try_from_bytes(*key)->to_string();
      if (!seen.insert(hex).second) continue;
      if (orrindb_store::v_blob(*row.get_value(1))) want.push_back(hex);
    }
  }
  ASSERT_EQ(want.size(), 7u);  // h[3] forgotten, h[5] named first by the longer cell
  for (int64_t batch : {1, 2, 3, 5, 4096}) {
    // Every other grain answered with a digest the caller keeps, the rest
    // without: the walk remembers the first by those bytes, the others by
    // a copy of its own.
    std::vector<std::string> got;
    std::list<Hash> kept;
    auto walked = detail::walk_log(
        *facade_, orrindb_core::GrainType::Fact,
        [&](const Hash& k, std::span<const uint8_t>) -> const uint8_t* {
          got.push_back(k.to_string());
          return got.size() % 2 ? kept.emplace_back(k).bytes().data() : nullptr;
        },
        batch, {}, {});
    ASSERT_TRUE(walked) << err(walked);
    EXPECT_EQ(got, want) << "batch " << batch;
  }
  EXPECT_EQ(read("fact"), want);
}

// The namespace read comes a page of blobs at a time: across the page
// boundaries nothing is lost or read twice, and the order stays newest
// first. The namespace's facts alternate with another's, so pages do not
// line up with the rows of the table.
TEST_F(GrainReadsTest, NamespaceReadAcrossPages) {
  const size_t n = static_cast<size_t>(detail::kLogBatch) + 3;
  std::vector<orrindb_core::Fact> facts;
  for (size_t i = 0; i < 2 * n; ++i) {
    orrindb_core::Fact f("s" + std::to_string(i), "p", "o" + std::to_string(i));
    f.common.namespace_ = i % 2 ? "work" : "shared";
    f.common.created_at = kT0 + static_cast<int64_t>(i);
    facts.push_back(std::move(f));
  }
  std::vector<const orrindb_core::AddableDyn*> items;
  for (const auto& f : facts) items.push_back(&f);
  ASSERT_TRUE(with_store([&](OrrinDB& s) { return s.add_batch_inner(items); }));

  auto shared = grains_of_type(*facade_, "fact", "shared", {});
  ASSERT_TRUE(shared) << err(shared);
  ASSERT_EQ(shared->size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ((*shared)[i].created_at_ms(), kT0 + static_cast<int64_t>(2 * (n - 1 - i))) << i;
    EXPECT_EQ((*shared)[i].namespace_(), "shared");
  }
  // The same grains as the walk over the log finds in the namespace.
  auto all = grains_of_type(*facade_, "fact", std::nullopt, {});
  ASSERT_TRUE(all) << err(all);
  ASSERT_EQ(all->size(), 2 * n);
  std::vector<std::string> walked;
  for (auto it = all->rbegin(); it != all->rend(); ++it)
    if (it->namespace_() == "shared") walked.emplace_back(it->hash());
  EXPECT_EQ(hashes_of(*shared), walked);

  // The next page starts after the sequence of the last row of the page
  // before, found by that row's hash cell, or without a plain hash there by
  // the page's rows again: whatever that cell holds, the read is the same.
  const Hash last_of_page = *Hash::from_hex((*shared)[detail::kLogBatch - 1].hash().view());
  std::vector<uint8_t> longer(last_of_page.bytes().begin(), last_of_page.bytes().end());
  longer.push_back(0);
  const struct {
    const char* name;
    quarn::Value cell;
  } cells[] = {
      {"a cell longer than a hash", quarn::Value::blob(longer)},
      {"a text cell", quarn::Value::text("no hash")},
  };
  for (const auto& c : cells) {
    ASSERT_TRUE(with_store([&](OrrinDB& s) {
      return s.execute(
          "UPDATE grains SET hash = ?1 WHERE seq = (SELECT g.seq FROM grains g JOIN terms t ON t.id = g.ns "
          "WHERE t.term = 'shared' ORDER BY g.seq DESC LIMIT 1 OFFSET ?2)",
          std::tuple(c.cell, static_cast<int64_t>(detail::kLogBatch - 1)));
    })) << c.name;
    auto again = grains_of_type(*facade_, "fact", "shared", {});
    ASSERT_TRUE(again) << err(again);
    EXPECT_EQ(hashes_of(*again), hashes_of(*shared)) << c.name;
  }
}

TEST_F(GrainReadsTest, EngineNamespaceNeverReadAsUserGrains) {
  const std::string user = add(fact("ada", "city", "paris"));
  const std::string hidden = add(fact("x", "y", "z", 1, "tessor"));
  EXPECT_EQ(read("fact"), (std::vector<std::string>{user}));
  EXPECT_EQ(read("fact", "tessor"), (std::vector<std::string>{}));
  auto g = grain(*facade_, hidden);
  ASSERT_TRUE(g && *g) << err(g);
  EXPECT_EQ((*g)->grain_type(), "fact");
  EXPECT_EQ((*g)->namespace_(), "tessor");
}

TEST_F(GrainReadsTest, ExcludeDerivedByExactLowerCaseHex) {
  const std::string a = add(fact("ada", "city", "paris", 1));
  // A list of sources, one of them no text: the store's own writers keep
  // one text, but a grain from elsewhere may carry a list.
  std::vector<uint8_t> list = {0x92};
  for (auto part : {mp_str(a), std::vector<uint8_t>{0x07}}) list.insert(list.end(), part.begin(), part.end());
  const std::string b = add_raw_fact("bob", 1'700'000'000, {{"df", list}, {"ca", mp_uint(kT0 + 2)}});
  const std::string c = add(fact("cy", "city", "oslo", 3));
  Json fd = fact("dee", "city", "kyiv", 4);
  fd["derived_from"] = upper(c);
  const std::string d = add(fd);

  const GrainSelection excl{.exclude_derived = true};
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>(), std::optional<std::string_view>("shared")}) {
    auto got = read("fact", ns, excl);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {b, c, d};  // c is named only in upper case
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(read("fact", ns, {}).size(), 4u);
  }
}

TEST_F(GrainReadsTest, SinceIsInclusiveOnTheCreationTime) {
  const std::string a = add(fact("ada", "city", "paris", 10));
  const std::string old = add_without_created_at(1'600'000'000);
  EXPECT_EQ(read("fact", std::nullopt, {.since_ms = kT0 + 10}), (std::vector<std::string>{a}));
  EXPECT_EQ(read("fact", "shared", {.since_ms = kT0 + 11}), (std::vector<std::string>{}));
  // Without "created_at" the header's seconds count.
  EXPECT_EQ(read("fact", std::nullopt, {.since_ms = 1'600'000'000'000}), (std::vector<std::string>{a, old}));
  EXPECT_EQ(read("fact", std::nullopt, {.since_ms = 1'600'000'000'001}), (std::vector<std::string>{a}));
  auto g = grain(*facade_, old);
  ASSERT_TRUE(g && *g) << err(g);
  EXPECT_EQ((*g)->created_at_ms(), 1'600'000'000'000);
}

TEST_F(GrainReadsTest, UserGrainMapping) {
  // Through the store: the bridge's JSON building keeps no "valid_to".
  orrindb_core::Fact f("ada", "city", "paris");
  f.common.namespace_ = "shared";
  f.common.created_at = kT0 + 1;
  f.common.valid_to = kT0 + 99;
  auto added = with_store([&](OrrinDB& s) { return s.add(f); });
  ASSERT_TRUE(added);
  const std::string a = added->to_string();
  auto got = grains_of_type(*facade_, "fact", "shared", {});
  ASSERT_TRUE(got && got->size() == 1) << err(got);
  const GrainRecord& r = got->front();
  EXPECT_EQ(r.hash(), a);
  EXPECT_EQ(r.grain_type(), "fact");
  EXPECT_EQ(r.namespace_(), "shared");
  EXPECT_EQ(r.created_at_ms(), kT0 + 1);
  EXPECT_EQ(r.valid_to_ms(), kT0 + 99);
  EXPECT_FALSE(r.superseded_by());
  EXPECT_EQ(r.fields().at("subject"), "ada");
  EXPECT_EQ(r.fields().at("created_at"), kT0 + 1);
  EXPECT_TRUE(std::is_sorted(r.fields().begin(), r.fields().end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; }));
  // The same record by hash, in either case of the hex text.
  for (const std::string& text : {a, upper(a)}) {
    auto one = grain(*facade_, text);
    ASSERT_TRUE(one && *one) << err(one);
    EXPECT_EQ(**one, r);
  }
}

TEST_F(GrainReadsTest, RecordsWriteEveryValueKindAsTheDecodedGrain) {
  // Analyzers write record fields into proposals and the analyzer
  // protocol: each road's record must write exactly as the store's own
  // decoded grain, for every kind of value a blob can hold (within the
  // fifteen members of the hand-written blob's map).
  std::vector<uint8_t> long_text = {0xda, 0x01, 0x2c};  // str 16 of 300 bytes
  long_text.insert(long_text.end(), 300, 'q');
  const std::string h = add_raw_fact(
      "every kind", 1'700'000'000,
      {{"neg", {0xd0, 0x85}},
       {"big", {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
       {"f64", {0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}},
       {"f32", {0xca, 0x3f, 0xc0, 0x00, 0x00}},
       {"nil", {0xc0}},
       {"bin", {0xc4, 0x02, 0xab, 0x01}},
       {"bad utf8", {0xa2, 0xc3, 0x28}},
       {"list", {0x93, 0x01, 0xa1, 'x', 0x81, 0xa1, 'k', 0xc2}},
       {"map", {0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x90}},
       {"long", long_text}});
  const auto decoded = with_store([&](OrrinDB& s) { return s.get(*Hash::from_hex(h)); });
  ASSERT_TRUE(decoded);
  std::string want;
  tessor::write_json_object(want, decoded->fields);
  auto written = [](const GrainRecord& r) {
    std::string out;
    tessor::write_json_object(out, r.fields());
    return out;
  };
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>("shared"), std::optional<std::string_view>()}) {
    auto got = grains_of_type(*facade_, "fact", ns, {});
    ASSERT_TRUE(got && got->size() == 1) << err(got);
    EXPECT_EQ(written(got->front()), want) << (ns ? "namespace road" : "log road");
    EXPECT_EQ(got->front().fields().to_map(), decoded->fields);
  }
  auto one = grain(*facade_, h);
  ASSERT_TRUE(one && *one) << err(one);
  EXPECT_EQ(written(**one), want);
}

TEST_F(GrainReadsTest, NamespaceOfEveryValueKindReadsAsTheDecodedGrain) {
  // The log road packs a record's fields straight from the blob and takes
  // its namespace from them; the read by hash maps the store's decoded
  // grain. Both must agree on the namespace whatever the field holds.
  std::vector<uint8_t> long_ns = {0xda, 0x01, 0x00};  // str 16 of 256 bytes
  long_ns.insert(long_ns.end(), 256, 'n');
  // A field before the namespace in key order that pushes the namespace's
  // text past 64 KiB into the record's values.
  std::vector<uint8_t> far = {0xdb, 0x00, 0x01, 0x11, 0x70};  // str 32 of 70,000 bytes
  far.insert(far.end(), 70'000, 'f');
  const struct {
    std::vector<uint8_t> value;
    std::string want;
    std::vector<uint8_t> before = {};
  } cases[] = {
      {mp_str("team"), "team"},
      {long_ns, std::string(256, 'n')},
      {{0xc4, 0x02, 0xab, 0x01}, "ab01"},  // binary reads as hex
      {{0x07}, ""},
      {{0xc0}, ""},
      {{0x91, 0xa1, 'x'}, ""},
      {mp_str("far"), "far", far},
  };
  uint32_t sec = 1'700'000'000;
  for (const auto& [value, want, before] : cases) {
    std::map<std::string, std::vector<uint8_t>> members = {{"ns", value}};
    if (!before.empty()) members["aaaa"] = before;
    const std::string h = add_raw_fact("n", sec++, members);
    auto by_hash = grain(*facade_, h);
    ASSERT_TRUE(by_hash && *by_hash) << err(by_hash);
    EXPECT_EQ((*by_hash)->namespace_(), want);
    auto walked = grains_of_type(*facade_, "fact", std::nullopt, {});
    ASSERT_TRUE(walked) << err(walked);
    const auto it = std::find_if(walked->begin(), walked->end(), [&](const GrainRecord& r) { return r.hash() == h; });
    ASSERT_NE(it, walked->end());
    EXPECT_EQ(*it, **by_hash) << want;
    EXPECT_EQ(it->namespace_(), want);
  }
}

TEST_F(GrainReadsTest, FieldsComeInKeyOrderWhateverTheBlobsOrder) {
  // Compact keys and names the field table does not know, out of order,
  // a known name repeated and one given both compact ("s") and in full
  // ("subject"): the records hold the fields the store's own decoder
  // holds, in key order, the last of a repeated name counting.
  const std::string h = add_text_members({{"zz extra", "1"},
                                          {"s", "first subject"},
                                          {"o", "x"},
                                          {"ns", "shared"},
                                          {"aa extra", "2"},
                                          {"subject", "second subject"},
                                          {"r", "p"},
                                          {"t", "fact"},
                                          {"o", "y"},
                                          {"mm extra", "3"},
                                          {"r", "q"}});
  const auto decoded = with_store([&](OrrinDB& s) { return s.get(*Hash::from_hex(h)); });
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->get_str("subject"), "second subject");
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>("shared"), std::optional<std::string_view>()}) {
    auto got = grains_of_type(*facade_, "fact", ns, {});
    ASSERT_TRUE(got && got->size() == 1) << err(got);
    const tessor::FieldMap& f = got->front().fields();
    EXPECT_EQ(f.to_map(), decoded->fields) << (ns ? "namespace road" : "log road");
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : f) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()) && std::adjacent_find(keys.begin(), keys.end()) == keys.end());
    EXPECT_EQ(got->front().namespace_(), "shared");
  }
}

TEST_F(GrainReadsTest, CreationAndValidityByCompactOrFullNameReadAsByHash) {
  // The roads find "created_at", "valid_to" and "namespace" among the
  // viewed fields, the read by hash by name in the decoded map: a member
  // written under its compact key, its full name, or both (the last in
  // blob order counting) must read alike.
  const std::map<std::string, std::vector<uint8_t>> cases[] = {
      {{"ca", mp_uint(1'700'000'000'005)}},
      {{"created_at", mp_uint(1'700'000'000'006)}},
      {{"ca", mp_uint(1'700'000'000'007)}, {"created_at", mp_uint(1'700'000'000'008)}},
      {{"vt", mp_uint(1'700'000'000'009)}},
      {{"valid_to", mp_uint(1'700'000'000'010)}, {"vt", mp_uint(1'700'000'000'011)}},
      {{"namespace", mp_str("shared")}, {"ns", mp_str("other")}},
  };
  uint32_t sec = 1'600'000'000;
  std::vector<std::string> hashes;
  for (const auto& extra : cases) hashes.push_back(add_raw_fact("named", sec++, extra));
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>("shared"), std::optional<std::string_view>("other"),
                                             std::optional<std::string_view>()}) {
    auto got = grains_of_type(*facade_, "fact", ns, {});
    ASSERT_TRUE(got) << err(got);
    for (const GrainRecord& r : *got) {
      auto alone = grain(*facade_, r.hash().str());
      ASSERT_TRUE(alone && *alone) << err(alone);
      EXPECT_EQ(r, **alone);
      EXPECT_EQ(r.created_at_ms(), (*alone)->created_at_ms());
      EXPECT_EQ(r.valid_to_ms(), (*alone)->valid_to_ms());
      EXPECT_EQ(r.namespace_(), (*alone)->namespace_());
    }
  }
  auto last = grain(*facade_, hashes[2]);
  ASSERT_TRUE(last && *last) << err(last);
  EXPECT_EQ((*last)->created_at_ms(), 1'700'000'000'008);
}

TEST_F(GrainReadsTest, GrainsOfOneShapeAfterAnotherMapAsEachAlone) {
  // A read maps a grain whose names and places match the grain before's
  // with that grain's key list: every record must still hold its own
  // grain's fields, whatever the grains before it were. Each shape comes
  // more than once, and after each of the others, on both roads' orders.
  using Members = std::vector<std::pair<std::string, std::string>>;
  const Members in_order = {{"ns", "shared"}, {"o", "x"}, {"r", "p"}, {"s", "a"}, {"t", "fact"}};
  const Members other_values = {{"ns", "shared"}, {"o", "other"}, {"r", "q"}, {"s", "b"}, {"t", "fact"}};
  const Members out_of_order = {{"o", "x"}, {"ns", "shared"}, {"r", "p"}, {"s", "c"}, {"t", "fact"}};
  const Members unknown_name = {{"ns", "shared"}, {"o", "x"}, {"r", "p"}, {"s", "d"}, {"zz", "fact"}};
  const Members repeated = {{"ns", "shared"}, {"o", "x"}, {"r", "p"}, {"s", "e"}, {"s", "f"}};
  const Members one_more = {{"c", "0.5"}, {"ns", "shared"}, {"o", "x"}, {"r", "p"}, {"s", "g"}, {"t", "fact"}};
  const Members one_fewer = {{"ns", "shared"}, {"o", "x"}, {"r", "p"}, {"s", "h"}};
  const Members* sequence[] = {&in_order,   &other_values, &out_of_order, &in_order, &unknown_name,
                               &other_values, &repeated,   &in_order,     &one_more, &one_fewer,
                               &in_order,   &one_more,     &other_values};
  std::set<std::string> added;
  int n = 0;
  for (const Members* m : sequence) {
    // A distinct object per grain, so that no two share a hash.
    Members members = *m;
    for (auto& [k, v] : members)
      if (k == "o") v += std::to_string(n);
    ++n;
    added.insert(add_text_members(members));
  }
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>("shared"), std::optional<std::string_view>()}) {
    auto got = grains_of_type(*facade_, "fact", ns, {});
    ASSERT_TRUE(got) << err(got);
    std::set<std::string> seen;
    for (const GrainRecord& r : *got) {
      const std::string h = r.hash().str();
      seen.insert(h);
      const auto decoded = with_store([&](OrrinDB& s) { return s.get(*Hash::from_hex(h)); });
      ASSERT_TRUE(decoded);
      EXPECT_EQ(r.fields().to_map(), decoded->fields) << (ns ? "namespace road " : "log road ") << h;
      auto alone = grain(*facade_, h);
      ASSERT_TRUE(alone && *alone) << err(alone);
      EXPECT_EQ(r, **alone);
    }
    EXPECT_EQ(seen, added);
  }
}

TEST_F(GrainReadsTest, EngineRecordsReadBackByTypeAndHash) {
  const tessor::GrainSpec rec{"recommendation", "tessor", {{"created_at_ms", 5}, {"summary", "s"}}};
  auto rh = put_grain(*facade_, rec);
  ASSERT_TRUE(rh) << err(rh);
  auto ah = put_grain(*facade_, {"observation", "tessor", {{"at_ms", 6}, {"to_status", "pending"}}});
  ASSERT_TRUE(ah) << err(ah);
  // A recommendation fact whose object is no JSON object: skipped by the
  // type read, a plain fact by hash.
  Json broken = fact("t0", "tessor_recommendation", "not json", 7, "tessor");
  const std::string bh = add(broken);

  auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
  ASSERT_TRUE(recs) << err(recs);
  ASSERT_EQ(hashes_of(*recs), (std::vector<std::string>{*rh}));
  const GrainRecord& r = recs->front();
  EXPECT_EQ(r.grain_type(), "recommendation");
  EXPECT_EQ(r.namespace_(), "tessor");
  EXPECT_EQ(r.created_at_ms(), 5);
  EXPECT_EQ(r.fields().to_map(), rec.fields);
  EXPECT_EQ(hashes_of(*grains_of_type(*facade_, "recommendation", std::nullopt, {.since_ms = 6})),
            std::vector<std::string>{});

  auto by_upper = grain(*facade_, upper(*rh));
  ASSERT_TRUE(by_upper && *by_upper) << err(by_upper);
  EXPECT_EQ((*by_upper)->hash(), upper(*rh));  // the caller's text kept
  EXPECT_EQ((*by_upper)->grain_type(), "recommendation");
  auto audit = grain(*facade_, *ah);
  ASSERT_TRUE(audit && *audit) << err(audit);
  EXPECT_EQ((*audit)->grain_type(), "observation");
  EXPECT_EQ((*audit)->namespace_(), "tessor");
  EXPECT_EQ((*audit)->created_at_ms(), 6);
  auto plain = grain(*facade_, bh);
  ASSERT_TRUE(plain && *plain) << err(plain);
  EXPECT_EQ((*plain)->grain_type(), "fact");
  EXPECT_EQ((*plain)->fields().at("object"), "not json");
}

TEST_F(GrainReadsTest, EngineValidToMsOnlyFromSigned64BitIntegers) {
  struct Case {
    Json value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {1.5, std::nullopt}, {"9", std::nullopt}, {Json(UINT64_MAX), std::nullopt}, {-3, -3}, {INT64_MAX, INT64_MAX},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto h = put_grain(*facade_, {"recommendation", "tessor", {{"valid_to_ms", c.value}, {"n", i++}}});
    ASSERT_TRUE(h) << err(h);
    auto g = grain(*facade_, *h);
    ASSERT_TRUE(g && *g) << err(g);
    EXPECT_EQ((*g)->valid_to_ms(), c.want) << c.value.dump();
  }
}

TEST_F(GrainReadsTest, GrainAbsentOrMalformedHash) {
  const std::string a = add(fact("ada", "city", "paris"));
  std::string other = a;
  other[0] = other[0] == '0' ? '1' : '0';
  auto none = grain(*facade_, other);
  ASSERT_TRUE(none) << err(none);
  EXPECT_FALSE(*none);
  forget(a);
  EXPECT_FALSE(*grain(*facade_, a));

  auto bad = grain(*facade_, "zz" + a.substr(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "TES-E001 substrate call failed: FMT-E001: format error: invalid hex hash: Invalid character 'z' at "
            "position 0");
  EXPECT_EQ(grain(*facade_, "abcd").error().display(),
            "TES-E001 substrate call failed: FMT-E001: format error: hash must be 32 bytes, got 2");
}

TEST_F(GrainReadsTest, StoreFailuresCarryTheStoreText) {
  add(fact("ada", "city", "paris"));
  with_store([](OrrinDB& s) { return s.execute("DROP TABLE oplog"); });
  auto r = grains_of_type(*facade_, "fact", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "TES-E001");
  EXPECT_TRUE(r.error().display().starts_with("TES-E001 substrate call failed: STO-E001: storage error: "))
      << r.error().display();
}

TEST_F(GrainReadsTest, CapabilitiesFollowTheStore) {
  BorrowedSubstrate sub(*facade_);
  auto c = sub.capabilities();
  EXPECT_TRUE(c.forks);
  EXPECT_FALSE(c.telemetry);
  EXPECT_FALSE(c.embeddings);

  // An embedder once installed leaves its model declared in the file.
  struct Embedder : orrindb_store::EmbedBackend {
    uint64_t dim() const override { return 2; }
    orrindb_core::Result<std::vector<float>> embed(std::string_view) override { return std::vector<float>{1, 0}; }
    std::string_view model() const override { return "toy"; }
  };
  with_store([](OrrinDB& s) -> orrindb_core::Result<void> {
    s.set_embedder(std::make_unique<Embedder>());
    s.set_embedder(nullptr);
    return {};
  });
  reopen(TelemetryMode::Aggregate);
  c = BorrowedSubstrate(*facade_).capabilities();
  EXPECT_TRUE(c.forks);
  EXPECT_TRUE(c.telemetry);
  EXPECT_TRUE(c.embeddings);
}

}  // namespace
}  // namespace orrindb_tessor
