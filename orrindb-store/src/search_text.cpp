// BM25 search. The vocabulary and the statistics (N, average length) are
// global to the file; document frequency counts the queried namespace's
// postings only. Superseded grains keep their postings and are filtered
// here, after ranking.
#include "orrindb-store/src/search_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "orrindb-store/src/bm25.h"
#include "orrindb-store/src/posting_cache.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {
namespace {

// A term's postings with their document lengths. The vocabulary id comes
// from a lookup of its own, so that the lists can be kept by id.
constexpr std::string_view kTermPostingsSql =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "JOIN fts_doc d ON d.seq = p.seq\n"
    "WHERE p.term = ?1 AND p.ns = ?2";

// Whether a ranked grain is still current.
constexpr std::string_view kLiveSeqSql = "SELECT 1 FROM grains WHERE seq = ?1 AND svt IS NULL";

// By seq ascending, the rows of one seq in the order they came.
void sort_by_seq(TermPostings& list) {
  std::vector<size_t> order(list.seqs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list.seqs[a] < list.seqs[b]; });
  TermPostings sorted;
  sorted.seqs.reserve(order.size());
  sorted.tfs.reserve(order.size());
  sorted.lens.reserve(order.size());
  for (size_t i : order) {
    sorted.seqs.push_back(list.seqs[i]);
    sorted.tfs.push_back(list.tfs[i]);
    sorted.lens.push_back(list.lens[i]);
  }
  list = std::move(sorted);
}

}  // namespace

std::string seq_csv(std::span<const int64_t> seqs) {
  return fmt::format("{}", fmt::join(seqs, ","));
}

Result<bool> OrrinDB::live_seq(int64_t seq) {
  quarn::Statement* st = STORE_TRY(ensure_stmt(runtime_, stmt_live_seq_, conn_, kLiveSeqSql));
  auto rows = STORE_TRY(from_engine(runtime_.block_on(st->query(std::tuple(seq)))));
  // Run to its end in one wait (seq is the key: one row at most), which
  // also leaves no read open; no row is copied out to be tested.
  bool live = false;
  auto take = [&](quarn::rows::RowView) { live = true; };
  STORE_TRY(from_engine(runtime_.block_on(rows.each(take))));
  return live;
}

Result<const TermPostings*> OrrinDB::term_postings(int64_t ns, std::string_view token) {
  PostingCache& cache = *postings_;
  int64_t vocab_id = 0;
  if (auto it = cache.vocab.find(token); it != cache.vocab.end()) {
    vocab_id = it->second;
  } else {
    auto* sel = STORE_TRY(write_stmt(WriteStmt::VocabSelect));
    auto rows = STORE_TRY(from_engine(runtime_.block_on(sel->query(std::tuple(token)))));
    // The token is unique: one row at most, and the run ends with it.
    std::optional<int64_t> found;
    auto take = [&](quarn::rows::RowView row) {
      if (!found) found = !row.empty() && row[0].is_integer() ? row[0].as_integer() : 0;
    };
    STORE_TRY(from_engine(runtime_.block_on(rows.each(take))));
    if (!found) return nullptr;
    vocab_id = *found;
    cache.vocab.emplace(std::string(token), vocab_id);
  }
  const auto key = std::pair(ns, vocab_id);
  if (auto it = cache.lists.find(key); it != cache.lists.end()) return &it->second;

  quarn::Statement* st = STORE_TRY(ensure_stmt(runtime_, stmt_term_postings_, conn_, kTermPostingsSql));
  auto rows = STORE_TRY(from_engine(runtime_.block_on(st->query(std::tuple(vocab_id, ns)))));
  TermPostings list;
  bool in_order = true;
  // Each row read where the engine holds it: a list read a row at a time
  // paid a wait and a copied row per posting, a fifth of what the join
  // itself costs, on every term a recall had not met.
  auto take = [&](quarn::rows::RowView row) {
    auto int_at = [&](size_t i, int64_t fallback) {
      return i < row.size() && row[i].is_integer() ? row[i].as_integer() : fallback;
    };
    const int64_t seq = int_at(0, 0);
    if (!list.seqs.empty() && seq < list.seqs.back()) in_order = false;
    list.seqs.push_back(seq);
    list.tfs.push_back(int_at(1, 0));
    list.lens.push_back(std::max<int64_t>(int_at(2, 1), 1));
  };
  STORE_TRY(from_engine(runtime_.block_on(rows.each(take))));
  // Rows come in insertion order, which is seq order but for files written
  // elsewhere; only those are sorted (a seq's own rows keep their order).
  if (!in_order) sort_by_seq(list);
  cache.postings += list.seqs.size();
  return &cache.lists.emplace(key, std::move(list)).first->second;
}

void OrrinDB::keep_added_postings(std::span<const GrainPrep> preps, int64_t first_seq, uint64_t gen_before) {
  if (!postings_ || postings_->gen != gen_before) return;
  append_kept_postings(preps, first_seq);
  postings_->gen = write_gen_;
}

void OrrinDB::append_kept_postings(std::span<const GrainPrep> preps, int64_t first_seq) {
  PostingCache& cache = *postings_;
  for (size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& p = preps[i];
    if (p.postings.empty()) continue;
    const int64_t seq = add_saturating(first_seq, static_cast<int64_t>(i));
    const int64_t len = p.doc_len > 1 ? p.doc_len : 1;
    for (const auto& [term, tf] : p.postings) {
      auto it = cache.lists.find(std::pair(p.ns, term));
      if (it == cache.lists.end()) continue;
      TermPostings& list = it->second;
      if (!list.seqs.empty() && list.seqs.back() > seq) {
        // Out of order only in a file written elsewhere: read it again.
        cache.postings -= list.seqs.size();
        cache.lists.erase(it);
        continue;
      }
      list.seqs.push_back(seq);
      list.tfs.push_back(tf);
      list.lens.push_back(len);
      ++cache.postings;
    }
  }
}

Result<std::vector<int64_t>> OrrinDB::search_text(std::string_view ns, std::string_view query, uint64_t k) {
  std::vector<int64_t> out;
  if (k == 0 || !text_index_) return out;
  auto ns_id = STORE_TRY(term_lookup(ns));
  if (!ns_id) return out;
  std::vector<std::string> terms = tokenize(query);
  if (terms.empty()) return out;

  if (!postings_) postings_ = std::make_unique<PostingCache>();
  if (postings_->gen != write_gen_ || postings_->postings > PostingCache::kMaxPostings) {
    postings_->clear();
    postings_->gen = write_gen_;
  }
  // Every list first: reading one may not move another.
  std::vector<const TermPostings*> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) lists.push_back(STORE_TRY(term_postings(*ns_id, term)));

  const Bm25Stats stats = bm25_stats(fts_doc_count_, fts_total_len_);
  // (seq, score) by seq. A grain's score sums its terms' shares in query
  // order, starting from 0, and a term repeated in the query is scored as
  // often as it occurs: the sums of a map filled term by term, exactly.
  std::vector<std::pair<int64_t, double>> scores, merged;
  for (const TermPostings* list : lists) {
    if (!list || list->seqs.empty()) continue;
    const size_t n = list->seqs.size();
    const double idf = bm25_idf(stats.docs, n);
    merged.clear();
    merged.reserve(scores.size() + n);
    size_t i = 0;
    for (size_t j = 0; j < n;) {
      const int64_t seq = list->seqs[j];
      while (i < scores.size() && scores[i].first < seq) merged.push_back(scores[i++]);
      double score = 0.0;
      if (i < scores.size() && scores[i].first == seq) score = scores[i++].second;
      for (; j < n && list->seqs[j] == seq; ++j)
        score += bm25_contribution(idf, list->tfs[j], list->lens[j], stats.avgdl);
      merged.emplace_back(seq, score);
    }
    merged.insert(merged.end(), scores.begin() + static_cast<std::ptrdiff_t>(i), scores.end());
    scores.swap(merged);
  }
  if (scores.empty()) return out;

  // Liveness is checked down the ranking, one grain at a time, until k are
  // live: superseded grains crowding the top cannot hide live matches below
  // them, and a search whose best grains are live looks at k of them. The
  // ranking is sorted a pool of 4k at a time, only as far as the walk goes.
  std::vector<std::pair<int64_t, double>>& ranked = scores;
  const uint64_t pool = k > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * k;
  for (size_t at = 0; at < ranked.size() && out.size() < k;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pool, ranked.size() - at));
    std::partial_sort(ranked.begin() + at, ranked.begin() + at + n, ranked.end(), RanksBefore{});
    for (const size_t end = at + n; at < end && out.size() < k; ++at)
      if (STORE_TRY(live_seq(ranked[at].first))) out.push_back(ranked[at].first);
  }
  return out;
}

}  // namespace orrindb_store
