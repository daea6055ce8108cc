// Row sets (drain order, batch rules) and bloom filters (equal numbers are
// one item, NULLs never touch the bits, no false negatives past the sizing)
// through hand-built programs and the filter itself; Column over damaged
// and unusual records stored in an ephemeral table.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "../test_values.h"
#include "cursor_test_harness.h"
#include "quarn_core/vdbe/bloom_filter.h"
#include "quarn_core/vdbe/rowset.h"

namespace quarn_test {
namespace {

// One program: ops is a list of (op, value, batch); "add" RowSetAdd,
// "test" RowSetTest (outputs 1 when found, else 0), "read" drains the set
// (outputs each value, then -1).
std::string rowset_program(const std::vector<std::tuple<std::string, Value, int32_t>>& ops) {
  auto b = new_builder();
  const size_t set = b.alloc_register(), v = b.alloc_register(), out = b.alloc_register();
  for (const auto& [op, value, batch] : ops) {
    if (op == "null") {
      b.emit_insn(insn::Null{.dest = set});
      continue;
    }
    if (op != "read") emit_load(b, value, v);
    if (op == "add") {
      b.emit_insn(insn::RowSetAdd{.rowset_reg = set, .value_reg = v});
    } else if (op == "test") {
      const BranchOffset found = b.allocate_label(), done = b.allocate_label();
      b.emit_insn(insn::RowSetTest{.rowset_reg = set, .pc_if_found = found, .value_reg = v, .batch = batch});
      b.emit_insn(insn::Integer{.value = 0, .dest = out});
      b.emit_insn(insn::Goto{.target_pc = done});
      (void)b.preassign_label_to_next_insn(found);
      b.emit_insn(insn::Integer{.value = 1, .dest = out});
      (void)b.preassign_label_to_next_insn(done);
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    } else {
      const BranchOffset top = b.allocate_label(), empty = b.allocate_label();
      (void)b.preassign_label_to_next_insn(top);
      b.emit_insn(insn::RowSetRead{.rowset_reg = set, .pc_if_empty = empty, .dest_reg = out});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
      b.emit_insn(insn::Goto{.target_pc = top});
      (void)b.preassign_label_to_next_insn(empty);
      b.emit_insn(insn::Integer{.value = -1, .dest = out});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    }
  }
  Built prog = finish(std::move(b));
  auto rows = run(prog);
  if (!rows) return "error: " + std::string(rows.error().text());
  std::string s;
  for (const auto& r : *rows) s += (s.empty() ? "" : ",") + r[0].to_string();
  return s;
}

TEST(RowSetInsn, DrainOrderAndBatches) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, Value, int32_t>> ops;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a set never filled reads as empty", {{"read", N(), 0}}, "-1"},
      {"values come out ascending, once each",
       {{"add", I(5), 0}, {"add", I(3), 0}, {"add", I(5), 0}, {"add", I(1), 0}, {"read", N(), 0}},
       "1,3,5,-1"},
      {"batch 0 only adds; reading still works", {{"test", I(4), 0}, {"test", I(4), 0}, {"read", N(), 0}}, "0,0,4,-1"},
      {"a batch sees what was added before it began",
       {{"add", I(7), 0},
        {"add", I(9), 0},
        {"test", I(7), 1},
        {"test", I(8), 1},
        {"test", I(8), 1},
        {"test", I(8), 2}},
       "1,0,0,1"},
      {"batch -1 tests without adding", {{"add", I(1), 0}, {"test", I(2), -1}, {"test", I(2), 3}}, "0,0"},
      {"Null on the register starts a fresh set",
       {{"add", I(2), 0}, {"read", N(), 0}, {"null", N(), 0}, {"add", I(6), 0}, {"read", N(), 0}},
       "2,-1,6,-1"},
      {"a real is not an integer", {{"add", R(2.0), 0}}, "error: RowSetAdd: P2 must be an integer"},
      {"nor is text in a test", {{"test", T("2"), 1}}, "error: RowSetTest: P3 must be an integer"},
      {"testing after draining began is refused",
       {{"add", I(1), 0}, {"add", I(2), 0}, {"read", N(), 0}, {"test", I(1), 1}},
       "error: cannot call test() after smallest() has started"},
  };
  for (const auto& c : cases) EXPECT_EQ(rowset_program(c.ops), c.expected) << c.name;
}

// The set itself against a plain model, at sizes around the point where
// added values are packed away, with values that are ascending, descending,
// scattered with repeats across packed groups, dense and sparse, and at the
// 64-bit extremes.
TEST(RowSetStore, ReadAndTestAcrossPackedGroups) {
  using quarn_core::vdbe::RowSet;
  constexpr int64_t R = static_cast<int64_t>(RowSet::kRunValues);
  struct Case {
    const char* name;
    int64_t count;
    std::function<int64_t(int64_t)> value;
  };
  const std::vector<Case> cases = {
      {"ascending, one short of a group", R - 1, [](int64_t i) { return i + 1; }},
      {"ascending, exactly a group", R, [](int64_t i) { return i + 1; }},
      {"ascending, one past a group", R + 1, [](int64_t i) { return i + 1; }},
      {"descending over three groups", 3 * R + 5, [](int64_t i) { return 1'000'000 - 3 * i; }},
      // One OR branch's rowids ascending, the next branch's scattered among
      // and repeating them: inside a group and across two.
      {"an ascending run, then a tail among it", 300, [](int64_t i) { return i < 200 ? 2 * i : (i * 37) % 401; }},
      {"an ascending run, then a tail, two groups", R + 300,
       [](int64_t i) { return i < R ? 2 * i : (i * 7919) % (2 * R); }},
      {"scattered, repeats in other groups", 4 * R + 7, [](int64_t i) { return (i * 104729) % (R + 13) - 50; }},
      // An index walk's rowids: a fifth of a million of them, scattered
      // over a million; and blocks either side of zero, to their edges.
      {"a fifth of the rowids up to a million, scattered", 200'000, [](int64_t i) { return (i * 7919) % 1'000'000 + 1; }},
      {"blocks around zero, to their edges", 5000,
       [](int64_t i) { return (i % 7 - 3) * 65536 + (i * 31) % 9 - 4; }},
      // Dense blocks first, then values so far apart that the blocks are
      // given up for runs with values already in them.
      {"dense blocks, then values far apart", 3000 + 2 * static_cast<int64_t>(RowSet::kSparseBlocks),
       [](int64_t i) { return i < 3000 ? 2 * i : (i - 3000) * (int64_t{1} << 40) + 17; }},
      {"64-bit extremes and wide gaps", 2 * R + 3,
       [](int64_t i) {
         const int64_t k = i % 5;
         return k == 0   ? std::numeric_limits<int64_t>::min() + i
                : k == 1 ? std::numeric_limits<int64_t>::max() - i
                : k == 2 ? -i * 1'000'000'007
                         : i * 7'919 * (k == 3 ? 1 : -1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining: ascending, each value once, then empty for good.
    RowSet drain;
    std::set<int64_t> model;
    for (int64_t i = 0; i < c.count; ++i) {
      ASSERT_TRUE(drain.insert(c.value(i)).has_value());
      model.insert(c.value(i));
    }
    std::vector<int64_t> got;
    for (;;) {
      auto v = drain.smallest();
      ASSERT_TRUE(v.has_value());
      if (!*v) break;
      got.push_back(**v);
    }
    EXPECT_EQ(got, std::vector<int64_t>(model.begin(), model.end()));
    EXPECT_FALSE(drain.smallest()->has_value());
    EXPECT_FALSE(drain.insert(1).has_value());

    // Testing: the first half added up front, the rest tested in batches
    // of R / 2 + 1 values (so batches straddle groups); a test sees what
    // was there when its batch began, and batch -1 never adds.
    RowSet tested;
    std::set<int64_t> seen, pending;
    for (int64_t i = 0; i < c.count / 2; ++i) {
      ASSERT_TRUE(tested.insert(c.value(i)).has_value());
      pending.insert(c.value(i));
    }
    int32_t batch = 0;
    for (int64_t i = c.count / 2; i < c.count; ++i) {
      const int32_t b = static_cast<int32_t>(1 + (i - c.count / 2) / (R / 2 + 1));
      if (b != batch) {
        seen.insert(pending.begin(), pending.end());
        pending.clear();
        batch = b;
      }
      const int64_t v = c.value(i);
      auto found = tested.test(v, b);
      ASSERT_TRUE(found.has_value());
      ASSERT_EQ(*found, seen.contains(v)) << "value " << v << " in batch " << b;
      if (!*found) pending.insert(v);
    }
    for (int64_t i = 0; i < c.count; i += 97) EXPECT_TRUE(*tested.test(c.value(i), -1));
    int64_t absent = 0;
    while (seen.contains(absent) || pending.contains(absent)) ++absent;
    EXPECT_FALSE(*tested.test(absent, -1));
    EXPECT_FALSE(*tested.test(absent, batch + 1));
    EXPECT_FALSE(tested.smallest().has_value());
  }
}

// What a set holds: dense rowids (consecutive, or a scattered fifth of a
// range) about a bit per rowid of the range, and values spread far apart
// a few bytes each, not a block each.
TEST(RowSetStore, BytesHeldByDenseAndSparseSets) {
  using quarn_core::vdbe::RowSet;
  struct Case {
    const char* name;
    int64_t count;
    std::function<int64_t(int64_t)> value;
    size_t max_bytes;
  };
  const std::vector<Case> cases = {
      {"a million consecutive rowids", 1'000'000, [](int64_t i) { return i + 1; }, 1'000'000 / 8 + 8192 + 4096},
      {"a fifth of a million, scattered", 200'000, [](int64_t i) { return (i * 7919) % 1'000'000 + 1; },
       1'000'000 / 8 + 8192 + 4096},
      {"a hundred thousand, 2^40 apart", 100'000, [](int64_t i) { return i * (int64_t{1} << 40); },
       100'000 * 7 + RowSet::kRunValues * 8 + 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSet set;
    for (int64_t i = 0; i < c.count; ++i) ASSERT_TRUE(set.insert(c.value(i)).has_value());
    EXPECT_LE(set.bytes_held(), c.max_bytes);
    auto first = set.smallest();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_LE(set.bytes_held(), c.max_bytes);
  }
}

TEST(BloomFilterInsn, ItemsNullsAndNoFalseNegatives) {
  // Filter with no FilterAdd of its cursor falls through for every key.
  auto probe = [](std::vector<std::vector<Value>> adds, std::vector<Value> key, size_t add_cursor = 0) {
    auto b = new_builder();
    const size_t n = std::max<size_t>(key.size(), 1);
    const size_t r = b.alloc_registers(n), out = b.alloc_register();
    for (const auto& a : adds) {
      for (size_t k = 0; k < a.size(); ++k) emit_load(b, a[k], r + k);
      b.emit_insn(insn::FilterAdd{.cursor_id = add_cursor, .key_reg = r, .num_keys = a.size()});
    }
    for (size_t k = 0; k < key.size(); ++k) emit_load(b, key[k], r + k);
    const BranchOffset absent = b.allocate_label(), done = b.allocate_label();
    b.emit_insn(insn::Filter{.cursor_id = 0, .target_pc = absent, .key_reg = r, .num_keys = key.size()});
    b.emit_insn(insn::String8{.value = "maybe", .dest = out});
    b.emit_insn(insn::Goto{.target_pc = done});
    (void)b.preassign_label_to_next_insn(absent);
    b.emit_insn(insn::String8{.value = "absent", .dest = out});
    (void)b.preassign_label_to_next_insn(done);
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    Built prog = finish(std::move(b));
    auto rows = run(prog);
    EXPECT_TRUE(rows.has_value());
    return rows ? (*rows)[0][0].as_text().to_string() : std::string("error");
  };
  EXPECT_EQ(probe({}, {N()}), "maybe");
  EXPECT_EQ(probe({{I(1)}}, {I(1)}, 5), "maybe");  // another cursor's filter
  EXPECT_EQ(probe({{I(1)}}, {R(1.0)}), "maybe");
  EXPECT_EQ(probe({{R(-0.0)}}, {I(0)}), "maybe");
  EXPECT_EQ(probe({{I(1)}}, {N()}), "absent");
  EXPECT_EQ(probe({{T("a"), N()}}, {T("a"), N()}), "absent");

  // The filter itself, sized as programs size it: false positives are rare
  // (well under 5% for the 1024 items it is made for) and added items are
  // never absent, also far past the sizing.
  BloomFilter f = BloomFilter::with_capacity(1024, 0.01);
  f.insert_value(ValueRef::null());
  EXPECT_EQ(f.insert_calls(), 1u);
  for (int64_t i = 0; i < 1024; ++i) f.insert_value(ValueRef::integer(i * 7));
  size_t false_positives = 0;
  for (int64_t i = 0; i < 1024; ++i) {
    EXPECT_TRUE(f.contains_value(ValueRef::integer(i * 7)));
    EXPECT_TRUE(f.contains_value(ValueRef::from_float(numeric::NonNan::make(static_cast<double>(i * 7)).value())));
    false_positives += f.contains_value(ValueRef::text("k" + std::to_string(i)));
  }
  EXPECT_LT(false_positives, 50u);
  EXPECT_FALSE(f.contains_value(ValueRef::null()));
  for (int64_t i = 0; i < 20000; ++i) f.insert_value(ValueRef::integer(-i));
  for (int64_t i = 0; i < 20000; ++i) ASSERT_TRUE(f.contains_value(ValueRef::integer(-i)));
  f.clear();
  EXPECT_FALSE(f.contains_value(ValueRef::integer(7)));
  // Text is compared byte for byte, and a blob is not the text of its bytes.
  BloomFilter g = BloomFilter::with_capacity(1024, 0.01);
  g.insert_value(ValueRef::text("abc"));
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_TRUE(g.contains_value(ValueRef::text("abc")));
  size_t hits = g.contains_value(ValueRef::text("ABC")) + g.contains_value(ValueRef::blob(bytes));
  EXPECT_LE(hits, 1u);
}

// Records written as-is into an ephemeral table, then read by Column.
TEST(ColumnInsn, UnusualAndDamagedRecords) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqliteFile f("CREATE TABLE x(a);");
  f.begin_read();
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t column;
    std::optional<Value> default_;
    std::string expected;  // quote() of the value, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"a NaN real reads as NULL", {2, 7, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1}, 0, std::nullopt, "NULL"},
      {"3-byte integers sign-extend", {2, 3, 0x80, 0, 0}, 0, std::nullopt, "-8388608"},
      {"6-byte integers sign-extend", {2, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, 0, std::nullopt, "-2"},
      {"serial types 8 and 9 have no body", {3, 8, 9}, 1, std::nullopt, "1"},
      {"a column past the header gives the default", {2, 1, 5}, 2, I(7), "7"},
      {"or NULL without one", {2, 1, 5}, 2, std::nullopt, "NULL"},
      {"a reserved type before the column", {3, 10, 1, 5}, 1, std::nullopt, "error: Corrupt database: Invalid serial type: 10"},
      {"a reserved type as the column read", {3, 1, 10, 5}, 1, std::nullopt,
       "error: Corrupt database: Reserved serial type: 10"},
      {"a short text as the column read", {3, 1, 23, 5, 'a'}, 1, std::nullopt,
       "error: Corrupt database: Invalid Text value"},
      {"a short body of the column read", {3, 1, 6, 5}, 1, std::nullopt, "error: Corrupt database: Invalid 8-byte int"},
      {"bodies before the column past the end of the record", {3, 6, 1, 5}, 1, std::nullopt,
       "error: Corrupt database: Data section too small for indicated serial type size"},
      {"a header larger than the record", {9, 1, 5}, 0, std::nullopt,
       "error: Corrupt database: Payload too small for indicated header size"},
      {"a serial type varint running past the header", {2, 0x81}, 0, std::nullopt, "error: Corrupt database: Invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = new_builder();
    auto t = table_desc("eph", {"v"});
    const size_t e = b._alloc_cursor_id(std::nullopt, CursorType::table(t));
    const size_t id = b.alloc_register(), rec = b.alloc_register(), out = b.alloc_register();
    b.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
    b.emit_insn(insn::Integer{.value = 1, .dest = id});
    b.emit_insn(insn::Blob{.value = c.payload, .dest = rec});
    b.emit_insn(insn::NullRow{.cursor_id = e});
    b.emit_insn(insn::Column{.cursor_id = e, .column = 0, .dest = out});  // a null row: NULL, no read
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.emit_insn(insn::Insert{.cursor = e, .key_reg = id, .record_reg = rec, .flag = {InsertFlags::kSeekBeforeWrite},
                             .table_name = ""});
    b.emit_insn(insn::SeekRowid{.cursor_id = e, .src_reg = id, .target_pc = BranchOffset::offset(0)});
    b.emit_insn(insn::Column{.cursor_id = e, .column = c.column, .dest = out, .default_ = c.default_});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    Built prog = finish(std::move(b), f.conn);
    // The first row is the null-row read; then the Blob register is swapped
    // for a record register holding the payload, which Insert stores as is.
    std::string got;
    int row = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      auto r = prog.program.step(*prog.state, f.db->pager, QueryMode::Normal);
      if (!r) {
        got = "error: " + r.error().to_string();
        break;
      }
      if (*r == StepResult::Done) break;
      if (*r == StepResult::Row) {
        const auto [start, n] = *prog.state->result_row;
        const Value v = register_to_value(prog.state->registers[start]).value();
        if (row++ == 0) {
          EXPECT_TRUE(v.is_null());
          prog.state->registers[rec].set_record(ImmutableRecord::from_payload(c.payload));
        } else {
          got = quote(v);
        }
        continue;
      }
      if (prog.state->io_completions) (void)f.db->io->wait_for_completion(*prog.state->io_completions);
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace quarn_test
