// Bulk grain reads: one statement stepped to its end, each blob appended to
// one buffer straight from the row, with no row list kept in between.
#include "orrindb-store/src/grain_blobs.h"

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
  std::optional<OrrinDbError> bad;
  STORE_TRY(each_row(
      store, "SELECT o.op_seq, o.hash, CASE WHEN g.gtype = ?3 THEN g.blob END FROM oplog o "
      "LEFT JOIN grains g ON g.hash = o.hash "
      "WHERE o.op_seq > ?1 AND o.op_seq <= ?2 AND o.op <> ?4 ORDER BY o.op_seq LIMIT ?5",
      std::tuple(after, upto, static_cast<int64_t>(type), static_cast<int64_t>(OpCode::Forget), max_rows),
      [&](const std::vector<CoreValue>& row) {
        if (bad || row.size() != 3) return;
        if (row[0].is_integer()) out.last_op_seq = row[0].as_integer();
        auto key = key_of(row[1]);
        // A log row without a proper hash fails the read, as a read of
        // the whole log does.
        if (!key) {
          bad = std::move(key).error();
          return;
        }
        append(out, *key, &row[2]);
      }));
  if (bad) return Err(std::move(*bad));
  return {};
}

}  // namespace orrindb_store
