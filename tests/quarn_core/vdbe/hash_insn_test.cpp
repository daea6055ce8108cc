// The hash-join and DISTINCT instructions in hand-built programs shaped like
// the compiler's: a probe loop with HashProbe (buffering rows whose
// partition is on disk), HashNext, then the grace loop; and DISTINCT over
// key registers. The build side is filled through the table itself until
// the B-tree cursor instructions can feed HashBuild.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../delayed_read_io.h"
#include "../sqlite_oracle.h"
#include "cursor_test_harness.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/vdbe/distinct_overflow.h"
#include "quarn_core/vdbe/hash_table.h"
#include "spill_io.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

// Steps to the end, waiting on `io` for every completion a step returns.
Result<std::vector<std::vector<Value>>> run_on(Built& b, io::IO& io) {
  std::vector<std::vector<Value>> rows;
  // The bound turns a program that does not reach Done, for instance one with a wrong jump target,
  // into an error instead of a hang.
  for (int guard = 0; guard < 10000000; ++guard) {
    auto r = b.program.step(*b.state, nullptr, QueryMode::Normal);
    if (!r) return std::unexpected(r.error());
    if (*r == StepResult::Done) return rows;
    if (*r == StepResult::Row) {
      auto [start, n] = *b.state->result_row;
      std::vector<Value> row;
      for (size_t i = 0; i < n; ++i) row.push_back(register_to_value(b.state->registers[start + i]).value());
      rows.push_back(std::move(row));
      continue;
    }
    if (b.state->io_completions) QTRY_VOID(io.wait_for_completion(*b.state->io_completions));
  }
  return Err(TolveError::internal("program did not end"));
}

struct KeyRow {
  int64_t id;
  Value key;
};

// Keys 1..96 (0 is NULL, multiples of 5 texts): odd ones integers and even
// ones reals, or the other way round with `odd_reals`, so that a probe row
// meets a build row of the other kind that equals it.
std::vector<KeyRow> rows_of(size_t n, int64_t first, uint64_t mult, bool odd_reals = false) {
  std::vector<KeyRow> out;
  for (size_t i = 0; i < n; ++i) {
    // 97 is prime and the callers' multipliers 7, 11 and 13 are not multiples of it, so 97 rows in
    // a row take every k from 0 to 96 once. With mult 7, row 1 gives k = 7 and row 14 gives 98 %
    // 97 = 1.
    const uint64_t k = (i * mult) % 97;
    // The inequality works as a switch: k = 7 becomes the integer 7 when odd_reals is false and
    // the real 7.0 when it is true, and k = 8 goes the other way round.
    Value key = k == 0 ? Value()
                : (k % 2 != 0) != odd_reals ? Value::integer(static_cast<int64_t>(k))
                                            : Value::real(static_cast<double>(k));
    // The 19 multiples of 5 below 97 all become one key under NOCASE, so about a fifth of the rows
    // share it and a probe row that has it walks a long chain of matches.
    if (k % 5 == 0 && k) key = Value::text(i % 2 ? "Ab" : "aB");
    out.push_back({first + static_cast<int64_t>(i), std::move(key)});
  }
  return out;
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// Also with probe keys of the other kind than the build keys they equal,
// and without a payload (a probe that delivers the rowid alone).
TEST(HashInsn, ProbeLoopAndGracePhaseFindEveryMatch) {
  const auto build = rows_of(600, 1, 7);
  for (const bool other_kind : {false, true}) {
    const auto probe = rows_of(300, 1000, 11, other_kind);
    Pairs want;
    for (const auto& p : probe) {
      for (const auto& b : build) {
        // values_equal is false for two NULLs, so NULL keys add nothing to the expected pairs. The
        // collation has to be the one given to the table below, or the Ab and aB rows would
        // differ.
        if (values_equal(p.key.as_ref(), b.key.as_ref(), CollationSeq::nocase())) want.emplace_back(p.id, b.id);
      }
    }
    // The join order is not part of the check, so both lists are sorted. Duplicates stay in, which
    // makes a match delivered twice fail as well as a lost one.
    std::sort(want.begin(), want.end());
    for (const SpillFaults& faults : {SpillFaults{}, SpillFaults{.delay = true}}) {
      // Every build row counts at least 16 bytes, so 600 of them need 9600 or more: well over a
      // budget of 3000 and far below 1 << 30.
      for (uint64_t budget : {uint64_t{1} << 30, uint64_t{3000}}) {
        for (const uint16_t num_payload : {uint16_t{1}, uint16_t{0}}) {
          SCOPED_TRACE(fmt::format("budget {}, held I/O {}, keys of the other kind {}, payload {}", budget,
                                   faults.delay, other_kind, num_payload));
          auto io = std::make_shared<SpillIO>(faults);
          ProgramBuilder b = new_builder();
          const size_t id = 3;
          // The ResultRow instructions below read three registers starting at pid, so pid, bid and
          // pay must be allocated next to each other and in this order.
          const size_t key = b.alloc_register(), pid = b.alloc_register(), bid = b.alloc_register(),
                       pay = b.alloc_register();
          // The main loop passes the register with the probe rowid, which lets HashProbe put the
          // row aside when its partition is on disk. The grace loop passes nullopt, since by then
          // the partition has been loaded.
          auto probe_insn = [&](BranchOffset target, std::optional<uint16_t> rowid_reg) {
            return insn::HashProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key), .num_keys = 1,
                                   .dest_reg = static_cast<uint16_t>(bid), .target_pc = target,
                                   .payload_dest_reg = static_cast<uint16_t>(pay), .num_payload = num_payload,
                                   .probe_rowid_reg = rowid_reg};
          };
          auto next_insn = [&](BranchOffset target) {
            return insn::HashNext{.hash_table_id = id, .dest_reg = bid, .target_pc = target, .payload_dest_reg = pay,
                                  .num_payload = num_payload};
          };
          for (const auto& p : probe) {
            BranchOffset next = b.allocate_label(), match = b.allocate_label();
            emit_load(b, p.key, key);
            b.emit_insn(insn::Integer{.value = p.id, .dest = pid});
            b.emit_insn(probe_insn(next, static_cast<uint16_t>(pid)));
            // The label marks the ResultRow. While HashNext finds another build row it falls
            // through to the Goto, which comes back here; once the chain is used up it jumps to
            // the code of the next probe row.
            ASSERT_TRUE(b.preassign_label_to_next_insn(match).has_value());
            b.emit_insn(insn::ResultRow{.start_reg = pid, .count = 3});
            b.emit_insn(next_insn(next));
            b.emit_insn(insn::Goto{.target_pc = match});
            ASSERT_TRUE(b.preassign_label_to_next_insn(next).has_value());
          }
          BranchOffset g0 = b.allocate_label(), g1 = b.allocate_label(), g2 = b.allocate_label(),
                       g3 = b.allocate_label(), g4 = b.allocate_label(), gm = b.allocate_label();
          // In the grace loop g1 loads a partition, g2 takes its next buffered probe row, gm
          // delivers a match and g3 moves on to the next partition. Both g4, the normal end, and
          // g0, taken when there is no grace work, lead to HashClose.
          b.emit_insn(insn::HashGraceInit{.hash_table_id = id, .target_pc = g0});
          ASSERT_TRUE(b.preassign_label_to_next_insn(g1).has_value());
          b.emit_insn(insn::HashGraceLoadPartition{.hash_table_id = id, .target_pc = g4});
          ASSERT_TRUE(b.preassign_label_to_next_insn(g2).has_value());
          b.emit_insn(insn::HashGraceNextProbe{.hash_table_id = id, .key_start_reg = static_cast<uint16_t>(key),
                                               .num_keys = 1, .probe_rowid_dest = static_cast<uint16_t>(pid),
                                               .target_pc = g3});
          b.emit_insn(probe_insn(g2, std::nullopt));
          ASSERT_TRUE(b.preassign_label_to_next_insn(gm).has_value());
          b.emit_insn(insn::ResultRow{.start_reg = pid, .count = 3});
          b.emit_insn(next_insn(g2));
          b.emit_insn(insn::Goto{.target_pc = gm});
          ASSERT_TRUE(b.preassign_label_to_next_insn(g3).has_value());
          b.emit_insn(insn::HashGraceAdvancePartition{.hash_table_id = id, .target_pc = g4});
          b.emit_insn(insn::Goto{.target_pc = g1});
          ASSERT_TRUE(b.preassign_label_to_next_insn(g4).has_value());
          ASSERT_TRUE(b.preassign_label_to_next_insn(g0).has_value());
          b.emit_insn(insn::HashClose{.hash_table_id = id});
          Built built = finish(std::move(b));

          // The build side, as HashBuild would store it.
          HashTableConfig cfg;
          cfg.collations = {CollationSeq::nocase()};
          cfg.mem_budget = budget;
          cfg.num_keys = 1;
          auto table = HashTable::create(cfg, io).value();
          for (const auto& r : build) {
            // The payload is ten times the rowid, so row 42 carries 420 and a payload taken from
            // another build row fails the check of r[2].
            std::vector<Value> keys = {r.key}, payload = {Value::integer(r.id * 10)};
            ASSERT_TRUE(
                io::block_on(*io, [&] { return table->insert_pending(keys, payload, r.id, built.state->hash_metrics()); }));
          }
          ASSERT_TRUE(io::block_on(*io, [&] { return table->finalize_build(built.state->hash_metrics()); }));
          // Checked in both directions: a small budget that did not spill would leave the grace
          // loop untested, and the large one must keep everything in memory.
          EXPECT_EQ(table->has_spilled(), budget < 1000000);
          // The instructions find the table by this id, so it must equal their hash_table_id. The
          // state owns the table from here on and the local pointer is empty.
          built.state->extras().hash_tables.emplace(id, std::move(table));

          auto rows = run_on(built, *io);
          ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
          Pairs got;
          for (const auto& r : *rows) {
            got.emplace_back(r[0].as_integer(), r[1].as_integer());
            if (num_payload) {
              EXPECT_EQ(r[2].as_integer(), r[1].as_integer() * 10);
            } else {
              // No other instruction writes pay, so without a payload it must still hold the NULL
              // it started with.
              EXPECT_TRUE(r[2].is_null());
            }
          }
          std::sort(got.begin(), got.end());
          EXPECT_EQ(got, want);
          EXPECT_TRUE(built.state->extras().hash_tables.empty());
          if (budget < 1000000) {
            EXPECT_GT(built.state->hash_metrics().hash_probe_spilled_rows, 0u);
            EXPECT_GT(built.state->hash_metrics().hash_grace_partitions, 0u);
          }
        }
      }
    }
  }
}

// The 500 keys take 79 distinct values: 77 numbers, one text for both spellings, and NULL. Every
// later row with a known key has to jump over its ResultRow, which leaves 79 rows.
TEST(HashInsn, DistinctJumpsOverKeysSeenBefore) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const auto rows = rows_of(500, 1, 13);
  ProgramBuilder b = new_builder();
  const size_t key = b.alloc_register(), out = b.alloc_register();
  auto data = std::make_shared<HashDistinctData>();
  data->hash_table_id = 1;
  data->key_start_reg = key;
  data->num_keys = 1;
  data->collations = {CollationSeq::nocase()};
  std::string sql = "CREATE TABLE t(k COLLATE NOCASE);\n";
  for (const auto& r : rows) {
    BranchOffset skip = b.allocate_label();
    emit_load(b, r.key, key);
    // The instruction holds a shared pointer, so each row needs its own copy of the data. With one
    // shared object, the last target_pc written would apply to all the jumps.
    auto d = std::make_shared<HashDistinctData>(*data);
    d->target_pc = skip;
    b.emit_insn(insn::HashDistinct{.data = d});
    b.emit_insn(insn::Integer{.value = r.id, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    ASSERT_TRUE(b.preassign_label_to_next_insn(skip).has_value());
    // A whole real is written with one decimal, 8 as 8.0, so that sqlite3 also reads it as a real
    // and not as an integer.
    std::string lit = r.key.is_float() ? fmt::format("{:.1f}", r.key.as_float()) : quote(r.key);
    sql += "INSERT INTO t VALUES(" + lit + ");\n";
  }
  Built built = finish(std::move(b));
  auto got = run(built);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto lines = sqlite3_lines(sql + "SELECT count(*) FROM (SELECT DISTINCT k FROM t);\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(got->size(), std::stoul(lines[0]));
  // NULL and NULL are duplicates: exactly one NULL key got through.
  ASSERT_EQ(built.state->extras().hash_tables.size(), 1u);
  EXPECT_FALSE(built.state->extras().hash_tables.begin()->second->has_spilled());
}

// More distinct keys than the cache holds: past the budget new ones go to
// an index on a private file, every read of which (and of the scanned table)
// is left pending. The keys that get through are sqlite3's, in its order:
// 1 and 1.0 one key, NULLs one key.
TEST(HashInsn, DistinctPastTheCacheBudgetResumesAfterPendingReads) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // More than 1000 distinct text keys of over 200 bytes each come to more than 200000 bytes,
  // against a budget of 65536. Row 11 gives the integer 11 and row 1211 the real 11.0: one key,
  // delivered in the form seen first.
  SqliteFile f("CREATE TABLE t(k);\n"
               "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < 3000)\n"
               "INSERT INTO t SELECT CASE WHEN i % 50 = 0 THEN NULL WHEN i % 7 = 0 THEN (i % 300) * 1.0\n"
               "  WHEN i % 11 = 0 THEN i % 300 ELSE printf('%.200c%d', 'k', i % 1500) END FROM q;\n",
               std::make_shared<DelayedReadIO>(io::UnixIO::new_()), 8);
  f.conn->cache_size.store(16);  // pages: a budget of 64 KiB, far below the keys' size
  f.begin_read();
  ProgramBuilder b = new_builder();
  const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("t", {"k"})));
  const size_t key = b.alloc_register();
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = f.root("t"), .db = 0});
  const BranchOffset end = b.allocate_label(), top = b.allocate_label(), skip = b.allocate_label();
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  ASSERT_TRUE(b.preassign_label_to_next_insn(top).has_value());
  b.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = key});
  auto d = std::make_shared<HashDistinctData>();
  d->hash_table_id = 1;
  d->key_start_reg = key;
  d->num_keys = 1;
  d->target_pc = skip;
  // A new key falls through to ResultRow and a known one jumps to skip. Both paths meet at Next,
  // so the scan moves on once per row either way.
  b.emit_insn(insn::HashDistinct{.data = d});
  b.emit_insn(insn::ResultRow{.start_reg = key, .count = 1});
  ASSERT_TRUE(b.preassign_label_to_next_insn(skip).has_value());
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  ASSERT_TRUE(b.preassign_label_to_next_insn(end).has_value());
  Built prog = finish(std::move(b), f.conn);
  auto rows = run(prog, f.db->pager);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows_text(*rows), f.sqlite("SELECT quote(k) FROM (SELECT DISTINCT k FROM t);"));
  ASSERT_EQ(prog.state->extras().hash_tables.size(), 1u);
  const HashTable& t = *prog.state->extras().hash_tables.begin()->second;
  ASSERT_NE(t.distinct_overflow(), nullptr);
  // The keys the table held stay there; the index holds only the others.
  EXPECT_GT(t.row_count(), 0u);
  EXPECT_GT(t.distinct_overflow()->size(), 0u);
  // Each delivered key sits in exactly one of the two stores. A key entered twice after a resumed
  // read, or lost between them, would break the sum.
  EXPECT_EQ(t.row_count() + t.distinct_overflow()->size(), rows->size());
  // Without held reads the test would pass without ever resuming an instruction, so their number
  // is checked too.
  EXPECT_GE(static_cast<DelayedReadIO&>(*f.db->io).delayed(), 100u);
}

TEST(HashInsn, MissingTablesAndMisuse) {
  struct Case {
    Insn insn;
    const char* error;  // nullptr: the instruction jumps or goes on
  } cases[] = {
      {insn::HashNext{.hash_table_id = 7, .dest_reg = 1, .target_pc = BranchOffset::offset(0)},
       "Hash table not found with ID: 7"},
      {insn::HashNextUnmatched{.hash_table_id = 7, .dest_reg = 1, .target_pc = BranchOffset::offset(0)},
       "Hash table not found with ID: 7"},
      {insn::HashGraceLoadPartition{.hash_table_id = 7, .target_pc = BranchOffset::offset(0)},
       "Hash table not found with ID: 7"},
  };
  // Nothing in these programs creates a table, so id 7 is unknown and the instruction must end the
  // run with an error rather than jump to its target.
  for (const Case& c : cases) {
    ProgramBuilder b = new_builder();
    (void)b.alloc_register();
    b.emit_insn(c.insn);
    Built built = finish(std::move(b));
    auto r = run(built);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), std::string("Internal error: ") + c.error);
  }
  // HashBuild refuses cursors that are not B-tree cursors.
  ProgramBuilder b = new_builder();
  const size_t cursor = b._alloc_cursor_id(std::nullopt, CursorType::pseudo(1));
  const size_t reg = b.alloc_register();
  auto data = std::make_shared<HashBuildData>();
  data->cursor_id = cursor;
  data->key_start_reg = reg;
  data->num_keys = 1;
  data->hash_table_id = 1;
  data->mem_budget = 1 << 20;
  b.emit_insn(insn::HashBuild{.data = data});
  Built built = finish(std::move(b));
  // No instruction opens the cursor, so its slot is filled by hand to let HashBuild get as far as
  // checking the cursor's kind.
  built.state->cursors[cursor] = Cursor::new_pseudo();
  auto r = run(built);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: HashBuild: unsupported cursor type");
}

}  // namespace
}  // namespace quarn_test
