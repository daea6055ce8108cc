// Aggregates and a LIKE filter against sqlite3 on the same file, in one run:
// sum, avg, count and group_concat over a million rows, and a count of the
// rows whose text matches '%x%'. Each query here is a hand-built program
// (OpenRead, Rewind, Column, AggStep, Next, AggFinal; the filter through the
// Function instruction), stepped as a prepared statement is. The file is
// made by the sqlite3 command once and kept.
//
//   bench_aggregate [rows] [path] [only: a substring of the names to run]
//
// Prints the best of several rounds for each side and the ratio (ours /
// sqlite3; below 1 means faster here), then the memory each query adds.
#include <cstring>

#include "bench_support.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;
using namespace quarn_core::vdbe;
using namespace bench;
using functions::AccumulatorFunc;
using functions::AggFunc;

namespace {

void make_file(const std::string& path, int64_t rows) {
  std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(a INTEGER, r REAL, s TEXT);\n"
                    "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM q WHERE i<" +
                    std::to_string(rows) +
                    ")\nINSERT INTO t SELECT i * 3 - 7, i * 0.25, "
                    "CASE WHEN i % 10 = 0 THEN NULL ELSE printf('row%d%s', i, CASE WHEN i % 7 = 0 THEN 'x' ELSE 'y' END) END "
                    "FROM q;\n";
  make_sqlite_file(path, sql);
}

std::string show(const Value& v) { return v.is_null() ? "NULL" : v.to_string(); }

// SELECT f(column) FROM t, with `sep` as group_concat's separator.
Program aggregate(int64_t root, AggFunc::Kind k, size_t col, const char* sep, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("t", {"a", "r", "s"}, false)));
  const size_t acc = b.alloc_register(), v = b.alloc_register(), delim = b.alloc_register();
  const AccumulatorFunc f{AggFunc(k)};
  b.emit_insn(insn::Null{.dest = acc, .dest_end = std::nullopt});
  if (sep) b.emit_insn(insn::String8{.value = sep, .dest = delim});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = root, .db = 0});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  must(b.preassign_label_to_next_insn(top));
  // count(x) reads only whether x is NULL, as the translator emits it.
  b.emit_insn(insn::Column{.cursor_id = c, .column = col, .dest = v, .null_only = k == AggFunc::Kind::Count, .lent = false});
  b.emit_insn(insn::AggStep{.acc_reg = acc, .col = v, .delimiter = delim, .func = f, .comparator = std::nullopt});
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  must(b.preassign_label_to_next_insn(end));
  b.emit_insn(insn::AggFinal{.register_ = acc, .func = f});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  return finish_program(std::move(b), conn);
}

// SELECT count(*) FROM t WHERE s LIKE '%x%'.
Program like_count(int64_t root, const std::shared_ptr<Connection>& conn) {
  auto b = start_program();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table("t", {"a", "r", "s"}, false)));
  const size_t n = b.alloc_register(), one = b.alloc_register(), args = b.alloc_registers(2), m = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = n});
  b.emit_insn(insn::Integer{.value = 1, .dest = one});
  b.emit_insn(insn::String8{.value = "%x%", .dest = args});
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = root, .db = 0});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label(), skip = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  must(b.preassign_label_to_next_insn(top));
  // The subject's text is lent to the match, as the translator emits it.
  b.emit_insn(insn::Column{.cursor_id = c, .column = 2, .dest = args + 1, .lent = true});
  b.emit_insn(insn::Function{.constant_mask = 1,
                             .start_reg = args,
                             .dest = m,
                             .func = functions::FuncCtx{functions::Func(functions::ScalarFunc::Like), 2}});
  b.emit_insn(insn::IfNot{.reg = m, .target_pc = skip, .jump_if_null = true});
  b.emit_insn(insn::Add{.lhs = n, .rhs = one, .dest = n});
  must(b.preassign_label_to_next_insn(skip));
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  must(b.preassign_label_to_next_insn(end));
  b.emit_insn(insn::ResultRow{.start_reg = n, .count = 1});
  return finish_program(std::move(b), conn);
}

// Runs a program to its one row; the row's first value.
Value run_program(const Program& p, const std::shared_ptr<storage::Pager>& pager) {
  ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
  Value out;
  for (;;) {
    const StepResult r = must(p.step(state, pager, QueryMode::Normal));
    if (r == StepResult::Done) return out;
    if (r == StepResult::Row) {
      out = must(state.registers[state.result_row->first].get_value()).to_owned();
      continue;
    }
    if (state.io_completions) must(pager->io()->wait_for_completion(*state.io_completions));
  }
}

Value sqlite_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  Value out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    switch (sqlite3_column_type(st, 0)) {
      case SQLITE_INTEGER: out = Value::integer(sqlite3_column_int64(st, 0)); break;
      case SQLITE_FLOAT: out = Value::real(sqlite3_column_double(st, 0)); break;
      case SQLITE_TEXT:
        out = Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                      static_cast<size_t>(sqlite3_column_bytes(st, 0))));
        break;
      default: break;
    }
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  SideBySide env = side_by_side(argc, argv, "aggregate", &make_file, "PRAGMA cache_size=-1000000; PRAGMA mmap_size=0;");
  sqlite3* db = env.db;
  const int64_t rows = env.rows;
  const std::string& path = env.path;
  const auto& pager = env.pager;
  const auto& conn = env.conn;
  const int kRounds = 3;
  const Value root_value = sqlite_value(db, "SELECT rootpage FROM sqlite_schema WHERE name = 't'");
  if (!root_value.is_integer()) fail("no table t in " + path);
  const int64_t root = root_value.as_integer();

  using K = AggFunc::Kind;
  struct Work {
    const char* what;
    const char* sql;
    Program program;
  } work[] = {
      {"count(s) (scan)", "SELECT count(s) FROM t", aggregate(root, K::Count, 2, nullptr, conn)},
      {"sum(a)", "SELECT sum(a) FROM t", aggregate(root, K::Sum, 0, nullptr, conn)},
      {"avg(r)", "SELECT avg(r) FROM t", aggregate(root, K::Avg, 1, nullptr, conn)},
      {"group_concat(s)", "SELECT group_concat(s) FROM t", aggregate(root, K::GroupConcat, 2, ",", conn)},
      {"s LIKE '%x%'", "SELECT count(*) FROM t WHERE s LIKE '%x%'", like_count(root, conn)},
  };
  std::printf("%lld rows, page size %zu\n", static_cast<long long>(rows), size_t{pager->page_size()});
  print_header();
  const char* only = argc > 3 ? argv[3] : nullptr;
  for (auto& w : work) {
    if (only && !std::strstr(w.what, only)) continue;
    Value mine = run_program(w.program, pager), theirs = sqlite_value(db, w.sql);
    if (mine != theirs) fail(std::string(w.what) + ": " + show(mine).substr(0, 60) + " vs " + show(theirs).substr(0, 60));
    double a = best_ms(kRounds, [&] { (void)run_program(w.program, pager); });
    double b = best_ms(kRounds, [&] { (void)sqlite_value(db, w.sql); });
    // Both sides' pages are cached by the rounds above: what is measured
    // is the query's own memory (group_concat's result, the accumulators).
    const long kib_a = peak_kib_of([&] { (void)run_program(w.program, pager); });
    const long kib_b = peak_kib_of([&] { (void)sqlite_value(db, w.sql); });
    print_line(w.what, a, b, kib_a, kib_b);
  }
  sqlite3_close(db);
  return 0;
}
