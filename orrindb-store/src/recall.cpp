// Hybrid recall: the structural leg (current triples of a subject, newest
// first), the BM25 text leg (with the query's alternative wordings when
// asked) and the vector leg, fused by reciprocal rank, optionally
// re-ordered for diversity, read back and decoded. Each leg admits live
// grains only; fusion adds no filter.
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/diversity.h"
#include "orrindb-store/src/query_expansion.h"
#include "orrindb-store/src/rank_fusion.h"
#include "orrindb-store/src/recall_event.h"
#include "orrindb-store/src/search_text.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"

namespace orrindb_store {
namespace {

int64_t as_limit(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(n);
}

std::vector<int64_t> first_k(std::span<const std::pair<int64_t, double>> fused, uint64_t k) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, fused.size()));
  std::vector<int64_t> out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(fused[i].first);
  return out;
}

// The fused order re-ordered by maximal marginal relevance over the stored
// vectors of its first max(k, 64) members; those without a stored vector
// follow in fused order. Without a backend, or with fewer than two stored
// vectors in the pool, the first k of the fused order.
// `query_vec` is the query's vector when the vector leg embedded it.
Result<std::vector<int64_t>> diversify(OrrinDB& store, std::span<const std::pair<int64_t, double>> fused,
                                       std::string_view query, std::optional<std::vector<float>> query_vec,
                                       uint64_t k, float lambda) {
  EmbedBackend* embedder = store.embedder();
  if (!embedder) return first_k(fused, k);
  lambda = std::clamp(lambda, 0.0f, 1.0f);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(k, 64), fused.size()));
  std::vector<int64_t> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i) pool.push_back(fused[i].first);
  if (pool.size() < 2) return first_k(fused.first(n), k);

  // The same backend gives the same vector again: embedding the query a
  // second time would cost an external command one more run.
  if (!query_vec) query_vec = STORE_TRY(embedder->embed(query));
  const auto relevance = STORE_TRY(store.vec_rel_map(
      fmt::format("SELECT seq, vector_distance_cos(vec, vector32(?1)) FROM embeddings WHERE seq IN ({})",
                  seq_csv(pool)),
      vec_to_json(*query_vec)));
  std::vector<int64_t> candidates;
  for (int64_t seq : pool)
    if (relevance.contains(seq)) candidates.push_back(seq);
  if (candidates.size() < 2) return first_k(fused.first(n), k);
  const std::string in = seq_csv(candidates);
  const auto pairs = STORE_TRY(store.vec_pairwise_map(
      fmt::format("SELECT a.seq, b.seq, vector_distance_cos(a.vec, b.vec) FROM embeddings a JOIN embeddings b ON "
                  "a.seq < b.seq WHERE a.seq IN ({}) AND b.seq IN ({})",
                  in, in)));

  std::vector<int64_t> picked = mmr_select(candidates, relevance, pairs, lambda, k);
  // Top-up in fused order: pool members without a stored vector, and any
  // candidate left over, until k.
  std::unordered_set<int64_t> taken(picked.begin(), picked.end());
  for (int64_t seq : pool) {
    if (picked.size() >= k) break;
    if (taken.insert(seq).second) picked.push_back(seq);
  }
  return picked;
}

}  // namespace

Result<std::vector<int64_t>> OrrinDB::recall_seqs(int64_t ns, int64_t subject, std::optional<int64_t> relation,
                                                  int64_t limit) {
  // The seqs read where the engine holds them: a row copied out per seq
  // cost more than the index step that found it.
  quarn::Statement* st = STORE_TRY(cached(relation ? CachedStmt::RecallSpo : CachedStmt::RecallSp));
  auto rows = STORE_TRY(from_engine(relation ? runtime_.block_on(st->query(std::tuple(ns, subject, *relation, limit)))
                                             : runtime_.block_on(st->query(std::tuple(ns, subject, limit)))));
  std::vector<int64_t> out;
  auto take = [&](quarn::rows::RowView row) {
    if (!row.empty() && row[0].is_integer()) out.push_back(row[0].as_integer());
  };
  STORE_TRY(from_engine(runtime_.block_on(rows.each(take))));
  return out;
}

Result<std::vector<orrindb_core::DeserializedGrain>> OrrinDB::recall_hybrid_tuned(
    std::string_view ns, std::optional<std::string_view> subject, std::optional<std::string_view> relation,
    std::optional<std::string_view> query, uint64_t k, const RecallTuning& tuning) {
  const auto started = std::chrono::steady_clock::now();
  const uint64_t pool = recall_pool_size(k, tuning.rerank || tuning.diversity_lambda.has_value());
  std::vector<orrindb_core::DeserializedGrain> result;

  // The legs in fusion order: structural, text (the query's list, then its
  // alternatives'), vector.
  std::vector<std::vector<int64_t>> lists;
  std::optional<std::vector<float>> query_vec;
  if (subject) {
    auto ns_id = STORE_TRY(term_lookup(ns));
    auto s_id = STORE_TRY(term_lookup(*subject));
    std::optional<int64_t> p_id;
    bool known = ns_id && s_id;
    if (relation) {
      p_id = STORE_TRY(term_lookup(*relation));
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
    if (tuning.expand && text_index_) {
      // An alternative that finds nothing, or fails as the query's own
      // search would, adds no list.
      for (const std::string& alternative : EnglishExpander(4).expand(*query))
        if (auto more = search_text(ns, alternative, pool); more && !more->empty()) lists.push_back(std::move(*more));
    }
    if (embedder_) {
      std::vector<float> embedded;
      auto near = search_vector(ns, *query, pool, &embedded);
      // An unknown namespace embeds nothing and leaves `embedded` empty.
      if (!embedded.empty()) query_vec = std::move(embedded);
      if (!near) {
        // As for the text leg: a backend of another dimension than the
        // stored vectors must not turn vector recall off unnoticed.
        spdlog::warn("recall in namespace '{}' answered without its vector leg: {}", ns, near.error().to_string());
        lists.emplace_back();
      } else {
        lists.push_back(std::move(*near));
      }
    }
  }

  if (std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); })) {
    record_recall_event(ns, subject, relation, query, result, started);
    return result;
  }

  const std::vector<std::pair<int64_t, double>> fused = fuse_ranked_lists(lists);
  const std::vector<int64_t> chosen = query && tuning.diversity_lambda
                                          ? STORE_TRY(diversify(*this, fused, *query, std::move(query_vec), k, *tuning.diversity_lambda))
                                          : first_k(fused, k);
  result.reserve(chosen.size());
  for (int64_t seq : chosen) {
    auto grain = STORE_TRY(grain_by_seq(seq));
    if (!grain) continue;  // gone since the legs ran
    result.push_back(std::move(*grain));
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
