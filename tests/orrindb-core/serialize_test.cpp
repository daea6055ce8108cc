/*
 * Tests serialize_grain through one simple record, a Fact whose shared fields vary. write_fact
 * puts a GrainCommon into a Fact and writes it; the blob is then checked as hex, as raw stored
 * keys, or after deserialize_blob expands it again. The tests move from an exact minimal blob
 * through each shared field, header flags, key compaction and text normalization to the refusals:
 * non-finite floats, size and nesting. Fixed creation times from at keep the bytes repeatable.
 */
#include "orrindb-core/serialize.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/fact.h"
#include "orrindb-core/grain_common.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/header.h"
#include "tests/orrindb-core/grain_test_util.h"

namespace {
using namespace orrindb_core;
using namespace grain_test;

// The given GrainCommon replaces the Fact's own as a whole, so a test controls every shared field,
// and one left unset there is unset in the record. The three texts default to single letters to
// keep the payload small.
Result<SerializedGrain> write_fact(const GrainCommon& c, std::string s = "a", std::string r = "b",
                                   std::string o = "c") {
  Fact f(std::move(s), std::move(r), std::move(o));
  f.common = c;
  return serialize_grain(f);
}

// Unlike a bare GrainCommon, this has a creation time, so the writer does not read the clock.
GrainCommon at(int64_t created) {
  GrainCommon c;
  c.created_at = created;
  return c;
}

DeserializedGrain decode(const SerializedGrain& g) {
  auto d = deserialize_blob(g.blob);
  EXPECT_TRUE(d) << d.error();
  // On failure an empty grain is returned after the expectation is recorded, which avoids
  // dereferencing a missing value while the test runs on.
  return d ? *std::move(d) : DeserializedGrain{};
}

// Gives success a text of its own, so that an unexpected success shows as "(ok)" in a failed
// comparison.
std::string error_of(const Result<SerializedGrain>& r) { return r ? "(ok)" : r.error().to_string(); }

TEST(Serialize, MinimalFactIsByteExact) {
  auto g = write_fact(at(0));
  ASSERT_TRUE(g) << g.error();
  // Nine header bytes, then 35 of payload: 86 opens a map of six entries, whose keys follow in
  // byte order c, ca, o, r, s, t. The confidence is a full eight-byte float, while the creation
  // time 0 takes one byte. The third header byte, 01, is the type code of Fact.
  EXPECT_EQ(hex(g->blob),
            "01 00 01 00 00 00 00 00 00 86 a1 63 cb 3f f0 00 00 00 00 00 00 a2 63 61 00 a1 6f a1 63 a1 72 a1 62 a1 "
            "73 a1 61 a1 74 a4 66 61 63 74");
  EXPECT_EQ(g->blob.size(), 44u);
  EXPECT_EQ(g->hash.to_string(), "1da297ec4f122e364238c1d1d92bedf071467aa5a06950867eb0454789b4ca7e");
  EXPECT_EQ(g->hash, Hash::of(g->blob));

  auto again = write_fact(at(0));
  EXPECT_EQ(again->blob, g->blob);

  auto d = decode(*g);
  EXPECT_EQ(d.grain_type, GrainType::Fact);
  // With no namespace and creation time 0, the header's fingerprint and seconds are both zero.
  EXPECT_EQ(d.header, MgHeader(GrainType::Fact, std::nullopt, 0));
  EXPECT_EQ(d.hash, g->hash);
  EXPECT_EQ(fields_json(d),
            Json({{"confidence", 1.0}, {"created_at", 0}, {"object", "c"}, {"relation", "b"}, {"subject", "a"},
                  {"type", "fact"}}));
}

TEST(Serialize, UnsetCreationTimeIsStampedNow) {
  // The clock is read on both sides of the write, so the stamp can be bounded without knowing its
  // exact value.
  int64_t before = now_ms();
  auto g = write_fact(GrainCommon{});
  int64_t after = now_ms();
  ASSERT_TRUE(g);
  auto d = decode(*g);
  auto ca = d.get_i64("created_at");
  ASSERT_TRUE(ca);
  EXPECT_GE(*ca, before);
  EXPECT_LE(*ca, after);
  // The header holds whole seconds and the field holds milliseconds; the division drops the rest,
  // so 1700000000123 becomes 1700000000.
  EXPECT_EQ(d.header.created_at_sec, static_cast<uint32_t>(*ca / 1000));
}

// Each common field alone: its stored key, and what the reader gives back.
TEST(Serialize, CommonFields) {
  struct Case {
    const char* name;
    std::function<void(GrainCommon&)> set;
    const char* key;
    Json decoded;
  } cases[] = {
      {"author_did", [](auto& c) { c.author_did = "did:a"; }, "adid", "did:a"},
      {"namespace", [](auto& c) { c.namespace_ = "work"; }, "ns", "work"},
      {"namespace empty", [](auto& c) { c.namespace_ = ""; }, "ns", ""},
      {"user_id", [](auto& c) { c.user_id = "u1"; }, "user", "u1"},
      {"structural_tags", [](auto& c) { c.structural_tags = {"x", "x", ""}; }, "tags", Json({"x", "x", ""})},
      {"source_type", [](auto& c) { c.source_type = "observed"; }, "st", "observed"},
      {"importance", [](auto& c) { c.importance = 0.25; }, "im", 0.25},
      {"temporal_type", [](auto& c) { c.temporal_type = TemporalType::Interval; }, "tt", "interval"},
      {"valid_from", [](auto& c) { c.valid_from = -5; }, "vf", -5},
      {"valid_to", [](auto& c) { c.valid_to = 1LL << 40; }, "vt", 1LL << 40},
      {"system_valid_from", [](auto& c) { c.system_valid_from = 7; }, "svf", 7},
      {"system_valid_to", [](auto& c) { c.system_valid_to = 8; }, "svt", 8},
      {"derived_from", [](auto& c) { c.derived_from = "abc"; }, "df", "abc"},
      {"consolidation_level", [](auto& c) { c.consolidation_level = UINT32_MAX; }, "cl", UINT32_MAX},
      {"origin_did", [](auto& c) { c.origin_did = "o"; }, "odid", "o"},
      {"origin_namespace", [](auto& c) { c.origin_namespace = "on"; }, "ons", "on"},
      {"superseded_by", [](auto& c) { c.superseded_by = "sb"; }, "sb", "sb"},
      {"verification_status", [](auto& c) { c.verification_status = "ok"; }, "vstatus", "ok"},
      {"embedding_text", [](auto& c) { c.embedding_text = "et"; }, "et", "et"},
      {"context", [](auto& c) { c.context = Json::array({1, "x"}); }, "ctx", Json::array({1, "x"})},
      {"context null", [](auto& c) { c.context = Json(); }, "ctx", Json()},
      {"invalidation_policy", [](auto& c) { c.invalidation_policy = InvalidationPolicy{.mode = "soft"}; }, "ip",
       Json({{"mode", "soft"}})},
      {"invalidation_policy full",
       [](auto& c) {
         c.invalidation_policy = InvalidationPolicy{"locked", -3, std::vector<std::string>{}, "fb", "why", "all", 2};
       },
       "ip",
       Json({{"authorized", Json::array()},
             {"fallback_mode", "fb"},
             {"locked_until", -3},
             {"mode", "locked"},
             {"protection_reason", "why"},
             {"scope", "all"},
             {"threshold", 2}})},
      {"content_refs", [](auto& c) { c.content_refs = {{.uri = "file:a"}}; }, "cr", Json::array({{{"u", "file:a"}}})},
      {"content_refs full",
       [](auto& c) { c.content_refs = {{"u", "image", "image/png", 12, "sha", Json({{"w", 3}})}}; }, "cr",
       Json::array(
           {{{"ck", "sha"}, {"m", "image"}, {"md", {{"w", 3}}}, {"mt", "image/png"}, {"sz", 12}, {"u", "u"}}})},
      {"embedding_refs", [](auto& c) { c.embedding_refs = {{"v1", "m", 384, "text", "cosine"}, {.vector_id = "v2"}}; },
       "er",
       Json::array({{{"di", "cosine"}, {"dm", 384}, {"mo", "m"}, {"ms", "text"}, {"vi", "v1"}}, {{"vi", "v2"}}})},
      {"related_to", [](auto& c) { c.related_to = {{"h1", "supports", 0.5}, {"h2", "refutes", {}}}; }, "rt",
       Json::array({{{"h", "h1"}, {"rl", "supports"}, {"w", 0.5}}, {{"h", "h2"}, {"rl", "refutes"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrainCommon common = at(1);
    c.set(common);
    auto g = write_fact(common);
    ASSERT_TRUE(g) << g.error();
    auto keys = raw_keys(g->blob);
    // The six keys of a minimal fact plus the one under test. A field that wrote nothing, or wrote
    // more than one key, would change the count.
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    auto d = decode(*g);
    std::string full = c.name;
    // A row name may carry a variant after a space, as in "namespace empty"; the part before it is
    // the expanded field name. Without a space, find gives npos and substr keeps the whole name.
    full = full.substr(0, full.find(' '));
    // Presence is checked apart from the value because a stored null must still be found, as in
    // the "context null" row.
    ASSERT_TRUE(d.get(full));
    EXPECT_EQ(*d.get(full), c.decoded);
  }
  // Empty lists write nothing; a present empty authorized list is one 0x90.
  auto none = write_fact(at(1));
  EXPECT_EQ(raw_keys(none->blob), (std::vector<std::string>{"c", "ca", "o", "r", "s", "t"}));
  GrainCommon c = at(1);
  c.invalidation_policy = InvalidationPolicy{.mode = "m", .authorized = std::vector<std::string>{}};
  // 82 is a map of two entries. The policy's own names are stored in full: aa opens the ten
  // letters of "authorized", whose value 90 is the empty array, and then comes "mode" with "m".
  EXPECT_EQ(hex(raw_value(write_fact(c)->blob, "ip")), "82 aa 61 75 74 68 6f 72 69 7a 65 64 90 a4 6d 6f 64 65 a1 6d");
}

TEST(Serialize, HeaderFlagsFollowTheRecord) {
  GrainCommon c = at(1'700'000'000'123);
  c.structural_tags = {"legal:hold"};
  c.content_refs = {{.uri = "x"}};
  c.source_type = "inferred";
  c.namespace_ = "shared";
  auto g = write_fact(c);
  ASSERT_TRUE(g);
  // The second byte, a8, holds the flags 0x80, 0x20 and 0x08. After type code 01 come two bytes of
  // namespace fingerprint, a4 d2, and then the seconds, big-endian: 65 53 f1 00 is 1700000000,
  // with the 123 milliseconds dropped.
  EXPECT_EQ(hex(std::span(g->blob).first(9)), "01 a8 01 a4 d2 65 53 f1 00");
  c.embedding_refs = {{.vector_id = "v"}};
  c.source_type = "Inferred";
  c.structural_tags = {"phi:x"};
  // The content reference remains while an embedding reference is added, the tag changes, and the
  // source type gains a capital. The flags become 0xC0, 0x10 and 0x08, so 0x20 is no longer set:
  // "Inferred" does not count as "inferred".
  EXPECT_EQ(write_fact(c)->blob[1], 0xC0 | 0x10 | 0x08);
}

TEST(Serialize, ContextNamesAreCompacted) {
  GrainCommon c = at(1);
  // Compaction reaches the context's top-level names but not those inside "zeta". The reader
  // restores "int:base_url" from its short form, yet leaves "s" as it is, so "subject" does not
  // come back under its long name.
  c.context = Json({{"int:base_url", "https://x"}, {"subject", "s"}, {"own", 1}, {"zeta", {{"subject", 1}}}});
  auto g = write_fact(c);
  ASSERT_TRUE(g);
  // "own" is the compact key of "owner": a stored "own" reads back as is.
  EXPECT_EQ(hex(raw_value(g->blob, "ctx")).substr(0, 2), "84");
  auto d = decode(*g);
  EXPECT_EQ(*d.get("context"),
            Json({{"int:base_url", "https://x"}, {"s", "s"}, {"own", 1}, {"zeta", {{"subject", 1}}}}));
  auto ctx = raw_value(g->blob, "ctx");
  std::string text(ctx.begin(), ctx.end());
  // a2 is the header of a two-byte text, so this finds the stored key "ib"; the search after it
  // shows that the long name is gone.
  EXPECT_NE(text.find("\xa2ib"), std::string::npos);
  EXPECT_EQ(text.find("int:base_url"), std::string::npos);
  // Two names that compact alike: the later in key order wins.
  c.context = Json({{"s", 1}, {"subject", 2}});
  // "s" sorts before "subject", so the 2 is written over the 1.
  EXPECT_EQ(*decode(*write_fact(c)).get("context"), Json({{"s", 2}}));
}

TEST(Serialize, ExtraFieldsNeverReplace) {
  GrainCommon c = at(1);
  // Seven extras go in and five survive. "subject" compacts to "s", which the fact itself already
  // holds, and the literal "s" meets the same key, so both are dropped. "tags" and "ctx" are kept
  // because no typed field has claimed those keys here. The accented name is composed before it is
  // stored.
  c.extra_fields = {{"subject", "dropped"}, {"priority", "high"}, {"desc", "d"}, {"tags", "t"},
                    {"ctx", 1},             {"cafe\xcc\x81", true}, {"s", "also dropped"}};
  auto g = write_fact(c);
  ASSERT_TRUE(g);
  EXPECT_EQ(raw_keys(g->blob), (std::vector<std::string>{"c", "ca", "caf\xc3\xa9", "ctx", "desc", "o", "priority",
                                                         "r", "s", "t", "tags"}));
  auto d = decode(*g);
  EXPECT_EQ(d.get_str("subject"), "a");
  EXPECT_EQ(d.get_str("priority"), "high");
  EXPECT_EQ(d.get_str("description"), "d");  // stored as "desc", read back expanded
  // An extra stored under "ctx" may be any JSON value, even a plain number, and the reader returns
  // it under the full name.
  EXPECT_EQ(*d.get("context"), 1);
  EXPECT_EQ(*d.get("structural_tags"), "t");
  // A typed field already present wins over the extra one.
  c.structural_tags = {"real"};
  // The extra "tags" is still in c, but the typed list now holds that key.
  EXPECT_EQ(*decode(*write_fact(c)).get("structural_tags"), Json({"real"}));
}

TEST(Serialize, TextsAreStoredInNfc) {
  GrainCommon c = at(1);
  // The same accented text is placed in a field, a tag, a context key, a context value and the
  // subject, first decomposed and then composed. Equal blobs show that each of these places is
  // normalized.
  c.user_id = "cafe\xcc\x81";
  c.structural_tags = {"e\xcc\x81"};
  c.context = Json({{"e\xcc\x81", "e\xcc\x81"}});
  auto decomposed = write_fact(c, "cafe\xcc\x81");
  c.user_id = "caf\xc3\xa9";
  c.structural_tags = {"\xc3\xa9"};
  c.context = Json({{"\xc3\xa9", "\xc3\xa9"}});
  auto composed = write_fact(c, "caf\xc3\xa9");
  ASSERT_TRUE(decomposed && composed);
  EXPECT_EQ(decomposed->blob, composed->blob);
  EXPECT_EQ(decode(*decomposed).get_str("subject"), "caf\xc3\xa9");

  // The namespace is stored composed but fingerprinted as held.
  GrainCommon a = at(1), b = at(1);
  a.namespace_ = "cafe\xcc\x81";
  b.namespace_ = "caf\xc3\xa9";
  auto ga = write_fact(a), gb = write_fact(b);
  EXPECT_EQ(raw_value(ga->blob, "ns"), raw_value(gb->blob, "ns"));
  // The stored namespace values match, but the fingerprints in the headers were computed from
  // different bytes, so the blobs and their hashes differ. Callers who need one address per
  // namespace must compose the text first.
  EXPECT_NE(ga->hash, gb->hash);
  EXPECT_EQ(decode(*ga).header.namespace_hash, namespace_fingerprint("cafe\xcc\x81"));

  // Ill-formed UTF-8 is repaired, so the reader never meets it.
  auto bad = write_fact(at(1), "a\xff" "b");
  EXPECT_EQ(decode(*bad).get_str("subject"), "a\xef\xbf\xbd" "b");
}

TEST(Serialize, NonFiniteFloatsAreRefused) {
  // Covers top-level numbers, one nested in the context, a relation's weight and an extra field.
  // The message is the same in each case and does not name the field.
  std::function<void(GrainCommon&)> cases[] = {
      [](auto& c) { c.confidence = std::nan(""); },
      [](auto& c) { c.importance = INFINITY; },
      [](auto& c) { c.context = Json({{"a", Json::array({1, std::nan("")})}}); },
      [](auto& c) { c.related_to = {{"h", "r", -INFINITY}}; },
      [](auto& c) { c.extra_fields["x"] = NAN; },
  };
  for (const auto& set : cases) {
    GrainCommon c = at(1);
    set(c);
    EXPECT_EQ(error_of(write_fact(c)), "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
  }
}

TEST(Serialize, SizeLimit) {
  // The minimal fact's payload is 35 bytes, 1 of them the subject "a" with its
  // one-byte header. A subject of n >= 65536 bytes adds n + 4 over that.
  const size_t fixed = 35 - 2;
  // The 5 is the header of a long text: one tag byte and four length bytes. This n fills the
  // payload limit exactly, and the nine header bytes on top make the blob kMaxBlobSize.
  const size_t n = kMaxPayloadSize - fixed - 5;
  auto ok = write_fact(at(0), std::string(n, 'x'));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->blob.size(), kMaxBlobSize);
  // One more byte must fail, which shows that the limit itself is still allowed.
  auto over = write_fact(at(0), std::string(n + 1, 'x'));
  EXPECT_EQ(error_of(over), "FMT-E001: format error: grain too large (16777217 bytes, maximum 16777216)");
}

// Builds from the inside out, moving the value into a new outer array at each step so that no
// level is copied. Depth 1 is a single empty array, and depth 3 is [[[]]].
Json nested_arrays(int depth) {
  Json v = Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Serialize, NestingIsBoundedBeforeAnyDeepWalk) {
  // Built in place: copying a value this deep would itself recurse.
  Fact f("a", "b", "c");
  f.common.created_at = 1;
  // The root map plus the context's arrays: at most 255 open containers.
  f.common.context = nested_arrays(254);
  auto ok = serialize_grain(f);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(deserialize_blob(ok->blob));
  // With the root map, 255 arrays make 256 open containers, one past the limit. The depth of
  // 100,000 shows that the writer gives up at its bound instead of recursing all the way down.
  for (int depth : {255, 256, 100'000}) {
    f.common.context = nested_arrays(depth);
    EXPECT_EQ(error_of(serialize_grain(f)), "FMT-E001: format error: msgpack nesting too deep") << depth;
  }
  // Too deep wins over a non-finite float elsewhere, as if checked first.
  f.common.confidence = NAN;
  EXPECT_EQ(error_of(serialize_grain(f)), "FMT-E001: format error: msgpack nesting too deep");
}

}  // namespace
