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
// run under callgrind at two memory sizes. --memory adds a run per side in
// a child process of its own and prints its peak memory growth (the
// replay's counted from after our rows were read). --keep DIR copies our
// file of each line there (ours-<grains>-<batch>.db), so that the files two
// builds write can be compared byte for byte. --ours-only runs our side
// alone, with no replay and no figures, for a profiler or heap tracer to
// watch it. The files go to the temporary directory (TMPDIR), so that both
// sides can be timed on tmpfs (TMPDIR=/dev/shm) apart from the disk's syncs.
//
//   bench_store_add [--rounds R] [--batch B]... [--memory] [--keep DIR] [--ours-only] [grains...]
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
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/gathered_rows.h"
#include "orrindb-store/src/schema.h"
#include "orrindb-store/src/store.h"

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

// Binds column i of the current row of `from` to parameter p of `to`.
void bind_col(sqlite3_stmt* to, int p, const Rows& from, int i) { sqlite3_bind_value(to, p, from.col(i)); }

// One table's rows as the store gathers them: written 32 to a run when that
// many are waiting, the rest at the batch's end in short runs and single
// rows (the postings in one run of their own length when no full run went
// before them in the batch), through the store's own multi-row statements,
// each length prepared once.
struct Gatherer {
  struct Cell {
    sqlite3_value* value = nullptr;  // or the integer
    int64_t integer = 0;
  };
  sqlite3* db;
  orrindb_store::Gathered table;
  std::vector<Cell> cells;
  std::map<size_t, bench::SqliteStmt> stmts;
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
  void flush() {
    const size_t width = spec().width;
    size_t at = 0;
    for (size_t rows = cells.size() / width; rows > 0;) {
      const size_t n = orrindb_store::gathered_run_rows(table, rows, full_run);
      auto it = stmts.find(n);
      if (it == stmts.end())
        it = stmts.try_emplace(n, db, orrindb_store::gathered_insert_sql(table, n).c_str()).first;
      sqlite3_stmt* st = it->second.st;
      for (size_t k = 0; k < n * width; ++k) {
        const Cell& c = cells[at + k];
        const int p = static_cast<int>(k + 1);
        if (c.value) {
          sqlite3_bind_value(st, p, c.value);
        } else {
          sqlite3_bind_int64(st, p, c.integer);
        }
      }
      it->second.run();
      at += n * width;
      rows -= n;
    }
    cells.clear();
  }
};

double replay(const std::string& ours, const std::string& path, const OurRun& run, double* new_rows_ms,
              long* peak_kib = nullptr) {
  sqlite3* src = bench::open_sqlite_read_only(ours, "");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  // Closed after every statement below is finalized.
  struct Closer {
    sqlite3* a;
    sqlite3* b;
    ~Closer() {
      sqlite3_close(a);
      sqlite3_close(b);
    }
  } closer{db, src};
  bench::sqlite_exec(db, "PRAGMA journal_mode = wal");
  for (auto sql : orrindb_store::kSchemaStatements) bench::sqlite_exec(db, std::string(sql).c_str());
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

  // The store's runs of new tokens, each length prepared once, and its
  // read-back of their ids.
  std::map<size_t, bench::SqliteStmt> ins_vocab;
  bench::SqliteStmt vocab_range(db, "SELECT id, term FROM fts_vocab WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
  bench::SqliteStmt ins_grain(db,
                 "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,"
                 "blob) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,?14,?12,?13)");
  bench::SqliteStmt ins_latest(db, "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)");
  bench::SqliteStmt del_heads(db, "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3");
  bench::SqliteStmt ins_heads(db, "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)");
  using orrindb_store::Gathered;
  Gatherer g_post{db, Gathered::FtsPost, {}, {}}, g_doc{db, Gathered::FtsDoc, {}, {}},
      g_triple{db, Gathered::Triples, {}, {}}, g_osp{db, Gathered::Osp, {}, {}},
      g_thread{db, Gathered::Thread, {}, {}}, g_oplog{db, Gathered::Oplog, {}, {}}, g_term{db, Gathered::Terms, {}, {}};
  // Prepared once as the store keeps them: parsing them for every batch
  // weighed on single adds.
  bench::SqliteStmt begin(db, "BEGIN"), commit(db, "COMMIT");

  auto cols = [](Gatherer& g, const Rows& from, std::initializer_list<int> at) {
    for (int i : at) g.add({from.col(i), 0});
  };
  double total = 0, new_rows = 0;
  uint64_t vocab_made = 0;
  // One batch, behind a function of its own that a profiler can be pointed
  // at (callgrind --toggle-collect='*_Function_handler<void (*BatchMark const&)*').
  const std::function<void(const BatchMark&)> replay_batch = [&](const BatchMark& m) {
    begin.run();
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
          it = ins_vocab.try_emplace(n, db, orrindb_store::gathered_insert_sql(Gathered::Vocab, n).c_str()).first;
        for (size_t k = 0; k < n; ++k, vocab.next()) {
          if (!vocab.more()) bench::fail("vocabulary ran out");
          bind_col(it->second.st, static_cast<int>(k + 1), vocab, 0);
        }
        it->second.run();
        const int64_t added = sqlite3_changes(db), last = sqlite3_last_insert_rowid(db);
        if (n > 1 || added != 1) {
          sqlite3_bind_int64(vocab_range.st, 1, last - (added - 1));
          sqlite3_bind_int64(vocab_range.st, 2, last);
          while (sqlite3_step(vocab_range.st) == SQLITE_ROW) {
            (void)sqlite3_column_int64(vocab_range.st, 0);
            (void)sqlite3_column_text(vocab_range.st, 1);
          }
          sqlite3_reset(vocab_range.st);
        }
        left -= n;
      }
      vocab_made = vocab_end;
      new_rows += bench::now_ms() - n0;
      for (int64_t seq = chunk; seq <= chunk_last; ++seq) {
        if (!grains.more()) bench::fail("grains ran out");
        for (int i = 0; i < 13; ++i) bind_col(ins_grain.st, i + 1, grains, i);
        ins_grain.run();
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
          bind_col(ins_latest.st, 1, grains, ns), bind_col(ins_latest.st, 2, grains, s);
          bind_col(ins_latest.st, 3, grains, p), bind_col(ins_latest.st, 4, grains, o);
          sqlite3_bind_int64(ins_latest.st, 5, seq), bind_col(ins_latest.st, 6, grains, 1);
          ins_latest.run();
          bind_col(del_heads.st, 1, grains, ns), bind_col(del_heads.st, 2, grains, s);
          bind_col(del_heads.st, 3, grains, p);
          del_heads.run();
          bind_col(ins_heads.st, 1, grains, ns), bind_col(ins_heads.st, 2, grains, s);
          bind_col(ins_heads.st, 3, grains, p), sqlite3_bind_int64(ins_heads.st, 4, seq);
          bind_col(ins_heads.st, 5, grains, 1), bind_col(ins_heads.st, 6, grains, 4);
          ins_heads.run();
        }
        if (thread.more() && thread.int_at(2) == seq) {
          cols(g_thread, thread, {0, 1, 2});
          g_thread.row_done();
          thread.next();
        }
        grains.next();
      }
    }
    for (Gatherer* g : {&g_post, &g_doc, &g_triple, &g_osp, &g_thread}) g->end_batch();
    // The log's rows once the batch is written.
    for (int64_t seq = m.first_seq; seq <= m.last_seq; ++seq) {
      if (!oplog.more()) bench::fail("oplog ran out");
      cols(g_oplog, oplog, {0, 1, 2, 3});
      g_oplog.row_done();
      oplog.next();
    }
    g_oplog.end_batch();
    commit.run();
  };
  for (const auto& m : run.marks) {
    const double t0 = bench::now_ms();
    replay_batch(m);
    total += bench::now_ms() - t0;
  }
  if (bench::sqlite_int(db, "SELECT count(*) FROM grains") != run.marks.back().last_seq) bench::fail("replay lost rows");
  *new_rows_ms = new_rows;
  if (peak_kib) *peak_kib = bench::peak_growth_kib(base_kib);
  return total;
}

constexpr const char* kUsage =
    "usage: bench_store_add [--rounds R] [--batch B]... [--memory] [--keep DIR] [--ours-only] [grains...]\n";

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
  bool memory = false, ours_only = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--memory") {
      memory = true;
    } else if (a == "--ours-only") {
      ours_only = true;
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
  std::printf("%-10s %6s %12s %12s %8s %10s%s\n", "grains", "batch", "here g/s", "sqlite g/s", "ratio", "new rows",
              memory ? "   here MiB sqlite MiB" : "");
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
      double our_ms = 0, sqlite_ms = 0, new_rows_ms = 0;
      OurRun run;
      for (int r = 0; r < rounds; ++r) {
        remove_db(ours), remove_db(theirs);
        run = run_ours(ours, grains, batch);
        double new_ms = 0;
        const double their_ms = replay(ours, theirs, run, &new_ms);
        if (r == 0 || run.total_ms < our_ms) our_ms = run.total_ms;
        if (r == 0 || their_ms < sqlite_ms) sqlite_ms = their_ms, new_rows_ms = new_ms;
      }
      if (!keep.empty())
        fs::copy_file(ours, fs::path(keep) / ("ours-" + std::to_string(n) + "-" + std::to_string(batch) + ".db"),
                      fs::copy_options::overwrite_existing);
      std::printf("%-10lld %6zu %12.0f %12.0f %8.2f %9.1f%%", static_cast<long long>(n), batch,
                  n / our_ms * 1000, n / sqlite_ms * 1000, our_ms / sqlite_ms,
                  100 * new_rows_ms / sqlite_ms);
      if (memory) {
        // Our side into a file of its own; the replay again from the last
        // round's file of ours.
        const std::string mem = (dir / "mem.db").string();
        const long kib_ours = bench::peak_kib_of([&] { (void)run_ours(mem, grains, batch, false); });
        remove_db(mem);
        const long kib_theirs = bench::in_child<long>([&] {
          remove_db(theirs);
          double unused = 0;
          long kib = -1;
          (void)replay(ours, theirs, run, &unused, &kib);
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
