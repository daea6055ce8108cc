// The write road: terms and vocabulary, grain preparation with its
// reservations, and the batch insert with its operation log, all or nothing.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-core/header.h"
#include "orrindb-core/msgpack_writer.h"
#include "orrindb-core/observation.h"
#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/grain_prep.h"
#include "orrindb-store/src/tokenizer.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::AddableDyn;
using orrindb_core::Event;
using orrindb_core::Fact;
using orrindb_core::Hash;
using orrindb_core::Observation;
using orrindb_store::GrainPrep;

constexpr int64_t kT = 1'700'000'000'000;

Fact fact(std::string s, std::string p, std::string o, int64_t at = kT) {
  Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = at;
  return f;
}
Event event(std::string content, std::optional<std::string> session = {}, int64_t at = kT) {
  Event e(std::move(content));
  e.session_id = std::move(session);
  e.common.created_at = at;
  return e;
}

// A grain whose encoding fails, or yields bytes that are no grain.
struct BrokenGrain final : AddableDyn {
  bool bad_bytes = false;
  orrindb_core::Result<orrindb_core::SerializedGrain> serialize_dyn() const override {
    if (!bad_bytes) return orrindb_core::Err(orrindb_core::OrrinDbError::serialization("cannot encode"));
    std::vector<uint8_t> junk = {1, 2, 3};
    return orrindb_core::SerializedGrain{junk, Hash::of(junk)};
  }
};

std::vector<const AddableDyn*> refs(std::initializer_list<const AddableDyn*> l) { return l; }

// One batch of events, each text its content and its session id, at
// successive times after `at`.
void add_texts(OrrinDB& s, const std::vector<std::string>& texts, int64_t& at) {
  std::vector<Event> events;
  for (const auto& t : texts) events.push_back(event(t, t, ++at));
  std::vector<const AddableDyn*> items;
  for (const auto& e : events) items.push_back(&e);
  auto added = s.add_batch_inner(items);
  ASSERT_TRUE(added) << added.error().to_string();
}

// prefix0 .. prefix(to-1), from `from` on.
std::vector<std::string> named(const std::string& prefix, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

int64_t count(OrrinDB& s, const std::string& sql) {
  auto v = s.query_i64(sql);
  EXPECT_TRUE(v) << v.error().to_string();
  return v.value_or(-1);
}

TEST(StoreTerms, IdsFollowPreparationOrderAndNeverRepeat) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto e = event("hi", "sess-1");
  e.subject = "ada";  // a subject without relation and object is not interned
  ASSERT_TRUE(s->add(e));
  ASSERT_TRUE(s->add(fact("ada", "knows", "bob").namespace_("team")));
  EXPECT_EQ(column0(*s, "SELECT term FROM terms ORDER BY id"),
            (std::vector<std::string>{"shared", "sess-1", "team", "ada", "knows", "bob"}));
  EXPECT_EQ(s->term_lookup("knows").value(), 5);
  EXPECT_EQ(s->term_lookup("hi").value(), std::nullopt);
  EXPECT_EQ(*s->term_id("ada"), 4);
  EXPECT_EQ(*s->term_id(""), 7);  // the empty text is a term like any other
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms WHERE term = 'ada'"), 1);

  // A failed insert loses its id: the next new text gets the one after.
  ASSERT_TRUE(s->execute("INSERT INTO terms(id, term) VALUES (8, 'squatter')"));
  auto failed = s->term_id("new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: storage error: UNIQUE constraint failed"))
      << failed.error().to_string();
  EXPECT_EQ(*s->term_id("new"), 9);
  EXPECT_EQ(s->next_term_id(), 10);
}

// A batch writes its new terms together after preparing its items: when
// they cannot be written the batch stores nothing, the texts are not
// cached and their ids are lost, as a single term's failed insert.
TEST(StoreTerms, ABatchWhoseNewTermsCannotBeWrittenLosesTheirIds) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add(fact("ada", "knows", "bob")));
  ASSERT_TRUE(s->execute("INSERT INTO terms(id, term) VALUES (5, 'squatter')"));
  const auto cyd = fact("cyd", "knows", "dan"), eve = fact("eve", "knows", "bob", kT + 1);
  auto failed = s->add_batch_inner(refs({&eve, &cyd}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: storage error: UNIQUE constraint failed"))
      << failed.error().to_string();
  for (const char* text : {"eve", "cyd", "dan"}) EXPECT_EQ(s->term_lookup(text).value(), std::nullopt) << text;
  EXPECT_EQ(count(*s, "SELECT count(*) FROM grains"), 1);
  ASSERT_TRUE(s->add_batch_inner(refs({&eve, &cyd})));
  EXPECT_EQ(column0(*s, "SELECT id || ':' || term FROM terms ORDER BY id"),
            (std::vector<std::string>{"1:shared", "2:ada", "3:knows", "4:bob", "5:squatter", "8:eve", "9:cyd",
                                      "10:dan"}));
  for (const char* text : {"eve", "cyd", "dan"}) EXPECT_TRUE(s->term_lookup(text).value()) << text;
}

TEST(StoreTerms, VocabularyIdsAreCachedOnceMet) {
  TempDir dir;
  const std::string path = dir / "m.db";
  int64_t id = 0;
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    id = *s->fts_term_id("zebra");
    EXPECT_EQ(*s->fts_term_id("other"), id + 1);
    // Cached: the second lookup runs no SQL, so a row removed behind the
    // store's back stays removed.
    ASSERT_TRUE(s->execute("DELETE FROM fts_vocab WHERE term = 'zebra'"));
    EXPECT_EQ(*s->fts_term_id("zebra"), id);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab WHERE term = 'zebra'"), 0);
    ASSERT_TRUE(s->execute("INSERT INTO fts_vocab(id, term) VALUES (?1, 'zebra')", std::tuple(id)));
  }
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->fts_vocab_cache().empty());
  EXPECT_EQ(*s->fts_term_id("zebra"), id);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab"), 2);
}

TEST(StorePrep, ProjectedTextPerGrain) {
  auto text_of = [](const orrindb_core::GrainRecord& g) {
    auto enc = g.serialize_dyn();
    EXPECT_TRUE(enc);
    auto d = orrindb_core::deserialize_blob(enc->blob);
    EXPECT_TRUE(d);
    return orrindb_store::projected_text(*d);
  };
  using Opt = std::optional<std::string>;
  EXPECT_EQ(text_of(fact("ada", "knows", "bob")), Opt("ada knows bob"));
  auto with_content = fact("ada", "knows", "bob");
  with_content.common.extra_fields["content"] = "since school";
  EXPECT_EQ(text_of(with_content), Opt("ada knows bob since school"));
  EXPECT_EQ(text_of(event("Met Ada.")), Opt("Met Ada."));
  EXPECT_EQ(text_of(event("")), Opt(""));
  auto blank = event("the content");
  blank.common.embedding_text = " \t\u3000";
  EXPECT_EQ(text_of(blank), Opt("the content"));
  auto padded = event("the content");
  padded.common.embedding_text = "  word  ";
  EXPECT_EQ(text_of(padded), Opt("  word  "));
  // Subject and object without relation make no triple; text elsewhere is unseen.
  auto obs = Observation("cam-1", "sensor").with_subject("door").with_object("open");
  obs.common.context = orrindb_core::Json{{"note", "the door opened"}};
  EXPECT_EQ(text_of(obs), std::nullopt);
}

TEST(StorePrep, PreparationFollowsTheIndexingOptions) {
  TempDir dir;
  ManualClock clock;
  auto s = open_store(dir / "m.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(s);
  Event e("The cat saw the cat");
  e.session_id = "s1";
  auto enc = *e.serialize_dyn();
  auto p = s->prep_from_blob(enc.blob, enc.hash);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->hash, enc.hash);
  EXPECT_EQ(p->blob, enc.blob);
  EXPECT_EQ(p->gtype, 1);
  EXPECT_EQ(p->ns, *s->term_lookup("shared").value());
  EXPECT_EQ(p->session, s->term_lookup("s1").value());
  EXPECT_FALSE(p->triple);
  EXPECT_FALSE(p->is_entity_relation);
  EXPECT_EQ(p->text(), "The cat saw the cat");
  EXPECT_EQ(p->doc_len, 5);
  std::vector<std::pair<int64_t, int64_t>> want = {{*s->fts_term_id("the"), 2}, {*s->fts_term_id("cat"), 2},
                                                   {*s->fts_term_id("saw"), 1}};
  auto got = p->postings;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Deferred: the text is kept, no postings.
  s->set_defer_text_index(true);
  p = s->prep_from_blob(enc.blob, enc.hash);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "The cat saw the cat");
  EXPECT_TRUE(p->postings.empty());
  EXPECT_EQ(p->doc_len, 0);

  // Text indexing off: no text and no vocabulary, whatever the grain holds.
  TempDir dir2;
  auto off = OrrinDbOptions::defaults();
  off.text_index = false;
  auto t = open_store(dir2 / "m.db", off);
  ASSERT_TRUE(t);
  p = t->prep_from_blob(enc.blob, enc.hash);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->text());
  EXPECT_TRUE(p->postings.empty());
  EXPECT_EQ(count(*t, "SELECT count(*) FROM fts_vocab"), 0);

  // An entity relation is marked; the view's defaults apply.
  auto f = fact("ada", "knows", "bob");
  enc = *f.serialize_dyn();
  p = s->prep_from_blob(enc.blob, enc.hash);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->triple);
  EXPECT_EQ(*p->triple, (orrindb_store::TripleIds{*s->term_lookup("ada").value(), *s->term_lookup("knows").value(),
                                                  *s->term_lookup("bob").value()}));
  EXPECT_TRUE(p->is_entity_relation);
  EXPECT_EQ(p->created_at, kT);
  auto d = orrindb_core::deserialize_blob(enc.blob);
  ASSERT_TRUE(d);
  d->fields.erase("created_at");
  clock.set(kT + 42);
  EXPECT_EQ(orrindb_store::extract_view(*d, clock.fn()).created_at, kT + 42);
  EXPECT_EQ(orrindb_store::extract_view(*d, clock.fn()).namespace_, "shared");

  // A blob that is no grain is refused with the decoder's error.
  auto bad = s->prep_from_blob({1, 2, 3}, enc.hash);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), orrindb_core::OrrinDbError::Kind::Format);
}

// Preparation reads the blob's fields without building the grain's map: on
// blobs the encoder never writes it must still read what the map reader
// reads. Each member is (key, writer of its value).
TEST(StorePrep, PreparationReadsTheFieldsTheMapReaderReads) {
  using orrindb_core::MsgpackWriter;
  using Member = std::pair<std::string, std::function<void(MsgpackWriter&)>>;
  auto str = [](std::string v) { return [v](MsgpackWriter& w) { w.str(v); }; };
  auto sint = [](int64_t v) { return [v](MsgpackWriter& w) { w.sint(v); }; };
  auto uint = [](uint64_t v) { return [v](MsgpackWriter& w) { w.uint(v); }; };
  auto bin = [](std::vector<uint8_t> v) { return [v](MsgpackWriter& w) { w.bin(v); }; };
  auto nil = [](MsgpackWriter& w) { w.nil(); };
  auto blob_of = [](orrindb_core::GrainType type, const std::vector<Member>& members) {
    const auto head = orrindb_core::MgHeader(type, std::nullopt, kT).encode();
    std::vector<uint8_t> b(head.begin(), head.end());
    MsgpackWriter w(b);
    w.map_header(members.size());
    for (const auto& [key, value] : members) {
      w.str(key);
      value(w);
    }
    return b;
  };
  using orrindb_core::GrainType;
  const struct Case {
    const char* what;
    GrainType type;
    std::vector<Member> members;
  } cases[] = {
      {"a repeated key: the last counts",
       GrainType::Fact,
       {{"subject", str("first")}, {"relation", str("knows")}, {"object", str("bob")}, {"subject", str("last")}}},
      {"binary content reads as its hex text", GrainType::Event, {{"content", bin({0xab, 0x01})}}},
      {"texts that are no strings are absent",
       GrainType::Fact,
       {{"namespace", sint(7)}, {"subject", sint(1)}, {"relation", str("r")}, {"object", str("o")},
        {"session_id", nil}, {"content", str("only this")}}},
      {"integers at the edges of 64 bits",
       GrainType::Event,
       {{"created_at", uint(uint64_t{1} << 63)}, {"valid_from", sint(INT64_MIN)},
        {"valid_to", uint(static_cast<uint64_t>(INT64_MAX))}, {"content", str("x")}}},
      {"a blank embedding text gives way to the triple and content",
       GrainType::Fact,
       {{"subject", str("ada")}, {"relation", str("likes")}, {"object", str("tea")}, {"content", str("a lot")},
        {"embedding_text", str(" \t")}, {"namespace", str("team")}, {"session_id", str("s9")}}},
      {"a non-blank embedding text stands alone",
       GrainType::Event,
       {{"content", str("unused")}, {"embedding_text", str("Only THIS")}, {"created_at", sint(-5)}}},
      {"a string where an integer belongs is absent",
       GrainType::Event,
       {{"created_at", str("soon")}, {"valid_from", str("1")}, {"content", str("")}}},
  };
  TempDir dir;
  ManualClock clock;
  clock.set(kT + 7);
  auto s = open_store(dir / "m.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto b = blob_of(c.type, c.members);
    const auto mapped = orrindb_core::deserialize_blob(b);
    ASSERT_TRUE(mapped) << mapped.error().to_string();
    const auto view = orrindb_store::extract_view(*mapped, clock.fn());
    const auto text = orrindb_store::projected_text(*mapped);
    auto p = s->prep_from_blob(b, Hash::of(b));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->gtype, static_cast<int64_t>(c.type == GrainType::Fact ? 0 : 1));
    EXPECT_EQ(p->ns, s->term_lookup(view.namespace_).value());
    EXPECT_EQ(p->created_at, view.created_at);
    EXPECT_EQ(p->valid_from, view.valid_from);
    EXPECT_EQ(p->valid_to, view.valid_to);
    EXPECT_EQ(p->session, view.session_id ? s->term_lookup(*view.session_id).value() : std::nullopt);
    ASSERT_EQ(p->triple.has_value(), view.subject && view.relation && view.object);
    if (p->triple) {
      EXPECT_EQ(*p->triple, (orrindb_store::TripleIds{*s->term_lookup(*view.subject).value(), *s->term_lookup(*view.relation).value(),
                                                      *s->term_lookup(*view.object).value()}));
    }
    EXPECT_EQ(p->text(), text);
    EXPECT_EQ(p->doc_len, text ? static_cast<int64_t>(orrindb_store::tokenize(*text).size()) : 0);
    // A text kept as its place in the blob follows the blob through a move
    // and a copy of its prep, the original gone.
    const GrainPrep copy = [&] {
      const GrainPrep moved = std::move(*p);
      return moved;
    }();
    EXPECT_EQ(copy.text(), text);
  }
}

TEST(StorePrep, ReservationMovesCountersOnlyWhenEveryItemPrepared) {
  TempDir dir;
  ManualClock clock;
  clock.set(kT);
  auto s = open_store(dir / "m.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(s);
  auto a = fact("a", "r", "1"), b = fact("b", "r", "2"), c = fact("c", "r", "3");
  auto r = s->prep_and_reserve(refs({&a, &b, &c}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->preps.size(), 3u);
  EXPECT_EQ(r->first_seq, 1);
  EXPECT_EQ(r->first_op_seq, 1);
  EXPECT_EQ(r->first_hlc, kT << 16);
  EXPECT_EQ(s->next_seq(), 4);
  EXPECT_EQ(s->next_op_seq(), 4);
  EXPECT_EQ(s->last_hlc(), (kT << 16) + 2);
  // The same millisecond: the next run starts after the last value.
  r = s->prep_and_reserve(refs({&a}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_hlc, (kT << 16) + 3);

  for (bool bad_bytes : {false, true}) {
    BrokenGrain broken;
    broken.bad_bytes = bad_bytes;
    const int64_t seq = s->next_seq(), op = s->next_op_seq(), hlc = s->last_hlc();
    auto failed = s->prep_and_reserve(refs({&a, &broken, &c}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(s->next_seq(), seq);
    EXPECT_EQ(s->next_op_seq(), op);
    EXPECT_EQ(s->last_hlc(), hlc);
  }
  // An empty batch reserves nothing; the clock never goes back.
  const int64_t hlc = s->last_hlc();
  r = s->prep_and_reserve({});
  ASSERT_TRUE(r);
  EXPECT_EQ(s->next_seq(), 5);
  EXPECT_EQ(s->last_hlc(), hlc);
}

TEST(StoreFts, DeltaCountsDocumentsWithPostings) {
  std::vector<GrainPrep> preps(3);
  preps[0].postings = {{1, 2}, {2, 1}};
  preps[0].doc_len = 3;
  preps[2].postings = {{1, 4}};
  preps[2].doc_len = 4;
  EXPECT_EQ(orrindb_store::fts_delta(preps), (orrindb_store::FtsDelta{2, 7}));
  EXPECT_EQ(orrindb_store::fts_delta({}), (orrindb_store::FtsDelta{0, 0}));
}

TEST(StoreAdd, BatchWritesEveryRowAndOneLogRowPerGrain) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto a = fact("ada", "knows", "bob", kT), b = fact("ada", "likes", "tea", kT + 1);
  auto hashes = s->add_batch_inner(refs({&a, &b}));
  ASSERT_TRUE(hashes) << hashes.error().to_string();
  ASSERT_EQ(hashes->size(), 2u);
  EXPECT_EQ((*hashes)[0], a.serialize_dyn()->hash);
  EXPECT_EQ((*hashes)[1], b.serialize_dyn()->hash);
  EXPECT_EQ(column0(*s, "SELECT seq FROM grains ORDER BY seq"), (std::vector<std::string>{"1", "2"}));
  auto log = s->query_all("SELECT op_seq, hlc, op FROM oplog ORDER BY op_seq");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ(*(*log)[0].get_value(0), quarn::Value::integer(1));
  EXPECT_EQ(*(*log)[1].get_value(0), quarn::Value::integer(2));
  EXPECT_EQ(*(*log)[1].get_value(1)->as_integer(), *(*log)[0].get_value(1)->as_integer() + 1);
  EXPECT_EQ(*(*log)[0].get_value(2), quarn::Value::integer(1));
  // Only the entity relation has an object-first row.
  EXPECT_EQ(count(*s, "SELECT count(*) FROM osp"), 1);
  EXPECT_EQ(s->fts_doc_count(), 2);
  EXPECT_EQ(s->fts_total_len(), 6);

  // A newer object for the same subject and relation becomes the current
  // value and the only head; the older triple stays current too.
  auto c = fact("ada", "knows", "cyd", kT - 5);
  auto h = s->add(c);
  ASSERT_TRUE(h);
  EXPECT_EQ(count(*s, "SELECT seq FROM entity_latest WHERE s = (SELECT id FROM terms WHERE term = 'ada') AND "
                      "p = (SELECT id FROM terms WHERE term = 'knows')"),
            3);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM heads"), 2);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM triples WHERE cur = 1"), 3);

  // Sessions get a thread row; an empty batch is an empty transaction.
  ASSERT_TRUE(s->add(event("hello there", "s-9")));
  EXPECT_EQ(count(*s, "SELECT count(*) FROM thread_idx"), 1);
  auto none = s->add_batch_inner({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The log's own writer: consecutive op_seqs, the clock values as given.
  const int64_t next = s->next_op_seq();
  ASSERT_TRUE(s->log_op(orrindb_store::OpCode::Supersede, *h, 77));
  ASSERT_TRUE(s->log_op(orrindb_store::OpCode::Forget, *h, 5));
  EXPECT_EQ(column0(*s, fmt::format("SELECT op_seq || ':' || hlc || ':' || op FROM oplog WHERE op_seq >= {}", next)),
            (std::vector<std::string>{fmt::format("{}:77:2", next), fmt::format("{}:5:3", next + 1)}));
}

// Every cached term and vocabulary id is the one the file holds.
void expect_caches_match_file(OrrinDB& s) {
  for (const auto& [cache, table] : {std::pair(&s.term_cache(), "terms"), std::pair(&s.fts_vocab_cache(), "fts_vocab")}) {
    std::map<std::string, int64_t> file;
    auto rows = s.query_all(fmt::format("SELECT term, id FROM {}", table));
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) file[*r.get_value(0)->as_text()] = *r.get_value(1)->as_integer();
    EXPECT_EQ(file, cache_entries(*cache)) << table;
  }
}

// A large batch writes its rows many to a statement, a single add one by
// one and an import grain by grain: the rows every road writes for a grain
// come out the same, in the same order, whether a table's rows fill several
// runs or end in a short one.
TEST(StoreAdd, BatchRowsMatchSingleAddsAndImports) {
  std::vector<Fact> facts;
  std::vector<Event> events;
  const char* relations[] = {"knows", "likes", "mg:owned_by"};
  for (int i = 0; i < 50; ++i) {
    facts.push_back(
        fact(fmt::format("person-{}", i % 7), relations[i % 3], fmt::format("thing {}", i), kT + 2 * i));
    if (i % 4 == 0) facts.back().namespace_("team");
    std::string words = fmt::format("Event {} of session {}:", i, i % 5);
    // Some texts have more distinct terms than a run's worth of rows.
    for (int w = 0; w < (i % 6 == 0 ? 40 : 3); ++w) words += fmt::format(" w{}", (w * 7 + i) % 45);
    events.push_back(event(words, fmt::format("session-{}", i % 5), kT + 2 * i + 1));
  }
  // One text so long that preparing it grows the scratch past what the
  // store keeps after a chunk: the grains after it are prepared afresh.
  std::string long_text = "Long";
  for (int w = 0; w < 3000; ++w) long_text += fmt::format(" L{}", w);
  events.push_back(event(long_text, "session-long", kT + 1000));
  std::vector<const AddableDyn*> all;
  for (size_t i = 0; i < facts.size(); ++i) {
    all.push_back(&facts[i]), all.push_back(&events[i]);
    if (i == 1) all.push_back(&events.back());
  }

  TempDir dir;
  ManualClock clock;
  auto batched = open_store(dir / "batch.db", {}, {.io = nullptr, .clock = clock.fn()});
  auto single = open_store(dir / "single.db", {}, {.io = nullptr, .clock = clock.fn()});
  auto imported = open_store(dir / "import.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(batched && single && imported);
  ASSERT_TRUE(batched->add_batch_inner(all));
  std::vector<OrrinDB::ImportedBlob> blobs;
  for (const auto* g : all) {
    ASSERT_TRUE(single->add(*g));
    auto enc = g->serialize_dyn();
    ASSERT_TRUE(enc);
    blobs.push_back({.blob = enc->blob, .hash = enc->hash, .op = orrindb_store::OpCode::Add,
                     .hlc = static_cast<int64_t>(blobs.size() + 1)});
  }
  ASSERT_TRUE(imported->insert_blobs(blobs));

  // The rows of the grain itself, for every road; the current values,
  // heads and log rows only between the add roads.
  const std::vector<std::string> every_road = {
      "SELECT id, term FROM terms ORDER BY id",
      "SELECT id, term FROM fts_vocab ORDER BY id",
      "SELECT * FROM grains ORDER BY seq",
      "SELECT rowid, * FROM fts_post ORDER BY rowid",
      "SELECT * FROM fts_doc ORDER BY seq",
      "SELECT rowid, * FROM triples ORDER BY rowid",
      "SELECT rowid, * FROM osp ORDER BY rowid",
      "SELECT rowid, * FROM thread_idx ORDER BY rowid",
  };
  const std::vector<std::string> add_roads = {
      "SELECT * FROM entity_latest ORDER BY ns, s, p",
      "SELECT * FROM heads ORDER BY ns, s, p, seq",
      "SELECT * FROM oplog ORDER BY op_seq",
  };
  for (const auto& sql : every_road) {
    SCOPED_TRACE(sql);
    const auto rows = rows_text(*batched, sql);
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, rows_text(*single, sql));
    EXPECT_EQ(rows, rows_text(*imported, sql));
  }
  for (const auto& sql : add_roads) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows_text(*batched, sql), rows_text(*single, sql));
  }
  // More rows than a run writes in each table the batch gathers.
  for (const char* table : {"fts_post", "fts_doc", "triples", "osp", "thread_idx", "oplog"})
    EXPECT_GT(count(*batched, fmt::format("SELECT count(*) FROM {}", table)), 32) << table;
}

// Each grain's postings, as its text tokenised by the test, against what
// fts_post names through fts_vocab.
void expect_postings_name_their_tokens(OrrinDB& s) {
  auto grains = s.query_all("SELECT seq, text FROM grains WHERE text IS NOT NULL");
  ASSERT_TRUE(grains);
  ASSERT_FALSE(grains->empty());
  for (const auto& g : *grains) {
    const int64_t seq = *g.get_value(0)->as_integer();
    std::map<std::string, int64_t> stored;
    auto rows = s.query_all("SELECT v.term, p.tf FROM fts_post p JOIN fts_vocab v ON v.id = p.term WHERE p.seq = ?1",
                            std::tuple(seq));
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) stored[*r.get_value(0)->as_text()] = *r.get_value(1)->as_integer();
    EXPECT_EQ(stored, ascii_terms(*g.get_value(1)->as_text())) << "seq " << seq;
  }
}

// The vocabulary cache keeps two generations: a token of the older one met
// again moves to the current one, and a token of a dropped generation is
// written again by INSERT OR IGNORE, which finds its row. Each batch here
// fills a generation; the last one meets a token of each kind and a new one.
// The file holds every token once, its id in the order tokens first came.
TEST(StoreTerms, VocabularyCacheForgetsTokensTheFileStillHolds) {
  using orrindb_store::kCacheGeneration;
  std::vector<std::string> first_seen;
  auto batch_of = [&](const std::string& prefix, size_t n, const std::string& extra) {
    std::vector<Event> out;
    std::string text = extra;
    for (size_t i = 0; i < n; ++i) {
      text += fmt::format(" {}{}", prefix, i);
      if ((i + 1) % 256 == 0 || i + 1 == n) {
        out.push_back(event(text, {}, kT + static_cast<int64_t>(first_seen.size() + i)));
        text.clear();
      }
    }
    return out;
  };
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto add = [&](const std::vector<Event>& events) {
    std::vector<const AddableDyn*> items;
    for (const auto& e : events) items.push_back(&e);
    auto added = s->add_batch_inner(items);
    ASSERT_TRUE(added) << added.error().to_string();
  };
  const size_t n = kCacheGeneration + 10;
  add(batch_of("a", n, ""));
  for (size_t i = 0; i < n; ++i) first_seen.push_back(fmt::format("a{}", i));
  // a0 comes back from the older generation; a1 stays in it.
  add(batch_of("b", n, "a0"));
  for (size_t i = 0; i < n; ++i) first_seen.push_back(fmt::format("b{}", i));
  EXPECT_TRUE(s->fts_vocab_cache().contains("a0"));
  EXPECT_FALSE(s->fts_vocab_cache().contains("a1"));
  // a0 is in the older generation now, a2 in none; c0 is new.
  add({event("a0 a2 b3 c0", {}, kT + 3 * static_cast<int64_t>(n))});
  first_seen.push_back("c0");
  EXPECT_LE(s->fts_vocab_cache().size(), 8u);
  EXPECT_EQ(column0(*s, "SELECT term FROM fts_vocab ORDER BY id"), first_seen);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab"), static_cast<int64_t>(s->fts_vocab_rows_added()));
  expect_postings_name_their_tokens(*s);
  for (const auto& [token, id] : cache_entries(s->fts_vocab_cache()))
    EXPECT_EQ(count(*s, fmt::format("SELECT id FROM fts_vocab WHERE term = '{}'", token)), id) << token;
}

// The term cache keeps two generations as the vocabulary's does; the store
// gives the ids, so a term of a dropped generation is read from the file
// when met again, and keeps its id and its one row. Each of the first two
// batches fills a generation (a session id a grain); the last meets a term
// of the older generation, one of a dropped one and a new one.
TEST(StoreTerms, TermCacheForgetsTermsTheFileStillHolds) {
  using orrindb_store::kCacheGeneration;
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  int64_t at = kT;
  auto add = [&](const std::string& prefix, size_t n, std::vector<std::string> extra) {
    std::vector<Event> events;
    for (size_t i = 0; i < n; ++i) events.push_back(event("x", fmt::format("{}{}", prefix, i), ++at));
    for (auto& session : extra) events.push_back(event("x", std::move(session), ++at));
    std::vector<const AddableDyn*> items;
    for (const auto& e : events) items.push_back(&e);
    auto added = s->add_batch_inner(items);
    ASSERT_TRUE(added) << added.error().to_string();
  };
  const size_t n = kCacheGeneration + 10;
  add("a", n, {});
  const int64_t a2 = count(*s, "SELECT id FROM terms WHERE term = 'a2'");
  add("b", n, {"a0"});
  EXPECT_TRUE(s->term_cache().contains("a0"));
  EXPECT_FALSE(s->term_cache().contains("a2"));
  const int64_t next = s->next_term_id();
  add("c", 1, {"a0", "a2"});
  EXPECT_EQ(s->term_lookup("a2").value(), a2);
  EXPECT_EQ(s->term_lookup("c0").value(), next);
  EXPECT_EQ(s->next_term_id(), next + 1);
  EXPECT_LE(s->term_cache().size(), 8u);
  // One row a text, and the threads of a2 name the row the first batch made.
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms"), count(*s, "SELECT count(DISTINCT term) FROM terms"));
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms"), static_cast<int64_t>(2 * n + 2));
  EXPECT_EQ(count(*s, fmt::format("SELECT count(*) FROM thread_idx WHERE session = {}", a2)), 2);
}

// Both caches start small and double a generation once the file had to
// give back a sixteenth of what it took: entries met again after they were
// forgotten. Each grain's token and session id are the same text, so both
// caches move together. Cases: a memory whose texts never come back keeps
// the first size; one whose forgotten texts come back grows, and then keeps
// texts across the longer span; the ids and rows stay those of the first
// meeting.
TEST(StoreTerms, CacheGenerationsGrowWhenForgottenTextsComeBack) {
  using orrindb_store::kCacheGeneration;
  const size_t n = kCacheGeneration + 10;
  for (const bool come_back : {false, true}) {
    SCOPED_TRACE(come_back ? "forgotten texts come back" : "all texts new");
    TempDir dir;
    auto s = open_store(dir / "m.db");
    ASSERT_TRUE(s);
    int64_t at = kT;
    auto add = [&](const std::vector<std::string>& texts) { add_texts(*s, texts, at); };
    // Three generations: the a's are dropped when the c's begin.
    for (const char* prefix : {"a", "b", "c"}) add(named(prefix, 0, n));
    auto fourth = named("d", 0, n);
    if (come_back) {
      const auto again = named("a", 0, kCacheGeneration / 16);
      std::copy(again.begin(), again.end(), fourth.begin());
    }
    add(fourth);
    add({"e0"});
    const size_t grown = come_back ? 2 * kCacheGeneration : kCacheGeneration;
    EXPECT_EQ(s->term_generation(), grown);
    EXPECT_EQ(s->vocab_generation(), grown);
    // Nearly a grown generation of new texts later, the first text of the
    // fourth batch is still in a cache that grew; one that did not has
    // dropped its generation.
    add(named("f", 0, 2 * kCacheGeneration - 20));
    add({"g0"});
    const std::string first = fourth.front();
    EXPECT_EQ(s->term_cached(first), come_back) << first;
    EXPECT_EQ(s->token_cached(first), come_back) << first;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM terms"), count(*s, "SELECT count(DISTINCT term) FROM terms"));
    EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab"), static_cast<int64_t>(s->fts_vocab_rows_added()));
    expect_postings_name_their_tokens(*s);
    for (const auto& [text, id] : cache_entries(s->term_cache()))
      EXPECT_EQ(count(*s, fmt::format("SELECT id FROM terms WHERE term = '{}'", text)), id) << text;
  }
}

// A generation that ages leaves as the older one only the texts met again
// while it was current (twice in it, or taken from the older one): most
// texts of a memory are met once. Once the file had to give back a
// sixteenth of a generation, forgotten texts come back, and it keeps every
// text. Each grain's token and session id are the same text, so both
// caches move together; a forgotten text met again keeps its id and row.
TEST(StoreTerms, AnAgedGenerationKeepsTheTextsMetAgain) {
  using orrindb_store::kCacheGeneration;
  const size_t n = kCacheGeneration + 10;
  for (const bool come_back : {false, true}) {
    SCOPED_TRACE(come_back ? "forgotten texts come back" : "all texts new");
    TempDir dir;
    auto s = open_store(dir / "m.db");
    ASSERT_TRUE(s);
    int64_t at = kT;
    auto add = [&](const std::vector<std::string>& texts) { add_texts(*s, texts, at); };
    auto first = named("a", 0, n);
    first.push_back("twice");
    first.push_back("twice");
    add(first);
    const int64_t a100 = count(*s, "SELECT id FROM terms WHERE term = 'a100'");
    auto second = named("b", 0, n);
    if (come_back) {
      const auto again = named("a", 0, kCacheGeneration / 16);
      std::copy(again.begin(), again.end(), second.begin());
    }
    add(second);
    EXPECT_TRUE(s->term_cached("twice"));
    EXPECT_TRUE(s->token_cached("twice"));
    EXPECT_FALSE(s->term_cached("a100"));
    EXPECT_FALSE(s->token_cached("a100"));
    const int64_t b100 = count(*s, "SELECT id FROM terms WHERE term = 'b100'");
    add({"c0"});
    EXPECT_EQ(s->term_cached("b100"), come_back);
    EXPECT_EQ(s->token_cached("b100"), come_back);
    const int64_t terms = count(*s, "SELECT count(*) FROM terms");
    add({"a100", "b100", "twice"});
    EXPECT_EQ(count(*s, "SELECT count(*) FROM terms"), terms);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM terms"), count(*s, "SELECT count(DISTINCT term) FROM terms"));
    for (const auto& [text, id] : {std::pair("a100", a100), std::pair("b100", b100)}) {
      EXPECT_EQ(s->term_lookup(text).value(), id) << text;
      EXPECT_EQ(count(*s, fmt::format("SELECT count(*) FROM thread_idx WHERE session = {}", id)), 2) << text;
    }
    EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab"), static_cast<int64_t>(s->fts_vocab_rows_added()));
    expect_postings_name_their_tokens(*s);
    for (const auto& [text, id] : cache_entries(s->term_cache()))
      EXPECT_EQ(count(*s, fmt::format("SELECT id FROM terms WHERE term = '{}'", text)), id) << text;
  }
}

// A batch's new tokens are written together after its preparation, and the
// postings that name them learn their ids then. Cases: tokens known to the
// cache whose ids are the numbers new tokens stand on meanwhile; a store
// reopened with an empty cache, whose batch repeats tokens of the file
// among new ones, across runs of several lengths; a single add. Each ends
// with the vocabulary a store adding the same grains one at a time makes.
TEST(StoreTerms, BatchTokensGetTheirIdsInTheOrderTheyAppear) {
  std::vector<Event> events;
  auto text = [](int from, int to) {
    std::string out;
    for (int w = from; w < to; ++w) out += fmt::format("w{} ", w);
    return out;
  };
  events.push_back(event("alpha beta"));
  events.push_back(event("gamma delta epsilon", {}, kT + 1));
  events.push_back(event("delta alpha beta gamma zeta", {}, kT + 2));
  // Reopened: 20 known tokens and 30 new ones in one grain, then more new
  // ones across grains with repeats.
  events.push_back(event(text(0, 20), {}, kT + 3));
  events.push_back(event(text(10, 50) + "alpha", {}, kT + 4));
  events.push_back(event(text(45, 60) + text(0, 5) + "omega", {}, kT + 5));
  events.push_back(event("omega w61 w62", {}, kT + 6));
  events.push_back(event("psi w63", {}, kT + 7));
  const std::vector<std::vector<size_t>> batches = {{0}, {1, 2}, {3}, {4, 5, 6}, {7}};
  const std::vector<size_t> reopen_before = {2, 3};

  TempDir dir;
  const std::string path = dir / "m.db";
  auto single = open_store(dir / "single.db");
  ASSERT_TRUE(single);
  auto s = open_store(path);
  ASSERT_TRUE(s);
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    if (std::find(reopen_before.begin(), reopen_before.end(), b) != reopen_before.end()) {
      s.reset();
      s = open_store(path);
      ASSERT_TRUE(s);
    }
    std::vector<const AddableDyn*> items;
    for (size_t i : batches[b]) {
      items.push_back(&events[i]);
      ASSERT_TRUE(single->add(events[i]));
    }
    auto added = s->add_batch_inner(items);
    ASSERT_TRUE(added) << added.error().to_string();
    // A reopened store caches only the tokens it met, each with its id in
    // the file.
    for (const auto& [token, id] : cache_entries(s->fts_vocab_cache()))
      EXPECT_EQ(count(*s, fmt::format("SELECT id FROM fts_vocab WHERE term = '{}'", token)), id) << token;
  }
  expect_postings_name_their_tokens(*s);
  EXPECT_EQ(rows_text(*s, "SELECT id, term FROM fts_vocab ORDER BY id"),
            rows_text(*single, "SELECT id, term FROM fts_vocab ORDER BY id"));
  EXPECT_EQ(rows_text(*s, "SELECT rowid, * FROM fts_post ORDER BY rowid"),
            rows_text(*single, "SELECT rowid, * FROM fts_post ORDER BY rowid"));
}

TEST(StoreAdd, BatchWithAStoredGrainStoresNothing) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto a = fact("ada", "knows", "bob");
  ASSERT_TRUE(s->add(a));
  const int64_t docs = s->fts_doc_count(), len = s->fts_total_len(), seq = s->next_seq();
  auto fresh = event("brand new words here", "sess-new");
  for (auto batch : {refs({&fresh, &a}), refs({&fresh, &fresh})}) {
    auto r = s->add_batch_inner(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "STO-E001: storage error: UNIQUE constraint failed: grains.hash (19)");
    EXPECT_EQ(count(*s, "SELECT count(*) FROM grains"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM oplog"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_doc"), 1);
    EXPECT_EQ(s->fts_doc_count(), docs);
    EXPECT_EQ(s->fts_total_len(), len);
  }
  // Reserved numbers are gone for good; terms and tokens of the failed
  // batch stay.
  EXPECT_EQ(s->next_seq(), seq + 4);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab WHERE term = 'brand'"), 1);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms WHERE term = 'sess-new'"), 1);
  expect_caches_match_file(*s);
  // The connection is out of the transaction: the next add works.
  auto h = s->add(fresh);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(column0(*s, "SELECT seq FROM grains ORDER BY seq"),
            (std::vector<std::string>{"1", std::to_string(seq + 4)}));
  EXPECT_EQ(s->fts_doc_count(), docs + 1);
  expect_caches_match_file(*s);

  // Texts interned before an item that cannot be encoded stay too, on the
  // write road and in a preparation of its own (which commits them together).
  BrokenGrain broken;
  auto early = event("early words", "sess-early");
  ASSERT_FALSE(s->add_batch_inner(refs({&early, &broken})));
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms WHERE term = 'sess-early'"), 1);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_vocab WHERE term = 'early'"), 1);
  auto lone = fact("lone", "rel", "obj");
  ASSERT_FALSE(s->prep_and_reserve(refs({&lone, &broken})));
  EXPECT_EQ(count(*s, "SELECT count(*) FROM terms WHERE term IN ('lone', 'rel', 'obj')"), 3);
  expect_caches_match_file(*s);
}

// Whatever rows wait, a table's runs cover them exactly in three lengths
// (each length kept prepared costs its memory); the postings, while no full
// run went before, take one run of their own length.
TEST(StoreAdd, GatheredRowsRunInFewLengths) {
  using orrindb_store::Gathered;
  using orrindb_store::kGatheredRowsPerRun;
  using orrindb_store::kShortRun;
  for (const Gathered t : {Gathered::FtsPost, Gathered::Oplog, Gathered::Vocab}) {
    for (const bool after_full_run : {false, true}) {
      std::set<size_t> lengths;
      for (size_t rows = 1; rows <= 3 * kGatheredRowsPerRun + 7; ++rows) {
        std::vector<size_t> runs;
        for (size_t left = rows; left > 0; left -= runs.back())
          runs.push_back(orrindb_store::gathered_run_rows(t, left, after_full_run || rows > kGatheredRowsPerRun));
        EXPECT_EQ(std::accumulate(runs.begin(), runs.end(), size_t{0}), rows);
        if (t == Gathered::FtsPost && !after_full_run && rows < kGatheredRowsPerRun)
          EXPECT_EQ(runs, std::vector<size_t>{rows});
        else
          lengths.insert(runs.begin(), runs.end());
      }
      EXPECT_EQ(lengths, (std::set<size_t>{1, kShortRun, kGatheredRowsPerRun}));
    }
  }
}

// A batch longer than a chunk is prepared and written a chunk at a time,
// yet fails as a batch prepared whole before its first row: a grain that
// cannot be encoded wins over a stored one met earlier, and reserves
// nothing; a stored grain alone fails the batch after every item's terms
// were interned, with the numbers reserved.
TEST(StoreAdd, LongBatchFailsAsOnePreparedWhole) {
  using orrindb_store::kPreparedChunk;
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto stored = fact("ada", "knows", "bob");
  ASSERT_TRUE(s->add(stored));
  std::vector<Event> events;
  for (size_t i = 0; i < 2 * kPreparedChunk + 5; ++i)
    events.push_back(event(fmt::format("word{} shared", i), fmt::format("sess-{}", i), kT + static_cast<int64_t>(i)));
  BrokenGrain broken;
  struct Case {
    const char* name;
    bool broken_at_end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unencodable last", true, "cannot encode"},
      {"stored first", false, "UNIQUE constraint failed: grains.hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const AddableDyn*> items = {&events[0], &stored};
    for (size_t i = 1; i < events.size(); ++i) items.push_back(&events[i]);
    if (c.broken_at_end) items.push_back(&broken);
    const int64_t seq = s->next_seq(), op = s->next_op_seq(), hlc = s->last_hlc();
    const int64_t docs = s->fts_doc_count(), len = s->fts_total_len();
    auto r = s->add_batch_inner(items);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_EQ(count(*s, "SELECT count(*) FROM grains"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM oplog"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM thread_idx"), 0);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM fts_post"), 3);
    EXPECT_EQ(s->fts_doc_count(), docs);
    EXPECT_EQ(s->fts_total_len(), len);
    const auto n = static_cast<int64_t>(c.broken_at_end ? 0 : items.size());
    EXPECT_EQ(s->next_seq(), seq + n);
    EXPECT_EQ(s->next_op_seq(), op + n);
    if (c.broken_at_end) EXPECT_EQ(s->last_hlc(), hlc);
    else EXPECT_GT(s->last_hlc(), hlc);
    // Every item's texts were interned, the last chunk's too, and stay.
    EXPECT_EQ(count(*s, fmt::format("SELECT count(*) FROM terms WHERE term = 'sess-{}'", events.size() - 1)), 1);
    EXPECT_EQ(count(*s, fmt::format("SELECT count(*) FROM fts_vocab WHERE term = 'word{}'", events.size() - 1)), 1);
    expect_caches_match_file(*s);
  }
  // The same grains, the stored one left out, go in whole.
  std::vector<const AddableDyn*> items;
  for (const auto& e : events) items.push_back(&e);
  auto r = s->add_batch_inner(items);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(count(*s, "SELECT count(*) FROM grains"), static_cast<int64_t>(events.size()) + 1);
  EXPECT_EQ(count(*s, "SELECT count(*) FROM oplog"), static_cast<int64_t>(events.size()) + 1);
  expect_postings_name_their_tokens(*s);
}

}  // namespace
