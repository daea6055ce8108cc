// ORDER BY, hash joins and DISTINCT as whole hand-built programs over files
// that sqlite3 made, shaped as the compiler emits them: the rows come out as
// sqlite3 gives them, in memory and with budgets that force spilling.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cursor_test_harness.h"
#include "quarn_core/vdbe/sorter.h"

namespace quarn_test {
namespace {

// Runs a hash join and an ORDER BY as hand-emitted programs over a file that sqlite3 filled, and
// compares the rows with sqlite3's answer to the same query. Cursors and registers are declared on
// a builder, the instructions are emitted with labels for the jumps, and the finished program runs
// against the file's pager. The join loops share one hash table id and one set of registers, so
// their order matters: build, finalize, probe, grace, close. Both tests use a large and a small
// memory limit and check that the small one spilled. The last test covers the errors of
// ResetSorter.
const char* const kSchema =
    "CREATE TABLE b(id INTEGER PRIMARY KEY, k COLLATE NOCASE, pay);\n"
    "CREATE TABLE p(id INTEGER PRIMARY KEY, k COLLATE NOCASE);\n"
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<1500)\n"
    "INSERT INTO b SELECT i, CASE WHEN i % 3 = 0 THEN 7 WHEN i % 11 = 0 THEN NULL WHEN i % 5 = 0 THEN 'Ab'\n"
    "  WHEN i % 7 = 0 THEN 'aB' WHEN i % 2 = 0 THEN (i % 97) * 1.0 ELSE i % 97 END,\n"
    "  CASE WHEN i % 4 = 0 THEN zeroblob(i % 900) ELSE printf('%.*c', i % 300, 'x') END FROM s;\n"
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<700)\n"
    "INSERT INTO p SELECT 10000 + i, CASE WHEN i % 13 = 0 THEN NULL WHEN i % 4 = 0 THEN 'ab' ELSE i % 120 END FROM s;\n";

struct JoinCursors {
  size_t b, p;
};

JoinCursors declare(ProgramBuilder& b) {
  auto bt = table_desc("b", {"id", "k", "pay"}, 0);
  auto pt = table_desc("p", {"id", "k"}, 0);
  return {b._alloc_cursor_id(CursorKey::table(1), CursorType::table(bt)),
          b._alloc_cursor_id(CursorKey::table(2), CursorType::table(pt))};
}

// Lets join results be compared without regard to row order. Empty text gives no lines, while a
// final newline adds an empty one: "b\na\n" becomes "", "a", "b". Both sides of a comparison must
// therefore end alike.
std::vector<std::string> sorted_lines(std::string text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Build loop over b, then the probe loop over p with HashProbe and HashNext,
// then the grace loop for probe rows whose partition went to disk; each
// match gives (p.id, b.id, length(b.pay)). The outer form (b LEFT JOIN p)
// marks matches and then delivers the build rows that never matched, once
// for the partitions kept in memory and once per grace partition.
TEST(HashSortProgram, HashJoinMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (bool outer : {false, true})
  for (uint64_t budget : {uint64_t{64} << 20, uint64_t{40000}}) {
    // The pay blobs of ids 1 to 899 alone add up to 100800 bytes, so a budget of 40000 has to
    // spill, while 64 MiB holds the whole table.
    SCOPED_TRACE(fmt::format("outer {} budget {}", outer, budget));
    SqliteFile f(kSchema);
    f.begin_read();
    auto resolved = functions::Func::resolve_function("length", 1);
    ASSERT_TRUE(resolved.has_value() && *resolved);
    const functions::Func length_fn = **resolved;
    auto b = new_builder();
    const JoinCursors c = declare(b);
    const uint16_t id = 1;
    // P and D keep the rowids of the current p and b rows. They stay apart from out because
    // HashNext refills only D and pay, and P must survive for the next match of the same probe
    // row.
    const size_t key = b.alloc_register(), pay = b.alloc_register(), P = b.alloc_register(), D = b.alloc_register(),
                 out = b.alloc_registers(3);
    b.emit_insn(insn::OpenRead{.cursor_id = c.b, .root_page = f.root("b"), .db = 0});
    b.emit_insn(insn::OpenRead{.cursor_id = c.p, .root_page = f.root("p"), .db = 0});
    // Build.
    BranchOffset bend = b.allocate_label(), btop = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = c.b, .pc_if_empty = bend});
    ASSERT_TRUE(b.preassign_label_to_next_insn(btop));
    b.emit_insn(insn::Column{.cursor_id = c.b, .column = 1, .dest = key});
    b.emit_insn(insn::Column{.cursor_id = c.b, .column = 2, .dest = pay});
    auto data = std::make_shared<HashBuildData>();
    data->cursor_id = c.b;
    data->key_start_reg = key;
    data->num_keys = 1;
    data->hash_table_id = id;
    data->mem_budget = budget;
    data->collations = {CollationSeq::nocase()};
    data->payload_start_reg = pay;
    data->num_payload = 1;
    // HashMarkMatched and HashScanUnmatched rely on the table recording its matches. The inner
    // join emits neither, so it goes without.
    data->track_matched = outer;
    b.emit_insn(insn::HashBuild{.data = data});
    b.emit_insn(insn::Next{.cursor_id = c.b, .pc_if_next = btop});
    ASSERT_TRUE(b.preassign_label_to_next_insn(bend));
    // The label bend lies here, so the table is finalized even when b is empty and Rewind skips
    // the loop.
    b.emit_insn(insn::HashBuildFinalize{.hash_table_id = id});
    // Probe.
    auto probe = [&](BranchOffset target, std::optional<uint16_t> rowid_reg) {
      return insn::HashProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key), .num_keys = 1,
                             .dest_reg = static_cast<uint16_t>(D), .target_pc = target,
                             .payload_dest_reg = static_cast<uint16_t>(pay), .num_payload = 1,
                             .probe_rowid_reg = rowid_reg};
    };
    auto emit_match = [&] {
      // The instruction names only the table, so it marks the entry the probe last stopped at. It
      // has to run before HashNext moves on to another one.
      if (outer) b.emit_insn(insn::HashMarkMatched{.hash_table_id = id});
      b.emit_insn(insn::Copy{.src_reg = P, .dst_reg = out, .extra_amount = 0});
      b.emit_insn(insn::Copy{.src_reg = D, .dst_reg = out + 1, .extra_amount = 0});
      // length() reads the payload register and not cursor b, which is no longer on the matching
      // row once the build loop has ended.
      b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = pay, .dest = out + 2,
                                 .func = functions::FuncCtx{length_fn, 1}});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 3});
    };
    // The build rows without a match, with p's columns NULL.
    auto emit_unmatched = [&] {
      if (!outer) return;
      BranchOffset u = b.allocate_label(), v = b.allocate_label();
      b.emit_insn(insn::NullRow{.cursor_id = c.p});
      // This finds the first build row without a match and HashNextUnmatched the following ones;
      // both jump to u when none is left. Each call of the lambda emits its own loop with fresh
      // labels, so it can be used twice in one program.
      b.emit_insn(insn::HashScanUnmatched{.hash_table_id = id, .dest_reg = D, .target_pc = u,
                                          .payload_dest_reg = pay, .num_payload = 1});
      ASSERT_TRUE(b.preassign_label_to_next_insn(v));
      b.emit_insn(insn::Null{.dest = out, .dest_end = std::nullopt});
      b.emit_insn(insn::Copy{.src_reg = D, .dst_reg = out + 1, .extra_amount = 0});
      b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = pay, .dest = out + 2,
                                 .func = functions::FuncCtx{length_fn, 1}});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 3});
      b.emit_insn(insn::HashNextUnmatched{.hash_table_id = id, .dest_reg = D, .target_pc = u,
                                          .payload_dest_reg = pay, .num_payload = 1});
      b.emit_insn(insn::Goto{.target_pc = v});
      ASSERT_TRUE(b.preassign_label_to_next_insn(u));
    };
    BranchOffset pend = b.allocate_label(), ptop = b.allocate_label(), pnext = b.allocate_label(),
                 ml = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = c.p, .pc_if_empty = pend});
    ASSERT_TRUE(b.preassign_label_to_next_insn(ptop));
    b.emit_insn(insn::Column{.cursor_id = c.p, .column = 1, .dest = key});
    // The rowid must be loaded before the probe, which keeps it with the key when the row's
    // partition is on disk.
    b.emit_insn(insn::RowId{.cursor_id = c.p, .dest = P});
    b.emit_insn(probe(pnext, static_cast<uint16_t>(P)));
    // Row 10007 has key 7, which the 500 rows of b with an id divisible by 3 share, so the loop
    // from here to the Goto runs at least 500 times for it.
    ASSERT_TRUE(b.preassign_label_to_next_insn(ml));
    emit_match();
    b.emit_insn(insn::HashNext{.hash_table_id = id, .dest_reg = D, .target_pc = pnext, .payload_dest_reg = pay,
                               .num_payload = 1});
    b.emit_insn(insn::Goto{.target_pc = ml});
    ASSERT_TRUE(b.preassign_label_to_next_insn(pnext));
    b.emit_insn(insn::Next{.cursor_id = c.p, .pc_if_next = ptop});
    ASSERT_TRUE(b.preassign_label_to_next_insn(pend));
    // A build row is known to be unmatched only after all of p has been probed, hence the place
    // after the loop. Partitions on disk have to wait, because their probe rows are still
    // buffered.
    emit_unmatched();
    // Grace.
    BranchOffset g0 = b.allocate_label(), g1 = b.allocate_label(), g2 = b.allocate_label(), g3 = b.allocate_label(),
                 g4 = b.allocate_label(), gm = b.allocate_label();
    b.emit_insn(insn::HashGraceInit{.hash_table_id = id, .target_pc = g0});
    ASSERT_TRUE(b.preassign_label_to_next_insn(g1));
    b.emit_insn(insn::HashGraceLoadPartition{.hash_table_id = id, .target_pc = g4});
    ASSERT_TRUE(b.preassign_label_to_next_insn(g2));
    b.emit_insn(insn::HashGraceNextProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key),
                                         .num_keys = 1, .probe_rowid_dest = static_cast<uint16_t>(P),
                                         .target_pc = g3});
    // The seek puts cursor p back on the buffered row. This program reads no further column from
    // it, and a rowid that is not found skips to the next buffered row.
    b.emit_insn(insn::SeekRowid{.cursor_id = c.p, .src_reg = P, .target_pc = g2});
    b.emit_insn(probe(g2, std::nullopt));
    ASSERT_TRUE(b.preassign_label_to_next_insn(gm));
    emit_match();
    b.emit_insn(insn::HashNext{.hash_table_id = id, .dest_reg = D, .target_pc = g2, .payload_dest_reg = pay,
                               .num_payload = 1});
    b.emit_insn(insn::Goto{.target_pc = gm});
    ASSERT_TRUE(b.preassign_label_to_next_insn(g3));
    // This must come before the advance, while the partition's build rows are still loaded and all
    // its probe rows have been tried. Since it sits at g3, a partition without buffered probe rows
    // gets here too.
    emit_unmatched();
    b.emit_insn(insn::HashGraceAdvancePartition{.hash_table_id = id, .target_pc = g4});
    b.emit_insn(insn::Goto{.target_pc = g1});
    ASSERT_TRUE(b.preassign_label_to_next_insn(g4));
    ASSERT_TRUE(b.preassign_label_to_next_insn(g0));
    b.emit_insn(insn::HashClose{.hash_table_id = id});
    Built prog = finish(std::move(b), f.conn);
    auto rows = run(prog, f.db->pager);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // In the outer form quote() prints a missing p.id as NULL, where plain output would leave the
    // column empty.
    EXPECT_EQ(sorted_lines(rows_text(*rows)),
              sorted_lines(f.sqlite(outer ? "SELECT quote(p.id), b.id, length(b.pay) FROM b LEFT JOIN p ON p.k = b.k;"
                                          : "SELECT p.id, b.id, length(b.pay) FROM p JOIN b ON p.k = b.k;")));
    EXPECT_EQ(prog.state->metrics.rows_read >= 1500, true);
    if (budget < 1000000) {
      const HashMetrics spilled = prog.state->hash_metrics();
      EXPECT_GT(spilled.hash_spill_chunks, 0u);
      EXPECT_GT(spilled.hash_grace_partitions, 0u);
      // They outlive a change of program, which drops the hash tables, as
      // the statement's other counters do.
      prog.state->reset(prog.state->registers.size() + 1, prog.state->cursors.size());
      EXPECT_TRUE(prog.state->hash_metrics() == spilled);
    }
    f.close();
  }
}

// ORDER BY k DESC, id through the sorter: Column, MakeRecord, SorterInsert,
// then Column on the sorter cursor.
TEST(HashSortProgram, OrderByMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // A negative cache size counts KiB and a positive one pages, so these stand for about 2 MB and
  // one page. The pay values come to roughly 300 KB, and only the second setting is expected to
  // write chunks.
  for (int32_t cache_size : {-2000, 1}) {
    SCOPED_TRACE(cache_size);
    SqliteFile f(kSchema);
    f.begin_read();
    f.conn->cache_size = cache_size;
    auto b = new_builder();
    const JoinCursors c = declare(b);
    const size_t sorter = b._alloc_cursor_id(std::nullopt, CursorType::sorter());
    const size_t r = b.alloc_registers(3), rec = b.alloc_register(), out = b.alloc_registers(2);
    b.emit_insn(insn::OpenRead{.cursor_id = c.b, .root_page = f.root("b"), .db = 0});
    // There are two order terms for three columns: k and id decide the order and pay is only
    // carried along. As id is unique there are no ties, so the result can be compared as it comes,
    // without sorting.
    b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = 3,
                                 .order_collations_nulls = {{SortOrder::Desc, CollationSeq::nocase(), std::nullopt},
                                                            {SortOrder::Asc, std::nullopt, std::nullopt}},
                                 .comparators = {}});
    BranchOffset end = b.allocate_label(), top = b.allocate_label(), done = b.allocate_label(),
                 loop = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = c.b, .pc_if_empty = end});
    ASSERT_TRUE(b.preassign_label_to_next_insn(top));
    // The record holds k, id and pay in this order, since the order terms apply to its leading
    // fields.
    b.emit_insn(insn::Column{.cursor_id = c.b, .column = 1, .dest = r});
    b.emit_insn(insn::RowId{.cursor_id = c.b, .dest = r + 1});
    b.emit_insn(insn::Column{.cursor_id = c.b, .column = 2, .dest = r + 2});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(r), .count = 3,
                                 .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                                 .affinity_str = std::nullopt});
    b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = rec});
    b.emit_insn(insn::Next{.cursor_id = c.b, .pc_if_next = top});
    ASSERT_TRUE(b.preassign_label_to_next_insn(end));
    // Sorting starts after the scan, because the first row is known only once every record has
    // been inserted. With no records it jumps to done.
    b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = done});
    ASSERT_TRUE(b.preassign_label_to_next_insn(loop));
    // Field 1 is id and field 0 is k; they are swapped here to match the SELECT id, quote(k) of
    // the comparison.
    b.emit_insn(insn::Column{.cursor_id = sorter, .column = 1, .dest = out});
    b.emit_insn(insn::Column{.cursor_id = sorter, .column = 0, .dest = out + 1});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    b.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
    ASSERT_TRUE(b.preassign_label_to_next_insn(done));
    Built prog = finish(std::move(b), f.conn);
    auto rows = run(prog, f.db->pager);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(rows_text(*rows), f.sqlite("SELECT id, quote(k) FROM b ORDER BY k COLLATE NOCASE DESC, id;"));
    auto& s = *prog.state->cursors[sorter]->sorter_if();
    EXPECT_EQ(s.chunk_count() > 0, cache_size == 1);
    f.close();
  }
}

TEST(HashSortProgram, ResetSorterRefusesSortersAndOtherKinds) {
  struct Case {
    CursorType type;
    const char* error;
  } cases[] = {{CursorType::sorter(), "ResetSorter is not supported for sorter cursors"},
               {CursorType::pseudo(1), "ResetSorter is not supported for Pseudo"}};
  for (const Case& c : cases) {
    auto b = new_builder();
    const size_t cur = b._alloc_cursor_id(std::nullopt, c.type);
    b.emit_insn(insn::ResetSorter{.cursor_id = cur});
    Built prog = finish(std::move(b));
    // The slot holds a pseudo cursor in both cases, yet the expected messages differ, so the
    // answer has to come from the declared cursor type.
    prog.state->cursors[cur] = Cursor::new_pseudo();
    auto rows = run(prog);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quarn_test
