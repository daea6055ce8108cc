// Writes a corpus of grain blobs for the independent check in
// tests/python/test_grain_corpus.py, which re-reads every payload with
// another MessagePack implementation.
//
//   grain_corpus <dir>   writes <dir>/manifest.jsonl and <dir>/field_map.json
//
// One manifest line per blob: {"name", "blob" (hex), "hash" (hex)} and, where
// the decoded entries are known, "expected" (full field names, as the reader
// gives them back).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "orrindb-core/fact.h"
#include "orrindb-core/field_map.h"
#include "orrindb-core/grain_common.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/registry.h"
#include "orrindb-core/serialize.h"
#include "tests/orrindb-core/corpus_cases.h"

namespace {
using namespace orrindb_core;

// Works from the inside out: an empty container is wrapped depth - 1 times, so nested(3, false)
// gives [[[]]]. A depth of 1 or less gives one empty container.
Json nested(int depth, bool objects) {
  Json v = objects ? Json::object() : Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      outer["k" + std::to_string(i % 7)] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

Json number_boundaries() {
  Json a = Json::array();
  // Neighbouring values sit on either side of a change in MessagePack integer width: 127 fits in a
  // single byte, 128 needs a type byte as well. The last two exceed INT64_MAX, so they need an
  // unsigned type.
  for (uint64_t u : {0ull, 1ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull,
                     9223372036854775807ull, 9223372036854775808ull, 18446744073709551615ull})
    a.push_back(u);
  // The list type is spelled out because the literals mix int with wider types, which a bare
  // braced list in a range-for cannot deduce. -32 is the last one-byte negative in MessagePack.
  for (int64_t i : std::initializer_list<int64_t>{-1, -32, -33, -128, -129, -32768, -32769, -2147483648LL,
                                                  -2147483649LL, INT64_MIN})
    a.push_back(i);
  // Covers the sign of zero, a whole number held as a double, the smallest subnormal and the
  // largest finite double.
  for (double d : {0.0, -0.0, 0.5, 1.0, -2.5, 1e300, -1e-300, 5e-324, 1.7976931348623157e308}) a.push_back(d);
  a.push_back(true);
  a.push_back(false);
  a.push_back(nullptr);
  return a;
}

Json length_boundaries() {
  Json o = Json::object();
  // MessagePack string headers change after 31, 255 and 65535 bytes; the array and map headers
  // below change after 15 and 65535 entries.
  for (size_t n : {0, 1, 31, 32, 255, 256, 65535, 65536}) o["s" + std::to_string(n)] = std::string(n, 'x');
  for (size_t n : {15, 16, 65535, 65536}) o["a" + std::to_string(n)] = Json(std::vector<int>(n, 1));
  for (int n : {15, 16, 65536}) {
    Json m = Json::object();
    // Starting at 1000000 keeps all keys seven digits long, so their text order matches their
    // numeric order.
    for (int i = 0; i < n; ++i) m[std::to_string(1000000 + i)] = i;
    o["m" + std::to_string(n)] = std::move(m);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grain_corpus <dir>\n";
    return 2;
  }
  std::string dir = argv[1];
  std::ofstream manifest(dir + "/manifest.jsonl");
  size_t written = 0;
  // The first grain that fails to serialize ends the run with status 1. A null expected leaves
  // that entry out of the manifest line.
  auto emit = [&](const std::string& name, const Result<SerializedGrain>& g, const Json* expected) {
    if (!g) {
      std::cerr << name << ": " << g.error() << "\n";
      std::exit(1);
    }
    Json line = {{"name", name}, {"blob", to_hex(g->blob)}, {"hash", g->hash.to_string()}};
    if (expected) line["expected"] = *expected;
    manifest << line.dump() << "\n";
    ++written;
  };
  auto fact = [](const GrainCommon& c) {
    Fact f("subject", "relation", "object");
    f.common = c;
    return serialize_grain(f);
  };

  GrainCommon at0;
  at0.created_at = 0;
  // The empty callback adds no fields of its own, so these blobs differ by type alone.
  for (int t = 0; t < kGrainTypeCount; ++t)
    emit(std::string("type ") + std::string(as_str(static_cast<GrainType>(t))),
         serialize_grain(static_cast<GrainType>(t), at0, [](GrainMap&) {}), nullptr);

  auto with_context = [&](const std::string& name, Json ctx) {
    GrainCommon c = at0;
    c.context = std::move(ctx);
    emit(name, fact(c), nullptr);
  };
  with_context("deepest arrays", nested(254, false));
  with_context("deep objects", nested(200, true));
  with_context("number boundaries", number_boundaries());
  with_context("length boundaries", length_boundaries());
  with_context("decomposed texts", Json({{"cafe\xcc\x81", {"e\xcc\x81", "A\xcc\x8a", "\xe1\x84\x80\xe1\x85\xa1"}},
                                         {"\xc3\xa9", "composed key collides"}}));

  GrainCommon extras = at0;
  extras.extra_fields = {{"int", -33}, {"uint", 128}, {"float", 0.1}, {"n", nullptr}};
  emit("extra fields", fact(extras), nullptr);

  // Only these blobs carry expected entries; each grain is serialized here, when its callable is
  // invoked.
  for (const auto& c : grain_corpus::cases()) emit(c.name, c.grain(), &c.expected);

  Json pairs = Json::array();
  for (const auto& p : FIELD_MAP.pairs()) pairs.push_back({p.full, p.key});
  std::ofstream(dir + "/field_map.json") << Json({{"pairs", pairs}}).dump() << "\n";
  std::cout << written << " blobs\n";
  return 0;
}
