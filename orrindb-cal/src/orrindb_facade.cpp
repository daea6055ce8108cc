/*
 * Implements the facade through which callers read and write one store. Store work goes through
 * LockedStore::run(), which holds the lock for one operation and turns exceptions into errors;
 * lists are filtered or converted after the lock is released, inside no_throw(). Writes build a
 * grain from JSON and hand it to a sink that decides how it is stored, or collects it for a batch.
 * Load warnings are kept apart in a list with its own mutex, and a failure to record one is
 * dropped.
 */
#include "orrindb-cal/src/orrindb_facade.h"

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/errors.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"

namespace orrindb_cal {

using orrindb_core::AddableDyn;
using orrindb_core::DeserializedGrain;
using orrindb_core::Err;
using orrindb_core::OrrinDbError;
using orrindb_store::OrrinDB;

namespace {

constexpr uint64_t kDefaultRecallLimit = 16;
constexpr uint64_t kMaxRecallLimit = 1000;
// The store is asked for this many times the hits wanted, so that the
// filters applied after the lock is released seldom leave too few.
constexpr uint64_t kRecallOverfetch = 4;

constexpr std::string_view kRecallNeedsAnchor =
    "RECALL needs a subject filter, a free-text (LIKE) query, or a specific grain type with RECENT/LIMIT";

// A field that get_str() does not give counts as different, so a filter on it drops the grain.
bool text_field_equals(const DeserializedGrain& g, std::string_view key, const std::string& want) {
  auto v = g.get_str(key);
  return v && *v == want;
}

// The filters the store's search does not apply, in this order.
bool keep_hit(const DeserializedGrain& g, const RecallParams& p, bool newest_first) {
  // The hybrid search is handed the relation itself, while recent_inner() is not, so the relation
  // is checked here for the newest-first path alone.
  if (newest_first && p.relation && !text_field_equals(g, "relation", *p.relation)) return false;
  if (p.object && !text_field_equals(g, "object", *p.object)) return false;
  if (p.grain_type && g.grain_type != *p.grain_type) return false;
  // Both time bounds are inclusive. A missing created_at counts as 0, so it fails a positive
  // created_since and passes a created_until of 0 or more; a missing confidence counts as 0.0 and
  // fails a minimum above that.
  const int64_t created_at = g.get_i64("created_at").value_or(0);
  if (p.created_since && created_at < *p.created_since) return false;
  if (p.created_until && created_at > *p.created_until) return false;
  if (p.min_confidence && g.get_f64("confidence").value_or(0.0) < *p.min_confidence) return false;
  return true;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

OrrinDbFacade::OrrinDbFacade(std::unique_ptr<OrrinDB> store, std::optional<std::string> default_namespace)
    : default_namespace_(std::move(default_namespace)), active_user_(std::nullopt), store_(std::move(store)) {}

OrrinDbFacade::~OrrinDbFacade() = default;

// ---- Reads

Result<std::vector<SearchHit>> OrrinDbFacade::recall(const RecallParams& p) const {
  return no_throw("recall", [&]() -> Result<std::vector<SearchHit>> {
    const std::string ns = p.namespace_ ? *p.namespace_ : default_namespace_ ? *default_namespace_ : "shared";
    // No limit gives 16 and a fetch of 64; 5000 is cut to 1000 and fetches 4000; 0 gives an empty
    // result.
    const uint64_t n = p.limit ? std::min(*p.limit, kMaxRecallLimit) : kDefaultRecallLimit;
    // Without a subject or query text there is nothing to search by, so the newest grains are
    // listed instead, and that needs a grain type. A relation or object alone is refused.
    const bool newest_first = !p.subject && !p.query_text;
    if (newest_first && !p.grain_type) return Err(OrrinDbError::validation(std::string(kRecallNeedsAnchor)));

    auto grains = store_.run("recall", [&](OrrinDB& s) {
      if (newest_first)
        return s.recent_inner(ns, p.grain_type, static_cast<int64_t>(kRecallOverfetch * n),
                              p.exclude_superseded.value_or(true));
      const orrindb_store::RecallTuning tuning{.diversity_lambda = p.diversity,
                                               .expand = p.query_expansion.value_or(false),
                                               .rerank = p.rerank.has_value()};
      return s.recall_hybrid_tuned(ns, view(p.subject), view(p.relation), view(p.query_text), kRecallOverfetch * n,
                                   tuning);
    });
    if (!grains) return Err(std::move(grains.error()));

    std::vector<SearchHit> hits;
    // Keeps the store's order, which carries the ranking, as the score is a constant 1.0. If the
    // filters drop more than the overfetch covers, fewer than n hits come back: no second fetch is
    // made.
    for (auto& g : *grains) {
      if (hits.size() >= n) break;
      if (!keep_hit(g, p, newest_first)) continue;
      hits.push_back(SearchHit{.grain = std::move(g), .score = 1.0, .explanation = {}, .score_breakdown = {}});
    }
    return hits;
  });
}

Result<bool> OrrinDbFacade::exists(const Hash& hash) const {
  return store_.run("exists", [&](OrrinDB& s) { return s.has_grain(hash); });
}

Result<std::optional<DeserializedGrain>> OrrinDbFacade::get(const Hash& hash) const {
  return store_.run("get", [&](OrrinDB& s) -> Result<std::optional<DeserializedGrain>> {
    auto g = s.get(hash);
    if (g) return std::move(*g);
    // A missing grain is an ordinary answer here, an empty optional; other failures stay errors.
    if (g.error().is(OrrinDbError::Kind::GrainNotFound)) return std::nullopt;
    return Err(std::move(g.error()));
  });
}

Result<uint64_t> OrrinDbFacade::count() const {
  return store_.run("count", [&](OrrinDB& s) { return s.count(); });
}

Result<std::vector<VersionEntry>> OrrinDbFacade::get_history(std::string_view ns, std::string_view subject,
                                                             std::string_view relation) const {
  auto entries = store_.run("get_history", [&](OrrinDB& s) { return s.history(ns, subject, relation); });
  if (!entries) return Err(std::move(entries.error()));
  // Runs after the lock is released and needs its own guard, since building the list can throw
  // outside run().
  return no_throw("get_history", [&]() -> Result<std::vector<VersionEntry>> {
    std::vector<VersionEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries)
      out.push_back(VersionEntry{.hash = e.hash,
                                 .object = std::move(e.object),
                                 .created_at = e.created_at,
                                 .confidence = e.confidence,
                                 .superseded_by = e.superseded_by});
    return out;
  });
}

Result<std::vector<ForkGroupInfo>> OrrinDbFacade::open_forks() const {
  auto groups = store_.run("open_forks", [&](OrrinDB& s) { return s.open_forks(); });
  if (!groups) return Err(std::move(groups.error()));
  return no_throw("open_forks", [&]() -> Result<std::vector<ForkGroupInfo>> {
    std::vector<ForkGroupInfo> out;
    out.reserve(groups->size());
    for (auto& g : *groups) {
      ForkGroupInfo info{.namespace_ = std::move(g.ns),
                         .subject = std::move(g.subject),
                         .relation = std::move(g.relation),
                         .heads = {}};
      for (const Hash& h : g.heads) info.heads.push_back(h.to_string());
      out.push_back(std::move(info));
    }
    return out;
  });
}

std::optional<std::string> OrrinDbFacade::default_namespace() const {
  // Copying the string can throw; the fallback then looks the same as having no default namespace.
  return no_throw_or(std::optional<std::string>{}, [&] { return default_namespace_; });
}

std::optional<std::string> OrrinDbFacade::active_user() const {
  return no_throw_or(std::optional<std::string>{}, [&] { return active_user_; });
}

void OrrinDbFacade::note_assembly_budget(bool overflowed) const {
  // A lost budget sample must never fail the assembly it describes.
  (void)store_.run("note_assembly_budget", [&](OrrinDB& s) -> Result<void> {
    auto* telemetry = s.telemetry();
    if (!telemetry) return {};
    return telemetry->note_budget(s.runtime(), overflowed);
  });
}

// ---- Writes

Result<Hash> OrrinDbFacade::cal_add(std::string_view grain_type, const Json& fields) const {
  // The grain is built inside the locked operation, so an exception from building or storing takes
  // the rollback path of run().
  return store_.run("cal_add", [&](OrrinDB& s) { return build_grain_from_json(grain_type, fields, AddSink(s)); });
}

Result<Hash> OrrinDbFacade::cal_supersede(const Hash& old_hash, std::string_view grain_type, const Json& fields) const {
  return store_.run("cal_supersede",
                    [&](OrrinDB& s) { return build_grain_from_json(grain_type, fields, SupersedeSink(s, old_hash)); });
}

Result<NovelAdd> OrrinDbFacade::cal_add_if_novel(std::string_view grain_type, const Json& fields) const {
  return store_.run("cal_add_if_novel",
                    [&](OrrinDB& s) { return build_grain_from_json(grain_type, fields, AddIfNovelSink(s)); });
}

Result<std::vector<Hash>> OrrinDbFacade::cal_add_batch(std::span<const AddBatchItem> items) const {
  return no_throw("cal_add_batch", [&]() -> Result<std::vector<Hash>> {
    // The whole batch is built before the lock is taken, so the first item that cannot be built
    // ends the call with nothing written.
    std::vector<AnyGrain> grains;
    grains.reserve(items.size());
    for (const auto& [grain_type, fields] : items) {
      auto built = build_grain_from_json(grain_type, fields, CollectSink(grains));
      if (!built) return Err(std::move(built.error()));
    }
    // Pointers are taken in a second pass, once grains has stopped growing, as growth would move
    // its elements. grains must live until the batch call returns.
    std::vector<const AddableDyn*> refs;
    refs.reserve(grains.size());
    for (const auto& g : grains) refs.push_back(&as_addable(g));
    return store_.run("cal_add_batch", [&](OrrinDB& s) { return s.add_batch_inner(refs); });
  });
}

Result<void> OrrinDbFacade::cal_delete(const Hash& hash) const {
  return store_.run("cal_delete", [&](OrrinDB& s) { return s.forget(hash); });
}

// ---- Meta warnings

void OrrinDbFacade::append_meta_warning(std::string_view kind, std::string_view name,
                                        std::string_view error_text) const {
  // Losing a warning is better than failing the load that reports it.
  (void)no_throw("note_meta_warning", [&]() -> Result<void> {
    std::string text = fmt::format(
        "{} \"{}\" is in the file but could not be loaded ({}); it is not available in this process and will be "
        "lost if you overwrite it",
        kind, name, error_text);
    // The text is already formatted, so the lock covers just the append. This mutex is not the
    // store's, so recording a warning does not wait for a store operation.
    std::lock_guard<std::mutex> lock(warnings_mutex_);
    meta_warnings_.push_back(std::move(text));
    return {};
  });
}

void OrrinDbFacade::note_meta_warning(std::string_view name, const CalError& error) const {
  (void)no_throw("note_meta_warning", [&]() -> Result<void> {
    // error.to_string() can throw before append_meta_warning() reaches its own guard, hence the
    // outer one, as in the two overloads below that take an error object.
    append_meta_warning("template", name, error.to_string());
    return {};
  });
}

void OrrinDbFacade::note_meta_warning(std::string_view name, std::string_view refusal) const {
  append_meta_warning("saved query", name, refusal);
}

void OrrinDbFacade::note_meta_warning(std::string_view kind, const OrrinDbError& error) const {
  (void)no_throw("note_meta_warning", [&]() -> Result<void> {
    // This overload gets no name, so * fills its place in the text.
    append_meta_warning(kind, "*", error.to_string());
    return {};
  });
}

void OrrinDbFacade::note_meta_warning(std::string_view kind, std::string_view name,
                                      const JsonReadError& error) const {
  (void)no_throw("note_meta_warning", [&]() -> Result<void> {
    append_meta_warning(kind, name, error.to_string());
    return {};
  });
}

std::vector<std::string> OrrinDbFacade::meta_warnings() const {
  return no_throw_or(std::vector<std::string>{}, [&] {
    // The copy is made under the lock so that a concurrent append cannot change the list halfway;
    // if the copy throws, the caller gets an empty list, the same as for no warnings.
    std::lock_guard<std::mutex> lock(warnings_mutex_);
    return meta_warnings_;
  });
}

}  // namespace orrindb_cal
