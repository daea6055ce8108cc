// Hand-built programs that scan and seek tables and indexes sqlite3 made
// (rowid and WITHOUT ROWID tables, a multi-column index with a descending
// column, overflow rows) and return exactly what sqlite3's equivalent
// SELECT returns; the rowid seek conversions; Column's edge cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "../test_values.h"
#include "cursor_test_harness.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace quarn_test {
namespace {

const char* kSchema = R"(
CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d);
CREATE INDEX tb ON t(b DESC, c);
CREATE TABLE w(k TEXT, n INTEGER, v, PRIMARY KEY(k, n)) WITHOUT ROWID;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<600)
  INSERT INTO t SELECT i*2, 'k'||(i%37), i*0.5,
    CASE WHEN i%97=0 THEN replace(hex(zeroblob(3000)),'0','x') WHEN i%5=0 THEN NULL WHEN i%7=0 THEN x'00ff' ELSE i END
  FROM s;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<300)
  INSERT INTO w SELECT char(97 + i%5), i, 'v'||i FROM s;
CREATE TABLE g(x INTEGER, y INTEGER);
CREATE INDEX gx ON g(x DESC, y);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<400)
  INSERT INTO g SELECT (i * 7) % 50 - 10, i FROM s;
INSERT INTO g VALUES (127, 401), (128, 402), (-129, 403), (32767, 404), (32768, 405), (-32769, 406),
  (8388607, 407), (8388608, 408), (-8388609, 409), (2147483647, 410), (2147483648, 411),
  (-2147483649, 412), (140737488355328, 413), (-9000000, 414), (40000, 415), (-300, 416);
)";

struct Cursors {
  size_t t, tb, w, gx;
};

Cursors declare(ProgramBuilder& b) {
  auto t = table_desc("t", {"a", "b", "c", "d"}, 0);
  auto tb = index_desc("tb", {{"b", SortOrder::Desc}, {"c", SortOrder::Asc}});
  auto wpk = index_desc("sqlite_autoindex_w_1", {{"k", SortOrder::Asc}, {"n", SortOrder::Asc}}, false, true);
  auto w = table_desc("w", {"k", "n", "v"});
  w->has_rowid = false;
  w->primary_key = wpk;
  auto gx = index_desc("gx", {{"x", SortOrder::Desc}, {"y", SortOrder::Asc}});
  return {b._alloc_cursor_id(CursorKey::table(1), CursorType::table(t)),
          b._alloc_cursor_id(CursorKey::index_of(1, tb), CursorType::index(tb)),
          b._alloc_cursor_id(CursorKey::table(2), CursorType::table(w)),
          b._alloc_cursor_id(CursorKey::index_of(3, gx), CursorType::index(gx))};
}

uint32_t root_of(const SqliteFile& f, const std::string& name) { return f.root(name); }

// Emits: loop over the cursor from `first` (already positioned), output the
// registers `emit_row` fills, Next. `end` is where an exhausted cursor goes.
void loop_rows(ProgramBuilder& b, size_t cursor, BranchOffset end, const std::function<size_t(ProgramBuilder&)>& emit_row,
               size_t width, const std::function<void(ProgramBuilder&, BranchOffset)>& stop_check = nullptr) {
  const BranchOffset top = b.allocate_label();
  (void)b.preassign_label_to_next_insn(top);
  if (stop_check) stop_check(b, end);
  const size_t r = emit_row(b);
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = width});
  b.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  (void)b.preassign_label_to_next_insn(end);
}

class CursorReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
    file = std::make_unique<SqliteFile>(kSchema);
    file->begin_read();
  }
  std::string run_program(const std::function<void(ProgramBuilder&, const Cursors&)>& body) {
    auto b = new_builder();
    const Cursors c = declare(b);
    body(b, c);
    Built prog = finish(std::move(b), file->conn);
    prog.state = std::make_unique<ProgramState>(prog.program.prepared->max_registers, 4, nullptr);
    auto rows = run(prog, file->db->pager);
    if (!rows) return "error: " + rows.error().to_string();
    metrics = prog.state->metrics;
    return rows_text(*rows);
  }
  std::unique_ptr<SqliteFile> file;
  StatementMetrics metrics;
};

TEST_F(CursorReadTest, ScansAndSeeksReturnWhatSqliteReturns) {
  const uint32_t t_root = root_of(*file, "t"), tb_root = root_of(*file, "tb"),
                 w_root = root_of(*file, "w");
  // Full scan of the rowid table, overflow rows included.
  EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
              b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
              const BranchOffset end = b.allocate_label();
              b.emit_insn(insn::Rewind{.cursor_id = c.t, .pc_if_empty = end});
              const size_t r = b.alloc_registers(4);
              loop_rows(b, c.t, end, [&](ProgramBuilder& b) {
                b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r});
                for (size_t k = 1; k < 4; ++k) b.emit_insn(insn::Column{.cursor_id = c.t, .column = k, .dest = r + k});
                // A REAL column's integral values are stored as integers.
                b.emit_insn(insn::RealAffinity{.register_ = r + 2});
                return r;
              }, 4);
            }),
            file->sqlite("SELECT quote(a), quote(b), quote(c), quote(d) FROM t ORDER BY a;"));
  // Rewind reads the first row; each of the 599 Next steps that found a
  // row counts as a read, a next step, a move and a table scan step.
  EXPECT_EQ(metrics.rows_read, 600u);
  EXPECT_EQ(metrics.table_scan_steps, 599u);
  EXPECT_EQ(metrics.next_steps, 599u);
  EXPECT_EQ(metrics.cursor_moves, 599);
  EXPECT_EQ(metrics.index_scan_steps, 0u);

  // Equality range over the descending index, the table row reached by a
  // deferred seek.
  EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
              b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
              b.emit_insn(insn::OpenRead{.cursor_id = c.tb, .root_page = tb_root, .db = 0});
              const size_t key = b.alloc_register(), r = b.alloc_registers(4);
              b.emit_insn(insn::String8{.value = "k5", .dest = key});
              const BranchOffset end = b.allocate_label();
              b.emit_insn(insn::SeekGE{.is_index = true, .eq_only = true, .cursor_id = c.tb, .start_reg = key,
                                       .num_regs = 1, .target_pc = end});
              loop_rows(b, c.tb, end, [&](ProgramBuilder& b) {
                b.emit_insn(insn::Column{.cursor_id = c.tb, .column = 0, .dest = r});
                b.emit_insn(insn::Column{.cursor_id = c.tb, .column = 1, .dest = r + 1});
                b.emit_insn(insn::RealAffinity{.register_ = r + 1});
                b.emit_insn(insn::DeferredSeek{.index_cursor_id = c.tb, .table_cursor_id = c.t});
                b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r + 2});
                b.emit_insn(insn::Column{.cursor_id = c.t, .column = 3, .dest = r + 3});
                return r;
              }, 4, [&](ProgramBuilder& b, BranchOffset end) {
                b.emit_insn(insn::IdxGT{.cursor_id = c.tb, .start_reg = key, .num_regs = 1, .target_pc = end});
              });
            }),
            file->sqlite("SELECT quote(b), quote(c), quote(a), quote(d) FROM t WHERE b='k5' ORDER BY c;"));

  // Backwards from a real key: rowids below 100.5, descending, to 90.
  EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
              b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
              const size_t key = b.alloc_register(), r = b.alloc_registers(2), stop = b.alloc_register();
              b.emit_insn(insn::Real{.value = 100.5, .dest = key});
              b.emit_insn(insn::Integer{.value = 90, .dest = stop});
              const BranchOffset end = b.allocate_label(), top = b.allocate_label();
              b.emit_insn(insn::SeekLT{.is_index = false, .cursor_id = c.t, .start_reg = key, .num_regs = 1, .target_pc = end});
              (void)b.preassign_label_to_next_insn(top);
              b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r});
              b.emit_insn(insn::Lt{.lhs = r, .rhs = stop, .target_pc = end, .flags = {}, .collation = std::nullopt});
              b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = r + 1});
              b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
              b.emit_insn(insn::Prev{.cursor_id = c.t, .pc_if_prev = top});
              (void)b.preassign_label_to_next_insn(end);
            }),
            file->sqlite("SELECT quote(a), quote(b) FROM t WHERE a < 100.5 AND a >= 90 ORDER BY a DESC;"));
  // The even rowids from 100 down: Prev reaches 98 to 90 and then 88, where
  // the loop ends: six steps, none forward.
  EXPECT_EQ(metrics.prev_steps, 6u);
  EXPECT_EQ(metrics.table_scan_steps, 6u);
  EXPECT_EQ(metrics.next_steps, 0u);

  // WITHOUT ROWID: from ('b', 3) to the end of the 'b' keys.
  EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
              b.emit_insn(insn::OpenRead{.cursor_id = c.w, .root_page = w_root, .db = 0});
              const size_t key = b.alloc_registers(2), r = b.alloc_registers(3);
              b.emit_insn(insn::String8{.value = "b", .dest = key});
              b.emit_insn(insn::Integer{.value = 3, .dest = key + 1});
              const BranchOffset end = b.allocate_label();
              b.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = c.w, .start_reg = key, .num_regs = 2, .target_pc = end});
              loop_rows(b, c.w, end, [&](ProgramBuilder& b) {
                for (size_t k = 0; k < 3; ++k) b.emit_insn(insn::Column{.cursor_id = c.w, .column = k, .dest = r + k});
                return r;
              }, 3, [&](ProgramBuilder& b, BranchOffset end) {
                b.emit_insn(insn::IdxGT{.cursor_id = c.w, .start_reg = key, .num_regs = 1, .target_pc = end});
              });
            }),
            file->sqlite("SELECT quote(k), quote(n), quote(v) FROM w WHERE k='b' AND n>=3 ORDER BY k, n;"));

  // Count, and a rowid looked up from text.
  EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
              b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
              const size_t r = b.alloc_registers(3);
              b.emit_insn(insn::Count{.cursor_id = c.t, .target_reg = r, .exact = true});
              b.emit_insn(insn::String8{.value = "24", .dest = r + 1});
              const BranchOffset miss = b.allocate_label();
              b.emit_insn(insn::SeekRowid{.cursor_id = c.t, .src_reg = r + 1, .target_pc = miss});
              b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = r + 2});
              b.emit_insn(insn::ResultRow{.start_reg = r, .count = 3});
              (void)b.preassign_label_to_next_insn(miss);
            }),
            file->sqlite("SELECT count(*), quote('24'), (SELECT quote(b) FROM t WHERE a=24) FROM t;"));
}

// The loop runs a RealAffinity right after a Column of the same register
// together with the read; one on another register runs by itself. Either
// way the rows are sqlite3's and the instructions counted are those of the
// one-at-a-time run a progress handler asks for.
// The index bounds on an integer key, compared in the loop where the entry
// lies: each of the four, on a descending column whose values repeat (the
// one-column key ties every entry of its value), stepping both ways, stops
// where sqlite3's range does.
TEST_F(CursorReadTest, IntegerIndexBoundsStopWhereSqliteStops) {
  const uint32_t gx_root = root_of(*file, "gx");
  struct Case {
    const char* name;
    bool forward;    // Next from the seek (x descending: from the high end)
    int64_t from, to;
    std::function<Insn(size_t cursor, size_t key, BranchOffset end)> seek, bound;
    const char* where;
  };
  auto seek_ge = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::SeekGE{true, false, c, k, 1, e}; };
  auto seek_le = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::SeekLE{true, false, c, k, 1, e}; };
  auto seek_gt = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::SeekGT{true, c, k, 1, e}; };
  auto seek_lt = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::SeekLT{true, c, k, 1, e}; };
  auto gt = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::IdxGT{c, k, 1, e}; };
  auto ge = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::IdxGE{c, k, 1, e}; };
  auto lt = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::IdxLT{c, k, 1, e}; };
  auto le = [](size_t c, size_t k, BranchOffset e) -> Insn { return insn::IdxLE{c, k, 1, e}; };
  // In the index's order (x descending) "greater" is a smaller x.
  const Case cases[] = {
      {"x from 20 down to 3", true, 20, 3, seek_ge, gt, "x <= 20 AND x >= 3 ORDER BY x DESC, y"},
      {"x from 20 down, above 3", true, 20, 3, seek_ge, ge, "x <= 20 AND x > 3 ORDER BY x DESC, y"},
      {"x below 20 down to 3", true, 20, 3, seek_gt, gt, "x < 20 AND x >= 3 ORDER BY x DESC, y"},
      {"x from -5 up to 12", false, -5, 12, seek_le, lt, "x >= -5 AND x <= 12 ORDER BY x, y DESC"},
      {"x from -5 up, below 12", false, -5, 12, seek_le, le, "x >= -5 AND x < 12 ORDER BY x, y DESC"},
      {"x above -5 up to 12", false, -5, 12, seek_lt, lt, "x > -5 AND x <= 12 ORDER BY x, y DESC"},
      // Bounds and entries of every integer width, each side of a width's
      // edge, up to the six- and eight-byte ones.
      {"x from 40000 down to -300", true, 40000, -300, seek_ge, gt, "x <= 40000 AND x >= -300 ORDER BY x DESC, y"},
      {"x from 2^31 down, above -2^31 - 1", true, 2147483648, -2147483649, seek_ge, ge,
       "x <= 2147483648 AND x > -2147483649 ORDER BY x DESC, y"},
      {"x from -9000000 up to 2^47", false, -9000000, 140737488355328, seek_le, lt,
       "x >= -9000000 AND x <= 140737488355328 ORDER BY x, y DESC"},
      {"x from -32769 up, below 8388608", false, -32769, 8388608, seek_le, le,
       "x >= -32769 AND x < 8388608 ORDER BY x, y DESC"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& c) {
                b.emit_insn(insn::OpenRead{.cursor_id = c.gx, .root_page = gx_root, .db = 0});
                const size_t lo = b.alloc_register(), hi = b.alloc_register(), r = b.alloc_registers(2);
                b.emit_insn(insn::Integer{.value = k.from, .dest = lo});
                b.emit_insn(insn::Integer{.value = k.to, .dest = hi});
                const BranchOffset end = b.allocate_label(), top = b.allocate_label();
                b.emit_insn(k.seek(c.gx, lo, end));
                (void)b.preassign_label_to_next_insn(top);
                b.emit_insn(k.bound(c.gx, hi, end));
                b.emit_insn(insn::Column{.cursor_id = c.gx, .column = 0, .dest = r});
                b.emit_insn(insn::Column{.cursor_id = c.gx, .column = 1, .dest = r + 1});
                b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
                if (k.forward) b.emit_insn(insn::Next{.cursor_id = c.gx, .pc_if_next = top});
                else b.emit_insn(insn::Prev{.cursor_id = c.gx, .pc_if_prev = top});
                (void)b.preassign_label_to_next_insn(end);
              }),
              file->sqlite(std::string("SELECT quote(x), quote(y) FROM g WHERE ") + k.where + ";"))
        << k.name;
  }
}

TEST_F(CursorReadTest, RealAffinityAfterItsColumnRunsWithTheRead) {
  const uint32_t t_root = root_of(*file, "t");
  auto body = [&](ProgramBuilder& b, const Cursors& c) {
    b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
    const BranchOffset end = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = c.t, .pc_if_empty = end});
    const size_t r = b.alloc_registers(3);
    loop_rows(b, c.t, end, [&](ProgramBuilder& b) {
      // c is REAL (its integral values stored as integers); d holds
      // integers, NULL, blobs and text spilling to overflow pages.
      for (const size_t k : {2, 3}) {
        b.emit_insn(insn::Column{.cursor_id = c.t, .column = k, .dest = r + k - 2});
        b.emit_insn(insn::RealAffinity{.register_ = r + k - 2});
      }
      b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = r + 2});
      b.emit_insn(insn::RealAffinity{.register_ = r + 1});
      return r;
    }, 3);
  };
  const std::string want = file->sqlite(
      "SELECT quote(c), CASE WHEN typeof(d) = 'integer' THEN quote(CAST(d AS REAL)) ELSE quote(d) END, quote(b)"
      " FROM t ORDER BY a;");
  EXPECT_EQ(run_program(body), want);
  const StatementMetrics inline_run = metrics;
  file->conn->set_progress_handler(1u << 30, [] { return false; });
  EXPECT_EQ(run_program(body), want);
  file->conn->set_progress_handler(0, nullptr);
  EXPECT_EQ(inline_run.insns_started, metrics.insns_started);
  EXPECT_EQ(inline_run.insns_finished, metrics.insns_finished);
  // 600 rows of eight instructions (three Columns, three RealAffinity,
  // ResultRow, Next), every one counted.
  EXPECT_GE(metrics.insns_started, 600u * 8u);
}

// The rowid conversions of the four seeks and SeekRowid on rowids 2, 4, ...
// 1200: the first rowid the cursor lands on, or "jump".
TEST_F(CursorReadTest, RowidSeeksConvertTheirKeys) {
  const uint32_t t_root = root_of(*file, "t");
  struct Case {
    const char* name;
    std::function<Insn(size_t cursor, size_t reg, BranchOffset miss)> seek;
    Value key;
    std::string expected;
  };
  auto ge = [](bool eq) {
    return [eq](size_t c, size_t r, BranchOffset m) -> Insn { return insn::SeekGE{false, eq, c, r, 1, m}; };
  };
  auto gt = [](size_t c, size_t r, BranchOffset m) -> Insn { return insn::SeekGT{false, c, r, 1, m}; };
  auto le = [](size_t c, size_t r, BranchOffset m) -> Insn { return insn::SeekLE{false, false, c, r, 1, m}; };
  auto lt = [](size_t c, size_t r, BranchOffset m) -> Insn { return insn::SeekLT{false, c, r, 1, m}; };
  auto rowid = [](size_t c, size_t r, BranchOffset m) -> Insn { return insn::SeekRowid{c, r, m}; };
  const std::vector<Case> cases = {
      {"GE 8.5 lands on 10", ge(false), R(8.5), "10"},
      {"GT 8.0 lands on 10", gt, R(8.0), "10"},
      {"GE 8 lands on 8", ge(false), I(8), "8"},
      {"LE 8.5 lands on 8", le, R(8.5), "8"},
      {"LT 8.5 lands on 8", lt, R(8.5), "8"},
      {"LE -4.5 finds nothing", le, R(-4.5), "jump"},
      {"GE 'abc' jumps", ge(false), T("abc"), "jump"},
      {"LT 'abc' starts from the last row", lt, T("abc"), "1200"},
      {"GE '12' acts as 12", ge(false), T("12"), "12"},
      {"GE with eq_only and NULL jumps", ge(true), N(), "jump"},
      {"GT NULL finds nothing", gt, N(), "jump"},
      {"GE 1e30 finds nothing", ge(false), R(1e30), "jump"},
      {"LE 1e30 lands on the last", le, R(1e30), "1200"},
      {"SeekRowid 6.0 finds 6", rowid, R(6.0), "6"},
      {"SeekRowid 6.5 jumps", rowid, R(6.5), "jump"},
      {"SeekRowid '6' finds 6", rowid, T("6"), "6"},
      {"SeekRowid NULL jumps", rowid, N(), "jump"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_program([&](ProgramBuilder& b, const Cursors& cs) {
                b.emit_insn(insn::OpenRead{.cursor_id = cs.t, .root_page = t_root, .db = 0});
                const size_t key = b.alloc_register(), out = b.alloc_register();
                emit_load(b, c.key, key);
                const BranchOffset miss = b.allocate_label(), done = b.allocate_label();
                b.emit_insn(c.seek(cs.t, key, miss));
                b.emit_insn(insn::RowId{.cursor_id = cs.t, .dest = out});
                b.emit_insn(insn::Goto{.target_pc = done});
                (void)b.preassign_label_to_next_insn(miss);
                b.emit_insn(insn::String8{.value = "jump", .dest = out});
                (void)b.preassign_label_to_next_insn(done);
                b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
                // The key register keeps its value.
                b.emit_insn(insn::ResultRow{.start_reg = key, .count = 1});
              }),
              (c.expected == "jump" ? "'jump'" : c.expected) + "\n" + quote(c.key));
  }
}

// Every page read leaves the instruction pending: seeks, scans, Column and
// the index comparisons resume where they stopped.
TEST(CursorRead, EveryInstructionResumesAfterPendingReads) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqliteFile f(kSchema, std::make_shared<DelayedReadIO>(io::UnixIO::new_()), 8);
  f.begin_read();
  const uint32_t tb_root = root_of(f, "tb"), t_root = root_of(f, "t");
  auto b = new_builder();
  const Cursors c = declare(b);
  b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
  b.emit_insn(insn::OpenRead{.cursor_id = c.tb, .root_page = tb_root, .db = 0});
  const size_t key = b.alloc_register(), r = b.alloc_registers(3);
  b.emit_insn(insn::String8{.value = "k3", .dest = key});
  const BranchOffset end = b.allocate_label();
  b.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = c.tb, .start_reg = key, .num_regs = 1, .target_pc = end});
  loop_rows(b, c.tb, end, [&](ProgramBuilder& b) {
    b.emit_insn(insn::IdxRowId{.cursor_id = c.tb, .dest = r});
    b.emit_insn(insn::DeferredSeek{.index_cursor_id = c.tb, .table_cursor_id = c.t});
    b.emit_insn(insn::Column{.cursor_id = c.t, .column = 2, .dest = r + 1});
    b.emit_insn(insn::RealAffinity{.register_ = r + 1});
    b.emit_insn(insn::Column{.cursor_id = c.t, .column = 3, .dest = r + 2});
    return r;
  }, 3, [&](ProgramBuilder& b, BranchOffset end) {
    b.emit_insn(insn::IdxGT{.cursor_id = c.tb, .start_reg = key, .num_regs = 1, .target_pc = end});
  });
  Built prog = finish(std::move(b), f.conn);
  prog.state = std::make_unique<ProgramState>(prog.program.prepared->max_registers, 3, nullptr);
  auto rows = run(prog, f.db->pager);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows_text(*rows), f.sqlite("SELECT a, quote(c), quote(d) FROM t WHERE b='k3' ORDER BY c;"));
  EXPECT_GE(static_cast<DelayedReadIO&>(*f.db->io).delayed(), 5u);
}

// A Column that finishes a deferred seek with its progress on the stack
// reads what one taking the progress slot reads, with every page read
// pending or none: the same rows, the same seeks counted. After a NullRow
// the index cursor has no rowid, and the table's Column gives NULL.
TEST(CursorRead, DeferredSeekFinishedOnTheStackReadsAsThroughTheSlot) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const char* expected_sql =
      "SELECT quote(a), quote(c), quote(d), quote(b) FROM t WHERE b IN ('k3', 'k30') ORDER BY b DESC, c;"
      "SELECT 'NULL';";
  std::string first;
  for (const bool delayed : {false, true}) {
    for (const bool on_stack : {true, false}) {
      SCOPED_TRACE(std::string(delayed ? "pending reads, " : "") + (on_stack ? "on the stack" : "through the slot"));
      std::shared_ptr<io::IO> backend;
      if (delayed) backend = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
      SqliteFile f(kSchema, backend, 8);
      f.begin_read();
      const uint32_t tb_root = root_of(f, "tb"), t_root = root_of(f, "t");
      auto b = new_builder();
      const Cursors c = declare(b);
      b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
      b.emit_insn(insn::OpenRead{.cursor_id = c.tb, .root_page = tb_root, .db = 0});
      const size_t lo = b.alloc_register(), hi = b.alloc_register(), r = b.alloc_registers(4);
      b.emit_insn(insn::String8{.value = "k30", .dest = lo});
      b.emit_insn(insn::String8{.value = "k3", .dest = hi});
      const BranchOffset end = b.allocate_label();
      b.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = c.tb, .start_reg = lo, .num_regs = 1, .target_pc = end});
      loop_rows(b, c.tb, end, [&](ProgramBuilder& b) {
        // The first Column finishes the seek, the others read the row.
        b.emit_insn(insn::DeferredSeek{.index_cursor_id = c.tb, .table_cursor_id = c.t});
        b.emit_insn(insn::Column{.cursor_id = c.t, .column = 2, .dest = r + 1});
        b.emit_insn(insn::RealAffinity{.register_ = r + 1});
        b.emit_insn(insn::Column{.cursor_id = c.t, .column = 3, .dest = r + 2});
        b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = r + 3});
        b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r});
        return r;
      }, 4, [&](ProgramBuilder& b, BranchOffset end) {
        b.emit_insn(insn::IdxGT{.cursor_id = c.tb, .start_reg = hi, .num_regs = 1, .target_pc = end});
      });
      b.emit_insn(insn::NullRow{.cursor_id = c.tb});
      b.emit_insn(insn::DeferredSeek{.index_cursor_id = c.tb, .table_cursor_id = c.t});
      b.emit_insn(insn::Column{.cursor_id = c.t, .column = 3, .dest = r});
      b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
      Built prog = finish(std::move(b), f.conn);
      prog.state = std::make_unique<ProgramState>(prog.program.prepared->max_registers, 3, nullptr);
      vdbe::column_deferred_fast_enabled = on_stack;
      auto rows = run(prog, f.db->pager);
      vdbe::column_deferred_fast_enabled = true;
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      const std::string got = rows_text(*rows) + "\nseeks " + std::to_string(prog.state->metrics.btree_seeks) +
                              " moves " + std::to_string(prog.state->metrics.cursor_moves);
      if (first.empty()) {
        first = got;
        EXPECT_EQ(rows_text(*rows), f.sqlite(expected_sql));
      }
      EXPECT_EQ(got, first);
      if (delayed) {
        EXPECT_GE(static_cast<DelayedReadIO&>(*f.db->io).delayed(), 5u);
      }
    }
  }
}

// A RowId of a table cursor due for a deferred seek gives the index
// entry's rowid without the seek; what follows reads the row the seek
// would have reached: a Column, a SeekRowid of that rowid, or one of
// another row, which replaces the deferred seek. With every page read
// pending or none.
TEST(CursorRead, RowIdBeforeTheDeferredSeekReadsWhereTheSeekLands) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  enum class Then { Column, SeekSame, SeekOther, RowIdAgain };
  struct Case {
    const char* name;
    Then then;
    const char* want;
  };
  const Case cases[] = {
      {"then Column", Then::Column, "SELECT a, quote(d) FROM t WHERE b='k5' ORDER BY c;"},
      {"then SeekRowid of that rowid", Then::SeekSame, "SELECT a, quote(d) FROM t WHERE b='k5' ORDER BY c;"},
      {"then SeekRowid of another row", Then::SeekOther,
       "SELECT a, (SELECT quote(d) FROM t WHERE a=24) FROM t WHERE b='k5' ORDER BY c;"},
      {"then RowId again and Column", Then::RowIdAgain, "SELECT a, quote(d) FROM t WHERE b='k5' ORDER BY c;"},
  };
  for (const bool delayed : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(delayed ? "pending reads, " : "") + k.name);
      std::shared_ptr<io::IO> backend;
      if (delayed) backend = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
      SqliteFile f(kSchema, backend, 8);
      f.begin_read();
      const uint32_t tb_root = root_of(f, "tb"), t_root = root_of(f, "t");
      auto b = new_builder();
      const Cursors c = declare(b);
      b.emit_insn(insn::OpenRead{.cursor_id = c.t, .root_page = t_root, .db = 0});
      b.emit_insn(insn::OpenRead{.cursor_id = c.tb, .root_page = tb_root, .db = 0});
      const size_t key = b.alloc_register(), other = b.alloc_register(), r = b.alloc_registers(2);
      b.emit_insn(insn::String8{.value = "k5", .dest = key});
      b.emit_insn(insn::Integer{.value = 24, .dest = other});
      const BranchOffset end = b.allocate_label();
      b.emit_insn(insn::SeekGE{.is_index = true, .eq_only = true, .cursor_id = c.tb, .start_reg = key,
                               .num_regs = 1, .target_pc = end});
      loop_rows(b, c.tb, end, [&](ProgramBuilder& b) {
        b.emit_insn(insn::DeferredSeek{.index_cursor_id = c.tb, .table_cursor_id = c.t});
        b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r});
        if (k.then == Then::SeekSame || k.then == Then::SeekOther) {
          b.emit_insn(insn::SeekRowid{.cursor_id = c.t, .src_reg = k.then == Then::SeekSame ? r : other,
                                      .target_pc = end});
        }
        if (k.then == Then::RowIdAgain) b.emit_insn(insn::RowId{.cursor_id = c.t, .dest = r});
        b.emit_insn(insn::Column{.cursor_id = c.t, .column = 3, .dest = r + 1});
        return r;
      }, 2, [&](ProgramBuilder& b, BranchOffset end) {
        b.emit_insn(insn::IdxGT{.cursor_id = c.tb, .start_reg = key, .num_regs = 1, .target_pc = end});
      });
      Built prog = finish(std::move(b), f.conn);
      prog.state = std::make_unique<ProgramState>(prog.program.prepared->max_registers, 3, nullptr);
      auto rows = run(prog, f.db->pager);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      const std::string want = f.sqlite(k.want);
      EXPECT_EQ(rows_text(*rows), want);
      // One seek of the index, then one of the table per row.
      const auto n = static_cast<uint64_t>(std::count(want.begin(), want.end(), '\n') + 1);
      EXPECT_EQ(prog.state->metrics.btree_seeks, n + 1);
    }
  }
}

// RowId over rowids of every varint length (negative ones take nine
// bytes) and payloads whose size takes one, two and three bytes (the last
// spills to overflow pages): each row's rowid is what sqlite3 reads.
TEST(CursorRead, RowIdReadsEveryVarintLength) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::string values;
  for (const char* id : {"-9223372036854775808", "-1", "0", "1", "127", "128", "16383", "16384", "2097151", "2097152",
                         "268435456", "34359738368", "4398046511104", "562949953421312", "72057594037927935",
                         "72057594037927936", "9223372036854775807"}) {
    values += std::string(values.empty() ? "" : ", ") + "(" + id + ")";
  }
  SqliteFile f("CREATE TABLE r(x); CREATE TABLE ids(i); INSERT INTO ids VALUES " + values +
               "; INSERT INTO r(rowid, x) SELECT i, zeroblob(CASE abs(i % 3) WHEN 0 THEN 3 WHEN 1 THEN 300 ELSE 20000 END)"
               " FROM ids;");
  f.begin_read();
  auto b = new_builder();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("r", {"x"})));
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = f.root("r"), .db = 0});
  const BranchOffset end = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  const size_t r = b.alloc_registers(2);
  loop_rows(b, c, end, [&](ProgramBuilder& b) {
    b.emit_insn(insn::RowId{.cursor_id = c, .dest = r});
    // Read after the payload as well: the record read must not move the
    // rowid read off the cell.
    b.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = r + 1});
    b.emit_insn(insn::RowId{.cursor_id = c, .dest = r + 1});
    return r;
  }, 2);
  Built prog = finish(std::move(b), f.conn);
  prog.state = std::make_unique<ProgramState>(prog.program.prepared->max_registers, 1, nullptr);
  auto rows = run(prog, f.db->pager);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows_text(*rows), f.sqlite("SELECT rowid, rowid FROM r ORDER BY rowid;"));
}

}  // namespace
}  // namespace quarn_test
