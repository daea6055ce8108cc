#pragma once
// A memory the read tests fill with the rows an add writes, inserted by
// plain SQL on the store's connection, and the sqlite3 command to read or
// doctor its file once the store is closed. The store is reopened before
// the next read so that it loads its counters from the rows.
#include <string>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/tokenizer.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace read_test {

using orrindb_core::Hash;
using orrindb_store::OrrinDB;

class Memory {
 public:
  explicit Memory(std::optional<orrindb_store::OrrinDbOptions> options = {},
                  orrindb_store::telemetry::TelemetryMode telemetry = orrindb_store::telemetry::TelemetryMode::Off)
      : options_(std::move(options)), telemetry_(telemetry) {
    reopen();
  }
  OrrinDB& operator*() { return *store(); }
  OrrinDB* operator->() { return store(); }
  const std::string& path() const { return path_; }

  Hash fact(const std::string& ns, const std::string& s, const std::string& p, const std::string& o,
            int64_t created_at, std::optional<std::string> embedding_text = {}) {
    orrindb_core::Fact f(s, p, o);
    f.common.namespace_ = ns;
    f.common.created_at = created_at;
    f.common.embedding_text = std::move(embedding_text);
    return add(f);
  }
  Hash event(const std::string& ns, const std::string& content, int64_t created_at,
             std::optional<std::string> session = {}) {
    orrindb_core::Event e(content);
    e.common.namespace_ = ns;
    e.common.created_at = created_at;
    e.session_id = std::move(session);
    return add(e);
  }
  Hash add(const orrindb_core::AddableDyn& g) {
    auto ser = g.serialize_dyn();
    EXPECT_TRUE(ser) << ser.error().to_string();
    if (!ser) return Hash{};
    insert_rows(ser->blob, ser->hash);
    stale_ = true;
    return ser->hash;
  }
  void close() { store_.reset(); }
  void reopen() {
    store_.reset();
    auto s = OrrinDB::open_internal(path_, options_, telemetry_);
    EXPECT_TRUE(s) << s.error().to_string();
    store_ = s ? std::move(*s) : nullptr;
    stale_ = false;
  }
  // Runs SQL with the sqlite3 command on the closed file, then reopens.
  std::string doctor(const std::string& sql) {
    close();
    std::string out = db_test::sqlite(path_, sql);
    reopen();
    return out;
  }

 private:
  db_test::TempDir dir_;
  std::string path_ = dir_ / "mem.db";
  std::optional<orrindb_store::OrrinDbOptions> options_;
  orrindb_store::telemetry::TelemetryMode telemetry_;
  std::unique_ptr<OrrinDB> store_;
  bool stale_ = false;

  OrrinDB* store() {
    if (stale_ || !store_) reopen();
    return store_.get();
  }

  void exec(const std::string& sql, auto params) {
    auto r = store_->execute(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  // Every row an add writes for one grain: grains, the triple with its head
  // and current value, the session index, the text postings, the log.
  void insert_rows(const std::vector<uint8_t>& blob, const Hash& hash) {
    if (!store_) reopen();
    OrrinDB& s = *store_;
    auto g = orrindb_core::deserialize_blob(blob);
    ASSERT_TRUE(g) << g.error().to_string();
    auto text = [&](const char* f) -> std::optional<std::string> {
      auto v = g->get_str(f);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    auto id = [&](const std::string& t) { return *s.term_id(t); };
    const int64_t seq = *s.query_i64("SELECT COALESCE(MAX(seq),0)+1 FROM grains");
    const int64_t ns = id(text("namespace").value_or("shared"));
    const int64_t created = g->get_i64("created_at").value_or(0);
    const quarn::Value h = quarn::Value::blob({hash.bytes().begin(), hash.bytes().end()});
    auto subject = text("subject"), relation = text("relation"), object = text("object");
    std::optional<int64_t> sid, pid, oid;
    std::optional<std::string> projected = text("embedding_text");
    if (subject && relation && object) {
      sid = id(*subject), pid = id(*relation), oid = id(*object);
      if (!projected) projected = *subject + " " + *relation + " " + *object;
    }
    if (!text("embedding_text")) {
      if (auto c = text("content")) projected = projected ? *projected + " " + *c : *c;
    }
    const bool indexed = projected && s.text_index();
    exec("INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,svf,text,blob) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?5,?9,?10)",
         std::tuple(seq, h, ns, static_cast<int64_t>(g->grain_type), created, sid, pid, oid,
                    indexed ? projected : std::nullopt, quarn::Value::Blob(blob)));
    if (sid) {
      exec("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)", std::tuple(ns, *sid, *pid, *oid, seq));
      exec("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3", std::tuple(ns, *sid, *pid));
      exec("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
           std::tuple(ns, *sid, *pid, seq, h, created));
      exec("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
           std::tuple(ns, *sid, *pid, *oid, seq, h));
    }
    if (auto session = text("session_id"))
      exec("INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)", std::tuple(ns, id(*session), seq));
    if (indexed) {
      auto freqs = orrindb_store::token_freqs(*projected);
      for (const auto& [tok, n] : freqs.terms)
        exec("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
             std::tuple(*s.fts_term_id(tok), seq, ns, static_cast<int64_t>(n)));
      if (freqs.doc_len > 0)
        exec("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)", std::tuple(seq, static_cast<int64_t>(freqs.doc_len)));
    }
    exec("INSERT INTO oplog(op_seq,hlc,op,hash) VALUES ((SELECT COALESCE(MAX(op_seq),0)+1 FROM oplog), ?1, 1, ?2)",
         std::tuple(s.next_hlc(), h));
  }
};

inline std::vector<std::string> hashes_of(const std::vector<orrindb_core::DeserializedGrain>& grains) {
  std::vector<std::string> out;
  for (const auto& g : grains) out.push_back(g.hash.to_string());
  return out;
}

inline std::vector<std::string> hexes(std::initializer_list<Hash> hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.to_string());
  return out;
}

}  // namespace read_test
