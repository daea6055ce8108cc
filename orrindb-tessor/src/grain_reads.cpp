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

// The hashes a log walk has met, in one flat table rather than a node per
// hash: a walk over a hundred thousand grains otherwise spends more on the
// set's allocations than on the reads. Open addressing over a power-of-two
// table of 8-byte slots: a hash the walk's caller kept a record of is held
// by the address of that record's digest, so the usual hash costs the
// slot alone where its digest took 32 bytes; any other (a row that named
// no grain of the type, a grain the caller passed over) is kept in a list
// beside the table, and its slot holds its place there.
class SeenHashes {
 public:
  explicit SeenHashes(size_t expected) {
    size_t n = 16;
    while (!fits(expected, n)) n *= 2;
    slots_.resize(n);
  }

  bool contains(const Hash& h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(h.bytes().data()) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) return false;
      if (same_digest(digest_of(slots_[i]), h.bytes().data())) return true;
    }
  }
  // `h`, not met before, held by `kept` (its digest's bytes, which outlive
  // the set) or, without them, by a copy of its own.
  void insert(const Hash& h, const uint8_t* kept) {
    if (!fits(count_ + 1, slots_.size())) grow();
    uint64_t slot = 0;
    if (kept) {
      slot = reinterpret_cast<uintptr_t>(kept);
    } else {
      slot = kOwn | own_.size();
      own_.push_back(h);
    }
    place(slots_, slot, slot_of(h.bytes().data()));
    ++count_;
  }

 private:
  // A slot holds nothing, the address of a kept digest (below kOwn, as
  // every address is), or kOwn with a place in own_.
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kOwn = uint64_t{1} << 63;

  // At most four fifths full: the slots are the set's whole memory, and
  // the digests spread evenly, so probe runs stay short.
  static bool fits(size_t count, size_t slots) { return count * 5 <= slots * 4; }
  // The digest's first eight bytes, as evenly spread as the digest.
  static uint64_t slot_of(const uint8_t* digest) {
    uint64_t x;
    std::memcpy(&x, digest, sizeof x);
    return x;
  }
  // Digest equality a word at a time: a call to memcmp cost more, made
  // twice or more per log row.
  static bool same_digest(const uint8_t* a, const uint8_t* b) {
    uint64_t x[4], y[4];
    static_assert(sizeof x == Hash::kSize);
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  const uint8_t* digest_of(uint64_t slot) const {
    return slot & kOwn ? own_[slot & ~kOwn].bytes().data() : reinterpret_cast<const uint8_t*>(slot);
  }
  static void place(std::vector<uint64_t>& slots, uint64_t slot, uint64_t at) {
    const size_t mask = slots.size() - 1;
    size_t i = at & mask;
    while (slots[i] != kEmpty) i = (i + 1) & mask;
    slots[i] = slot;
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2);
    for (const uint64_t slot : slots_)
      if (slot != kEmpty) place(bigger, slot, slot_of(digest_of(slot)));
    slots_ = std::move(bigger);
  }

  std::vector<uint64_t> slots_;
  std::vector<Hash> own_;
  size_t count_ = 0;
};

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

// Every text of a "derived_from" value (one text, or the texts of a list).
void add_derived(const orrindb_core::ViewedGrain& g, const orrindb_core::FieldView* d,
                 std::set<std::string, std::less<>>& out) {
  if (!d) return;
  if (d->kind == orrindb_core::FieldView::Kind::Text) {
    out.emplace(d->text);
    return;
  }
  if (d->kind != orrindb_core::FieldView::Kind::Composite) return;
  const orrindb_core::Json& v = g.composites[d->composite];
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
  }
}

// The records of one read of user grains, built blob by blob as the blobs
// arrive, so that no decoded grain outlives its own step.
class UserRecords {
 public:
  UserRecords(GrainType type, bool whole_log, const GrainSelection& sel)
      : type_(type), whole_log_(whole_log), sel_(sel) {}

  // False when the blob does not decode: the namespace read fails on it, as
  // the store's own reads do; the log walk passes over what it cannot read.
  // `kept`, when given, learns the new record's digest, or nullptr when
  // the grain made no record.
  bool take(const Hash& key, std::span<const uint8_t> blob, const uint8_t** kept = nullptr) {
    if (kept) *kept = nullptr;
    // The row's key is the content hash the store filed the blob under; a
    // key cell that was no hash (zero) is the only case left to digest.
    const bool zero_key = key == Hash{};
    auto decoded = orrindb_core::deserialize_viewed(blob, zero_key ? Hash::of(blob) : key, grain_);
    if (!decoded) {
      if (!whole_log_ && !error_) error_ = std::move(decoded.error());
      return whole_log_;
    }
    orrindb_core::ViewedGrain& g = grain_;
    if (whole_log_ && g.grain_type != type_) return true;
    // Judged on the views before anything is copied: a grain passed over
    // leaves nothing in the buffer.
    const UserGrainFacts facts = user_grain_facts(g);
    if (sel_.exclude_derived) add_derived(g, facts.derived_from, derived_);
    if (facts.namespace_ == kEngineNamespace) return true;
    const int64_t created = facts.creation_ms(g.header);
    if (sel_.since_ms && created < *sel_.since_ms) return true;
    GrainRecord& r = out_.emplace_back();
    map_user_grain_into(r, buffer_, g, facts, created, scratch_);
    // Only a digest that is the row's own key stands for it.
    if (kept && !zero_key) *kept = r.digest();
    return true;
  }

  void reserve(size_t n) { out_.reserve(n); }
  const std::optional<OrrinDbError>& error() const { return error_; }

  std::vector<GrainRecord> finish() && {
    // Engine grains count too: a user grain an engine fact derives from is
    // derived all the same. Exact text: a derived_from entry in upper case
    // names no grain here.
    if (!derived_.empty())
      std::erase_if(out_, [&](const GrainRecord& r) {
        const tessor::HashText h = r.hash();
        return derived_.contains(h.view());
      });
    // A log of many other grains reserved far more than was kept: the
    // unused tail was never touched, but the caller holds the records long.
    if (out_.capacity() > 2 * out_.size() + 1024) out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  GrainType type_;
  bool whole_log_;
  const GrainSelection& sel_;
  std::set<std::string, std::less<>> derived_;
  // Every record of the read keeps its texts and fields here.
  tessor::RecordStorage buffer_ = tessor::RecordStorage::make();
  std::vector<GrainRecord> out_;
  // Every grain is viewed into this one: its lists keep their capacity.
  orrindb_core::ViewedGrain grain_;
  MappingScratch scratch_;
  std::optional<OrrinDbError> error_;
};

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
  const uint8_t type_code = static_cast<uint8_t>(static_cast<uint8_t>(type) + 1);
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
      const auto blob = rows.blob(e);
      // The header names the type, so grains of other types are not
      // decoded; nor remembered, as no later row of the same hash (the
      // same content) can be of the type either.
      if (e.present && (blob.size() < orrindb_core::kHeaderSize || blob[2] != type_code)) continue;
      if (seen.contains(e.hash)) continue;
      // A row that names no grain still counts as the hash's first.
      seen.insert(e.hash, e.present ? each(e.hash, blob) : nullptr);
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
