// Hybrid recall: the structural leg (current triples of a subject, newest
// first) and the BM25 text leg, fused by reciprocal rank, read back and
// decoded. Each leg admits live grains only; fusion adds no filter.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/rank_fusion.h"
#include "orrindb-store/src/recall_event.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"

namespace orrindb_store {
namespace {

int64_t as_limit(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(n);
}

}  // namespace

Result<std::vector<int64_t>> OrrinDB::recall_seqs(int64_t ns, int64_t subject, std::optional<int64_t> relation,
                                                  int64_t limit) {
  std::vector<quarn::rows::Row> rows;
  if (relation) {
    quarn::Statement* st = STORE_TRY(cached(CachedStmt::RecallSpo));
    rows = STORE_TRY(query_prepared(*st, std::tuple(ns, subject, *relation, limit)));
  } else {
    quarn::Statement* st = STORE_TRY(cached(CachedStmt::RecallSp));
    rows = STORE_TRY(query_prepared(*st, std::tuple(ns, subject, limit)));
  }
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto v = row.get_value(0);
    if (!v) continue;
    if (auto i = v->as_integer()) out.push_back(*i);
  }
  return out;
}

Result<std::vector<orrindb_core::DeserializedGrain>> OrrinDB::recall_hybrid_tuned(
    std::string_view ns, std::optional<std::string_view> subject, std::optional<std::string_view> relation,
    std::optional<std::string_view> query, uint64_t k, const RecallTuning& tuning) {
  const auto started = std::chrono::steady_clock::now();
  const uint64_t pool = recall_pool_size(k, tuning.rerank || tuning.diversity_lambda.has_value());
  std::vector<orrindb_core::DeserializedGrain> result;

  // The legs in fusion order: structural, then text.
  std::vector<std::vector<int64_t>> lists;
  if (subject) {
    auto ns_id = term_lookup(ns);
    auto s_id = term_lookup(*subject);
    std::optional<int64_t> p_id;
    bool known = ns_id && s_id;
    if (relation) {
      p_id = term_lookup(*relation);
      known = known && p_id;
    }
    lists.push_back(known ? STORE_TRY(recall_seqs(*ns_id, *s_id, p_id, as_limit(pool))) : std::vector<int64_t>{});
  }
  if (query) {
    auto text = search_text(ns, *query, pool);
    if (!text) {
      // Recall still answers from its other legs, but a broken index must
      // not turn text recall off unnoticed.
      spdlog::warn("recall in namespace '{}' answered without its text leg: {}", ns, text.error().to_string());
      lists.emplace_back();
    } else {
      lists.push_back(std::move(*text));
    }
  }

  if (std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); })) {
    record_recall_event(ns, subject, relation, query, result, started);
    return result;
  }

  // Without an embedder, diversity has no vectors to weigh: every road
  // takes the first k of the fused order.
  const std::vector<std::pair<int64_t, double>> fused = fuse_ranked_lists(lists);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, fused.size()));
  result.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    auto blob = STORE_TRY(blob_by_seq(fused[i].first));
    if (!blob) continue;  // gone since the legs ran
    result.push_back(STORE_TRY(orrindb_core::deserialize_blob(*blob)));
  }
  record_recall_event(ns, subject, relation, query, result, started);
  return result;
}

void OrrinDB::record_recall_event(std::string_view ns, std::optional<std::string_view> subject,
                                  std::optional<std::string_view> relation, std::optional<std::string_view> query,
                                  std::span<const orrindb_core::DeserializedGrain> grains,
                                  std::chrono::steady_clock::time_point started) {
  if (!telemetry_) return;
  telemetry_->record(telemetry::make_recall_event(ns, subject, relation, query, grains, now_ms(), started,
                                                  std::chrono::steady_clock::now()));
}

}  // namespace orrindb_store
