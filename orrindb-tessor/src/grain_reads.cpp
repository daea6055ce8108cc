#include "orrindb-tessor/src/grain_reads.h"

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "quarn/src/statement.h"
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
  Grains candidates = ns ? TTRY(recent_ns(facade, *ns, type)) : TTRY(detail::walk_log(facade, type));
  // Engine grains count too: a user grain an engine fact derives from is
  // derived all the same.
  std::set<std::string, std::less<>> derived;
  if (sel.exclude_derived)
    for (const DeserializedGrain& g : candidates) add_derived(g, derived);
  std::vector<GrainRecord> out;
  out.reserve(candidates.size());
  for (DeserializedGrain& g : candidates) {
    const std::string space(grain_namespace(g));
    if (space == kEngineNamespace) continue;
    // Exact text: a derived_from entry in upper case names no grain here.
    if (sel.exclude_derived && derived.contains(g.hash.to_string())) continue;
    const int64_t created = creation_ms(g);
    if (sel.since_ms && created < *sel.since_ms) continue;
    out.push_back(map_user_grain(std::move(g), space, created));
  }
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

Result<std::vector<DeserializedGrain>> walk_log(const OrrinDbFacade& facade, GrainType type,
                                                const std::function<void()>& after_fetch) {
  auto log = WTRY(facade.with_store("walk_log", [](OrrinDB& s) { return s.changes_since(0, kReadLimit); }));
  // The type each stored grain's row records, read once, so that grains of
  // other types are not fetched at all. Only a shortcut: a grain missing
  // from it (or a failed read) is fetched, and what is fetched is checked
  // by its own header.
  using TypeMap = std::unordered_map<Hash, int64_t>;
  const TypeMap types = facade
                            .with_store("walk_log",
                                        [](OrrinDB& s) -> orrindb_core::Result<TypeMap> {
                                          auto rows = STORE_TRY(s.query_all("SELECT hash, gtype FROM grains"));
                                          TypeMap out;
                                          out.reserve(rows.size());
                                          for (const auto& row : rows) {
                                            auto h = row.get_value(0);
                                            auto bytes = h ? orrindb_store::v_blob(*h) : std::nullopt;
                                            auto t = orrindb_store::row_int(row, 1);
                                            if (!bytes || !t || bytes->size() != Hash::kSize) continue;
                                            out.emplace(*Hash::try_from_bytes(*bytes), *t);
                                          }
                                          return out;
                                        })
                            .value_or(TypeMap{});
  // One statement for the walk's fetches, prepared at the first and dropped
  // at the end, each use under a hold of the lock of its own; the blobs are
  // decoded with the lock released.
  std::optional<quarn::Statement> by_hash;
  std::unordered_set<Hash> seen;
  seen.reserve(log.size());
  std::vector<DeserializedGrain> out;
  const uint8_t type_code = static_cast<uint8_t>(static_cast<uint8_t>(type) + 1);
  for (const orrindb_store::OpRecord& op : log) {
    if (op.op == static_cast<int64_t>(orrindb_store::OpCode::Forget)) continue;
    if (auto t = types.find(op.hash); t != types.end() && t->second != static_cast<int64_t>(type)) continue;
    if (!seen.insert(op.hash).second) continue;
    auto blob = facade.with_store(
        "walk_log", [&](OrrinDB& s) -> orrindb_core::Result<std::optional<std::vector<uint8_t>>> {
          quarn::Statement* st =
              STORE_TRY(orrindb_store::ensure_stmt(s.runtime(), by_hash, s.conn(), "SELECT blob FROM grains WHERE hash = ?1"));
          auto rows = STORE_TRY(s.query_prepared(*st, std::tuple(orrindb_store::hash_value(op.hash))));
          if (rows.empty()) return std::nullopt;
          auto v = rows.front().get_value(0);
          return v ? orrindb_store::v_blob(*v) : std::nullopt;
        });
    if (after_fetch) after_fetch();
    // Gone since the log was read, or unreadable: left out, not an error.
    // The header names the type, so grains of other types are not decoded.
    if (!blob || !*blob || (*blob)->size() < orrindb_core::kHeaderSize || (**blob)[2] != type_code) continue;
    auto g = orrindb_core::deserialize_blob(**blob);
    if (!g || g->grain_type != type) continue;
    out.push_back(std::move(*g));
  }
  // The statement holds the store's connection: it goes under the lock.
  (void)facade.with_store("walk_log", [&](OrrinDB&) -> orrindb_core::Result<void> {
    by_hash.reset();
    return {};
  });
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
