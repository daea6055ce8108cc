// Reads by structure rather than by text: what is currently stated about a
// subject, and the chain of versions that led to a current value.
#include <algorithm>
#include <limits>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

constexpr std::string_view kVersionSql = "SELECT blob, superseded_by, supersedes FROM grains WHERE hash = ?1";

// The first 32 bytes of a blob of at least that length; nothing for a
// shorter blob or another kind of value.
std::optional<Hash> hash_column(const quarn::rows::Row& row, size_t i) {
  auto v = row.get_value(i);
  if (!v) return std::nullopt;
  auto bytes = v_blob(*v);
  if (!bytes || bytes->size() < Hash::kSize) return std::nullopt;
  auto h = Hash::try_from_bytes(*bytes);
  return h ? std::optional<Hash>(*h) : std::nullopt;
}

HistoryEntry history_entry(const Hash& hash, const orrindb_core::DeserializedGrain& g,
                           std::optional<Hash> superseded_by) {
  HistoryEntry e;
  e.hash = hash;
  e.object = std::string(g.get_str("object").value_or(""));
  e.created_at = g.get_i64("created_at").value_or(0);
  e.confidence = g.get_f64("confidence").value_or(0.0);
  e.superseded_by = superseded_by;
  return e;
}

}  // namespace

Result<std::vector<orrindb_core::DeserializedGrain>> OrrinDB::recall(std::string_view ns, std::string_view subject,
                                                                     std::optional<std::string_view> relation,
                                                                     uint64_t k) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<orrindb_core::DeserializedGrain> out;
  auto ns_id = STORE_TRY(term_lookup(ns));
  auto s_id = STORE_TRY(term_lookup(subject));
  if (!ns_id || !s_id) return out;
  std::optional<int64_t> p_id;
  if (relation) {
    p_id = STORE_TRY(term_lookup(*relation));
    if (!p_id) return out;
  }
  const auto limit = static_cast<int64_t>(std::min<uint64_t>(k, std::numeric_limits<int64_t>::max()));
  const std::vector<int64_t> seqs = STORE_TRY(recall_seqs(*ns_id, *s_id, p_id, limit));
  out.reserve(seqs.size());
  for (int64_t seq : seqs) {
    auto grain = STORE_TRY(grain_by_seq(seq));
    if (!grain) continue;  // gone between the two reads
    out.push_back(std::move(*grain));
  }
  record_recall_event(ns, subject, relation, std::nullopt, out, started);
  return out;
}

Result<std::vector<HistoryEntry>> OrrinDB::history(std::string_view ns, std::string_view subject,
                                                   std::string_view relation) {
  std::vector<HistoryEntry> out;
  auto head = STORE_TRY(latest(ns, subject, relation));
  if (!head) return out;
  std::optional<Hash> current = head->hash;
  // Counting steps, not entries, also ends a cycle through rows that hold
  // no blob and so add no entry.
  for (size_t step = 0; current && step <= kHistoryCap; ++step) {
    auto rows = STORE_TRY(query_all(kVersionSql, std::tuple(hash_value(*current))));
    if (rows.empty()) break;  // forgotten: the chain ends at the gap
    const quarn::rows::Row& row = rows.front();
    auto blob = row.get_value(0);
    if (blob && blob->as_blob()) {
      auto grain = STORE_TRY(orrindb_core::deserialize_blob(*blob->as_blob()));
      out.push_back(history_entry(*current, grain, hash_column(row, 1)));
    }
    current = hash_column(row, 2);
  }
  return out;
}

}  // namespace orrindb_store
