// ORDER BY through the sorter, a hash join on an unindexed key and hash
// DISTINCT, each through a hand-built program as the compiler shapes it,
// against sqlite3 running the same query on the same file in the same run,
// in memory and with budgets that make both engines spill. Each side folds
// its rows into the same checksum, which must agree.
//
//   bench_sort_hash [rows] [path] [only: a substring of the names to run]
//
// Prints the best of several rounds per side and the ratio (ours / sqlite3;
// below 1 means faster here), and each side's peak memory for the work run
// alone in a child process (not with `only`).
#include "bench_support.h"
#include "quarn_core/collation.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;
using namespace quarn_core::vdbe;
using namespace bench;

namespace {

// big: the probe side and the rows sorted; small: the build side, keys
// 0..99999 once each, so about one big row in ten finds a partner.
void make_file(const std::string& path, int64_t rows) {
  const std::string n = std::to_string(rows), m = std::to_string(rows / 10);
  make_sqlite_file(path, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;\n"
                         "CREATE TABLE big(id INTEGER PRIMARY KEY, k INTEGER, s TEXT, l TEXT);\n"
                         "CREATE TABLE small(id INTEGER PRIMARY KEY, k INTEGER);\n"
                         "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM q WHERE i<" +
                             n +
                             ")\nINSERT INTO big SELECT i, (i * 7919) % 1000003, printf('v%d', (i * 31) % 500000),"
                             " printf('%.40c-%d', 'x', (i * 13) % 700000) FROM q;\n"
                             "WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM q WHERE i<" +
                             m + "-1)\nINSERT INTO small SELECT i + 1, i * 10 FROM q;\n");
}

// Every row's integer columns folded in order: the same rows in the same
// order give the same number.
uint64_t fold(uint64_t h, int64_t v) { return (h ^ static_cast<uint64_t>(v)) * 1099511628211ull; }

uint64_t sqlite_fold(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  uint64_t h = 14695981039346656037ull;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) h = fold(h, sqlite3_column_int64(st, i));
  }
  if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  return h;
}

// Steps the program to its end, handing each result row's registers to
// `on_row`.
template <class F>
void run_rows(const Program& p, const std::shared_ptr<storage::Pager>& pager, F&& on_row) {
  ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
  for (;;) {
    const StepResult r = must(p.step(state, pager, QueryMode::Normal));
    if (r == StepResult::Done) return;
    if (r == StepResult::Row) {
      on_row(std::span<const Register>(state.registers).subspan(state.result_row->first, state.result_row->second));
    } else if (state.io_completions) {
      must(pager->io()->wait_for_completion(*state.io_completions));
    }
  }
}

uint64_t run_fold(const Program& p, const std::shared_ptr<storage::Pager>& pager) {
  uint64_t h = 14695981039346656037ull;
  run_rows(p, pager, [&](std::span<const Register> row) {
    for (const Register& r : row) h = fold(h, r.value().is_integer() ? r.value().as_integer() : 0);
  });
  return h;
}

struct Roots {
  int64_t big, small;
};

// SELECT k, id FROM big ORDER BY k, id: both columns are the sort key.
Program order_by(const Roots& r, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("big", {"id", "k", "s", "l"})));
  const size_t sorter = b._alloc_cursor_id(std::nullopt, CursorType::sorter());
  const size_t reg = b.alloc_registers(2), rec = b.alloc_register(), out = b.alloc_registers(2);
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = r.big, .db = 0});
  b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = 2,
                               .order_collations_nulls = {{SortOrder::Asc, std::nullopt, std::nullopt},
                                                          {SortOrder::Asc, std::nullopt, std::nullopt}},
                               .comparators = {}});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label(), done = b.allocate_label(),
                     loop = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  must(b.preassign_label_to_next_insn(top));
  b.emit_insn(insn::Column{.cursor_id = c, .column = 1, .dest = reg, .default_ = std::nullopt});
  b.emit_insn(insn::RowId{.cursor_id = c, .dest = reg + 1});
  b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(reg), .count = 2,
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                               .affinity_str = std::nullopt});
  b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = rec});
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  must(b.preassign_label_to_next_insn(end));
  b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = done});
  must(b.preassign_label_to_next_insn(loop));
  b.emit_insn(insn::Column{.cursor_id = sorter, .column = 0, .dest = out, .default_ = std::nullopt});
  b.emit_insn(insn::Column{.cursor_id = sorter, .column = 1, .dest = out + 1, .default_ = std::nullopt});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
  b.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
  must(b.preassign_label_to_next_insn(done));
  return finish_program(std::move(b), conn);
}

// SELECT big.id, small.id FROM big JOIN small ON big.k = small.k: small is
// built into the hash table, big probes it; probe rows whose partition went
// to disk are joined in the grace loop. The probe row's columns the query
// reads (k, the rowid aside) ride in registers that a set-aside row takes
// along, so the grace loop does not seek big.
Program hash_join(const Roots& r, uint64_t budget, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t cb = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("big", {"id", "k", "s", "l"})));
  const size_t cs = b._alloc_cursor_id(CursorKey::table(2), CursorType::table(table("small", {"id", "k"})));
  const uint16_t id = 1;
  const size_t key = b.alloc_register(), P = b.alloc_register(), D = b.alloc_register(), out = b.alloc_registers(2),
               carry = b.alloc_register();
  b.emit_insn(insn::OpenRead{.cursor_id = cs, .root_page = r.small, .db = 0});
  b.emit_insn(insn::OpenRead{.cursor_id = cb, .root_page = r.big, .db = 0});
  const BranchOffset bend = b.allocate_label(), btop = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = cs, .pc_if_empty = bend});
  must(b.preassign_label_to_next_insn(btop));
  b.emit_insn(insn::Column{.cursor_id = cs, .column = 1, .dest = key, .default_ = std::nullopt});
  auto data = std::make_shared<HashBuildData>();
  data->cursor_id = cs;
  data->key_start_reg = key;
  data->num_keys = 1;
  data->hash_table_id = id;
  data->mem_budget = budget;
  data->collations = {CollationSeq::binary()};
  data->probe_carry_reg = carry;
  data->num_probe_carry = 1;
  b.emit_insn(insn::HashBuild{.data = data});
  b.emit_insn(insn::Next{.cursor_id = cs, .pc_if_next = btop});
  must(b.preassign_label_to_next_insn(bend));
  b.emit_insn(insn::HashBuildFinalize{.hash_table_id = id});
  auto probe = [&](BranchOffset target, std::optional<uint16_t> rowid_reg) {
    return insn::HashProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key), .num_keys = 1,
                           .dest_reg = static_cast<uint16_t>(D), .target_pc = target,
                           .payload_dest_reg = std::nullopt, .num_payload = 0, .probe_rowid_reg = rowid_reg};
  };
  auto emit_match = [&] {
    b.emit_insn(insn::Copy{.src_reg = P, .dst_reg = out, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = D, .dst_reg = out + 1, .extra_amount = 0});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
  };
  auto next = [&](BranchOffset target) {
    return insn::HashNext{.hash_table_id = id, .dest_reg = D, .target_pc = target, .payload_dest_reg = std::nullopt,
                          .num_payload = 0};
  };
  const BranchOffset pend = b.allocate_label(), ptop = b.allocate_label(), pnext = b.allocate_label(),
                     ml = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = cb, .pc_if_empty = pend});
  must(b.preassign_label_to_next_insn(ptop));
  b.emit_insn(insn::Column{.cursor_id = cb, .column = 1, .dest = key, .default_ = std::nullopt});
  b.emit_insn(insn::RowId{.cursor_id = cb, .dest = P});
  b.emit_insn(insn::Column{.cursor_id = cb, .column = 1, .dest = carry, .default_ = std::nullopt});
  b.emit_insn(probe(pnext, static_cast<uint16_t>(P)));
  must(b.preassign_label_to_next_insn(ml));
  emit_match();
  b.emit_insn(next(pnext));
  b.emit_insn(insn::Goto{.target_pc = ml});
  must(b.preassign_label_to_next_insn(pnext));
  b.emit_insn(insn::Next{.cursor_id = cb, .pc_if_next = ptop});
  must(b.preassign_label_to_next_insn(pend));
  const BranchOffset g0 = b.allocate_label(), g1 = b.allocate_label(), g2 = b.allocate_label(),
                     g3 = b.allocate_label(), g4 = b.allocate_label(), gm = b.allocate_label();
  b.emit_insn(insn::HashGraceInit{.hash_table_id = id, .target_pc = g0});
  must(b.preassign_label_to_next_insn(g1));
  b.emit_insn(insn::HashGraceLoadPartition{.hash_table_id = id, .target_pc = g4});
  must(b.preassign_label_to_next_insn(g2));
  b.emit_insn(insn::HashGraceNextProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key),
                                       .num_keys = 1, .probe_rowid_dest = static_cast<uint16_t>(P),
                                       .target_pc = g3});
  b.emit_insn(probe(g2, std::nullopt));
  must(b.preassign_label_to_next_insn(gm));
  emit_match();
  b.emit_insn(next(g2));
  b.emit_insn(insn::Goto{.target_pc = gm});
  must(b.preassign_label_to_next_insn(g3));
  b.emit_insn(insn::HashGraceAdvancePartition{.hash_table_id = id, .target_pc = g4});
  b.emit_insn(insn::Goto{.target_pc = g1});
  must(b.preassign_label_to_next_insn(g4));
  must(b.preassign_label_to_next_insn(g0));
  b.emit_insn(insn::HashClose{.hash_table_id = id});
  return finish_program(std::move(b), conn);
}

// SELECT count(*) FROM (SELECT DISTINCT <column> FROM big).
Program distinct_count(const Roots& r, size_t column, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("big", {"id", "k", "s", "l"})));
  const size_t key = b.alloc_register(), n = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = n});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = r.big, .db = 0});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label(), skip = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  must(b.preassign_label_to_next_insn(top));
  b.emit_insn(insn::Column{.cursor_id = c, .column = column, .dest = key, .default_ = std::nullopt});
  auto d = std::make_shared<HashDistinctData>();
  d->hash_table_id = 1;
  d->key_start_reg = key;
  d->num_keys = 1;
  d->collations = {CollationSeq::binary()};
  d->target_pc = skip;
  b.emit_insn(insn::HashDistinct{.data = d});
  b.emit_insn(insn::AddImm{.register_ = n, .value = 1});
  must(b.preassign_label_to_next_insn(skip));
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  must(b.preassign_label_to_next_insn(end));
  b.emit_insn(insn::HashClose{.hash_table_id = 1});
  b.emit_insn(insn::ResultRow{.start_reg = n, .count = 1});
  return finish_program(std::move(b), conn);
}

}  // namespace

int main(int argc, char** argv) {
  const char* kPragmas = "PRAGMA mmap_size=0; PRAGMA temp_store=FILE;";
  SideBySide env = side_by_side(argc, argv, "sort_hash", &make_file, kPragmas);
  sqlite3* db = env.db;
  const int64_t rows = env.rows;
  const auto& pager = env.pager;
  const auto& conn = env.conn;
  const int kRounds = 3;
  const Roots roots{sqlite_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='big'"),
                    sqlite_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='small'")};
  conn->temp_store = 1;  // spill to files, as sqlite3 is told above

  // The sorter's budget and sqlite3's both follow cache_size: 1 GB keeps the
  // sort in memory, 2 MB (the default) makes both spill.
  struct Work {
    const char* what;
    int32_t cache_size;
    std::string sql;
    Program program;
  } work[] = {
      {"ORDER BY, in memory", -1000000, "SELECT k, id FROM big ORDER BY k, id", order_by(roots, conn)},
      {"ORDER BY, spilling", -2000, "SELECT k, id FROM big ORDER BY k, id", order_by(roots, conn)},
      {"hash join, in memory", -1000000, "SELECT big.id, small.id FROM big JOIN small ON big.k = small.k",
       hash_join(roots, uint64_t{256} << 20, conn)},
      {"hash join, spilling", -2000, "SELECT big.id, small.id FROM big JOIN small ON big.k = small.k",
       hash_join(roots, uint64_t{1} << 20, conn)},
      {"DISTINCT, in memory", -1000000, "SELECT count(*) FROM (SELECT DISTINCT s FROM big)",
       distinct_count(roots, 2, conn)},
      {"DISTINCT, spilling", -2000, "SELECT count(*) FROM (SELECT DISTINCT l FROM big)",
       distinct_count(roots, 3, conn)},
  };
  std::printf("%lld rows, page size %zu\n", static_cast<long long>(rows), size_t{pager->page_size()});
  const std::string only = argc > 3 ? argv[3] : "";
  // The page cache here follows cache_size as sqlite3's does (negative: KiB).
  auto use_cache_size = [&](int32_t cache_size) {
    const int64_t pages = storage::cache_size_in_pages(cache_size, static_cast<uint32_t>(pager->page_size()));
    conn->cache_size = cache_size;
    (void)pager->change_page_cache_size(static_cast<size_t>(pages));
  };
  // Peak memory first, while this process is small (a child starts with its
  // parent's resident pages): each work on each side alone in a child.
  std::vector<std::pair<long, long>> peak_kib;
  if (only.empty()) {
    for (auto& w : work) {
      const long o = peak_kib_of([&] {
        use_cache_size(w.cache_size);
        (void)run_fold(w.program, pager);
      });
      const long t = peak_kib_of([&] {
        sqlite3* d = open_sqlite_read_only(env.path, kPragmas + std::string(" PRAGMA cache_size=") +
                                                         std::to_string(w.cache_size) + ";");
        (void)sqlite_fold(d, w.sql);
        sqlite3_close(d);
      });
      peak_kib.emplace_back(o, t);
    }
  }
  print_header();
  for (size_t k = 0; k < std::size(work); ++k) {
    auto& w = work[k];
    if (!only.empty() && std::string(w.what).find(only) == std::string::npos) continue;
    use_cache_size(w.cache_size);
    const std::string pragma = "PRAGMA cache_size=" + std::to_string(w.cache_size);
    sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    // The join's row order is each engine's own: compare the multiset by
    // summing per-row folds instead.
    const bool ordered = w.sql.find("ORDER BY") != std::string::npos || w.sql.find("count(") != std::string::npos;
    uint64_t mine = 0, theirs = 0;
    if (ordered) {
      mine = run_fold(w.program, pager);
      theirs = sqlite_fold(db, w.sql);
    } else {
      const std::string agg = "SELECT count(*), sum(a), sum(b) FROM (SELECT big.id AS a, small.id AS b FROM big "
                              "JOIN small ON big.k = small.k)";
      int64_t n = 0, sa = 0, sb = 0;
      run_rows(w.program, pager, [&](std::span<const Register> row) {
        ++n;
        sa += row[0].value().as_integer();
        sb += row[1].value().as_integer();
      });
      mine = fold(fold(fold(14695981039346656037ull, n), sa), sb);
      theirs = sqlite_fold(db, agg);
    }
    if (mine != theirs) fail(std::string(w.what) + ": results differ");
    const double ours = best_ms(kRounds, [&] { (void)run_fold(w.program, pager); });
    const double ref = best_ms(kRounds, [&] { (void)sqlite_fold(db, w.sql); });
    print_line(w.what, ours, ref, peak_kib.empty() ? 0 : peak_kib[k].first, peak_kib.empty() ? 0 : peak_kib[k].second);
  }
  sqlite3_close(db);
  return 0;
}
