// BM25 search. The vocabulary and the statistics (N, average length) are
// global to the file; document frequency counts the queried namespace's
// postings only. Superseded grains keep their postings and are filtered
// here, after ranking.
#include "orrindb-store/src/search_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "orrindb-store/src/bm25.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace orrindb_store {
namespace {

constexpr std::string_view kTermPostingsSql =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "JOIN fts_vocab v ON v.id = p.term\n"
    "JOIN fts_doc d ON d.seq = p.seq\n"
    "WHERE v.term = ?1 AND p.ns = ?2";

int64_t int_or(const quarn::rows::Row& row, size_t i, int64_t fallback) {
  auto v = row.get_value(i);
  if (!v) return fallback;
  return v->as_integer().value_or(fallback);
}

}  // namespace

std::string seq_csv(std::span<const int64_t> seqs) {
  return fmt::format("{}", fmt::join(seqs, ","));
}

Result<std::unordered_set<int64_t>> OrrinDB::live_seqs(std::span<const int64_t> seqs) {
  std::unordered_set<int64_t> live;
  if (seqs.empty()) return live;
  auto rows =
      STORE_TRY(query_all(fmt::format("SELECT seq FROM grains WHERE svt IS NULL AND seq IN ({})", seq_csv(seqs))));
  for (const auto& row : rows) {
    auto v = row.get_value(0);
    if (!v) continue;
    if (auto i = v->as_integer()) live.insert(*i);
  }
  return live;
}

Result<std::vector<int64_t>> OrrinDB::search_text(std::string_view ns, std::string_view query, uint64_t k) {
  std::vector<int64_t> out;
  if (k == 0 || !text_index_) return out;
  auto ns_id = term_lookup(ns);
  if (!ns_id) return out;
  std::vector<std::string> terms = tokenize(query);
  if (terms.empty()) return out;

  const Bm25Stats stats = bm25_stats(fts_doc_count_, fts_total_len_);
  // One statement for every term of this query.
  quarn::Statement st = STORE_TRY(from_engine(conn_.prepare_now(kTermPostingsSql)));
  std::unordered_map<int64_t, double> scores;
  // A term repeated in the query is scored as often as it occurs.
  for (const std::string& term : terms) {
    auto rows = STORE_TRY(query_prepared(st, std::tuple(term, *ns_id)));
    if (rows.empty()) continue;
    const double idf = bm25_idf(stats.docs, rows.size());
    for (const auto& row : rows) {
      const int64_t seq = int_or(row, 0, 0);
      const int64_t tf = int_or(row, 1, 0);
      int64_t len = int_or(row, 2, 1);
      if (len <= 1) len = 1;
      scores[seq] += bm25_contribution(idf, tf, len, stats.avgdl);
    }
  }
  if (scores.empty()) return out;

  // Liveness is checked a pool of 4k candidates at a time. When superseded
  // grains crowd a pool the walk goes on down the ranking, so they cannot
  // hide live matches below them. Only the pools walked are sorted.
  std::vector<std::pair<int64_t, double>> ranked(scores.begin(), scores.end());
  const uint64_t pool = k > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * k;
  std::vector<int64_t> chunk;
  for (size_t at = 0; at < ranked.size() && out.size() < k;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pool, ranked.size() - at));
    std::partial_sort(ranked.begin() + at, ranked.begin() + at + n, ranked.end(), ranks_before);
    chunk.clear();
    for (size_t i = at; i < at + n; ++i) chunk.push_back(ranked[i].first);
    at += n;
    const std::unordered_set<int64_t> live = STORE_TRY(live_seqs(chunk));
    for (int64_t seq : chunk) {
      if (!live.contains(seq)) continue;
      out.push_back(seq);
      if (out.size() == k) break;
    }
  }
  return out;
}

}  // namespace orrindb_store
