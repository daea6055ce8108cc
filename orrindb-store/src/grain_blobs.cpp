// Bulk grain reads: statements stepped to their end, each blob appended to
// one buffer straight from the row, with no row list kept in between.
#include "orrindb-store/src/grain_blobs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orrindb-core/header.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

using quarn::rows::RowView;
using quarn_core::ValueRef;

// The hash in a hash cell: the first 32 bytes of a blob, a format error
// for a shorter blob or another kind of value, as the log read reports it.
Result<Hash> key_of(const ValueRef& v) {
  return Hash::try_from_bytes(v.is_blob() ? v.as_blob() : std::span<const uint8_t>());
}

// The bytes of a cell that is exactly a hash, or nullptr: the usual cell,
// read without the general read's result object.
const uint8_t* exact_hash(const ValueRef& v) {
  if (!v.is_blob()) return nullptr;
  const auto b = v.as_blob();
  return b.size() == Hash::kSize ? b.data() : nullptr;
}

Hash hash_at(const uint8_t* p) {
  std::array<uint8_t, Hash::kSize> a;
  std::memcpy(a.data(), p, a.size());
  return Hash(a);
}

// Steps `sql` to its end, lending each row's cells to `f` where the engine
// holds them: nothing is copied but what `f` keeps.
template <quarn::IntoParams P, class F>
Result<void> each_row(OrrinDB& s, std::string_view sql, P params, F&& f) {
  auto rows = s.runtime().block_on(s.conn().query(sql, std::move(params)));
  if (!rows) return Err(db_err(rows.error()));
  return from_engine(s.runtime().block_on(rows->each(f)));
}

// Whether the cell holds a grain of the type whose header code is `code`:
// the header names the type the grain was stored as, as the table's type
// column does, and reading it where the row is lent spares the statement
// a column and a compare a row.
bool of_type(const ValueRef& v, uint8_t code) {
  if (!v.is_blob()) return false;
  const auto b = v.as_blob();
  return b.size() >= orrindb_core::kHeaderSize && b[2] == code;
}

// The same until `f` answers false, the statement's later rows not
// stepped: a read of a scan's first rows, where a LIMIT counted every row
// in the statement.
template <quarn::IntoParams P, class F>
Result<void> each_row_while(OrrinDB& s, std::string_view sql, P params, F&& f) {
  auto rows = s.runtime().block_on(s.conn().query(sql, std::move(params)));
  if (!rows) return Err(db_err(rows.error()));
  return from_engine(s.runtime().block_on(rows->each_while(f)));
}

// The entry's blob, when the cell holds one.
void set_blob(GrainBlobs& out, GrainBlobs::Entry& e, const ValueRef* blob) {
  e.offset = out.bytes.size();
  if (blob && blob->is_blob()) {
    const auto b = blob->as_blob();
    out.bytes.append(b);
    e.size = b.size();
    e.present = true;
  }
}

void append(GrainBlobs& out, const Hash& hash, const ValueRef* blob) {
  GrainBlobs::Entry& e = out.entries.emplace_back();
  e.hash = hash;
  set_blob(out, e, blob);
}

}  // namespace

Result<GrainBlobs> namespace_blobs(OrrinDB& store, std::string_view ns, orrindb_core::GrainType type, int64_t limit) {
  GrainBlobs out;
  auto ns_id = STORE_TRY(store.term_lookup(ns));
  if (!ns_id) return out;
  STORE_TRY(each_row(store, "SELECT hash, blob FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC LIMIT ?3",
                     std::tuple(*ns_id, static_cast<int64_t>(type), limit),
                     [&](RowView row) {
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
  auto ns_id = STORE_TRY(store.term_lookup(ns));
  if (!ns_id) return {};
  const std::tuple params(*ns_id, static_cast<int64_t>(type), before.value_or(INT64_MAX));
  // The page stops its scan itself after `limit` rows (a negative count, as
  // a LIMIT, sets none), where a LIMIT counted each row in the statement.
  if (limit == 0) return {};
  int64_t rows_read = 0;
  bool last_exact = false;
  STORE_TRY(each_row_while(store,
                           "SELECT hash, blob FROM grains WHERE ns=?1 AND gtype=?2 AND seq < ?3 ORDER BY seq DESC",
                           params, [&](RowView row) {
                             const bool more = limit < 0 || ++rows_read < limit;
                             if (row.size() != 2) return more;
                             // Every row gets an entry, so that a short page
                             // means the end; a cell that is no blob comes
                             // without one.
                             GrainBlobs::Entry& e = out.entries.emplace_back();
                             const uint8_t* h = exact_hash(row[0]);
                             last_exact = h != nullptr;
                             if (h) {
                               e.hash = hash_at(h);
                             } else if (auto key = key_of(row[0])) {
                               e.hash = *key;
                             }
                             set_blob(out, e, &row[1]);
                             return more;
                           }));
  if (out.entries.empty()) return {};
  // The sequence of the page's last row, where the next page starts, read
  // once per page where a column of every row cost more: through the hash
  // index when that row's cell is a plain hash (hashes are unique), else
  // by stepping the page's rows again to the last. Under the same hold of
  // the lock as the page, so the rows are the same.
  if (last_exact) {
    out.last_op_seq = STORE_TRY(store.query_i64("SELECT seq FROM grains WHERE hash = ?1",
                                                std::tuple(hash_value(out.entries.back().hash))));
  } else {
    out.last_op_seq = STORE_TRY(store.query_i64(
        "SELECT seq FROM grains WHERE ns=?1 AND gtype=?2 AND seq < ?3 ORDER BY seq DESC LIMIT 1 OFFSET ?4",
        std::tuple(std::get<0>(params), std::get<1>(params), std::get<2>(params),
                   static_cast<int64_t>(out.entries.size() - 1))));
  }
  return {};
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
  // cost a seek in the hash index and another in the table. Each row's
  // entry is made here, its blob filled in below.
  std::vector<GrainBlobs::LogRow>& log = out.log_rows;
  log.clear();
  //
  // The rows past `upto` are left out here rather than by the statement,
  // which compared every row's key with it: the rows come in key order, so
  // those past it are a tail, met only when the log grew since the walk
  // began, and no more than a batch of them. The rows kept are the first
  // ones, so a batch short of `max_rows` still means the end.
  //
  // The scan stops itself after `max_rows` rows (a negative count, as a
  // LIMIT, sets none), or at the first row past `upto`, where the rest are
  // past it too.
  if (max_rows == 0) return {};
  std::optional<OrrinDbError> bad;
  int64_t rows_read = 0;
  auto more = [&] { return max_rows < 0 || rows_read < max_rows; };
  STORE_TRY(each_row_while(
      store, "SELECT op_seq, hash FROM oplog WHERE op_seq > ?1 AND op <> ?2 ORDER BY op_seq",
      std::tuple(after, static_cast<int64_t>(OpCode::Forget)), [&](RowView row) {
        ++rows_read;
        if (row.size() != 2) return more();
        const int64_t op_seq = row[0].is_integer() ? row[0].as_integer() : 0;
        if (op_seq > upto) return false;
        if (row[0].is_integer()) out.last_op_seq = op_seq;
        // Made in place; a failed read leaves it behind with the rest.
        GrainBlobs::Entry& e = out.entries.emplace_back();
        const uint8_t* h = exact_hash(row[1]);
        if (h) {
          e.hash = hash_at(h);
        } else {
          // A log row without a proper hash fails the read, as a read of
          // the whole log does.
          auto key = key_of(row[1]);
          if (!key) {
            bad = std::move(key).error();
            return false;
          }
          e.hash = *key;
        }
        log.push_back({op_seq, h != nullptr});
        return more();
      }));
  if (bad) return Err(std::move(*bad));

  // The grains were stored in the order the log names them: from the
  // grain of the first row on, as many grains in table order as the batch
  // has rows, one seek and a scan. A row whose grain the scan did not meet
  // (a grain logged again, stored out of order, or a hash cell that is no
  // plain hash) is joined alone, as before: what each row gets is the same.
  //
  // In table order, which is the log's order for grains stored as logged:
  // the rows are matched by walking both lists together, and only a row
  // out of step looks the scan up by hash (sorted on first need), so the
  // usual batch makes no allocation per row.
  const uint8_t type_code = static_cast<uint8_t>(static_cast<uint8_t>(type) + 1);
  std::vector<GrainBlobs::Scanned>& scanned = out.scanned;
  std::vector<uint32_t>& by_hash = out.by_hash;
  scanned.clear();
  by_hash.clear();
  // The scan starts at the first of the batch's first few grains still
  // stored (a forgotten one has no row to start from).
  std::optional<int64_t> from;
  int tries = 0;
  for (size_t i = 0; i < log.size() && !from && tries < 8; ++i) {
    if (!log[i].exact) continue;
    ++tries;
    STORE_TRY(each_row(store, "SELECT seq FROM grains WHERE hash = ?1", std::tuple(hash_value(out.entries[i].hash)),
                       [&](RowView row) {
                         if (row.size() == 1 && row[0].is_integer()) from = row[0].as_integer();
                       }));
  }
  // The scan's rows met in step with the log's fill those rows' entries as
  // they come, the usual batch all of them; from the first row out of step
  // on, the scan's rows are kept for the lookup below. The log rows before
  // `in_step` are done with, but for those without a plain hash.
  size_t in_step = 0;
  bool stepping = true;
  if (from) {
    // As many rows as the batch has, each counted whatever it holds, the
    // scan stopped here where a LIMIT counted each row in the statement.
    size_t rows_seen = 0;
    STORE_TRY(each_row_while(store, "SELECT hash, blob FROM grains WHERE seq >= ?1 ORDER BY seq", std::tuple(*from),
                             [&](RowView row) {
                               const bool more = ++rows_seen < log.size();
                               if (row.size() != 2) return more;
                               const uint8_t* h = exact_hash(row[0]);
                               if (!h) return more;
                               if (stepping) {
                                 while (in_step < log.size() && !log[in_step].exact) ++in_step;
                                 GrainBlobs::Entry* e = in_step < log.size() ? &out.entries[in_step] : nullptr;
                                 if (e && std::memcmp(e->hash.bytes().data(), h, Hash::kSize) == 0) {
                                   set_blob(out, *e, of_type(row[1], type_code) ? &row[1] : nullptr);
                                   ++in_step;
                                   return more;
                                 }
                                 stepping = false;
                               }
                               GrainBlobs::Scanned& hit = scanned.emplace_back();
                               hit.hash = hash_at(h);
                               if (of_type(row[1], type_code)) {
                                 const auto b = row[1].as_blob();
                                 hit.offset = out.bytes.append(b);
                                 hit.size = b.size();
                                 hit.present = true;
                               } else {
                                 hit.offset = out.bytes.size();
                               }
                               return more;
                             }));
  }
  // The scanned grain with this hash, if the scan met it.
  size_t next = 0;
  auto find = [&](const Hash& h) -> const GrainBlobs::Scanned* {
    if (next < scanned.size() && scanned[next].hash == h) return &scanned[next++];
    if (by_hash.empty() && !scanned.empty()) {
      by_hash.resize(scanned.size());
      for (uint32_t i = 0; i < by_hash.size(); ++i) by_hash[i] = i;
      std::ranges::stable_sort(by_hash,
                               [&](uint32_t a, uint32_t b) { return scanned[a].hash.bytes() < scanned[b].hash.bytes(); });
    }
    auto it = std::ranges::lower_bound(by_hash, h.bytes(), {}, [&](uint32_t i) { return scanned[i].hash.bytes(); });
    if (it == by_hash.end() || scanned[*it].hash != h) return nullptr;
    next = *it + 1;
    return &scanned[*it];
  };
  for (size_t i = 0; i < log.size(); ++i) {
    GrainBlobs::Entry& e = out.entries[i];
    if (i < in_step) {
      if (log[i].exact) continue;
    } else if (log[i].exact) {
      if (const GrainBlobs::Scanned* hit = find(e.hash)) {
        e.offset = hit->offset;
        e.size = hit->size;
        e.present = hit->present;
        continue;
      }
    }
    bool found = false;
    STORE_TRY(each_row(store,
                       "SELECT g.blob FROM oplog o LEFT JOIN grains g ON g.hash = o.hash WHERE o.op_seq = ?1",
                       std::tuple(log[i].op_seq), [&](RowView row) {
                         if (found || row.size() != 1) return;
                         found = true;
                         set_blob(out, e, of_type(row[0], type_code) ? &row[0] : nullptr);
                       }));
    if (!found) e.offset = out.bytes.size();
  }
  return {};
}

}  // namespace orrindb_store
