#pragma once
// The statements of the write road. Each is prepared on first use and kept
// for the life of the store, so a single add pays no preparation.
#include <array>
#include <cstdint>
#include <string_view>

namespace orrindb_store {

enum class WriteStmt : uint8_t {
  TermInsert,
  VocabInsert,
  VocabSelect,
  GrainsInsert,
  TriplesInsert,
  OspInsert,
  LatestUpsert,
  OplogInsert,
  ThreadInsert,
  FtsPostInsert,
  FtsDocUpsert,
  HeadsDelete,
  HeadsInsert,
  Begin,
  Commit,
  Rollback,
  EmbeddingInsert,
};
inline constexpr size_t kWriteStmtCount = 17;

inline constexpr std::array<std::string_view, kWriteStmtCount> kWriteStmtSql = {
    "INSERT INTO terms(id, term) VALUES (?1, ?2)",
    "INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)",
    "SELECT id FROM fts_vocab WHERE term = ?1",
    "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,blob)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,NULL,?12,?13)",
    "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
    "INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
    "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
    "INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (?1,?2,?3,?4)",
    "INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)",
    "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
    "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)",
    "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3",
    "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO embeddings(seq, vec) VALUES (?1, vector32(?2))",
};

}  // namespace orrindb_store
