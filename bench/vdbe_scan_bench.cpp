// Scans and seeks through hand-built programs against sqlite3 on the same
// file, in one run: a full-scan sum, random rowid seeks, and index range
// scans. The file is made by
// the sqlite3 command once and kept; each side is checked to give the same
// number.
//
//   bench_vdbe_scan [rows] [path] [only]
//
// `only` runs just the work whose name contains it (for profiling).
//
// Prints the best of several rounds for each side and the ratio (ours /
// sqlite3; below 1 means faster here), and each side's peak memory for the
// work run alone in a child process (not with `only`).
#include "bench_support.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;
using namespace quarn_core::vdbe;
using namespace bench;

namespace {

void make_file(const std::string& path, int64_t rows) {
  std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;\n"
                    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT);\n"
                    "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM q WHERE i<" +
                    std::to_string(rows) +
                    ")\nINSERT INTO t SELECT i, (i * 7919) % 1000003, printf('row %d text', i) FROM q;\n"
                    "CREATE INDEX tb ON t(b);\n";
  make_sqlite_file(path, sql);
}

// Runs a program to its one row; the row's first value.
int64_t run_program(const Program& p, const std::shared_ptr<storage::Pager>& pager) {
  ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
  int64_t out = -1;
  for (;;) {
    const StepResult r = must(p.step(state, pager, QueryMode::Normal));
    if (r == StepResult::Done) return out;
    if (r == StepResult::Row) {
      const Value& v = state.registers[state.result_row->first].value();
      out = v.is_integer() ? v.as_integer() : -2;
      continue;
    }
    if (state.io_completions) must(pager->io()->wait_for_completion(*state.io_completions));
  }
}

struct Roots {
  int64_t t, tb;
};

std::shared_ptr<IndexDesc> index() {
  auto ix = std::make_shared<IndexDesc>();
  ix->name = "tb";
  ix->columns.push_back(IndexColumnDesc{.name = "b"});
  return ix;
}

// sum(b) over every row.
Program scan_sum(const Roots& r, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("t", {"a", "b", "c"})));
  const size_t acc = b.alloc_register(), v = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = r.t, .db = 0});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  must(b.preassign_label_to_next_insn(top));
  b.emit_insn(insn::Column{.cursor_id = c, .column = 1, .dest = v});
  b.emit_insn(insn::Add{.lhs = acc, .rhs = v, .dest = acc});
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  must(b.preassign_label_to_next_insn(end));
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  return finish_program(std::move(b), conn);
}

// For i in 0..n-1: sum of b where a = (i * 104729) % rows + 1.
Program rowid_seeks(const Roots& r, int64_t rows, int64_t n, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("t", {"a", "b", "c"})));
  const size_t acc = b.alloc_register(), i = b.alloc_register(), key = b.alloc_register(), v = b.alloc_register();
  const size_t mul = b.alloc_register(), mod = b.alloc_register(), one = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  b.emit_insn(insn::Integer{.value = n - 1, .dest = i});
  b.emit_insn(insn::Integer{.value = 104729, .dest = mul});
  b.emit_insn(insn::Integer{.value = rows, .dest = mod});
  b.emit_insn(insn::Integer{.value = 1, .dest = one});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = r.t, .db = 0});
  const BranchOffset top = b.allocate_label(), miss = b.allocate_label();
  must(b.preassign_label_to_next_insn(top));
  b.emit_insn(insn::Multiply{.lhs = i, .rhs = mul, .dest = key});
  b.emit_insn(insn::Remainder{.lhs = key, .rhs = mod, .dest = key});
  b.emit_insn(insn::Add{.lhs = key, .rhs = one, .dest = key});
  b.emit_insn(insn::SeekRowid{.cursor_id = c, .src_reg = key, .target_pc = miss});
  b.emit_insn(insn::Column{.cursor_id = c, .column = 1, .dest = v});
  b.emit_insn(insn::Add{.lhs = acc, .rhs = v, .dest = acc});
  must(b.preassign_label_to_next_insn(miss));
  b.emit_insn(insn::IfPos{.reg = i, .target_pc = top, .decrement_by = 1});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  return finish_program(std::move(b), conn);
}

// For i in 0..n-1: sum of b over b BETWEEN i*997 AND i*997+width, read
// from the index alone (sqlite3 answers from the index as well).
Program index_ranges(const Roots& r, int64_t n, int64_t width, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  auto ix = index();
  const size_t t = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("t", {"a", "b", "c"})));
  const size_t c = b._alloc_cursor_id(CursorKey::index_of(1, ix), CursorType::index(ix));
  const size_t acc = b.alloc_register(), i = b.alloc_register(), lo = b.alloc_register(), hi = b.alloc_register();
  const size_t step = b.alloc_register(), w = b.alloc_register(), v = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  b.emit_insn(insn::Integer{.value = n - 1, .dest = i});
  b.emit_insn(insn::Integer{.value = 997, .dest = step});
  b.emit_insn(insn::Integer{.value = width, .dest = w});
  b.emit_insn(insn::OpenRead{.cursor_id = t, .root_page = r.t, .db = 0});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = r.tb, .db = 0});
  const BranchOffset top = b.allocate_label(), inner = b.allocate_label(), done = b.allocate_label();
  must(b.preassign_label_to_next_insn(top));
  b.emit_insn(insn::Multiply{.lhs = i, .rhs = step, .dest = lo});
  b.emit_insn(insn::Add{.lhs = lo, .rhs = w, .dest = hi});
  b.emit_insn(insn::SeekGE{.is_index = true, .eq_only = false, .cursor_id = c, .start_reg = lo, .num_regs = 1,
                           .target_pc = done});
  must(b.preassign_label_to_next_insn(inner));
  b.emit_insn(insn::IdxGT{.cursor_id = c, .start_reg = hi, .num_regs = 1, .target_pc = done});
  b.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = v});
  b.emit_insn(insn::Add{.lhs = acc, .rhs = v, .dest = acc});
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = inner});
  must(b.preassign_label_to_next_insn(done));
  b.emit_insn(insn::IfPos{.reg = i, .target_pc = top, .decrement_by = 1});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  return finish_program(std::move(b), conn);
}

}  // namespace

int main(int argc, char** argv) {
  const char* kPragmas = "PRAGMA cache_size=-1000000; PRAGMA mmap_size=0;";
  SideBySide env = side_by_side(argc, argv, "vdbe_scan", &make_file, kPragmas);
  sqlite3* db = env.db;
  const int64_t rows = env.rows;
  const auto& pager = env.pager;
  const auto& conn = env.conn;
  const int kRounds = 3;
  const Roots roots{sqlite_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='t'"),
                    sqlite_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='tb'")};

  const int64_t seeks = 200000, ranges = 2000, width = 2000;
  struct Work {
    const char* what;
    std::string sql;
    Program program;
  } work[] = {
      // NOT INDEXED: left alone, sqlite3 answers from the smaller index tb
      // (a covering index), which is not the table scan measured here.
      {"full-scan sum(b)", "SELECT sum(b) FROM t NOT INDEXED", scan_sum(roots, conn)},
      {"random rowid seeks",
       "WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM q WHERE i<" + std::to_string(seeks - 1) +
           ") SELECT sum((SELECT b FROM t WHERE a = (i * 104729) % " + std::to_string(rows) + " + 1)) FROM q",
       rowid_seeks(roots, rows, seeks, conn)},
      {"index range scans",
       "WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM q WHERE i<" + std::to_string(ranges - 1) +
           ") SELECT sum((SELECT sum(b) FROM t INDEXED BY tb WHERE b BETWEEN i*997 AND i*997+" + std::to_string(width) +
           ")) FROM q",
       index_ranges(roots, ranges, width, conn)},
  };
  std::printf("%lld rows, page size %zu\n", static_cast<long long>(rows), size_t{pager->page_size()});
  const std::string only = argc > 3 ? argv[3] : "";
  // Peak memory first, while this process is small (a child starts with its
  // parent's resident pages): each work on each side alone in a child.
  std::vector<std::pair<long, long>> peak_kib;
  if (only.empty()) {
    for (auto& w : work) {
      const long o = peak_kib_of([&] { (void)run_program(w.program, pager); });
      const long t = peak_kib_of([&] {
        sqlite3* d = open_sqlite_read_only(env.path, kPragmas);
        (void)sqlite_int(d, w.sql);
        sqlite3_close(d);
      });
      peak_kib.emplace_back(o, t);
    }
  }
  print_header();
  for (size_t k = 0; k < std::size(work); ++k) {
    auto& w = work[k];
    if (!only.empty() && std::string(w.what).find(only) == std::string::npos) continue;
    const int64_t mine = run_program(w.program, pager), theirs = sqlite_int(db, w.sql);
    if (mine != theirs) fail(std::string(w.what) + ": " + std::to_string(mine) + " != " + std::to_string(theirs));
    const double ours = best_ms(kRounds, [&] { (void)run_program(w.program, pager); });
    const double ref = best_ms(kRounds, [&] { (void)sqlite_int(db, w.sql); });
    print_line(w.what, ours, ref, peak_kib.empty() ? 0 : peak_kib[k].first, peak_kib.empty() ? 0 : peak_kib[k].second);
  }
  sqlite3_close(db);
  return 0;
}
