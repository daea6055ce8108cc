#pragma once
// Rows of a batch of adds that no statement of the batch reads back, gathered
// across its grains and written many to a statement run. A run costs the
// engine several times the row it writes; a batch of a thousand grains
// wrote these tables with one run per row (the postings with one per grain).
// Each table's rows go in the order they were gathered, so each table ends
// as it would row by row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/src/value.h"

namespace orrindb_store {

enum class Gathered : uint8_t { FtsPost, FtsDoc, Triples, Osp, Thread, Oplog, Terms, Vocab };
inline constexpr size_t kGatheredTables = 8;
// Rows of one run at most; a batch's last rows of a table take runs of
// kShortRun rows and then of one (or one run, for a table of any_length
// that had no full run before them).
inline constexpr size_t kGatheredRowsPerRun = 32;
inline constexpr size_t kShortRun = 4;
// Grains of a batch prepared at a time: each chunk's new terms and tokens
// are written, then its rows, before the next is prepared.
inline constexpr size_t kPreparedChunk = 64;

struct GatheredTable {
  std::string_view insert;  // up to VALUES
  size_t width;             // parameters per row
  std::string_view tail;    // what the row holds after its parameters
  // Whether a short run takes a statement of its own length rather than
  // short runs and single rows: a single add's postings are one short run,
  // which split would cost a run per part. Only when it is all the table's
  // rows: a batch's last postings came in every length below a full run,
  // and each length kept a statement prepared (its program and bound
  // values, several KiB) for a run a batch.
  bool any_length = false;
};

inline constexpr std::array<GatheredTable, kGatheredTables> kGatheredSql = {{
    {"INSERT INTO fts_post(term,seq,ns,tf) VALUES ", 4, "", true},
    {"INSERT OR REPLACE INTO fts_doc(seq,len) VALUES ", 2, ""},
    {"INSERT INTO triples(ns,s,p,o,seq,cur) VALUES ", 5, ",1"},
    {"INSERT INTO osp(ns,o,s,p,seq,cur) VALUES ", 5, ",1"},
    {"INSERT INTO thread_idx(ns,session,seq) VALUES ", 3, ""},
    {"INSERT INTO oplog(op_seq,hlc,op,hash) VALUES ", 4, ""},
    {"INSERT INTO terms(id, term) VALUES ", 2, ""},
    // A batch's new tokens, their ids read back after each run.
    {"INSERT OR IGNORE INTO fts_vocab(term) VALUES ", 1, ""},
}};

// The insert of `rows` rows into table `t`.
std::string gathered_insert_sql(Gathered t, size_t rows);

// The rows of the next run when `rows` of table `t` wait: a full run, else
// a short run or one row, so that a table keeps three prepared lengths (each
// holds its program, its bound values and its registers, tens of KiB at a
// full run's length) rather than one for each power of two a batch's end
// may need, which held more than all the full runs; or, for a table of any
// length that wrote no full run before (`after_full_run`), all of them.
inline size_t gathered_run_rows(Gathered t, size_t rows, bool after_full_run = false) {
  if (rows >= kGatheredRowsPerRun) return kGatheredRowsPerRun;
  if (kGatheredSql[static_cast<size_t>(t)].any_length && !after_full_run) return rows;
  return rows >= kShortRun ? kShortRun : 1;
}

// The values of the rows gathered and not yet written, per table.
struct GatheredRows {
  std::array<std::vector<quarn::Value>, kGatheredTables> values;
  // Whether a full run of the table was written.
  std::array<bool, kGatheredTables> full_run{};
  size_t rows(Gathered t) const {
    const auto i = static_cast<size_t>(t);
    return values[i].size() / kGatheredSql[i].width;
  }
};

}  // namespace orrindb_store
