// Supersede and forget on a filled memory against the same statements and
// transactions replayed through the SQLite library, in one run.
//
// A memory of N grains (facts along 500 recurring subjects and events with
// a session id, added in batches of 1,000) is copied as it stands; the
// SQLite side starts from that copy. Then the store supersedes the current
// head of recurring (subject, relation) keys, so chains grow, and forgets
// a spread of grains (live and superseded facts and events). The replay
// takes the rows our file ended with and runs, per call, what the store ran:
// the look-up outside the transaction, then one transaction with the new
// terms and vocabulary tokens and the add's inserts and the supersession's
// or the forget's own statements, every one prepared once as the store
// keeps them (BEGIN and COMMIT too).
// Everything the replay binds is read before the clock starts. Both sides
// must end with the same rows (counts per table, the current values). Each
// side's peak resident memory growth is printed in KiB, with the opening
// of its file and over its calls alone, and a call's CPU time and file
// traffic beside.
//
//   bench_store_supersede [grains [supersessions [forgets [rounds]]]]
//                                        (default: 100000 10000 10000 3)
// Each round runs both sides again on fresh copies of the filled memory
// (the replay binds what the first round of the store wrote); the best
// time of each side is printed, as a commit's sync on a shared disk
// makes single runs swing by half.
// BENCH_KEEP=1 keeps the files both sides ended with and prints where.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"

namespace {

using orrindb_core::AddableDyn;
using orrindb_core::Hash;
namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int kSubjects = 500;

const char* kWords[] = {"project", "deadline", "meeting", "coffee", "review", "design", "budget", "travel",
                        "client",  "report",   "launch",  "bug",    "fix",    "team",   "plan",   "idea"};

std::unique_ptr<orrindb_core::GrainRecord> grain(int64_t i) {
  if (i % 2 == 0) {
    auto f = std::make_unique<orrindb_core::Fact>("user-" + std::to_string(i % kSubjects), i % 3 ? "prefers" : "knows",
                                                  "value " + std::to_string(i));
    f->common.created_at = kT0 + i;
    return f;
  }
  std::string text = "We talked about the " + std::string(kWords[i % 16]) + " and the " + kWords[(i / 16) % 16] +
                     " for item " + std::to_string(i) + ". Next step: " + kWords[(i * 7) % 16] + " " +
                     std::to_string(i % 97) + ".";
  auto e = std::make_unique<orrindb_core::Event>(std::move(text));
  e->session_id = "session-" + std::to_string(i / 50);
  e->common.created_at = kT0 + i;
  return e;
}

std::unique_ptr<orrindb_store::OrrinDB> open(const std::string& path) {
  // A fixed clock: the svt and HLC values, and so the files, are the same
  // in every run.
  orrindb_store::OpenOverrides fixed;
  fixed.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kT0 * 2)); };
  return bench::must(orrindb_store::OrrinDB::open_internal(path, std::nullopt,
                                                           orrindb_store::telemetry::TelemetryMode::Off, fixed));
}

// ---- SQLite helpers

// A copied SQL value, bound later with sqlite3_bind_value.
struct Val {
  sqlite3_value* v = nullptr;
  Val() = default;
  explicit Val(sqlite3_value* from) : v(sqlite3_value_dup(from)) {}
  Val(Val&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Val& operator=(Val&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Val() { sqlite3_value_free(v); }
};
using Row = std::vector<Val>;

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
  Stmt& bind(int p, const Val& v) {
    sqlite3_bind_value(st, p, v.v);
    return *this;
  }
  Stmt& bind(int p, int64_t v) {
    sqlite3_bind_int64(st, p, v);
    return *this;
  }
  Stmt& bind(const Row& r) {
    for (size_t i = 0; i < r.size(); ++i) bind(static_cast<int>(i) + 1, r[i]);
    return *this;
  }
  // Every row, copied; the statement is reset for its next use.
  std::vector<Row> rows() {
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) r.emplace_back(sqlite3_column_value(st, i));
      out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
  }
  void run() { (void)rows(); }
};

// A one-off read: prepared, run and finalized.
template <class... B>
std::vector<Row> once(sqlite3* db, const char* sql, const B&... binds) {
  Stmt s(db, sql);
  int p = 0;
  (s.bind(++p, binds), ...);
  return s.rows();
}

bool is_int(const Val& v) { return sqlite3_value_type(v.v) == SQLITE_INTEGER; }

// ---- What one call wrote, read from our file before the replay is timed

struct AddRows {
  std::vector<Row> terms;   // (id, term) made by the call's preparation
  std::vector<Row> vocab;   // (term) the call sent to the file: made by it or looked up there
  Row grain;                // the grains insert's 13 values
  std::vector<Row> posts;   // (term, seq, ns, tf)
  std::vector<Row> doc;     // (seq, len), at most one
  bool osp = false;
  std::vector<Row> thread;  // (ns, session, seq)
  Row add_op;               // (op_seq, hlc, op, hash)
};

struct SupersedeCall {
  Val old_hash;
  AddRows add;
  Val svt;
  Row sup_op;
};

struct ForgetCall {
  Val hash;
  Row op;
  std::vector<Row> thread;  // (ns, session, seq): the grain's thread_idx row, when it has one
};

struct Marks {
  int64_t first_term, end_term;
  size_t vocab_before, vocab_after;
};

// Every thread_idx row by its seq, read once: the table has no index that
// finds a seq alone, and a scan a call made the reading minutes long.
using ThreadRows = std::unordered_map<int64_t, std::vector<Row>>;
ThreadRows threads_by_seq(sqlite3* src) {
  ThreadRows out;
  for (auto& r : once(src, "SELECT ns, session, seq FROM thread_idx")) {
    const int64_t seq = sqlite3_value_int64(r[2].v);
    out[seq].push_back(std::move(r));
  }
  return out;
}

std::vector<Row> take_threads(ThreadRows& threads, int64_t seq) {
  auto it = threads.find(seq);
  return it == threads.end() ? std::vector<Row>{} : std::move(it->second);
}

// `seen`: the vocabulary ids the store's cache holds, as it filled over
// the calls so far.
AddRows read_add(sqlite3* src, int64_t seq, int64_t op_seq, const Marks& m, std::unordered_set<int64_t>& seen,
                 ThreadRows& threads) {
  AddRows a;
  a.terms = once(src, "SELECT id, term FROM terms WHERE id >= ?1 AND id < ?2 ORDER BY id", m.first_term, m.end_term);
  // The store asks the file for every token of the text its cache misses,
  // in the order of the text: a token new to the file is made, one that is
  // there (the cache of a store just opened is empty) is looked up. The
  // cache's growth over the call tells how many it asked for (while its
  // current generation holds them all: a turn of generations shrinks it,
  // and the count check below stops the bench rather than replay amiss).
  for (auto& t : once(src,
                      "SELECT p.term, v.term FROM fts_post p JOIN fts_vocab v ON v.id = p.term WHERE p.seq = ?1 "
                      "ORDER BY p.rowid",
                      seq)) {
    if (!seen.insert(sqlite3_value_int64(t[0].v)).second) continue;
    a.vocab.emplace_back();
    a.vocab.back().push_back(std::move(t[1]));
  }
  if (a.vocab.size() != m.vocab_after - m.vocab_before) bench::fail("the call's vocabulary tokens not found");
  auto g = once(src, "SELECT seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,text,blob FROM grains WHERE seq = ?1", seq);
  if (g.size() != 1) bench::fail("grain row missing");
  a.grain = std::move(g[0]);
  a.posts = once(src, "SELECT term,seq,ns,tf FROM fts_post WHERE seq = ?1 ORDER BY rowid", seq);
  a.doc = once(src, "SELECT seq,len FROM fts_doc WHERE seq = ?1", seq);
  a.osp = !once(src, "SELECT 1 FROM osp WHERE seq = ?1", seq).empty();
  a.thread = take_threads(threads, seq);
  auto op = once(src, "SELECT op_seq,hlc,op,hash FROM oplog WHERE op_seq = ?1", op_seq);
  if (op.size() != 1) bench::fail("oplog row missing");
  a.add_op = std::move(op[0]);
  return a;
}

// ---- The replay's statements: the add road's prepared once, as ours are

struct AddRoad {
  Stmt begin, commit, ins_term, ins_vocab, sel_vocab, ins_grain, ins_triple, ins_osp, ins_latest, ins_oplog,
      ins_thread, ins_post, ins_doc, del_heads, ins_heads;
  explicit AddRoad(sqlite3* db)
      : begin(db, "BEGIN"),
        commit(db, "COMMIT"),
        ins_term(db, "INSERT INTO terms(id, term) VALUES (?1, ?2)"),
        ins_vocab(db, "INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)"),
        sel_vocab(db, "SELECT id FROM fts_vocab WHERE term = ?1"),
        ins_grain(db,
                  "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,"
                  "text,blob) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,?14,?12,?13)"),
        ins_triple(db, "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)"),
        ins_osp(db, "INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,1)"),
        ins_latest(db, "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)"),
        ins_oplog(db, "INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (?1,?2,?3,?4)"),
        ins_thread(db, "INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)"),
        ins_post(db, "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)"),
        ins_doc(db, "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)"),
        del_heads(db, "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3"),
        ins_heads(db, "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)") {}

  // New terms and tokens, inside the transaction.
  void intern(const AddRows& a) {
    for (const auto& t : a.terms) ins_term.bind(t).run();
    for (const auto& v : a.vocab) {
      ins_vocab.bind(v).run();
      // As the store: a row just made needs no lookup of its id.
      if (sqlite3_changes(sqlite3_db_handle(ins_vocab.st)) != 1) sel_vocab.bind(v).run();
    }
  }
  // The rows of one add, inside the open transaction; a supersession's
  // new row names the grain it replaces as it is inserted.
  void insert(const AddRows& a, const Val* supersedes = nullptr) {
    const Row& g = a.grain;
    ins_grain.bind(g);
    if (supersedes) ins_grain.bind(14, *supersedes);
    ins_grain.run();
    for (const auto& p : a.posts) ins_post.bind(p).run();
    for (const auto& d : a.doc) ins_doc.bind(d).run();
    enum { seq, hash, ns, gtype, created_at, s, p, o };
    if (sqlite3_value_type(g[s].v) != SQLITE_NULL) {
      ins_triple.bind(1, g[ns]).bind(2, g[s]).bind(3, g[p]).bind(4, g[o]).bind(5, g[seq]).run();
      if (a.osp) ins_osp.bind(1, g[ns]).bind(2, g[o]).bind(3, g[s]).bind(4, g[p]).bind(5, g[seq]).run();
      ins_latest.bind(1, g[ns]).bind(2, g[s]).bind(3, g[p]).bind(4, g[o]).bind(5, g[seq]).bind(6, g[hash]).run();
      del_heads.bind(1, g[ns]).bind(2, g[s]).bind(3, g[p]).run();
      ins_heads.bind(1, g[ns]).bind(2, g[s]).bind(3, g[p]).bind(4, g[seq]).bind(5, g[hash]).bind(6, g[created_at]).run();
    }
    for (const auto& t : a.thread) ins_thread.bind(t).run();
    ins_oplog.bind(a.add_op).run();
  }
};

// The supersession's and the forget's own statements, prepared once.
struct RetireRoad {
  Stmt sup_lookup, forget_lookup, mark, triples_cur, osp_cur, del_heads, del_latest, heads_of_key, ins_latest,
      del_thread;
  std::deque<Stmt> forget_deletes;  // never moved: each finalizes its own statement
  explicit RetireRoad(sqlite3* db)
      : sup_lookup(db, "SELECT seq, ns, s, p, svt FROM grains WHERE hash = ?1"),
        forget_lookup(db,
                      "SELECT g.seq, g.ns, g.s, g.p, g.blob, d.len, e.seq FROM grains g LEFT JOIN fts_doc d ON d.seq = "
                      "g.seq\nLEFT JOIN embeddings e ON e.seq = g.seq WHERE g.hash = ?1"),
        mark(db, "UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3"),
        triples_cur(db, "UPDATE triples SET cur=0 WHERE seq=?1"),
        osp_cur(db, "UPDATE osp SET cur=0 WHERE seq=?1"),
        del_heads(db, "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4"),
        del_latest(db, "DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4"),
        heads_of_key(db,
                     "SELECT t.o, h.seq, h.hash, h.created_at FROM heads h JOIN triples t ON t.seq=h.seq\n"
                     "WHERE h.ns=?1 AND h.s=?2 AND h.p=?3"),
        ins_latest(db, "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)"),
        del_thread(db, "DELETE FROM thread_idx WHERE ns=?1 AND session=?2 AND seq=?3") {
    for (const char* sql : {"DELETE FROM triples WHERE seq=?1", "DELETE FROM osp WHERE seq=?1",
                            "DELETE FROM embeddings WHERE seq=?1", "DELETE FROM fts_post WHERE seq=?1",
                            "DELETE FROM fts_doc WHERE seq=?1", "DELETE FROM grains WHERE seq=?1"})
      forget_deletes.emplace_back(db, sql);
  }

  void retire_head(const Row& key) {  // key: seq, ns, s, p
    if (!is_int(key[1]) || !is_int(key[2]) || !is_int(key[3])) return;
    del_heads.bind(1, key[1]).bind(2, key[2]).bind(3, key[3]).bind(4, key[0]).run();
    del_latest.bind(1, key[1]).bind(2, key[2]).bind(3, key[3]).bind(4, key[0]).run();
    // As the store: the heads of the key read unordered, the newest picked
    // by (created_at, hash bytes).
    auto heads = heads_of_key.bind(1, key[1]).bind(2, key[2]).bind(3, key[3]).rows();
    const Row* top = nullptr;
    for (const auto& h : heads) {
      if (top) {
        const int64_t at = sqlite3_value_int64(h[3].v), top_at = sqlite3_value_int64((*top)[3].v);
        const int n = sqlite3_value_bytes(h[2].v), top_n = sqlite3_value_bytes((*top)[2].v);
        const int c = std::memcmp(sqlite3_value_blob(h[2].v), sqlite3_value_blob((*top)[2].v),
                                  static_cast<size_t>(std::min(n, top_n)));
        if (at < top_at || (at == top_at && (c < 0 || (c == 0 && n <= top_n)))) continue;
      }
      top = &h;
    }
    if (!top) return;
    ins_latest.bind(1, key[1]).bind(2, key[2]).bind(3, key[3]).bind(4, (*top)[0]).bind(5, (*top)[1]).bind(6, (*top)[2])
        .run();
  }
};

// Kept out of line, as the store's calls are, so that a profiler can
// count each replay on its own (callgrind --toggle-collect=*replay_forget*).
[[gnu::noinline]] double replay_supersede(AddRoad& road, RetireRoad& retire, const std::vector<SupersedeCall>& calls) {
  const double t0 = bench::now_ms();
  for (const auto& c : calls) {
    auto found = retire.sup_lookup.bind(1, c.old_hash).rows();
    if (found.size() != 1 || is_int(found[0][4])) bench::fail("replay: old grain not live");
    const Val& new_hash = c.add.grain[1];
    const Val& old_seq = found[0][0];
    road.begin.run();
    road.intern(c.add);
    road.insert(c.add, &c.old_hash);
    retire.mark.bind(1, new_hash).bind(2, c.svt).bind(3, old_seq).run();
    retire.triples_cur.bind(1, old_seq).run();
    retire.osp_cur.bind(1, old_seq).run();
    // As the store: an add into the old grain's own (ns, s, p) leaves its
    // head and current value nothing to retire.
    const Row& g = c.add.grain;
    const bool same_key = sqlite3_value_type(g[5].v) != SQLITE_NULL && is_int(found[0][1]) && is_int(found[0][2]) &&
                          is_int(found[0][3]) &&
                          sqlite3_value_int64(g[2].v) == sqlite3_value_int64(found[0][1].v) &&
                          sqlite3_value_int64(g[5].v) == sqlite3_value_int64(found[0][2].v) &&
                          sqlite3_value_int64(g[6].v) == sqlite3_value_int64(found[0][3].v);
    if (!same_key) retire.retire_head(found[0]);
    road.ins_oplog.bind(c.sup_op).run();
    road.commit.run();
  }
  return bench::now_ms() - t0;
}

[[gnu::noinline]] double replay_forget(AddRoad& road, RetireRoad& retire, const std::vector<ForgetCall>& calls) {
  const double t0 = bench::now_ms();
  for (const auto& c : calls) {
    auto found = retire.forget_lookup.bind(1, c.hash).rows();
    if (found.size() != 1) bench::fail("replay: grain to forget missing");
    const Val& seq = found[0][0];
    road.begin.run();
    // As the store: no triples or osp delete for a grain without a subject,
    // no embedding delete without an embedding row, and the thread_idx row,
    // named by the grain's session, between the embedding and the postings.
    const bool has_subject = sqlite3_value_type(found[0][2].v) != SQLITE_NULL;
    const bool has_embedding = sqlite3_value_type(found[0][6].v) != SQLITE_NULL;
    for (size_t i = 0; i < retire.forget_deletes.size(); ++i) {
      if ((i < 2 && !has_subject) || (i == 2 && !has_embedding)) continue;
      if (i == 3)
        for (const auto& t : c.thread) retire.del_thread.bind(t).run();
      retire.forget_deletes[i].bind(1, seq).run();
    }
    retire.retire_head(found[0]);
    road.ins_oplog.bind(c.op).run();
    road.commit.run();
  }
  return bench::now_ms() - t0;
}

// The file traffic of this process so far (/proc/self/io): bytes handed to
// and taken from read and write calls, and the number of such calls.
struct Io {
  int64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0;
};
Io read_io() {
  Io io;
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") io.rchar = v;
    if (key == "wchar:") io.wchar = v;
    if (key == "syscr:") io.syscr = v;
    if (key == "syscw:") io.syscw = v;
  }
  return io;
}

// What one side's calls cost besides their time: the peak memory they
// add (the bench meter), 0 when it did not grow, and the file traffic they make. A
// commit's sync is one per call on both sides; the traffic tells whether
// the two wrote and read alike.
// The process's CPU time, user and system, beside the wall clock: the
// sync a commit waits for takes wall time on a shared disk that CPU time
// does not show.
struct Cost {
  long kib = 0, open_kib = 0;  // open_kib: with the phase's opening of its file
  Io io;
  double cpu_ms = 0;
};
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
struct Measure {
  long base = bench::reset_peak_kib();
  Io start = read_io();
  double cpu_start = cpu_ms();
  Cost done() const {
    const double cpu = cpu_ms() - cpu_start;
    const Io now = read_io();
    return {std::max(0L, bench::peak_growth_kib(base)), 0,
            {now.rchar - start.rchar, now.wchar - start.wchar, now.syscr - start.syscr, now.syscw - start.syscw},
            cpu};
  }
};

void remove_db(const std::string& p) {
  for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(p + sfx);
  fs::remove_all(p + ".blobs");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::stoll(argv[1]) : 100000;
  const int64_t n_sup = argc > 2 ? std::stoll(argv[2]) : 10000;
  const int64_t n_forget = argc > 3 ? std::stoll(argv[3]) : 10000;
  const int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("bench_store_supersede_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ours = (dir / "ours.db").string(), theirs = (dir / "theirs.db").string(),
                    after_sup = (dir / "after_sup.db").string();

  // The filled memory, and the current head of every (subject, relation).
  std::map<std::pair<int64_t, bool>, Hash> head;  // (subject, knows?) -> hash
  {
    auto s = open(ours);
    for (int64_t from = 0; from < n; from += 1000) {
      std::vector<std::unique_ptr<orrindb_core::GrainRecord>> grains;
      std::vector<const AddableDyn*> items;
      for (int64_t i = from; i < std::min(n, from + 1000); ++i) {
        grains.push_back(grain(i));
        items.push_back(grains.back().get());
      }
      auto hashes = bench::must(s->add_batch_inner(items));
      for (int64_t i = from; i < std::min(n, from + 1000); ++i)
        if (i % 2 == 0) head[{i % kSubjects, i % 3 == 0}] = hashes[static_cast<size_t>(i - from)];
    }
  }
  const std::string filled = (dir / "filled.db").string();
  fs::copy_file(ours, filled);
  const std::map<std::pair<int64_t, bool>, Hash> head_filled = head;

  // Supersessions along the recurring keys, in turn, so that chains grow.
  std::vector<std::pair<int64_t, bool>> keys;
  for (const auto& [k, h] : head) keys.push_back(k);
  std::vector<std::pair<int64_t, Marks>> sup_marks;  // (seq of the new grain, marks)
  std::vector<Hash> sup_old, sup_new;
  std::vector<int64_t> sup_op_seq;
  std::vector<Hash> to_forget;
  std::vector<int64_t> forget_op_seq;

  // Each side's best time over the rounds and its CPU time then, the file
  // traffic of the first round (it is the same in every round), and the
  // memory of a round run alone in a child process, forked for each side
  // from the same state of this one: in this process, the heap one side or
  // the reading before it freed is memory the next side takes without
  // growing.
  enum class Round { Record, Time, Memory };
  struct Side {
    double sup_ms = 1e300, forget_ms = 1e300;
    Cost sup, forget;
    // `whole`, in a memory round: the phase measured from before it
    // opened its file, as the store sets up its page arena as it opens
    // and SQLite its cache as it reads.
    void keep(Round round, double ms, const Cost& cost, const std::optional<Measure>& whole, double& best_ms,
              Cost& best) {
      if (round == Round::Memory) {
        best.kib = cost.kib;
        best.open_kib = whole ? whole->done().kib : cost.kib;
        return;
      }
      if (round == Round::Record) best.io = cost.io;
      if (ms < best_ms) best.cpu_ms = cost.cpu_ms;
      best_ms = std::min(best_ms, ms);
    }
  };
  Side here, there;

  // One round of the store's calls on a fresh copy of the filled memory.
  // The first records what the replay binds; on its fixed clock every
  // later round must make the same grains.
  auto ours_round = [&](Round round) {
    const bool first = round == Round::Record;
    remove_db(ours);
    fs::copy_file(filled, ours);
    auto head_now = head_filled;
    std::optional<Measure> whole;
    {
      std::vector<orrindb_core::Fact> facts;
      for (int64_t j = 0; j < n_sup; ++j) {
        const auto key = keys[static_cast<size_t>(j) % keys.size()];
        orrindb_core::Fact f("user-" + std::to_string(key.first), key.second ? "knows" : "prefers",
                             "value s" + std::to_string(j));
        f.common.created_at = kT0 + n + j;
        facts.push_back(std::move(f));
      }
      if (first) {
        sup_marks.reserve(static_cast<size_t>(n_sup));
        sup_old.reserve(static_cast<size_t>(n_sup));
        sup_new.reserve(static_cast<size_t>(n_sup));
        sup_op_seq.reserve(static_cast<size_t>(n_sup));
      }
      if (round == Round::Memory) whole.emplace();
      auto s = open(ours);
      const Measure measure;
      const double t0 = bench::now_ms();
      for (int64_t j = 0; j < n_sup; ++j) {
        const auto key = keys[static_cast<size_t>(j) % keys.size()];
        Hash& at = head_now[key];
        if (!first) {
          at = bench::must(s->supersede(at, std::move(facts[static_cast<size_t>(j)])));
          if (at != sup_new[static_cast<size_t>(j)]) bench::fail("a later round made another grain");
          continue;
        }
        Marks m{s->next_term_id(), 0, s->fts_vocab_cache().size(), 0};
        const int64_t seq = s->next_seq(), op_seq = s->next_op_seq();
        sup_old.push_back(at);
        at = bench::must(s->supersede(at, std::move(facts[static_cast<size_t>(j)])));
        m.end_term = s->next_term_id();
        m.vocab_after = s->fts_vocab_cache().size();
        sup_marks.emplace_back(seq, m);
        sup_new.push_back(at);
        sup_op_seq.push_back(op_seq);
      }
      const double ms = bench::now_ms() - t0;
      here.keep(round, ms, measure.done(), whole, here.sup_ms, here.sup);
    }
    if (first) fs::copy_file(ours, after_sup);

    // Forgets: every seventh grain of the fill, live or superseded.
    if (round == Round::Memory) whole.emplace();
    auto s = open(ours);
    if (first) {
      for (int64_t k = 0; k < n_forget && 1 + 7 * k <= n; ++k) {
        auto blob = bench::must(s->blob_by_seq(1 + 7 * k));
        if (!blob) bench::fail("no grain at seq");
        to_forget.push_back(Hash::of(*blob));
      }
      forget_op_seq.reserve(to_forget.size());
    }
    const Measure measure;
    const double t0 = bench::now_ms();
    for (const Hash& h : to_forget) {
      if (first) forget_op_seq.push_back(s->next_op_seq());
      bench::must(s->forget(h));
    }
    const double ms = bench::now_ms() - t0;
    here.keep(round, ms, measure.done(), whole, here.forget_ms, here.forget);
  };
  ours_round(Round::Record);

  // What the replay binds, read before its clock starts.
  sqlite3* src = bench::open_sqlite_read_only(after_sup, "");
  sqlite3* fin = bench::open_sqlite_read_only(ours, "");
  std::vector<SupersedeCall> sup_calls;
  std::unordered_set<int64_t> vocab_seen;
  ThreadRows threads = threads_by_seq(src);
  for (size_t j = 0; j < sup_marks.size(); ++j) {
    SupersedeCall c;
    Stmt q(src, "SELECT hash, svt FROM grains WHERE hash = ?1");
    sqlite3_bind_blob(q.st, 1, sup_old[j].bytes().data(), 32, SQLITE_TRANSIENT);
    auto r = q.rows();
    if (r.size() != 1) bench::fail("old grain missing after the supersessions");
    c.old_hash = std::move(r[0][0]);
    c.svt = std::move(r[0][1]);
    c.add = read_add(src, sup_marks[j].first, sup_op_seq[j], sup_marks[j].second, vocab_seen, threads);
    auto op = once(src, "SELECT op_seq,hlc,op,hash FROM oplog WHERE op_seq = ?1", sup_op_seq[j] + 1);
    if (op.size() != 1) bench::fail("supersede op missing");
    c.sup_op = std::move(op[0]);
    sup_calls.push_back(std::move(c));
  }
  std::vector<ForgetCall> forget_calls;
  for (size_t k = 0; k < to_forget.size(); ++k) {
    auto op = once(fin, "SELECT op_seq,hlc,op,hash FROM oplog WHERE op_seq = ?1", forget_op_seq[k]);
    if (op.size() != 1) bench::fail("forget op missing");
    ForgetCall c;
    c.hash = Val(op[0][3].v);
    const auto seq = once(src, "SELECT seq FROM grains WHERE hash = ?1", c.hash);
    if (seq.size() != 1) bench::fail("grain to forget missing before the forgets");
    c.thread = take_threads(threads, sqlite3_value_int64(seq[0][0].v));
    c.op = std::move(op[0]);
    forget_calls.push_back(std::move(c));
  }
  sqlite3_close(src);
  sqlite3_close(fin);

  // The replay on a fresh copy of the filled memory. As the store, each
  // phase opens the file afresh: the forgets start with an empty cache on
  // both sides, and fill it within what is measured.
  auto sqlite_round = [&](Round round) {
    remove_db(theirs);
    fs::copy_file(filled, theirs);
    sqlite3* db = nullptr;
    std::optional<Measure> whole;
    auto open_theirs = [&] {
      if (round == Round::Memory) whole.emplace();
      if (sqlite3_open(theirs.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
      bench::sqlite_exec(db, "PRAGMA journal_mode = wal");
    };
    // Each phase on a file opened afresh, as the store opens it again.
    auto phase = [&](auto replay, const auto& calls, double& best_ms, auto& best) {
      open_theirs();
      {
        AddRoad road(db);
        RetireRoad retire(db);
        const Measure measure;
        const double ms = replay(road, retire, calls);
        there.keep(round, ms, measure.done(), whole, best_ms, best);
      }
      sqlite3_close(db);
    };
    phase(replay_supersede, sup_calls, there.sup_ms, there.sup);
    phase(replay_forget, forget_calls, there.forget_ms, there.forget);
  };

  // The same rows in every table the two roads write.
  auto same_rows = [&] {
    sqlite3* a = bench::open_sqlite_read_only(ours, "");
    sqlite3* b = bench::open_sqlite_read_only(theirs, "");
    for (const char* sql :
         {"SELECT count(*) FROM grains", "SELECT count(*) FROM grains WHERE svt IS NOT NULL",
          "SELECT count(*) FROM triples WHERE cur = 1", "SELECT count(*) FROM osp WHERE cur = 1",
          "SELECT count(*) FROM fts_post", "SELECT count(*) FROM fts_doc", "SELECT count(*) FROM thread_idx",
          "SELECT count(*) FROM oplog", "SELECT count(*) FROM heads", "SELECT count(*), max(id) FROM terms",
          "SELECT count(*), max(id) FROM fts_vocab", "SELECT count(*), sum(seq), sum(o) FROM entity_latest",
          "SELECT count(*) FROM entity_latest e JOIN heads h ON h.seq = e.seq AND h.hash = e.hash"}) {
      const auto x = once(a, sql), y = once(b, sql);
      bool same = x.size() == 1 && y.size() == 1 && x[0].size() == y[0].size();
      for (size_t i = 0; same && i < x[0].size(); ++i)
        same = sqlite3_value_int64(x[0][i].v) == sqlite3_value_int64(y[0][i].v);
      if (!same) bench::fail(std::string("the replay ended with other rows: ") + sql);
    }
    sqlite3_close(a);
    sqlite3_close(b);
  };
  sqlite_round(Round::Record);
  same_rows();
  // Later rounds take turns at going first, so that neither side has the
  // quieter share of a shared disk's load.
  for (int r = 1; r < rounds; ++r) {
    if (r % 2) {
      sqlite_round(Round::Time);
      ours_round(Round::Time);
    } else {
      ours_round(Round::Time);
      sqlite_round(Round::Time);
    }
    same_rows();
  }
  using Kib = std::array<long, 4>;
  const Kib ours_kib = bench::in_child<Kib>([&] {
    ours_round(Round::Memory);
    return Kib{here.sup.kib, here.sup.open_kib, here.forget.kib, here.forget.open_kib};
  });
  const Kib theirs_kib = bench::in_child<Kib>([&] {
    sqlite_round(Round::Memory);
    return Kib{there.sup.kib, there.sup.open_kib, there.forget.kib, there.forget.open_kib};
  });
  for (auto [side, kib] : {std::pair{&here, ours_kib}, std::pair{&there, theirs_kib}}) {
    side->sup.kib = kib[0];
    side->sup.open_kib = kib[1];
    side->forget.kib = kib[2];
    side->forget.open_kib = kib[3];
  }
  sup_calls.clear();
  forget_calls.clear();
  const double ours_sup_ms = here.sup_ms, ours_forget_ms = here.forget_ms;
  const double sqlite_sup_ms = there.sup_ms, sqlite_forget_ms = there.forget_ms;
  const Cost &ours_sup = here.sup, &ours_forget = here.forget, &sqlite_sup = there.sup,
             &sqlite_forget = there.forget;

  std::printf("best of %d rounds\n", rounds);
  // The KiB: peak resident memory a phase adds, with the opening of its
  // file (the store loads its caches and sets up its page arena then) and
  // over its calls alone.
  std::printf("%-10s %8s %8s %12s %12s %6s %11s %11s %6s %10s %10s\n", "operation", "grains", "calls", "here op/s",
              "sqlite op/s", "ratio", "here KiB", "sqlite KiB", "ratio", "calls here", "calls sql");
  const auto n_forgets = static_cast<int64_t>(to_forget.size());
  auto line = [&](const char* what, int64_t calls, double here_ms, double theirs_ms, const Cost& ours_cost,
                  const Cost& theirs_cost) {
    std::printf("%-10s %8lld %8lld %12.0f %12.0f %6.2f %11ld %11ld %6.2f %10ld %10ld\n", what,
                static_cast<long long>(n), static_cast<long long>(calls), calls / here_ms * 1000,
                calls / theirs_ms * 1000, here_ms / theirs_ms, ours_cost.open_kib, theirs_cost.open_kib,
                static_cast<double>(ours_cost.open_kib) / static_cast<double>(std::max(theirs_cost.open_kib, 1L)),
                ours_cost.kib, theirs_cost.kib);
  };
  line("supersede", n_sup, ours_sup_ms, sqlite_sup_ms, ours_sup, sqlite_sup);
  line("forget", n_forgets, ours_forget_ms, sqlite_forget_ms, ours_forget, sqlite_forget);
  std::printf("\n%-10s %22s %22s %22s %22s %22s\n", "a call", "CPU us here/sqlite", "KiB written here/sql",
              "writes here/sqlite", "KiB read here/sqlite", "reads here/sqlite");
  auto io_line = [](const char* what, int64_t calls, const Cost& a, const Cost& b) {
    const auto per = [calls](double v, double unit) { return v / unit / static_cast<double>(calls); };
    const auto pair = [](double x, double y) { std::printf(" %10.1f %11.1f", x, y); };
    std::printf("%-10s", what);
    pair(per(a.cpu_ms, 1e-3), per(b.cpu_ms, 1e-3));
    pair(per(static_cast<double>(a.io.wchar), 1024), per(static_cast<double>(b.io.wchar), 1024));
    pair(per(static_cast<double>(a.io.syscw), 1), per(static_cast<double>(b.io.syscw), 1));
    pair(per(static_cast<double>(a.io.rchar), 1024), per(static_cast<double>(b.io.rchar), 1024));
    pair(per(static_cast<double>(a.io.syscr), 1), per(static_cast<double>(b.io.syscr), 1));
    std::printf("\n");
  };
  io_line("supersede", std::max<int64_t>(n_sup, 1), ours_sup, sqlite_sup);
  io_line("forget", std::max<int64_t>(n_forgets, 1), ours_forget, sqlite_forget);
  if (std::getenv("BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());
    return 0;
  }
  for (const auto& p : {ours, theirs, after_sup, filled}) remove_db(p);
  fs::remove_all(dir);
  return 0;
}
