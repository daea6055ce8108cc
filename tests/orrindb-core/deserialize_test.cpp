#include "orrindb-core/deserialize.h"

#include <gtest/gtest.h>

#include "tests/orrindb-core/grain_test_util.h"

namespace {
using namespace orrindb_core;
using namespace grain_test;

const char* kHead = "01 00 01 00 00 00 00 00 00 ";

Bytes blob(std::string_view payload_hex) { return unhex(std::string(kHead) + std::string(payload_hex)); }

std::string error_of(std::span<const uint8_t> b) {
  auto r = deserialize_blob(b);
  return r ? "(ok)" : r.error().to_string();
}

// The viewing reader, checked against what the map reader refuses.
std::string viewed_error_of(std::span<const uint8_t> b) {
  ViewedGrain g;
  auto r = deserialize_viewed(b, Hash{}, g);
  return r ? "(ok)" : r.error().to_string();
}

// A root map {"k": v} whose value opens `arrays` nested arrays.
Bytes nested(int arrays) {
  Bytes b = blob("81 a1 6b");
  for (int i = 0; i < arrays - 1; ++i) b.push_back(0x91);
  b.push_back(0x90);
  return b;
}

TEST(Deserialize, RefusalsInOrder) {
  Bytes huge(kMaxBlobSize + 1, 0);
  huge[0] = 2;  // too large is found before the version
  Bytes big_ok = blob("81 a1 6b db 00 ff ff ef");
  big_ok.resize(9 + 8 + 0xffffef, 'x');
  struct Case {
    const char* name;
    Bytes b;
    std::string message;
  } cases[] = {
      {"empty", {}, "FMT-E001: format error: blob too short (minimum 10 bytes)"},
      {"cose one byte", unhex("84"),
       "FMT-E001: format error: blob is a COSE Sign1 envelope but the 'signing' feature is not enabled"},
      {"cose long", unhex("84 01 02 03 04 05 06 07 08 09 0a"),
       "FMT-E001: format error: blob is a COSE Sign1 envelope but the 'signing' feature is not enabled"},
      {"header only", unhex(kHead), "FMT-E001: format error: blob too short (minimum 10 bytes)"},
      {"too large", huge, "FMT-E001: format error: blob too large (16777217 bytes, maximum 16777216)"},
      {"version 2", unhex("02 00 01 00 00 00 00 00 00 80"), "FMT-E001: format error: unsupported version: 0x2"},
      {"version ff", unhex("ff 00 01 00 00 00 00 00 00 80"), "FMT-E001: format error: unsupported version: 0xff"},
      {"type 0", unhex("01 00 00 00 00 00 00 00 00 80"), "FMT-E001: format error: unknown grain type byte: 0x0"},
      {"type 12", unhex("01 00 0c 00 00 00 00 00 00 80"), "FMT-E001: format error: unknown grain type byte: 0xc"},
      {"marker c1", blob("c1"), "FMT-E001: format error: invalid msgpack marker 0xc1"},
      {"map32 too long", blob("df ff ff ff ff"), "FMT-E001: format error: msgpack container length exceeds payload"},
      {"array16 too long", blob("dc 00 03 01 02"), "FMT-E001: format error: msgpack container length exceeds payload"},
      {"str16 header cut", blob("da 00"), "FMT-E001: format error: truncated msgpack payload"},
      {"str data cut", blob("81 a3 61 62"), "FMT-E001: format error: truncated msgpack payload"},
      {"text value cut", blob("82 a1 6b a3 61 62"), "FMT-E001: format error: truncated msgpack payload"},
      {"text value cut after a member", blob("82 a1 6b a1 61 a1 6c a2 61"),
       "FMT-E001: format error: truncated msgpack payload"},
      {"float cut", blob("81 a1 63 cb 3f f0"), "FMT-E001: format error: truncated msgpack payload"},
      {"value missing", blob("81 a1 63"), "FMT-E001: format error: truncated msgpack payload"},
      {"bin32 length past end", blob("c6 ff ff ff ff 00"), "FMT-E001: format error: truncated msgpack payload"},
      {"ext8 cut", blob("c7 05 01 00"), "FMT-E001: format error: truncated msgpack payload"},
      {"too deep", nested(255), "FMT-E001: format error: msgpack nesting too deep"},
      {"trailing", blob("80 c0"),
       "FMT-E001: format error: non-canonical blob: 1 trailing byte(s) after the grain payload"},
      {"trailing 3", blob("80 01 02 03"),
       "FMT-E001: format error: non-canonical blob: 3 trailing byte(s) after the grain payload"},
      {"root array", blob("91 01"), "FMT-E001: format error: payload must be a map"},
      {"root text", blob("a1 61"), "FMT-E001: format error: payload must be a map"},
      {"integer key", blob("81 01 02"), "FMT-E001: format error: map key must be string"},
      {"binary key", blob("81 c4 01 61 02"), "FMT-E001: format error: map key must be string"},
      {"nested integer key", blob("81 a1 6b 81 01 02"), "FMT-E001: format error: map key must be string"},
      {"ext", blob("81 a1 6b d4 01 02"), "FMT-E001: format error: ext type not supported"},
      {"ext in root array", blob("91 c7 01 05 00"), "FMT-E001: format error: ext type not supported"},
      {"float32 nan", blob("81 a1 6b ca 7f c0 00 00"), "FMT-E001: format error: invalid float"},
      {"float32 inf", blob("81 a1 6b ca ff 80 00 00"), "FMT-E001: format error: invalid float"},
      {"float64 nan", blob("81 a1 6b cb 7f f8 00 00 00 00 00 00"), "FMT-E001: format error: invalid float (NaN/Inf)"},
      {"float64 -inf", blob("81 a1 6b cb ff f0 00 00 00 00 00 00"), "FMT-E001: format error: invalid float (NaN/Inf)"},
      // A fault the reader meets comes after the shape's faults further on,
      // whether or not a nested value precedes it.
      {"nan then trailing", blob("81 a1 6b ca 7f c0 00 00 c0"),
       "FMT-E001: format error: non-canonical blob: 1 trailing byte(s) after the grain payload"},
      {"integer key then cut", blob("82 01 02 a3 61"), "FMT-E001: format error: truncated msgpack payload"},
      {"nan then list then cut", blob("83 a1 61 ca 7f c0 00 00 a1 62 91 01 a1 63 a3 61"),
       "FMT-E001: format error: truncated msgpack payload"},
      {"list then nan then trailing", blob("82 a1 62 91 01 a1 61 ca 7f c0 00 00 c0"),
       "FMT-E001: format error: non-canonical blob: 1 trailing byte(s) after the grain payload"},
      {"list then nan", blob("82 a1 62 91 01 a1 61 ca 7f c0 00 00"), "FMT-E001: format error: invalid float"},
      {"text then too deep", [] {
         Bytes b = nested(255);
         b[9] = 0x82;
         b.insert(b.begin() + 10, {0xa1, 0x74, 0xa1, 0x78});
         return b;
       }(),
       "FMT-E001: format error: msgpack nesting too deep"},
      {"at the limit", big_ok, "(ok)"},
      {"type 11", unhex("01 00 0b 00 00 00 00 00 00 80"), "(ok)"},
      {"deepest", nested(254), "(ok)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.b), c.message) << c.name;
    EXPECT_EQ(viewed_error_of(c.b), c.message) << c.name;
  }
  EXPECT_EQ(big_ok.size(), kMaxBlobSize);
}

// A member count the payload cannot hold is refused before the reader
// makes room for it: a hostile count would otherwise cost memory in
// proportion to the blob before the refusal.
TEST(Deserialize, RefusedCountReservesNothing) {
  Bytes b = blob("df ff ff ff ff");
  b.resize(b.size() + (1 << 16), 0x00);
  ViewedGrain viewed;
  auto r = deserialize_viewed(b, Hash{}, viewed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "FMT-E001: format error: msgpack container length exceeds payload");
  EXPECT_EQ(viewed.fields.capacity(), 0u);
}

TEST(Deserialize, KeysExpandByLevel) {
  // {"s": 1, "ctx": {"ib": 2, "s": 3, "cr": [{"u": 4}]}, "x": {"s": 5}, "cr": [{"u": 6, "s": 7}]}
  auto b = blob(
      "84 a1 73 01 a3 63 74 78 83 a2 69 62 02 a1 73 03 a2 63 72 91 81 a1 75 04 a1 78 81 a1 73 05 a2 63 72 91 82 "
      "a1 75 06 a1 73 07");
  auto g = deserialize_blob(b);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(fields_json(*g), Json({{"subject", 1},
                                   {"context", {{"int:base_url", 2}, {"s", 3}, {"cr", {{{"u", 4}}}}}},
                                   {"x", {{"s", 5}}},
                                   {"content_refs", {{{"u", 6}, {"s", 7}}}}}));
  // A root key "context" that was not compacted is a context too.
  auto plain = deserialize_blob(blob("81 a7 63 6f 6e 74 65 78 74 81 a2 69 62 01"));
  EXPECT_EQ(*plain->get("context"), Json({{"int:base_url", 1}}));
}

TEST(Deserialize, ValuesAsJson) {
  // {"b": bin de ad, "u": str ff, "k": {str ff: 1}, "n": -5 as int8, "p": 5 as int16, "f": float32 1.5}
  auto g = deserialize_blob(
      blob("86 a1 62 c4 02 de ad a1 75 a1 ff a1 6b 81 a1 ff 01 a1 6e d0 fb a1 70 d1 00 05 a1 66 ca 3f c0 00 00"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->get_str("b"), "dead");
  EXPECT_EQ(g->get_str("u"), "");
  EXPECT_EQ(*g->get("k"), Json({{"", 1}}));
  EXPECT_EQ(g->get_i64("n"), -5);
  EXPECT_TRUE(g->get("p")->is_number_unsigned());
  EXPECT_EQ(g->get_f64("f"), 1.5);
}

TEST(Deserialize, LaterDuplicateKeyWins) {
  // "s" then "subject": ascending order, as the writer would list them.
  auto asc = deserialize_blob(blob("82 a1 73 01 a7 73 75 62 6a 65 63 74 02"));
  ASSERT_TRUE(asc);
  EXPECT_EQ(asc->fields.size(), 1u);
  EXPECT_EQ(asc->get_i64("subject"), 2);
  auto desc = deserialize_blob(blob("82 a7 73 75 62 6a 65 63 74 02 a1 73 01"));
  EXPECT_EQ(desc->get_i64("subject"), 1);
  auto repeated = deserialize_blob(blob("81 a1 6b 82 a1 61 01 a1 61 02"));
  EXPECT_EQ(*repeated->get("k"), Json({{"a", 2}}));
}

// The viewing reader gives the map reader's fields member by member in the
// blob's order, repeats included: taking the last of each key is the map.
// One grain read into again and again, as bulk readers use it.
TEST(Deserialize, ViewedIsTheMapInBlobOrder) {
  struct Case {
    const char* name;
    Bytes b;
    std::vector<std::string> keys;
  } cases[] = {
      {"duplicate ascending", blob("82 a1 73 01 a7 73 75 62 6a 65 63 74 02"), {"subject", "subject"}},
      {"duplicate descending", blob("82 a7 73 75 62 6a 65 63 74 02 a1 73 01"), {"subject", "subject"}},
      {"compact keys out of order", blob("83 a1 74 a1 78 a1 73 01 a2 63 61 02"), {"type", "subject", "created_at"}},
      {"context expands inside",
       blob("84 a1 73 01 a3 63 74 78 83 a2 69 62 02 a1 73 03 a2 63 72 91 81 a1 75 04 a1 78 81 a1 73 05 a2 63 72 91 "
            "82 a1 75 06 a1 73 07"),
       {"subject", "context", "x", "content_refs"}},
      {"empty", blob("80"), {}},
      // Ill-formed UTF-8 as a root key reads as the empty key; a known
      // compact key beside it still expands.
      {"ill-formed root key", blob("83 a1 ff 01 a2 c3 28 02 a1 73 03"), {"", "", "subject"}},
      // Binary as hex, ill-formed text as "", a map, int8 -5, int16 5
      // (unsigned), float32 1.5, nil, false, true.
      {"every kind",
       blob("89 a1 62 c4 02 de ad a1 75 a1 ff a1 6b 81 a1 ff 01 a1 6e d0 fb a1 70 d1 00 05 a1 66 ca 3f c0 00 00 "
            "a2 6e 6c c0 a2 66 61 c2 a2 74 72 c3"),
       {"b", "u", "k", "n", "p", "f", "nl", "fa", "tr"}},
      // 2^63, -5 as a fixint, a float64, 2^63-1, a text of a long form.
      {"numbers",
       blob("85 a3 62 69 67 cf 80 00 00 00 00 00 00 00 a3 6e 65 67 fb a4 68 61 6c 66 cb 40 04 00 00 00 00 00 00 "
            "a3 6d 61 78 cf 7f ff ff ff ff ff ff ff a1 74 d9 01 78"),
       {"big", "neg", "half", "max", "type"}},
      {"arrays", blob("82 a1 61 92 01 a1 78 a1 63 dc 00 01 c0"), {"a", "confidence"}},
  };
  ViewedGrain viewed;
  for (const auto& c : cases) {
    auto mapped = deserialize_blob(c.b);
    const Hash key = Hash::of(c.b);
    auto r = deserialize_viewed(c.b, key, viewed);
    ASSERT_TRUE(mapped && r) << c.name;
    std::vector<std::string> keys;
    GrainFields last;
    for (const FieldView& f : viewed.fields) {
      keys.emplace_back(f.key);
      last.insert_or_assign(std::string(f.key), viewed.json(f));
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(last, mapped->fields) << c.name;
    // Equal as JSON compares numbers by value: the kinds must match too.
    for (const auto& [k, v] : last) EXPECT_EQ(v.type(), mapped->fields.at(k).type()) << c.name << " " << k;
    EXPECT_EQ(viewed.hash, key);
    EXPECT_EQ(viewed.grain_type, mapped->grain_type);
    EXPECT_EQ(viewed.header.created_at_sec, mapped->header.created_at_sec);
  }
}

TEST(Deserialize, Getters) {
  // {"big": 2^63, "neg": -5, "half": 2.5, "three": 3, "max": 2^63-1, "t": "x"}
  auto g = deserialize_blob(
      blob("86 a3 62 69 67 cf 80 00 00 00 00 00 00 00 a3 6e 65 67 fb a4 68 61 6c 66 cb 40 04 00 00 00 00 00 00 "
           "a5 74 68 72 65 65 03 a3 6d 61 78 cf 7f ff ff ff ff ff ff ff a1 74 a1 78"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->get_i64("big"), std::nullopt);
  EXPECT_EQ(g->get_i64("neg"), -5);
  EXPECT_EQ(g->get_i64("half"), std::nullopt);
  EXPECT_EQ(g->get_i64("max"), INT64_MAX);
  EXPECT_EQ(g->get_f64("three"), 3.0);
  EXPECT_EQ(g->get_f64("big"), 9223372036854775808.0);
  EXPECT_EQ(g->get_f64("type"), std::nullopt);
  EXPECT_EQ(g->get_str("type"), "x");
  EXPECT_EQ(g->get_str("three"), std::nullopt);
  EXPECT_EQ(g->get_str("absent"), std::nullopt);
  EXPECT_EQ(g->get_i64("absent"), std::nullopt);
  EXPECT_EQ(g->get_f64("absent"), std::nullopt);
}

TEST(Deserialize, HeaderAndHash) {
  auto b = unhex("01 e8 0b a4 d2 65 53 f1 00 80");
  auto g = deserialize_blob(b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grain_type, GrainType::Skill);
  EXPECT_EQ(g->header.flags, 0xe8);
  EXPECT_EQ(g->header.namespace_hash, 0xa4d2);
  EXPECT_EQ(g->header.created_at_sec, 1'700'000'000u);
  EXPECT_EQ(g->hash, Hash::of(b));
  EXPECT_TRUE(g->fields.empty());
}

}  // namespace
