// The memory store's add road against the same statements replayed through
// the SQLite library, in one run. A memory is filled with facts whose
// subjects recur and events of a sentence or two with a session id, in
// batches of 1, 100 and 1,000 grains through the store's add. The replay
// takes the rows our file ended with and writes them the way the store did:
// per batch one transaction, in it per chunk of the batch (as the store
// prepares it) the chunk's new terms and vocabulary tokens and then its
// rows, the log's rows at the batch's end, with the same inserts, prepared
// once, from our rows read whole beforehand; the rows the store gathers
// across a batch (postings, documents, triples, osp, threads, the log, new
// terms and tokens) go as it writes them, many rows to one run of the same
// multi-row statements. The column "new rows" is the share of the replay's
// time spent on those new terms and tokens.
//
// Each line is the best of --rounds runs per side (default 1); --batch
// picks the batch sizes (default 1, 100 and 1000), so that one size can be
// run under callgrind at two memory sizes. --parts, with --memory's runs,
// prints to stderr what our side's heap held near its peak, summed by the
// function that allocated each block (the meter's allocation trace).
// --memory adds a run per side in
// a child process of its own and prints its peak memory growth (the
// replay's counted from after our rows were read). --keep DIR copies our
// file of each line there (ours-<grains>-<batch>.db), so that the files two
// builds write can be compared byte for byte. --ours-only runs our side
// alone, with no replay and no figures, for a profiler or heap tracer to
// watch it. --engine-replay runs the replay a second time through this
// engine's own statements (prepared, bound and stepped as SQLite's are), in
// the column "engine g/s", which tells the store's own work from the
// engine's; every statement kind steps in a function of its own
// (run_as<kind>) on both sides, so that callgrind's inclusive counts compare
// them kind by kind (--toggle-collect='*run_as*' counts the steps alone).
// --insns prints what the store's write statements' instruction lists are
// made of (see insn_stats.h; the gathered inserts at one, a short and a
// full run's rows) and stops.
// The files go to the temporary directory (TMPDIR), so that both sides can
// be timed on tmpfs (TMPDIR=/dev/shm) apart from the disk's syncs.
//
//   bench_store_add [--rounds R] [--batch B]... [--memory] [--parts] [--keep DIR]
//                   [--ours-only] [--engine-replay] [--insns] [grains...]
//   (default: 10000 100000)
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/insn_stats.h"
#include "bench/trace_parts.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/gathered_rows.h"
#include "orrindb-store/src/schema.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace {

using orrindb_core::AddableDyn;
namespace fs = std::filesystem;

const char* kWords[] = {"project", "deadline", "meeting", "coffee", "review", "design", "budget", "travel",
                        "client",  "report",   "launch",  "bug",    "fix",    "team",   "plan",   "idea"};

std::vector<std::unique_ptr<orrindb_core::GrainRecord>> make_grains(int64_t n) {
  std::vector<std::unique_ptr<orrindb_core::GrainRecord>> out;
  const int64_t t0 = 1'700'000'000'000;
  for (int64_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      auto f = std::make_unique<orrindb_core::Fact>("user-" + std::to_string(i % 500),
                                                    i % 3 ? "prefers" : "knows", "value " + std::to_string(i));
      f->common.created_at = t0 + i;
      out.push_back(std::move(f));
    } else {
      std::string text = "We talked about the " + std::string(kWords[i % 16]) + " and the " + kWords[(i / 16) % 16] +
                         " for item " + std::to_string(i) + ". Next step: " + kWords[(i * 7) % 16] + " " +
                         std::to_string(i % 97) + ".";
      auto e = std::make_unique<orrindb_core::Event>(std::move(text));
      e->session_id = "session-" + std::to_string(i / 50);
      e->common.created_at = t0 + i;
      out.push_back(std::move(e));
    }
  }
  return out;
}

struct BatchMark {
  int64_t first_seq, last_seq;  // inclusive
  int64_t first_term, end_term;  // term ids made for this batch
  uint64_t vocab_before, vocab_after;
};

struct OurRun {
  double total_ms = 0;
  std::vector<BatchMark> marks;
};

// `marks` off for the memory run: the replay's marks, one per batch, would
// count against our side there (4.6 MiB for 100,000 single adds).
OurRun run_ours(const std::string& path, const std::vector<std::unique_ptr<orrindb_core::GrainRecord>>& grains,
                size_t batch, bool marks = true) {
  auto s = bench::must(orrindb_store::OrrinDB::open_internal(path, std::nullopt,
                                                             orrindb_store::telemetry::TelemetryMode::Off));
  OurRun run;
  const double start = bench::now_ms();
  for (size_t from = 0; from < grains.size(); from += batch) {
    std::vector<const AddableDyn*> items;
    for (size_t i = from; i < std::min(grains.size(), from + batch); ++i) items.push_back(grains[i].get());
    BatchMark m{};
    m.first_term = s->next_term_id();
    m.vocab_before = s->fts_vocab_rows_added();
    m.first_seq = s->next_seq();
    (void)bench::must(s->add_batch_inner(items));
    m.end_term = s->next_term_id();
    m.vocab_after = s->fts_vocab_rows_added();
    m.last_seq = m.first_seq + static_cast<int64_t>(items.size()) - 1;
    if (marks) run.marks.push_back(m);
  }
  run.total_ms = bench::now_ms() - start;
  return run;
}

// ---- the replay

// Our rows of one table, read whole before the timed replay so that its
// time holds only the writes.
struct Rows {
  std::vector<std::vector<sqlite3_value*>> rows;
  size_t at = 0;
  Rows(sqlite3* db, const char* sql) {
    bench::SqliteStmt st(db, sql);
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      auto& r = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st.st); ++i) r.push_back(sqlite3_value_dup(sqlite3_column_value(st.st, i)));
    }
  }
  Rows(const Rows&) = delete;
  ~Rows() {
    for (auto& r : rows)
      for (auto* v : r) sqlite3_value_free(v);
  }
  bool more() const { return at < rows.size(); }
  void next() { ++at; }
  sqlite3_value* col(int i) const { return rows[at][i]; }
  int64_t int_at(int i) const { return sqlite3_value_int64(col(i)); }
};

// The statement kinds of the replay, each stepped in a run_as of its own.
enum class Kind : uint8_t {
  Control,  // BEGIN, COMMIT
  Terms,
  Vocab,
  VocabRange,
  Grains,
  Post,
  Doc,
  Triples,
  Osp,
  Thread,
  Oplog,
  Latest,
  HeadsDelete,
  HeadsInsert,
};

// The replay's side in the SQLite library.
struct SqliteSide {
  using Stmt = bench::SqliteStmt;
  sqlite3* db = nullptr;
  explicit SqliteSide(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
    bench::sqlite_exec(db, "PRAGMA journal_mode = wal");
    for (auto sql : orrindb_store::kSchemaStatements) bench::sqlite_exec(db, std::string(sql).c_str());
  }
  ~SqliteSide() { sqlite3_close(db); }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;
  std::unique_ptr<Stmt> prepare(const char* sql) { return std::make_unique<Stmt>(db, sql); }
  static void bind(Stmt& st, int p, sqlite3_value* v) { sqlite3_bind_value(st.st, p, v); }
  static void bind_int(Stmt& st, int p, int64_t i) { sqlite3_bind_int64(st.st, p, i); }
  static void run(Stmt& st) { st.run(); }
  // Every row read, its two columns taken as the store takes them.
  static void read_pairs(Stmt& st) {
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      (void)sqlite3_column_int64(st.st, 0);
      (void)sqlite3_column_text(st.st, 1);
    }
    sqlite3_reset(st.st);
  }
  int64_t changes() const { return sqlite3_changes(db); }
  int64_t last_rowid() const { return sqlite3_last_insert_rowid(db); }
  int64_t count_grains() const { return bench::sqlite_int(db, "SELECT count(*) FROM grains"); }
};

// The same through this engine's statements, the texts and blobs lent as
// SQLite's side copies them (the store lends them too).
struct EngineSide {
  struct Stmt {
    quarn_core::statement::StatementPtr st;
  };
  std::shared_ptr<quarn_core::Database> db;
  std::shared_ptr<quarn_core::Connection> conn;
  explicit EngineSide(const std::string& path) {
    using namespace quarn_core;
    db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                    std::nullopt));
    conn = bench::must(db->connect());
    for (auto sql : orrindb_store::kSchemaStatements) bench::must(statement::execute(conn, sql));
  }
  ~EngineSide() { (void)conn->close(); }
  EngineSide(const EngineSide&) = delete;
  EngineSide& operator=(const EngineSide&) = delete;
  std::unique_ptr<Stmt> prepare(const char* sql) {
    return std::make_unique<Stmt>(Stmt{bench::must(quarn_core::statement::prepare(conn, sql))});
  }
  static void bind(Stmt& st, int p, sqlite3_value* v) {
    using quarn_core::vdbe::BoundValue;
    BoundValue b;
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER: b = BoundValue(quarn_core::Value::integer(sqlite3_value_int64(v))); break;
      case SQLITE_FLOAT: b = BoundValue(quarn_core::Value::real(sqlite3_value_double(v))); break;
      case SQLITE_TEXT: {
        const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
        b = BoundValue::lent_text(std::string_view(t, static_cast<size_t>(sqlite3_value_bytes(v))));
        break;
      }
      case SQLITE_BLOB: {
        const auto* d = static_cast<const uint8_t*>(sqlite3_value_blob(v));
        b = BoundValue::lent_blob(std::span<const uint8_t>(d, static_cast<size_t>(sqlite3_value_bytes(v))));
        break;
      }
      default: break;
    }
    if (!st.st->bind_at(static_cast<size_t>(p), std::move(b))) bench::fail("bind refused");
  }
  static void bind_int(Stmt& st, int p, int64_t i) {
    if (!st.st->bind_at(static_cast<size_t>(p), quarn_core::Value::integer(i))) bench::fail("bind refused");
  }
  static void run(Stmt& st) {
    while (bench::must(st.st->step()) != quarn_core::vdbe::StepResult::Done) {
    }
    bench::must(st.st->reset());
    st.st->clear_bindings();
  }
  static void read_pairs(Stmt& st) {
    for (;;) {
      const auto r = bench::must(st.st->step());
      if (r == quarn_core::vdbe::StepResult::Done) break;
      if (r != quarn_core::vdbe::StepResult::Row) continue;
      (void)st.st->column_value(0);
      (void)st.st->column_value(1);
    }
    bench::must(st.st->reset());
    st.st->clear_bindings();
  }
  int64_t changes() const { return conn->last_change_count.load(); }
  int64_t last_rowid() const { return conn->last_insert_rowid.load(); }
  int64_t count_grains() {
    auto st = bench::must(quarn_core::statement::prepare(conn, "SELECT count(*) FROM grains"));
    auto rows = bench::must(st->run_collect_rows());
    return rows.at(0).at(0).as_integer();
  }
};

// A statement of kind K run to its end: a function per kind and side, for
// callgrind's inclusive counts. The kind is written where the compiler
// cannot drop it, or the identical bodies would be folded into one.
volatile uint8_t g_kind_running = 0;
template <Kind K, class Side>
[[gnu::noipa]] void run_as(typename Side::Stmt& st) {
  g_kind_running = static_cast<uint8_t>(K);
  Side::run(st);
}
template <Kind K, class Side>
[[gnu::noipa]] void read_as(typename Side::Stmt& st) {
  g_kind_running = static_cast<uint8_t>(K);
  Side::read_pairs(st);
}

// One table's rows as the store gathers them: written 32 to a run when that
// many are waiting, the rest at the batch's end in short runs and single
// rows (the postings in one run of their own length when no full run went
// before them in the batch), through the store's own multi-row statements,
// each length prepared once.
template <class Side>
struct Gatherer {
  struct Cell {
    sqlite3_value* value = nullptr;  // or the integer
    int64_t integer = 0;
  };
  Side* side;
  orrindb_store::Gathered table;
  std::vector<Cell> cells;
  std::map<size_t, std::unique_ptr<typename Side::Stmt>> stmts;
  bool full_run = false;  // in this batch

  const orrindb_store::GatheredTable& spec() const { return orrindb_store::kGatheredSql[static_cast<size_t>(table)]; }
  void add(Cell c) { cells.push_back(c); }
  // After each row's cells.
  void row_done() {
    if (cells.size() / spec().width == orrindb_store::kGatheredRowsPerRun) {
      full_run = true;
      flush();
    }
  }
  // The batch's last rows.
  void end_batch() {
    flush();
    full_run = false;
  }
  void run(typename Side::Stmt& st) {
    using orrindb_store::Gathered;
    switch (table) {
      case Gathered::FtsPost: return run_as<Kind::Post, Side>(st);
      case Gathered::FtsDoc: return run_as<Kind::Doc, Side>(st);
      case Gathered::Triples: return run_as<Kind::Triples, Side>(st);
      case Gathered::Osp: return run_as<Kind::Osp, Side>(st);
      case Gathered::Thread: return run_as<Kind::Thread, Side>(st);
      case Gathered::Oplog: return run_as<Kind::Oplog, Side>(st);
      case Gathered::Terms: return run_as<Kind::Terms, Side>(st);
      default: return run_as<Kind::Vocab, Side>(st);
    }
  }
  void flush() {
    const size_t width = spec().width;
    size_t at = 0;
    for (size_t rows = cells.size() / width; rows > 0;) {
      const size_t n = orrindb_store::gathered_run_rows(table, rows, full_run);
      auto it = stmts.find(n);
      if (it == stmts.end())
        it = stmts.try_emplace(n, side->prepare(orrindb_store::gathered_insert_sql(table, n).c_str())).first;
      auto& st = *it->second;
      for (size_t k = 0; k < n * width; ++k) {
        const Cell& c = cells[at + k];
        const int p = static_cast<int>(k + 1);
        if (c.value) {
          Side::bind(st, p, c.value);
        } else {
          Side::bind_int(st, p, c.integer);
        }
      }
      run(st);
      at += n * width;
      rows -= n;
    }
    cells.clear();
  }
};

template <class Side>
double replay(const std::string& ours, const std::string& path, const OurRun& run, double* new_rows_ms,
              long* peak_kib = nullptr) {
  sqlite3* src = bench::open_sqlite_read_only(ours, "");
  // Closed after every statement below is finalized.
  struct Closer {
    sqlite3* a;
    ~Closer() { sqlite3_close(a); }
  } closer{src};
  Side side(path);
  // Our rows, read back in the order they were written.
  Rows terms(src, "SELECT id, term FROM terms ORDER BY id");
  Rows vocab(src, "SELECT term FROM fts_vocab ORDER BY id");
  Rows grains(src, "SELECT seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,text,blob FROM grains ORDER BY seq");
  Rows posts(src, "SELECT term,seq,ns,tf FROM fts_post ORDER BY seq, rowid");
  Rows docs(src, "SELECT seq,len FROM fts_doc ORDER BY seq");
  Rows osp(src, "SELECT seq FROM osp ORDER BY seq");
  Rows thread(src, "SELECT ns,session,seq FROM thread_idx ORDER BY seq");
  Rows oplog(src, "SELECT op_seq,hlc,op,hash FROM oplog ORDER BY op_seq");
  // Which new terms and tokens each chunk made: ids are given in the order
  // grains are prepared, so a chunk made those up to the largest its rows
  // name (past those of the chunks before).
  std::vector<int64_t> term_upto(grains.rows.size() + 2, 0), vocab_upto(grains.rows.size() + 2, 0);
  {
    auto at_seq = [&](std::vector<int64_t>& v, int64_t seq, int64_t id) {
      if (seq >= 0 && static_cast<size_t>(seq) < v.size()) v[seq] = std::max(v[seq], id);
    };
    for (const auto& r : grains.rows)
      for (int i : {2, 5, 6, 7})
        if (sqlite3_value_type(r[i]) == SQLITE_INTEGER) at_seq(term_upto, sqlite3_value_int64(r[0]), sqlite3_value_int64(r[i]));
    for (const auto& r : thread.rows) at_seq(term_upto, sqlite3_value_int64(r[2]), sqlite3_value_int64(r[1]));
    for (const auto& r : posts.rows) at_seq(vocab_upto, sqlite3_value_int64(r[1]), sqlite3_value_int64(r[0]));
    for (size_t i = 1; i < term_upto.size(); ++i)
      term_upto[i] = std::max(term_upto[i], term_upto[i - 1]), vocab_upto[i] = std::max(vocab_upto[i], vocab_upto[i - 1]);
  }
  const long base_kib = peak_kib ? bench::reset_peak_kib() : -1;

  using Stmt = typename Side::Stmt;
  // The store's runs of new tokens, each length prepared once, and its
  // read-back of their ids.
  std::map<size_t, std::unique_ptr<Stmt>> ins_vocab;
  auto vocab_range = side.prepare("SELECT id, term FROM fts_vocab WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
  auto ins_grain = side.prepare(
      "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,"
      "blob) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,?14,?12,?13)");
  auto ins_latest = side.prepare("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)");
  auto del_heads = side.prepare("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3");
  auto ins_heads = side.prepare("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)");
  using orrindb_store::Gathered;
  using G = Gatherer<Side>;
  G g_post{&side, Gathered::FtsPost, {}, {}}, g_doc{&side, Gathered::FtsDoc, {}, {}},
      g_triple{&side, Gathered::Triples, {}, {}}, g_osp{&side, Gathered::Osp, {}, {}},
      g_thread{&side, Gathered::Thread, {}, {}}, g_oplog{&side, Gathered::Oplog, {}, {}},
      g_term{&side, Gathered::Terms, {}, {}};
  // Prepared once as the store keeps them: parsing them for every batch
  // weighed on single adds.
  auto begin = side.prepare("BEGIN"), commit = side.prepare("COMMIT");

  auto cols = [](G& g, const Rows& from, std::initializer_list<int> at) {
    for (int i : at) g.add({from.col(i), 0});
  };
  auto bind_col = [](Stmt& to, int p, const Rows& from, int i) { Side::bind(to, p, from.col(i)); };
  double total = 0, new_rows = 0;
  uint64_t vocab_made = 0;
  // One batch, behind a function of its own that a profiler can be pointed
  // at (callgrind --toggle-collect='*_Function_handler<void (*BatchMark const&)*').
  const std::function<void(const BatchMark&)> replay_batch = [&](const BatchMark& m) {
    run_as<Kind::Control, Side>(*begin);
    for (int64_t chunk = m.first_seq; chunk <= m.last_seq;
         chunk += static_cast<int64_t>(orrindb_store::kPreparedChunk)) {
      const int64_t chunk_last = std::min(m.last_seq, chunk + static_cast<int64_t>(orrindb_store::kPreparedChunk) - 1);
      const bool batch_end = chunk_last == m.last_seq;
      const double n0 = bench::now_ms();
      // As the store: once the chunk is prepared, its new terms, then its
      // new tokens in runs as the store cuts them, each run's ids read back
      // (a run of one takes the rowid its insert gave it).
      const int64_t end_term = batch_end ? m.end_term : term_upto[chunk_last] + 1;
      for (; terms.more() && terms.int_at(0) < end_term; terms.next()) {
        cols(g_term, terms, {0, 1});
        g_term.row_done();
      }
      g_term.end_batch();
      const uint64_t vocab_end = batch_end ? m.vocab_after : std::max<uint64_t>(vocab_made, vocab_upto[chunk_last]);
      for (size_t left = vocab_end - vocab_made; left > 0;) {
        const size_t n =
            orrindb_store::gathered_run_rows(Gathered::Vocab, std::min(orrindb_store::kGatheredRowsPerRun, left));
        auto it = ins_vocab.find(n);
        if (it == ins_vocab.end())
          it = ins_vocab.try_emplace(n, side.prepare(orrindb_store::gathered_insert_sql(Gathered::Vocab, n).c_str()))
                   .first;
        for (size_t k = 0; k < n; ++k, vocab.next()) {
          if (!vocab.more()) bench::fail("vocabulary ran out");
          bind_col(*it->second, static_cast<int>(k + 1), vocab, 0);
        }
        run_as<Kind::Vocab, Side>(*it->second);
        const int64_t added = side.changes(), last = side.last_rowid();
        if (n > 1 || added != 1) {
          Side::bind_int(*vocab_range, 1, last - (added - 1));
          Side::bind_int(*vocab_range, 2, last);
          read_as<Kind::VocabRange, Side>(*vocab_range);
        }
        left -= n;
      }
      vocab_made = vocab_end;
      new_rows += bench::now_ms() - n0;
      for (int64_t seq = chunk; seq <= chunk_last; ++seq) {
        if (!grains.more()) bench::fail("grains ran out");
        for (int i = 0; i < 13; ++i) bind_col(*ins_grain, i + 1, grains, i);
        run_as<Kind::Grains, Side>(*ins_grain);
        for (; posts.more() && posts.int_at(1) == seq; posts.next()) {
          cols(g_post, posts, {0, 1, 2, 3});
          g_post.row_done();
        }
        if (docs.more() && docs.int_at(0) == seq) {
          cols(g_doc, docs, {0, 1});
          g_doc.row_done();
          docs.next();
        }
        if (sqlite3_value_type(grains.col(5)) != SQLITE_NULL) {
          const int ns = 2, s = 5, p = 6, o = 7;
          cols(g_triple, grains, {ns, s, p, o});
          g_triple.add({nullptr, seq});
          g_triple.row_done();
          if (osp.more() && osp.int_at(0) == seq) {
            cols(g_osp, grains, {ns, o, s, p});
            g_osp.add({nullptr, seq});
            g_osp.row_done();
            osp.next();
          }
          bind_col(*ins_latest, 1, grains, ns), bind_col(*ins_latest, 2, grains, s);
          bind_col(*ins_latest, 3, grains, p), bind_col(*ins_latest, 4, grains, o);
          Side::bind_int(*ins_latest, 5, seq), bind_col(*ins_latest, 6, grains, 1);
          run_as<Kind::Latest, Side>(*ins_latest);
          bind_col(*del_heads, 1, grains, ns), bind_col(*del_heads, 2, grains, s);
          bind_col(*del_heads, 3, grains, p);
          run_as<Kind::HeadsDelete, Side>(*del_heads);
          bind_col(*ins_heads, 1, grains, ns), bind_col(*ins_heads, 2, grains, s);
          bind_col(*ins_heads, 3, grains, p), Side::bind_int(*ins_heads, 4, seq);
          bind_col(*ins_heads, 5, grains, 1), bind_col(*ins_heads, 6, grains, 4);
          run_as<Kind::HeadsInsert, Side>(*ins_heads);
        }
        if (thread.more() && thread.int_at(2) == seq) {
          cols(g_thread, thread, {0, 1, 2});
          g_thread.row_done();
          thread.next();
        }
        grains.next();
      }
    }
    for (G* g : {&g_post, &g_doc, &g_triple, &g_osp, &g_thread}) g->end_batch();
    // The log's rows once the batch is written.
    for (int64_t seq = m.first_seq; seq <= m.last_seq; ++seq) {
      if (!oplog.more()) bench::fail("oplog ran out");
      cols(g_oplog, oplog, {0, 1, 2, 3});
      g_oplog.row_done();
      oplog.next();
    }
    g_oplog.end_batch();
    run_as<Kind::Control, Side>(*commit);
  };
  for (const auto& m : run.marks) {
    const double t0 = bench::now_ms();
    replay_batch(m);
    total += bench::now_ms() - t0;
  }
  if (side.count_grains() != run.marks.back().last_seq) bench::fail("replay lost rows");
  *new_rows_ms = new_rows;
  if (peak_kib) *peak_kib = bench::peak_growth_kib(base_kib);
  return total;
}

constexpr const char* kUsage =
    "usage: bench_store_add [--rounds R] [--batch B]... [--memory] [--parts] [--keep DIR] [--ours-only] [--insns]\n"
    "                       [--engine-replay] [grains...]\n";

[[noreturn]] void usage_exit(const char* why, const std::string& arg) {
  std::fprintf(stderr, "bench_store_add: %s: '%s'\n%s", why, arg.c_str(), kUsage);
  std::exit(2);
}

// A positive count, the whole argument: std::stoll threw (and aborted the
// run) on a word and took "12x" as 12.
long long positive_count(const std::string& arg) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || end != arg.data() + arg.size() || v < 1) usage_exit("not a positive count", arg);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::vector<size_t> batches;
  int rounds = 1;
  bool memory = false, ours_only = false, engine_replay = false, parts = false, insns = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--memory") {
      memory = true;
    } else if (a == "--parts") {
      memory = parts = true;
    } else if (a == "--insns") {
      insns = true;
    } else if (a == "--ours-only") {
      ours_only = true;
    } else if (a == "--engine-replay") {
      engine_replay = true;
    } else if (a == "--rounds" || a == "--batch" || a == "--keep") {
      if (i + 1 >= argc) usage_exit("missing value after", a);
      if (a == "--keep") {
        keep = argv[++i];
        // Checked now: a copy into a missing directory threw after the runs.
        if (std::error_code ec; !fs::is_directory(keep, ec)) usage_exit("not a directory", keep);
        continue;
      }
      const long long v = positive_count(argv[++i]);
      if (a == "--rounds") {
        if (v > INT32_MAX) usage_exit("too many rounds", argv[i]);
        rounds = static_cast<int>(v);
      } else {
        batches.push_back(static_cast<size_t>(v));
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage_exit("unknown option", a);
    } else {
      sizes.push_back(positive_count(a));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  if (batches.empty()) batches = {1, 100, 1000};
  const fs::path dir = fs::temp_directory_path() / ("bench_store_add_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (insns) {
    const std::string path = (dir / "insns.db").string();
    {
      EngineSide side(path);
      bench::InsnListStats stats;
      auto add = [&](const std::string& sql) { stats.add(*side.prepare(sql.c_str())->st->program().prepared); };
      for (std::string_view sql : orrindb_store::kWriteStmtSql) add(std::string(sql));
      for (size_t t = 0; t < orrindb_store::kGatheredTables; ++t) {
        for (size_t rows : {size_t{1}, orrindb_store::kShortRun, orrindb_store::kGatheredRowsPerRun}) {
          add(orrindb_store::gathered_insert_sql(static_cast<orrindb_store::Gathered>(t), rows));
        }
      }
      stats.print("the store's write statements");
    }
    fs::remove_all(dir);
    return 0;
  }
  std::printf("%-10s %6s %12s %12s %8s %10s%s%s\n", "grains", "batch", "here g/s", "sqlite g/s", "ratio", "new rows",
              engine_replay ? "   engine g/s   ratio" : "", memory ? "   here MiB sqlite MiB" : "");
  for (int64_t n : sizes) {
    const auto grains = make_grains(n);
    for (size_t batch : batches) {
      const std::string ours = (dir / "ours.db").string(), theirs = (dir / "theirs.db").string();
      auto remove_db = [](const std::string& p) {
        for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(p + sfx);
        fs::remove_all(p + ".blobs");
      };
      if (ours_only) {
        remove_db(ours);
        (void)run_ours(ours, grains, batch, false);
        remove_db(ours);
        continue;
      }
      double our_ms = 0, sqlite_ms = 0, new_rows_ms = 0, engine_ms = 0;
      OurRun run;
      for (int r = 0; r < rounds; ++r) {
        remove_db(ours), remove_db(theirs);
        run = run_ours(ours, grains, batch);
        double new_ms = 0;
        const double their_ms = replay<SqliteSide>(ours, theirs, run, &new_ms);
        if (r == 0 || run.total_ms < our_ms) our_ms = run.total_ms;
        if (r == 0 || their_ms < sqlite_ms) sqlite_ms = their_ms, new_rows_ms = new_ms;
        if (engine_replay) {
          remove_db(theirs);
          const double e_ms = replay<EngineSide>(ours, theirs, run, &new_ms);
          if (r == 0 || e_ms < engine_ms) engine_ms = e_ms;
        }
      }
      if (!keep.empty())
        fs::copy_file(ours, fs::path(keep) / ("ours-" + std::to_string(n) + "-" + std::to_string(batch) + ".db"),
                      fs::copy_options::overwrite_existing);
      std::printf("%-10lld %6zu %12.0f %12.0f %8.2f %9.1f%%", static_cast<long long>(n), batch,
                  n / our_ms * 1000, n / sqlite_ms * 1000, our_ms / sqlite_ms,
                  100 * new_rows_ms / sqlite_ms);
      if (engine_replay) std::printf(" %12.0f %7.2f", n / engine_ms * 1000, engine_ms / sqlite_ms);
      if (memory) {
        // Our side into a file of its own; the replay again from the last
        // round's file of ours.
        const std::string mem = (dir / "mem.db").string();
        const long kib_ours = bench::peak_kib_of([&] {
          if (parts) {
            bench::meter_trace(true);
            bench::meter_trace_peaks(16 * 1024);
          }
          (void)run_ours(mem, grains, batch, false);
          if (parts) {
            static bench::TracedBlock blocks[bench::kTracedBlocks];
            const size_t live =
                std::min(bench::meter_traced_at_peak(blocks, bench::kTracedBlocks), bench::kTracedBlocks);
            bench::meter_trace(false);
            std::fprintf(stderr, "\n%lld grains, batches of %zu: our heap blocks near the peak%s, by allocator\n",
                         static_cast<long long>(n), batch, bench::meter_trace_lost() ? " (some lost)" : "");
            bench::print_traced_parts(blocks, live, "  ", 40, stderr);
          }
        });
        remove_db(mem);
        const long kib_theirs = bench::in_child<long>([&] {
          remove_db(theirs);
          double unused = 0;
          long kib = -1;
          (void)replay<SqliteSide>(ours, theirs, run, &unused, &kib);
          return kib;
        });
        std::printf(" %10.2f %10.2f", kib_ours / 1024.0, kib_theirs / 1024.0);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
