// Vector search: the live grains of a namespace ordered by the cosine
// distance of their stored vectors to a text's embedding. The distances
// are computed in SQL (vector_distance_cos over every live embedding of the
// namespace, no vector index); the store only embeds the query and reads
// the nearest rows back.
#include <fmt/format.h>

#include <limits>

#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

// Clamps rather than casts: the largest uint64_t becomes 2^63 - 1, where a plain cast would make
// it -1 and hand the query a negative limit.
int64_t as_limit(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(n);
}

// A distance column as a 64-bit float: integers and reals; nothing for
// any other kind.
std::optional<double> row_number(const quarn::rows::Row& row, size_t i) {
  // A column that cannot be read counts as no number, so callers see one kind of absence and no
  // error.
  auto v = row.get_value(i);
  if (!v) return std::nullopt;
  if (auto n = v->as_integer()) return static_cast<double>(*n);
  if (auto r = v->as_real()) return *r;
  return std::nullopt;
}

}  // namespace

// An unknown namespace or a store with no embedder gives an empty list, not an error. The
// namespace is looked up first, so an unknown one costs no embedding.
Result<std::vector<int64_t>> OrrinDB::search_vector(std::string_view ns, std::string_view query, uint64_t limit,
                                                    std::vector<float>* query_vec) {
  const auto ns_id = STORE_TRY(term_lookup(ns));
  if (!ns_id || !embedder_) return std::vector<int64_t>{};
  std::vector<float> q = STORE_TRY(embedder_->embed(query));
  // Filled before the query runs, so it is set even when the query then fails; the early return
  // above leaves it untouched.
  if (query_vec) *query_vec = q;
  auto rows = STORE_TRY(query_all(
      "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
      "WHERE g.ns = ?1 AND g.svt IS NULL\n"
      "ORDER BY vector_distance_cos(e.vec, vector32(?2)) LIMIT ?3",
      std::tuple(*ns_id, vec_to_json(q), as_limit(limit))));
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    if (auto seq = row_int(row, 0)) out.push_back(*seq);
  return out;
}

// Pairs each hash with a similarity, 1 - distance, nearest first. Unlike search_vector, a missing
// embedder is an error here.
Result<std::vector<std::pair<Hash, float>>> OrrinDB::nearest_semantic(std::string_view ns,
                                                                      std::optional<std::string_view> subject,
                                                                      std::optional<std::string_view> relation,
                                                                      std::string_view text, uint64_t k) {
  if (!embedder_)
    return Err(OrrinDbError::validation("novelty check requires an embedder (e.g. --embed-cmd); none installed"));
  std::vector<std::pair<Hash, float>> out;
  const auto ns_id = STORE_TRY(term_lookup(ns));
  if (!ns_id) return out;
  const std::string vec = vec_to_json(STORE_TRY(embedder_->embed(text)));
  std::optional<int64_t> s_id, p_id;
  // A subject given but unknown ends the search empty; going on with s_id unset would drop the
  // filter and match every subject.
  if (subject && !(s_id = STORE_TRY(term_lookup(*subject)))) return out;
  if (relation && !(p_id = STORE_TRY(term_lookup(*relation)))) return out;

  // ?1 and ?2 are fixed here; the filters appended below take numbers from ?3 on, so the limit
  // moves from ?3 to ?4 or ?5 and each tuple must keep that order.
  static constexpr std::string_view kBase =
      "SELECT g.hash, vector_distance_cos(e.vec, vector32(?2)) AS dist FROM embeddings e JOIN grains g ON "
      "g.seq = e.seq WHERE g.ns = ?1 AND g.svt IS NULL";
  const int64_t limit = as_limit(k);
  std::vector<quarn::rows::Row> rows;
  // A relation without a subject only has to be known; it filters nothing.
  if (!s_id) {
    rows = STORE_TRY(query_all(fmt::format("{} ORDER BY dist LIMIT ?3", kBase), std::tuple(*ns_id, vec, limit)));
  } else if (!p_id) {
    rows = STORE_TRY(query_all(fmt::format("{} AND g.s = ?3 ORDER BY dist LIMIT ?4", kBase),
                               std::tuple(*ns_id, vec, *s_id, limit)));
  } else {
    rows = STORE_TRY(query_all(fmt::format("{} AND g.s = ?3 AND g.p = ?4 ORDER BY dist LIMIT ?5", kBase),
                               std::tuple(*ns_id, vec, *s_id, *p_id, limit)));
  }
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto h = row.get_value(0);
    if (!h) continue;
    auto bytes = v_blob(*h);
    // Rows without a usable hash are skipped after LIMIT was applied, so fewer than k results can
    // come back.
    if (!bytes || bytes->size() < 32) continue;
    auto hash = Hash::try_from_bytes(*bytes);
    if (!hash) continue;
    // A distance that is no number counts as 1.0 and so gives similarity 0; a distance of 0.25
    // gives 0.75.
    const double d = row_number(row, 1).value_or(1.0);
    out.emplace_back(*hash, static_cast<float>(1.0 - d));
  }
  return out;
}

// The caller's SQL takes the vector's text as its one parameter and yields a seq, then a distance.
// A row lacking either is left out, and a repeated seq keeps its last row.
Result<std::unordered_map<int64_t, float>> OrrinDB::vec_rel_map(std::string_view sql, std::string_view query_vec) {
  auto rows = STORE_TRY(query_all(sql, std::tuple(std::string(query_vec))));
  std::unordered_map<int64_t, float> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto seq = row_int(row, 0);
    auto d = row_number(row, 1);
    if (seq && d) out[*seq] = 1.0f - static_cast<float>(*d);
  }
  return out;
}

// Keys keep the column order of the SQL: (3, 7) and (7, 3) are separate entries, so look-ups must
// use the order the query yields.
Result<std::map<std::pair<int64_t, int64_t>, float>> OrrinDB::vec_pairwise_map(std::string_view sql) {
  auto rows = STORE_TRY(query_all(sql));
  std::map<std::pair<int64_t, int64_t>, float> out;
  for (const auto& row : rows) {
    auto a = row_int(row, 0), b = row_int(row, 1);
    auto d = row_number(row, 2);
    if (a && b && d) out[{*a, *b}] = 1.0f - static_cast<float>(*d);
  }
  return out;
}

}  // namespace orrindb_store
