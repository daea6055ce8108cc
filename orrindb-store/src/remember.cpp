// Remember: a piece of content kept as an observation, and the facts drawn
// from it kept as facts that name the observation as their source. The
// observation and its facts are one batch, so they are stored together or
// not at all: a fact that fails cannot leave behind an observation whose
// hash the caller never learns and would store again on a retry.
#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "orrindb-store/src/encoded_grain.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {

namespace {

// Below 0 becomes 0 and above 1 becomes 1; NaN stays NaN for the fact's
// encoding to refuse.
double clamp_unit(double c) {
  if (c < 0.0) return 0.0;
  if (c > 1.0) return 1.0;
  return c;
}

}  // namespace

Result<Remembered> OrrinDB::remember(std::string_view ns, std::string_view content, std::string_view observer,
                                     const FactSource& extractor) {
  orrindb_core::Observation obs{std::string(observer), "llm"};
  obs.common.namespace_ = std::string(ns);
  obs.common.context = orrindb_core::Json{{"content", std::string(content)}};
  // Encoded once: the facts name this encoding's hash, so it is the one
  // stored.
  const EncodedGrain observation(STORE_TRY(obs.serialize_dyn()));
  const std::string source = observation.hash().to_string();

  std::vector<orrindb_core::Fact> facts;
  if (extractor) {
    for (FactDraft& d : extractor(content)) {
      orrindb_core::Fact& f = facts.emplace_back(std::move(d.subject), std::move(d.relation), std::move(d.object));
      f.common.confidence = clamp_unit(d.confidence);
      f.common.namespace_ = std::string(ns);
      f.common.derived_from = source;
      f.common.source_type = "derived";
    }
  }
  std::vector<const orrindb_core::AddableDyn*> items;
  items.reserve(facts.size() + 1);
  items.push_back(&observation);
  for (const auto& f : facts) items.push_back(&f);
  std::vector<Hash> hashes = STORE_TRY(add_batch_inner(items));

  Remembered out{.observation = hashes.front(), .facts = {}};
  out.facts.assign(hashes.begin() + 1, hashes.end());
  return out;
}

}  // namespace orrindb_store
