/*
 * Holds the SQL that creates the store's tables and indexes, as one ordered array. Each index
 * stands after the table it covers, because on a new file the table must exist before the index
 * can be made.
 */
#include "orrindb-store/src/schema.h"

namespace orrindb_store {

// IF NOT EXISTS leaves an existing table as it is, so editing a column list here changes new files
// only. The count in the header must match: a surplus entry does not compile, while a shortfall
// leaves empty statements at the end. Adjacent literals without a comma between them form one
// statement, as in entity_latest and heads. The key of entity_latest allows one row per (ns, s,
// p); that of heads adds seq, so one such triple can have several heads at once.
const std::array<std::string_view, kSchemaStatementCount> kSchemaStatements = {
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS terms(id INTEGER PRIMARY KEY, term TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS grains(\n"
    "  seq INTEGER PRIMARY KEY,\n"
    "  hash BLOB,\n"
    "  ns INTEGER,\n"
    "  gtype INTEGER,\n"
    "  created_at INTEGER,\n"
    "  s INTEGER,\n"
    "  p INTEGER,\n"
    "  o INTEGER,\n"
    "  vf INTEGER,\n"
    "  vt INTEGER,\n"
    "  svf INTEGER,\n"
    "  svt INTEGER,\n"
    "  superseded_by BLOB,\n"
    "  supersedes BLOB,\n"
    "  text TEXT,\n"
    "  blob BLOB NOT NULL\n"
    ")",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_grains_hash ON grains(hash)",
    "CREATE TABLE IF NOT EXISTS embeddings(seq INTEGER PRIMARY KEY, vec BLOB)",
    "CREATE TABLE IF NOT EXISTS fts_vocab(id INTEGER PRIMARY KEY, term TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS fts_post(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_fts_post ON fts_post(term, ns)",
    "CREATE INDEX IF NOT EXISTS idx_fts_post_seq ON fts_post(seq)",
    "CREATE TABLE IF NOT EXISTS fts_doc(seq INTEGER PRIMARY KEY, len INTEGER)",
    "CREATE TABLE IF NOT EXISTS triples(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, cur INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_spo ON triples(ns,s,p,o,seq)",
    "CREATE INDEX IF NOT EXISTS idx_pos ON triples(ns,p,o,s,seq)",
    "CREATE INDEX IF NOT EXISTS idx_triples_seq ON triples(seq)",
    "CREATE TABLE IF NOT EXISTS osp(ns INTEGER, o INTEGER, s INTEGER, p INTEGER, seq INTEGER, cur INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_osp ON osp(ns,o,s)",
    "CREATE INDEX IF NOT EXISTS idx_osp_seq ON osp(seq)",
    "CREATE TABLE IF NOT EXISTS entity_latest(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, hash BLOB, "
    "PRIMARY KEY(ns,s,p))",
    "CREATE TABLE IF NOT EXISTS heads(ns INTEGER, s INTEGER, p INTEGER, seq INTEGER, hash BLOB, created_at INTEGER, "
    "PRIMARY KEY(ns,s,p,seq))",
    "CREATE TABLE IF NOT EXISTS oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB)",
    "CREATE TABLE IF NOT EXISTS thread_idx(ns INTEGER, session INTEGER, seq INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_thread ON thread_idx(ns, session, seq)",
};

}  // namespace orrindb_store
