// Bulk grain reads: statements stepped to their end, each blob appended to
// one buffer straight from the row, with no row list kept in between.
#include "orrindb-store/src/grain_blobs.h"

#include <unordered_map>

#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

using CoreValue = quarn_core::types::Value;

// The hash in a hash cell: the first 32 bytes of a blob, a format error
// for a shorter blob or another kind of value, as the log read reports it.
Result<Hash> key_of(const CoreValue& v) {
  return Hash::try_from_bytes(v.is_blob() ? std::span<const uint8_t>(v.as_blob()) : std::span<const uint8_t>());
}

// Steps `sql` to its end, handing each row's cells to `f` as the engine
// made them: nothing is copied but what `f` keeps.
template <quarn::IntoParams P, class F>
Result<void> each_row(OrrinDB& s, std::string_view sql, P params, F&& f) {
  auto rows = s.runtime().block_on(s.conn().query(sql, std::move(params)));
  if (!rows) return Err(db_err(rows.error()));
  for (;;) {
    auto r = STORE_TRY(from_engine(s.runtime().block_on(rows->next())));
    if (!r) return {};
    f(r->values());
  }
}

void append(GrainBlobs& out, const Hash& hash, const CoreValue* blob) {
  GrainBlobs::Entry e{.hash = hash, .offset = out.bytes.size()};
  if (blob && blob->is_blob()) {
    const auto& b = blob->as_blob();
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
    e.size = b.size();
    e.present = true;
  }
  out.entries.push_back(e);
}

}  // namespace

Result<GrainBlobs> namespace_blobs(OrrinDB& store, std::string_view ns, orrindb_core::GrainType type, int64_t limit) {
  GrainBlobs out;
  auto ns_id = store.term_lookup(ns);
  if (!ns_id) return out;
  STORE_TRY(each_row(store, "SELECT hash, blob FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC LIMIT ?3",
                     std::tuple(*ns_id, static_cast<int64_t>(type), limit),
                     [&](const std::vector<CoreValue>& row) {
                       // The blob is what readers decode; a key that is no
                       // hash leaves the entry's hash zero.
                       if (row.size() != 2 || !row[1].is_blob()) return;
                       auto key = key_of(row[0]);
                       append(out, key ? *key : Hash{}, &row[1]);
                     }));
  return out;
}

Result<void> namespace_blobs_into(OrrinDB& store, std::string_view ns, orrindb_core::GrainType type,
                                  std::optional<int64_t> before, int64_t limit, GrainBlobs& out) {
  out.bytes.clear();
  out.entries.clear();
  out.last_op_seq = 0;
  auto ns_id = store.term_lookup(ns);
  if (!ns_id) return {};
  return each_row(store,
                  "SELECT seq, hash, blob FROM grains WHERE ns=?1 AND gtype=?2 AND seq < ?3 ORDER BY seq DESC LIMIT ?4",
                  std::tuple(*ns_id, static_cast<int64_t>(type), before.value_or(INT64_MAX), limit),
                  [&](const std::vector<CoreValue>& row) {
                    if (row.size() != 3) return;
                    if (row[0].is_integer()) out.last_op_seq = row[0].as_integer();
                    // Every row gets an entry, so that a short page means
                    // the end; a cell that is no blob comes without one.
                    auto key = key_of(row[1]);
                    append(out, key ? *key : Hash{}, &row[2]);
                  });
}

Result<int64_t> log_bound(OrrinDB& store, int64_t limit) {
  return store.query_i64("SELECT max(op_seq) FROM (SELECT op_seq FROM oplog ORDER BY op_seq LIMIT ?1)", std::tuple(limit));
}

Result<GrainBlobs> log_blobs(OrrinDB& store, int64_t after, int64_t upto, orrindb_core::GrainType type, int64_t max_rows) {
  GrainBlobs out;
  STORE_TRY(log_blobs_into(store, after, upto, type, max_rows, out));
  return out;
}

Result<void> log_blobs_into(OrrinDB& store, int64_t after, int64_t upto, orrindb_core::GrainType type,
                            int64_t max_rows, GrainBlobs& out) {
  out.bytes.clear();
  out.entries.clear();
  out.last_op_seq = after;
  // The log rows alone first: joined row by row to the grains, each row
  // cost a seek in the hash index and another in the table.
  struct LogRow {
    int64_t op_seq;
    Hash hash;
    bool exact;  // the cell is exactly a hash: it equals a grain's hash cell only when the hashes are equal
  };
  std::vector<LogRow> log;
  std::optional<OrrinDbError> bad;
  STORE_TRY(each_row(store,
                     "SELECT op_seq, hash FROM oplog WHERE op_seq > ?1 AND op_seq <= ?2 AND op <> ?3 "
                     "ORDER BY op_seq LIMIT ?4",
                     std::tuple(after, upto, static_cast<int64_t>(OpCode::Forget), max_rows),
                     [&](const std::vector<CoreValue>& row) {
                       if (bad || row.size() != 2) return;
                       if (row[0].is_integer()) out.last_op_seq = row[0].as_integer();
                       auto key = key_of(row[1]);
                       // A log row without a proper hash fails the read, as
                       // a read of the whole log does.
                       if (!key) {
                         bad = std::move(key).error();
                         return;
                       }
                       const bool exact = row[1].is_blob() && row[1].as_blob().size() == Hash::kSize;
                       log.push_back({row[0].is_integer() ? row[0].as_integer() : 0, *key, exact});
                     }));
  if (bad) return Err(std::move(*bad));

  // The grains were stored in the order the log names them: from the
  // grain of the first row on, as many grains in table order as the batch
  // has rows, one seek and a scan. A row whose grain the scan did not meet
  // (a grain logged again, stored out of order, or a hash cell that is no
  // plain hash) is joined alone, as before: what each row gets is the same.
  struct Scanned {
    size_t offset = 0;
    size_t size = 0;
    bool present = false;
  };
  std::unordered_map<Hash, Scanned> scanned;
  // The scan starts at the first of the batch's first few grains still
  // stored (a forgotten one has no row to start from).
  std::optional<int64_t> from;
  int tries = 0;
  for (auto it = log.begin(); it != log.end() && !from && tries < 8; ++it) {
    if (!it->exact) continue;
    ++tries;
    STORE_TRY(each_row(store, "SELECT seq FROM grains WHERE hash = ?1", std::tuple(hash_value(it->hash)),
                       [&](const std::vector<CoreValue>& row) {
                         if (row.size() == 1 && row[0].is_integer()) from = row[0].as_integer();
                       }));
  }
  if (from) {
    scanned.reserve(log.size());
    STORE_TRY(each_row(store,
                       "SELECT hash, CASE WHEN gtype = ?2 THEN blob END FROM grains WHERE seq >= ?1 "
                       "ORDER BY seq LIMIT ?3",
                       std::tuple(*from, static_cast<int64_t>(type), static_cast<int64_t>(log.size())),
                       [&](const std::vector<CoreValue>& row) {
                         if (row.size() != 2 || !row[0].is_blob() || row[0].as_blob().size() != Hash::kSize) return;
                         Scanned hit{.offset = out.bytes.size()};
                         if (row[1].is_blob()) {
                           const auto& b = row[1].as_blob();
                           out.bytes.insert(out.bytes.end(), b.begin(), b.end());
                           hit.size = b.size();
                           hit.present = true;
                         }
                         scanned.emplace(*Hash::try_from_bytes(row[0].as_blob()), hit);
                       }));
  }
  for (const LogRow& r : log) {
    if (r.exact) {
      if (auto it = scanned.find(r.hash); it != scanned.end()) {
        out.entries.push_back(
            {.hash = r.hash, .offset = it->second.offset, .size = it->second.size, .present = it->second.present});
        continue;
      }
    }
    bool found = false;
    STORE_TRY(each_row(store,
                       "SELECT CASE WHEN g.gtype = ?2 THEN g.blob END FROM oplog o "
                       "LEFT JOIN grains g ON g.hash = o.hash WHERE o.op_seq = ?1",
                       std::tuple(r.op_seq, static_cast<int64_t>(type)), [&](const std::vector<CoreValue>& row) {
                         if (found || row.size() != 1) return;
                         found = true;
                         append(out, r.hash, &row[0]);
                       }));
    if (!found) append(out, r.hash, nullptr);
  }
  return {};
}

}  // namespace orrindb_store
