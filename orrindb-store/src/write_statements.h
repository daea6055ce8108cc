#pragma once
// The statements of the write road (add, supersede, forget). Each is
// prepared on first use and kept for the life of the store, so a single
// call pays no preparation.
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
  // Supersede and forget.
  SupersedeLookup,
  ForgetLookup,
  MarkSuperseded,
  LinkSupersedes,  // the bundle flip's; a local supersession writes the link with the new row
  TriplesRetire,
  OspRetire,
  ForgetTriples,
  ForgetOsp,
  ForgetEmbedding,
  ForgetThread,
  ForgetSessionThread,
  ForgetPostings,
  ForgetDoc,
  ForgetGrain,
  // Retiring a head (heads.h).
  HeadDelete,
  LatestDelete,
  NewestHead,
  HeadsOfKey,
  VocabRange,
  TermSelect,
  TermText,
};
inline constexpr size_t kWriteStmtCount = 38;

inline constexpr std::array<std::string_view, kWriteStmtCount> kWriteStmtSql = {
    "INSERT INTO terms(id, term) VALUES (?1, ?2)",
    "INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)",
    "SELECT id FROM fts_vocab WHERE term = ?1",
    "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,blob)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,?14,?12,?13)",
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
    "SELECT seq, ns, s, p, svt FROM grains WHERE hash = ?1",
    // The grain's key, its blob (for its session), its document length and
    // whether it has an embedding.
    "SELECT g.seq, g.ns, g.s, g.p, g.blob, d.len, e.seq FROM grains g LEFT JOIN fts_doc d ON d.seq = g.seq\n"
    "LEFT JOIN embeddings e ON e.seq = g.seq WHERE g.hash = ?1",
    "UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3",
    "UPDATE grains SET supersedes=?1 WHERE hash=?2",
    "UPDATE triples SET cur=0 WHERE seq=?1",
    "UPDATE osp SET cur=0 WHERE seq=?1",
    "DELETE FROM triples WHERE seq=?1",
    "DELETE FROM osp WHERE seq=?1",
    "DELETE FROM embeddings WHERE seq=?1",
    "DELETE FROM thread_idx WHERE seq=?1",
    // Through the index: by seq alone the delete reads every row.
    "DELETE FROM thread_idx WHERE ns=?1 AND session=?2 AND seq=?3",
    "DELETE FROM fts_post WHERE seq=?1",
    "DELETE FROM fts_doc WHERE seq=?1",
    "DELETE FROM grains WHERE seq=?1",
    "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
    "DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
    // Heads are live grains, whose triples rows are current: the join needs
    // no filter on cur.
    "SELECT t.o, h.seq, h.hash, h.created_at FROM heads h JOIN triples t ON t.seq=h.seq\n"
    "WHERE h.ns=?1 AND h.s=?2 AND h.p=?3 ORDER BY h.created_at DESC, h.hash DESC LIMIT 1",
    // The same rows in key order, for a caller that picks the newest itself.
    "SELECT t.o, h.seq, h.hash, h.created_at FROM heads h JOIN triples t ON t.seq=h.seq\n"
    "WHERE h.ns=?1 AND h.s=?2 AND h.p=?3",
    // The rows a multi-row vocabulary insert may have made, read back for
    // their ids.
    "SELECT id, term FROM fts_vocab WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
    // A term the cache lacks, and the text of an id.
    "SELECT id FROM terms WHERE term = ?1",
    "SELECT term FROM terms WHERE id = ?1",
};

}  // namespace orrindb_store
