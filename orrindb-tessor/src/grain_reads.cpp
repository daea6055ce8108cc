#include "orrindb-tessor/src/grain_reads.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "orrindb-store/src/grain_blobs.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/store_error.h"
#include "orrindb-tessor/src/user_records.h"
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
using detail::SeenHashes;
using detail::UserRecords;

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

Result<std::vector<GrainRecord>> read_user_type(const OrrinDbFacade& facade, GrainType type,
                                                std::optional<std::string_view> ns, const GrainSelection& sel) {
  UserRecords records(type, !ns, sel);
  if (ns) {
    // Newest first, a page of blobs per hold of the lock, each page decoded
    // with the lock released into one reused buffer: the blobs of the whole
    // namespace are never held at once. A grain added meanwhile has a
    // higher sequence than every page and is not read.
    GrainBlobs page;
    std::optional<int64_t> before;
    for (int64_t read = 0; read < kReadLimit;) {
      const int64_t want = std::min(detail::kLogBatch, kReadLimit - read);
      int64_t seq_bound = 0;
      WTRY(facade.with_store("recent_ns", [&](OrrinDB& s) {
        seq_bound = s.next_seq() - 1;
        return orrindb_store::namespace_blobs_into(s, *ns, type, before, want, page);
      }));
      // No more grains than sequences handed out so far: reserving that
      // bound once spares the records' regrowth, each doubling of which
      // moves every record made so far (the log walk reserves likewise; an
      // untouched tail costs no memory, and finish trims a large one).
      if (!before && page.entries.size() == static_cast<size_t>(want))
        records.reserve(static_cast<size_t>(std::clamp<int64_t>(seq_bound, 0, kReadLimit)));
      for (const GrainBlobs::Entry& e : page.entries)
        if (e.present && !records.take(e.hash, page.blob(e))) return std::unexpected(we(*records.error()));
      if (page.entries.size() < static_cast<size_t>(want)) break;
      read += want;
      before = page.last_op_seq;
    }
  } else {
    // The log's length bounds the records: reserving it spares the copies
    // and the doubled peak of a growing vector of a hundred thousand records.
    TTRY(detail::walk_log(
        facade, type,
        [&](const Hash& h, std::span<const uint8_t> blob) {
          const uint8_t* kept = nullptr;
          records.take(h, blob, &kept);
          return kept;
        },
        detail::kLogBatch, {},
        [&](int64_t rows) { records.reserve(static_cast<size_t>(std::clamp<int64_t>(rows, 0, kReadLimit))); }));
  }
  return std::move(records).finish();
}

Result<std::vector<GrainRecord>> read_recommendations(const OrrinDbFacade& facade, const GrainSelection& sel) {
  Grains facts = TTRY(recent_ns(facade, kEngineNamespace, GrainType::Fact));
  auto buffer = tessor::RecordStorage::make();
  std::vector<GrainRecord> out;
  for (const DeserializedGrain& g : facts) {
    if (g.get_str("relation") != kRecommendationRelation) continue;
    auto object = engine_object(g);
    if (!object) continue;
    const int64_t created = creation_ms(g);
    if (sel.since_ms && created < *sel.since_ms) continue;
    out.push_back(tessor_record(buffer, g.hash.to_string(), kRecommendationType, created, *object));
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

Result<void> walk_log(const OrrinDbFacade& facade, GrainType type, const LoggedBlob& each, int64_t batch,
                      const std::function<void()>& after_fetch, const std::function<void(int64_t)>& on_bound) {
  // The log as it stands now bounds the walk: what is logged later is not
  // walked, as a read of the whole log up front would not see it.
  const int64_t upto = WTRY(facade.with_store("walk_log", [](OrrinDB& s) -> orrindb_core::Result<int64_t> {
    // The walk covers log rows above 0, at most one per sequence: when the
    // last sequence is within the read bound, so is every row the walk can
    // meet, and the last sequence is the bound. Only a longer log pays for
    // counting its first rows.
    const int64_t last = STORE_TRY(s.query_i64("SELECT max(op_seq) FROM oplog"));
    if (last <= kReadLimit) return last;
    return orrindb_store::log_bound(s, kReadLimit);
  }));
  // The log rows come in batches, each one statement under a hold of the
  // lock of its own, joined to the grains as they stand at that moment: a
  // grain forgotten by another writer before its batch is read is missing.
  if (on_bound) on_bound(upto);
  SeenHashes seen(static_cast<size_t>(std::clamp<int64_t>(upto, 0, kReadLimit)));
  const int64_t rows_per_batch = std::max<int64_t>(batch, 1);
  // One buffer serves every batch: freeing a large buffer per batch made the
  // allocator sweep its free lists each time.
  GrainBlobs rows;
  for (int64_t after = 0; after < upto;) {
    WTRY(facade.with_store("walk_log", [&](OrrinDB& s) {
      return orrindb_store::log_blobs_into(s, after, upto, type, rows_per_batch, rows);
    }));
    if (after_fetch) after_fetch();
    for (const GrainBlobs::Entry& e : rows.entries) {
      // Only a grain of the type comes with its blob, the read judging the
      // type by the blob's header, so no other is decoded.
      if (seen.contains(e.hash)) continue;
      // A row that names no grain still counts as the hash's first.
      seen.insert(e.hash, e.present ? each(e.hash, rows.blob(e)) : nullptr);
    }
    if (rows.entries.size() < static_cast<size_t>(rows_per_batch)) break;
    after = rows.last_op_seq;
  }
  return {};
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
    if (auto object = engine_object(g))
      return tessor_record(tessor::RecordStorage::make(), hash, type, created, *object);
  }
  return map_user_grain(tessor::RecordStorage::make(), g, created);
}

}  // namespace orrindb_tessor
