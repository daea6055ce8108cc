#include "tests/orrindb-core/corpus_cases.h"

#include "orrindb-core/grain_map.h"

namespace grain_corpus {

namespace {
using namespace orrindb_core;

Result<SerializedGrain> fact(const GrainCommon& c) {
  return serialize_grain(GrainType::Fact, c, [](GrainMap& m) {
    m.put("s").text("subject");
    m.put("r").text("relation");
    m.put("o").text("object");
  });
}

GrainCommon every_common_field() {
  GrainCommon c;
  c.namespace_ = "cafe\xcc\x81";
  c.user_id = "user-1";
  c.author_did = "did:example:author";
  c.origin_did = "did:example:origin";
  c.origin_namespace = "elsewhere";
  c.source_type = "inferred";
  c.derived_from = std::string(64, 'a');
  c.superseded_by = std::string(64, 'b');
  c.verification_status = "verified";
  c.embedding_text = "what the grain is about";
  c.confidence = 0.75;
  c.importance = 0.5;
  c.consolidation_level = 3;
  c.created_at = 1'700'000'000'123;
  c.temporal_type = TemporalType::Event;
  c.valid_from = -86'400'000;
  c.valid_to = 4'102'444'800'000;
  c.system_valid_from = 1;
  c.system_valid_to = 2;
  c.structural_tags = {"pii:email", "reg:gdpr", "e\xcc\x81t\xc3\xa9"};
  c.content_refs = {{"file:///a.png", "image", "image/png", 1 << 20, "sha256:00", Json({{"w", 640}, {"h", 480}})},
                    {.uri = "https://example.com/b"}};
  c.embedding_refs = {{"vec-1", "mini", 384, "text", "cosine"}, {.vector_id = "vec-2"}};
  c.related_to = {{std::string(64, 'c'), "supports", 0.9}, {std::string(64, 'd'), "refutes"}};
  c.invalidation_policy = InvalidationPolicy{"locked", 1'800'000'000'000, std::vector<std::string>{"did:a", "did:b"},
                                             "soft", "legal hold", "namespace", 2};
  c.context = Json({{"int:base_url", "https://api.example.com"},
                    {"subject", "ctx subject"},
                    {"nested", {{"subject", 1}, {"int:timezone", "UTC"}}},
                    {"e\xcc\x81", "decomposed"}});
  c.extra_fields = {{"priority", "high"}, {"sensor", "thermo\xcc\x81"}, {"subject", "never stored"}};
  return c;
}

std::vector<Case> make() {
  std::vector<Case> v;
  v.push_back({"minimal fact",
               [] {
                 GrainCommon c;
                 c.created_at = 0;
                 return fact(c);
               },
               {{"type", "fact"},
                {"subject", "subject"},
                {"relation", "relation"},
                {"object", "object"},
                {"confidence", 1.0},
                {"created_at", 0}}});
  v.push_back({"every common field", [] { return fact(every_common_field()); },
               {{"type", "fact"},
                {"subject", "subject"},
                {"relation", "relation"},
                {"object", "object"},
                {"namespace", "caf\xc3\xa9"},
                {"user_id", "user-1"},
                {"author_did", "did:example:author"},
                {"origin_did", "did:example:origin"},
                {"origin_namespace", "elsewhere"},
                {"source_type", "inferred"},
                {"derived_from", std::string(64, 'a')},
                {"superseded_by", std::string(64, 'b')},
                {"verification_status", "verified"},
                {"embedding_text", "what the grain is about"},
                {"confidence", 0.75},
                {"importance", 0.5},
                {"consolidation_level", 3},
                {"created_at", 1'700'000'000'123},
                {"temporal_type", "event"},
                {"valid_from", -86'400'000},
                {"valid_to", 4'102'444'800'000},
                {"system_valid_from", 1},
                {"system_valid_to", 2},
                {"structural_tags", {"pii:email", "reg:gdpr", "\xc3\xa9t\xc3\xa9"}},
                {"content_refs",
                 {{{"ck", "sha256:00"},
                   {"m", "image"},
                   {"md", {{"h", 480}, {"w", 640}}},
                   {"mt", "image/png"},
                   {"sz", 1 << 20},
                   {"u", "file:///a.png"}},
                  {{"u", "https://example.com/b"}}}},
                {"embedding_refs",
                 {{{"di", "cosine"}, {"dm", 384}, {"mo", "mini"}, {"ms", "text"}, {"vi", "vec-1"}}, {{"vi", "vec-2"}}}},
                {"related_to",
                 {{{"h", std::string(64, 'c')}, {"rl", "supports"}, {"w", 0.9}},
                  {{"h", std::string(64, 'd')}, {"rl", "refutes"}}}},
                {"invalidation_policy",
                 {{"authorized", {"did:a", "did:b"}},
                  {"fallback_mode", "soft"},
                  {"locked_until", 1'800'000'000'000},
                  {"mode", "locked"},
                  {"protection_reason", "legal hold"},
                  {"scope", "namespace"},
                  {"threshold", 2}}},
                {"context",
                 {{"int:base_url", "https://api.example.com"},
                  {"s", "ctx subject"},
                  {"nested", {{"subject", 1}, {"int:timezone", "UTC"}}},
                  {"\xc3\xa9", "decomposed"}}},
                {"priority", "high"},
                {"sensor", "therm\xc3\xb3"}}});
  return v;
}

}  // namespace

const std::vector<Case>& cases() {
  static const std::vector<Case> all = make();
  return all;
}

}  // namespace grain_corpus
