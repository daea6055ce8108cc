/*
 * Lets the store create the file and its tables, then reopens it as a plain SQLite database and
 * inserts facts and events in turn inside one transaction. Each string gets a numeric id the first
 * time it appears, and the rows refer to it by that id. All random text comes from one shared word
 * table and a generator the caller passes in, so equal generator states give equal text. Other
 * benchmarks use the same table and sentence builder to make import data.
 */
#pragma once
// A memory file for the store's benchmarks: facts about a few thousand
// subjects and events of synthetic sentences, written as the store's add
// writes them but through the SQLite library, so that a 100,000-grain
// memory takes seconds to make. The store loads its counters when it opens
// the file.
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace bench_memory {

using orrindb_store::OrrinDB;

// Facts draw their subject from this many users: 100,000 grains hold 50,000 facts, about 25 for
// each user.
inline constexpr int kSubjects = 2000;
inline constexpr int kVocabulary = 5000;

// Words of a synthetic language whose frequencies follow Zipf's law, as
// the words of real text do: a few very common, most rare.
class Words {
 public:
  // Entry i holds the sum of 1/1 to 1/(i+1): 1, 1.5, 1.833 and so on. The gap before an entry is
  // that word's weight, and the last entry is the total.
  Words() {
    double sum = 0;
    for (int i = 1; i <= kVocabulary; ++i) cumulative_.push_back(sum += 1.0 / i);
  }
  std::string pick(std::mt19937& rng) const {
    // Draws a point below the total and takes the first entry not less than it. A draw of 1.2
    // passes 1 and stops at 1.5, giving "w1". No draw exceeds the last entry, so the index stays
    // below kVocabulary.
    const double x = std::uniform_real_distribution<double>(0, cumulative_.back())(rng);
    const size_t i = std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin();
    return "w" + std::to_string(i);
  }

 private:
  std::vector<double> cumulative_;
};

// Built on first use and then shared, so the sums are computed once per process.
inline const Words& words() {
  static const Words w;
  return w;
}

inline std::string sentence(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + words().pick(rng);
  return s;
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  return st;
}

// For statements that return no rows. The reset lets the statement be bound again, but it keeps
// the old bindings, so a caller must set every parameter that changes.
inline void step_done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  sqlite3_reset(st);
}

// Facts whose subjects recur and events of a sentence or two with a
// session id, written as the store's add writes them (grains, triples,
// heads, current values, session index, postings, log) through the SQLite
// library into a file the store created; the store loads its counters when
// it opens the file again.
inline void fill(const std::string& path, int n) {
  (void)bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  std::unordered_map<std::string, int64_t> terms, vocab;
  sqlite3_stmt* term_ins = prepare(db, "INSERT INTO terms(id, term) VALUES (?1, ?2)");
  sqlite3_stmt* vocab_ins = prepare(db, "INSERT INTO fts_vocab(id, term) VALUES (?1, ?2)");
  auto term = [&](const std::string& t) {
    // The new id is computed before the insertion, so ids run 1, 2, 3 without gaps. Only a fresh
    // string writes a row; later calls answer from the map.
    auto [it, fresh] = terms.try_emplace(t, static_cast<int64_t>(terms.size()) + 1);
    if (fresh) {
      sqlite3_bind_int64(term_ins, 1, it->second);
      sqlite3_bind_text(term_ins, 2, t.c_str(), -1, SQLITE_TRANSIENT);
      step_done(db, term_ins);
    }
    return it->second;
  };
  // Tokens are numbered apart from terms, so the same word can have a different id in each table.
  auto token = [&](const std::string& t) {
    auto [it, fresh] = vocab.try_emplace(t, static_cast<int64_t>(vocab.size()) + 1);
    if (fresh) {
      sqlite3_bind_int64(vocab_ins, 1, it->second);
      sqlite3_bind_text(vocab_ins, 2, t.c_str(), -1, SQLITE_TRANSIENT);
      step_done(db, vocab_ins);
    }
    return it->second;
  };
  // ?5 appears twice: created_at and svf both take the grain's time.
  sqlite3_stmt* grain = prepare(db,
                                "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,svf,text,blob) "
                                "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?5,?9,?10)");
  sqlite3_stmt* triple = prepare(db, "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)");
  sqlite3_stmt* head_del = prepare(db, "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3");
  sqlite3_stmt* head = prepare(db, "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)");
  sqlite3_stmt* latest = prepare(db, "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)");
  sqlite3_stmt* thread = prepare(db, "INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)");
  sqlite3_stmt* post = prepare(db, "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)");
  sqlite3_stmt* doc = prepare(db, "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)");
  sqlite3_stmt* op = prepare(db, "INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (?1,?2,1,?3)");
  // Without one enclosing transaction, each insert would commit by itself, which is far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937 rng(42);
  const char* relations[] = {"works_on", "knows", "owns", "reports_to", "prefers"};
  const int64_t ns = term("bench");
  int64_t t = 1'700'000'000'000;
  // Odd numbers become facts and even ones events: n = 5 gives three facts and two events.
  for (int64_t seq = 1; seq <= n; ++seq) {
    std::optional<std::string> s, p, o, session;
    std::string text;
    orrindb_core::SerializedGrain ser;
    int64_t gtype = 0;
    if (seq % 2 == 1) {
      // The comma operator fixes the order of the three draws, which keeps the data repeatable.
      s = "user" + std::to_string(rng() % kSubjects), p = relations[rng() % 5], o = words().pick(rng);
      orrindb_core::Fact f(*s, *p, *o);
      f.common.namespace_ = "bench";
      f.common.created_at = t;
      ser = bench::must(f.serialize_dyn());
      text = *s + " " + *p + " " + *o;
    } else {
      text = sentence(rng, 8 + static_cast<int>(rng() % 16));
      session = "session" + std::to_string(rng() % 500);
      orrindb_core::Event e(text);
      e.common.namespace_ = "bench";
      e.common.created_at = t;
      e.session_id = session;
      ser = bench::must(e.serialize_dyn());
      gtype = 1;
    }
    const auto* h = ser.hash.bytes().data();
    sqlite3_bind_int64(grain, 1, seq);
    sqlite3_bind_blob(grain, 2, h, 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(grain, 3, ns);
    sqlite3_bind_int64(grain, 4, gtype);
    sqlite3_bind_int64(grain, 5, t);
    if (s) {
      sqlite3_bind_int64(grain, 6, term(*s));
      sqlite3_bind_int64(grain, 7, term(*p));
      sqlite3_bind_int64(grain, 8, term(*o));
    } else {
      // Bindings outlive a reset, so without these nulls event 2 would carry the subject, relation
      // and object of fact 1.
      for (int i = 6; i <= 8; ++i) sqlite3_bind_null(grain, i);
    }
    sqlite3_bind_text(grain, 9, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(grain, 10, ser.blob.data(), static_cast<int>(ser.blob.size()), SQLITE_TRANSIENT);
    step_done(db, grain);
    if (s) {
      // Ordered as ?1 to ?4 of triples and entity_latest; the first three also fit both heads
      // statements.
      const int64_t ids[] = {ns, term(*s), term(*p), term(*o)};
      for (int i = 0; i < 4; ++i) sqlite3_bind_int64(triple, i + 1, ids[i]);
      sqlite3_bind_int64(triple, 5, seq);
      step_done(db, triple);
      for (int i = 0; i < 3; ++i) sqlite3_bind_int64(head_del, i + 1, ids[i]);
      // Clears the previous head, so the newest fact stays the only one for its subject and
      // relation. A delete that matches nothing also ends in SQLITE_DONE.
      step_done(db, head_del);
      for (int i = 0; i < 3; ++i) sqlite3_bind_int64(head, i + 1, ids[i]);
      sqlite3_bind_int64(head, 4, seq);
      sqlite3_bind_blob(head, 5, h, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(head, 6, t);
      step_done(db, head);
      for (int i = 0; i < 4; ++i) sqlite3_bind_int64(latest, i + 1, ids[i]);
      sqlite3_bind_int64(latest, 5, seq);
      sqlite3_bind_blob(latest, 6, h, 32, SQLITE_TRANSIENT);
      step_done(db, latest);
    }
    if (session) {
      sqlite3_bind_int64(thread, 1, ns);
      sqlite3_bind_int64(thread, 2, term(*session));
      sqlite3_bind_int64(thread, 3, seq);
      step_done(db, thread);
    }
    const auto freqs = orrindb_store::token_freqs(text);
    for (const auto& [tok, count] : freqs.terms) {
      sqlite3_bind_int64(post, 1, token(std::string(tok)));
      sqlite3_bind_int64(post, 2, seq);
      sqlite3_bind_int64(post, 3, ns);
      sqlite3_bind_int64(post, 4, static_cast<int64_t>(count));
      step_done(db, post);
    }
    sqlite3_bind_int64(doc, 1, seq);
    sqlite3_bind_int64(doc, 2, static_cast<int64_t>(freqs.doc_len));
    step_done(db, doc);
    sqlite3_bind_int64(op, 1, seq);
    // The time sits above 16 zero bits, so the value grows by 65,536 per grain. The start is below
    // 2^41, so the result stays below 2^57 and fits.
    sqlite3_bind_int64(op, 2, t << 16);
    sqlite3_bind_blob(op, 3, h, 32, SQLITE_TRANSIENT);
    step_done(db, op);
    ++t;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (sqlite3_stmt* st : {term_ins, vocab_ins, grain, triple, head_del, head, latest, thread, post, doc, op})
    sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace bench_memory
