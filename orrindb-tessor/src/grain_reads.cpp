#include "orrindb-tessor/src/grain_reads.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orrindb-store/src/grain_blobs.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/store_error.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_tessor {

using orrindb_core::DeserializedGrain;
using orrindb_core::GrainType;
using orrindb_core::Hash;
using orrindb_core::OrrinDbError;
using orrindb_store::OrrinDB;
using tessor::GrainRecord;
using tessor::GrainSelection;
using tessor::Result;

namespace {

using Grains = std::vector<DeserializedGrain>;
using orrindb_store::GrainBlobs;

// The user-grain types a read may name, by their exact names.
std::optional<GrainType> user_type(std::string_view name) {
  static constexpr std::pair<std::string_view, GrainType> kUserTypes[] = {
      {"fact", GrainType::Fact}, {"event", GrainType::Event}, {"tool", GrainType::Tool},
      {"observation", GrainType::Observation}, {"goal", GrainType::Goal}, {"skill", GrainType::Skill},
  };
  for (const auto& [n, t] : kUserTypes)
    if (n == name) return t;
  return std::nullopt;
}

// One recent-grains read of a namespace, superseded grains included.
Result<Grains> recent_ns(const OrrinDbFacade& facade, std::string_view ns, GrainType type) {
  return WTRY(facade.with_store("recent_ns", [&](OrrinDB& s) { return s.recent_inner(ns, type, kReadLimit, false); }));
}

// Every text of a "derived_from" field (one text, or the texts of a list).
void add_derived(const DeserializedGrain& g, std::set<std::string, std::less<>>& out) {
  const orrindb_core::Json* d = g.get("derived_from");
  if (!d) return;
  if (d->is_string()) {
    out.insert(d->get<std::string>());
  } else if (d->is_array()) {
    for (const auto& e : *d)
      if (e.is_string()) out.insert(e.get<std::string>());
  }
}

Result<std::vector<GrainRecord>> read_user_type(const OrrinDbFacade& facade, GrainType type,
                                                std::optional<std::string_view> ns, const GrainSelection& sel) {
  // The blobs come in one buffer and are decoded one at a time with the
  // lock released, each straight into its record: no decoded grain outlives
  // its own step.
  const GrainBlobs candidates =
      ns ? WTRY(facade.with_store("recent_ns",
                                  [&](OrrinDB& s) { return orrindb_store::namespace_blobs(s, *ns, type, kReadLimit); }))
         : TTRY(detail::walk_log(facade, type));
  // Engine grains count too: a user grain an engine fact derives from is
  // derived all the same. Records of derived grains are dropped once every
  // candidate has been seen.
  std::set<std::string, std::less<>> derived;
  std::vector<GrainRecord> out;
  out.reserve(candidates.entries.size());
  for (const GrainBlobs::Entry& e : candidates.entries) {
    auto decoded = orrindb_core::deserialize_blob(candidates.blob(e));
    if (!decoded) {
      // The namespace read fails on a blob that does not decode, as the
      // store's own reads do; the log walk passes over what it cannot read.
      if (ns) return std::unexpected(we(decoded.error()));
      continue;
    }
    DeserializedGrain& g = *decoded;
    if (!ns && g.grain_type != type) continue;
    if (sel.exclude_derived) add_derived(g, derived);
    const std::string_view space = grain_namespace(g);
    if (space == kEngineNamespace) continue;
    const int64_t created = creation_ms(g);
    if (sel.since_ms && created < *sel.since_ms) continue;
    // The namespace is read before the fields move into the record.
    out.push_back(map_user_grain(std::move(g), space, created));
  }
  // Exact text: a derived_from entry in upper case names no grain here.
  if (!derived.empty()) std::erase_if(out, [&](const GrainRecord& r) { return derived.contains(r.hash); });
  return out;
}

Result<std::vector<GrainRecord>> read_recommendations(const OrrinDbFacade& facade, const GrainSelection& sel) {
  Grains facts = TTRY(recent_ns(facade, kEngineNamespace, GrainType::Fact));
  std::vector<GrainRecord> out;
  for (const DeserializedGrain& g : facts) {
    if (g.get_str("relation") != kRecommendationRelation) continue;
    auto object = engine_object(g);
    if (!object) continue;
    const int64_t created = creation_ms(g);
    if (sel.since_ms && created < *sel.since_ms) continue;
    out.push_back(tessor_record(g.hash.to_string(), kRecommendationType, created, std::move(*object)));
  }
  return out;
}

}  // namespace

tessor::SubstrateCapabilities caps(const OrrinDbFacade& facade) {
  // Two probes, each under its own hold of the lock; a closed store answers
  // false to both.
  auto telemetry = facade.with_store("caps", [](OrrinDB& s) -> orrindb_core::Result<bool> {
    const auto* t = s.telemetry();
    return t != nullptr && t->mode() != orrindb_store::telemetry::TelemetryMode::Off;
  });
  auto embeddings = facade.with_store(
      "caps", [](OrrinDB& s) -> orrindb_core::Result<bool> { return s.declared_embedding().has_value(); });
  return {.forks = true, .telemetry = telemetry.value_or(false), .embeddings = embeddings.value_or(false)};
}

namespace detail {

Result<GrainBlobs> walk_log(const OrrinDbFacade& facade, GrainType type, int64_t batch,
                            const std::function<void()>& after_fetch) {
  // The log as it stands now bounds the walk: what is logged later is not
  // walked, as a read of the whole log up front would not see it.
  const int64_t upto = WTRY(facade.with_store("walk_log", [](OrrinDB& s) { return orrindb_store::log_bound(s, kReadLimit); }));
  // The log rows come in batches, each one statement under a hold of the
  // lock of its own, joined to the grains as they stand at that moment: a
  // grain forgotten by another writer before its batch is read is missing.
  std::unordered_set<Hash> seen;
  GrainBlobs out;
  const uint8_t type_code = static_cast<uint8_t>(static_cast<uint8_t>(type) + 1);
  for (int64_t after = 0; after < upto;) {
    const GrainBlobs rows = WTRY(facade.with_store(
        "walk_log", [&](OrrinDB& s) { return orrindb_store::log_blobs(s, after, upto, type, std::max<int64_t>(batch, 1)); }));
    if (after_fetch) after_fetch();
    for (const GrainBlobs::Entry& e : rows.entries) {
      if (!seen.insert(e.hash).second || !e.present) continue;
      // The header names the type, so grains of other types are not decoded.
      const auto blob = rows.blob(e);
      if (blob.size() < orrindb_core::kHeaderSize || blob[2] != type_code) continue;
      out.entries.push_back({.hash = e.hash, .offset = out.bytes.size(), .size = blob.size(), .present = true});
      out.bytes.insert(out.bytes.end(), blob.begin(), blob.end());
    }
    if (rows.entries.size() < static_cast<size_t>(std::max<int64_t>(batch, 1))) break;
    after = rows.last_op_seq;
  }
  return out;
}

}  // namespace detail

Result<std::vector<GrainRecord>> grains_of_type(const OrrinDbFacade& facade, std::string_view grain_type,
                                                std::optional<std::string_view> namespace_,
                                                const GrainSelection& selection) {
  if (grain_type == kRecommendationType) return read_recommendations(facade, selection);
  if (auto type = user_type(grain_type)) return read_user_type(facade, *type, namespace_, selection);
  return substrate_err("unsupported grain type " + tessor::quoted_form(grain_type));
}

Result<std::optional<GrainRecord>> grain(const OrrinDbFacade& facade, std::string_view hash) {
  const Hash h = WTRY(Hash::from_hex(hash));
  auto got = facade.with_store("grain", [&](OrrinDB& s) { return s.get(h); });
  if (!got) {
    // The store's get answers a hash it does not hold with exactly this
    // error; every other failure is a failure.
    const OrrinDbError& e = got.error();
    if (e.is(OrrinDbError::Kind::GrainNotFound) && e.hash() == h) return std::nullopt;
    return std::unexpected(we(e));
  }
  const DeserializedGrain& g = *got;
  const int64_t created = creation_ms(g);
  const auto relation = g.get_str("relation");
  const std::string_view type = relation == kAuditRelation            ? kAuditType
                                : relation == kRecommendationRelation ? kRecommendationType
                                                                      : std::string_view();
  if (!type.empty()) {
    // The relation decides, not the namespace.
    if (auto object = engine_object(g)) return tessor_record(std::string(hash), type, created, std::move(*object));
  }
  return map_user_grain(g, grain_namespace(g), created);
}

}  // namespace orrindb_tessor
