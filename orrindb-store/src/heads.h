#pragma once
// Heads and current values. Table heads holds the live ends of every
// (ns, s, p); entity_latest holds its one current value, which names the
// newest head, or no row when the (ns, s, p) has no head. Every writer keeps
// the two by the same rules:
//   - an ordinary add deletes all heads of its (ns, s, p), inserts itself as
//     the only head and becomes the current value, whatever its created_at
//     (insert_prepped); the heads it removes stay live grains;
//   - a grain that stops being live (superseded or forgotten) goes through
//     retire_head, which hands the current value on to the newest remaining
//     head.
// More than one head arises only from bundle imports: an open contradiction
// fork, which the next ordinary add into its (ns, s, p) collapses.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_error.h"
#include "quarn/src/rows.h"
#include "quarn/src/statement.h"

namespace orrindb_store {

class OrrinDB;

// The newest-first order, the one order on heads everywhere: the larger
// created_at is newer; at equal created_at the larger hash, compared as
// unsigned bytes (a proper prefix being smaller), is newer.
bool head_is_newer(int64_t created_at, std::span<const uint8_t> hash, int64_t other_created_at,
                   std::span<const uint8_t> other_hash);

// The grain `seq` of (ns, s, p) stops being a head: its heads and
// entity_latest rows go, and the newest remaining head, with the object of
// its triples row, becomes the current value. With no head left the current
// value is gone, unless it named another grain, which then stays. Runs
// inside the caller's transaction; the caller rolls back on an error.
Result<void> retire_head(OrrinDB& store, int64_t ns, int64_t s, int64_t p, int64_t seq);

// What a grains row says about the grain as a possible head: its seq (0
// when not an integer) and its ns, s and p, each absent when not an integer.
struct HeadKey {
  int64_t seq = 0;
  std::optional<int64_t> ns, s, p;
};
// From columns 0 to 3 of `row`: seq, ns, s, p.
HeadKey head_key(const quarn::rows::Row& row);
HeadKey head_key(quarn::rows::RowView row);
// retire_head for a grain whose ns, s and p are all present; nothing for
// one without a subject or relation, which was never a head.
Result<void> retire_head(OrrinDB& store, const HeadKey& key);

// The head the current value of (ns, s, p) names: its created_at and hash.
inline constexpr std::string_view kCurrentHeadSql =
    "SELECT h.created_at, h.hash FROM heads h JOIN entity_latest e\n"
    "                             ON e.ns=h.ns AND e.s=h.s AND e.p=h.p AND e.seq=h.seq\n"
    "                             WHERE e.ns=?1 AND e.s=?2 AND e.p=?3";

// The bundle paths' rule for the current value: a grain that arrives as one
// more head of (ns, s, p) becomes the current value when there is none, or
// when it is newer than the head the current value names. Whether that is
// so; the caller writes the row. `current_head`, when given, is
// kCurrentHeadSql prepared by a caller that asks for many grains.
Result<bool> newer_than_current(OrrinDB& store, int64_t ns, int64_t s, int64_t p, const orrindb_core::Hash& hash,
                                int64_t created_at, quarn::Statement* current_head = nullptr);

}  // namespace orrindb_store
