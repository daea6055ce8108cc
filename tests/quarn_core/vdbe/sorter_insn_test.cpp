// The sorter instructions in hand-built programs: records placed in
// registers are inserted, sorted and read back through SorterData, with the
// budget, spill file, custom orders and collations taken from the
// connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_core/vdbe/sorter.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

struct SortProgram {
  Built built;
  size_t sorter;
  size_t pseudo;
};

struct SortOptions {
  std::vector<SortKeySpec> keys = {{SortOrder::Asc, std::nullopt, std::nullopt}};
  std::vector<std::optional<SortComparatorType>> comparators;
  std::shared_ptr<Connection> conn = std::make_shared<Connection>();
};

// SorterOpen; SorterInsert of every record; SorterSort; a loop of
// SorterData, ResultRow and SorterNext.
SortProgram sort_program(const std::vector<ImmutableRecord>& records, const SortOptions& o) {
  ProgramBuilder b = new_builder();
  const size_t sorter = b._alloc_cursor_id(std::nullopt, CursorType::sorter());
  const size_t pseudo = b._alloc_cursor_id(std::nullopt, CursorType::pseudo(1));
  std::vector<size_t> regs;
  for (size_t i = 0; i < records.size(); ++i) regs.push_back(b.alloc_register());
  const size_t data = b.alloc_register();
  b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = 1, .order_collations_nulls = o.keys,
                               .comparators = o.comparators});
  for (size_t r : regs) b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = r});
  BranchOffset done = b.allocate_label(), loop = b.allocate_label();
  b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = done});
  EXPECT_TRUE(b.preassign_label_to_next_insn(loop).has_value());
  b.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = data, .pseudo_cursor = pseudo, .lend = false});
  b.emit_insn(insn::ResultRow{.start_reg = data, .count = 1});
  b.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
  EXPECT_TRUE(b.preassign_label_to_next_insn(done).has_value());
  SortProgram sp{finish(std::move(b), o.conn), sorter, pseudo};
  for (size_t k = 0; k < records.size(); ++k) sp.built.state->registers[regs[k]].set_record(records[k]);
  sp.built.state->cursors[sp.pseudo] = Cursor::new_pseudo();
  return sp;
}

ImmutableRecord rec(std::vector<Value> v) { return ImmutableRecord::from_values(v).value(); }

std::vector<std::vector<Value>> decoded(const std::vector<std::vector<Value>>& rows) {
  std::vector<std::vector<Value>> out;
  for (const auto& row : rows) out.push_back(record::values_owned(row.at(0).as_blob()).value());
  return out;
}

Sorter& sorter_of(SortProgram& sp) { return *sp.built.state->cursors[sp.sorter]->sorter_if(); }

TEST(SorterInsn, SortsWithCollationsNullPlacementAndCustomOrders) {
  auto conn = std::make_shared<Connection>();
  // A registered collation that orders by length, then bytes.
  const uint32_t by_len = conn->register_external_collation("bylen", [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  });
  const std::vector<Value> texts = {Value::text("bb"), Value::text("A"), Value::text("a"), Value(), Value::text("ccc"),
                                    Value::integer(3)};
  std::vector<ImmutableRecord> in;
  for (size_t i = 0; i < texts.size(); ++i) in.push_back(rec({texts[i], Value::integer(static_cast<int64_t>(i))}));
  struct Case {
    const char* name;
    SortKeySpec key;
    std::optional<SortComparatorType> cmp;
    std::vector<int64_t> ids;
  } cases[] = {
      {"binary asc", {SortOrder::Asc, std::nullopt, std::nullopt}, std::nullopt, {3, 5, 1, 2, 0, 4}},
      {"binary desc", {SortOrder::Desc, CollationSeq::binary(), std::nullopt}, std::nullopt, {4, 0, 2, 1, 5, 3}},
      {"nocase desc nulls first", {SortOrder::Desc, CollationSeq::nocase(), NullsOrder::First}, std::nullopt,
       {3, 4, 0, 1, 2, 5}},
      {"registered collation", {SortOrder::Asc, CollationSeq::custom(by_len), NullsOrder::Last}, std::nullopt,
       {5, 1, 2, 0, 4, 3}},
      // A custom order wins over the collation, which is then never looked up.
      {"custom order over unknown collation", {SortOrder::Asc, CollationSeq::custom(99), std::nullopt},
       SortComparatorType::StringReverse, {3, 5, 1, 2, 0, 4}},
  };
  for (const Case& c : cases) {
    SortOptions o;
    o.conn = conn;
    o.keys = {c.key};
    if (c.cmp) o.comparators = {c.cmp};
    SortProgram sp = sort_program(in, o);
    auto rows = run(sp.built);
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().to_string();
    std::vector<int64_t> ids;
    for (const auto& r : decoded(*rows)) ids.push_back(r.at(1).as_integer());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // An unregistered collation without a custom order is refused at open.
  SortOptions o;
  o.conn = conn;
  o.keys = {{SortOrder::Asc, CollationSeq::custom(99), std::nullopt}};
  SortProgram sp = sort_program(in, o);
  auto rows = run(sp.built);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text(), "no such collation sequence: Custom(99)");
}

TEST(SorterInsn, BudgetComesFromCacheSizeAndTempStorePlacesTheFile) {
  std::vector<ImmutableRecord> in;
  for (int64_t i = 0; i < 95; ++i) in.push_back(rec({Value::integer(1000 + (i * 37) % 95), Value::text(std::string(94, 'x'))}));
  ASSERT_EQ(in[0].get_payload().size(), 100u);
  // Each record takes 104 bytes of arena (its 100 payload bytes and a
  // length) and a 16-byte list slot; the list and the arena blocks grow
  // only as far as the budget leaves room.
  ASSERT_EQ(Sorter::record_footprint(100, 1, true), 120u);
  struct Case {
    int32_t cache_size;
    uint8_t temp_store;
    size_t chunks;
  } cases[] = {
      // 1024 bytes: a list of 16 slots leaves a 768-byte block, 7 records.
      {-1, 0, 14},
      // One 4096-byte page (no header to read), in memory: blocks of 1 KiB,
      // 2 KiB and the 512 bytes left beside a list of 32, 32 records.
      {1, 2, 3},
      {0, 0, 95},    // every record after the first is written out alone
      {-2000, 0, 0},  // all in memory
  };
  for (const Case& c : cases) {
    SortOptions o;
    o.conn->cache_size = c.cache_size;
    o.conn->temp_store = c.temp_store;
    SortProgram sp = sort_program(in, o);
    auto rows = run(sp.built);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), in.size());
    auto out = decoded(*rows);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i][0].as_integer(), 1000 + static_cast<int64_t>(i));
    Sorter& s = sorter_of(sp);
    EXPECT_EQ(s.chunk_count(), c.chunks) << "cache_size " << c.cache_size;
    EXPECT_EQ(s.has_temp_file(), c.chunks > 0);
    if (s.has_temp_file()) {
      EXPECT_EQ(s.temp_file()->temp_dir().has_value(), c.temp_store != 2);
    }
    EXPECT_EQ(sp.built.state->metrics.sort_operations, 1u);
    // One move per record handed out, less the one the sort stands on.
    EXPECT_EQ(sp.built.state->metrics.cursor_moves, static_cast<int64_t>(in.size()) - 2);
  }
}

TEST(SorterInsn, EmptySortJumpsAndDataFillsRegisterAndPseudoCursor) {
  SortProgram empty = sort_program({}, {});
  auto rows = run(empty.built);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(sorter_of(empty).has_temp_file());
  EXPECT_EQ(empty.built.state->metrics.sort_operations, 0u);
  EXPECT_EQ(empty.built.state->metrics.cursor_moves, -1);

  SortProgram sp = sort_program({rec({Value::integer(2)}), rec({Value::integer(1)})}, {});
  ASSERT_TRUE(run(sp.built).has_value());
  // After the loop SorterData left the last record in the pseudo cursor.
  const auto& cur = sp.built.state->cursors[sp.pseudo]->pseudo_if()->current;
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(*cur, rec({Value::integer(2)}));
}

// SorterCompare against the sorter's current record (2, 'a', 9) under
// (ASC, DESC NOCASE), with num_regs columns.
TEST(SorterInsn, CompareJumpsOnAnyKeyDifferenceAndOnNull) {
  struct Case {
    std::vector<Value> sorted;  // the sorter's one record
    std::vector<Value> given;   // the register record
    size_t num_regs;
    bool jumps;
  } cases[] = {
      {{Value::integer(2), Value::text("a"), Value::integer(9)}, {Value::integer(2), Value::text("A"), Value::integer(1)}, 2, false},
      {{Value::integer(2), Value::text("a"), Value::integer(9)}, {Value::real(2.0), Value::text("a"), Value::integer(1)}, 3, false},
      {{Value::integer(2), Value::text("a"), Value::integer(9)}, {Value::integer(2), Value::text("b"), Value::integer(9)}, 2, true},
      // A NULL in the sorter's record jumps even when the register has it too.
      {{Value::integer(2), Value(), Value::integer(9)}, {Value::integer(2), Value(), Value::integer(9)}, 2, true},
  };
  for (const Case& c : cases) {
    ProgramBuilder b = new_builder();
    const size_t sorter = b._alloc_cursor_id(std::nullopt, CursorType::sorter());
    const size_t in = b.alloc_register(), given = b.alloc_register(), out = b.alloc_register();
    b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = 3,
                                 .order_collations_nulls = {{SortOrder::Asc, std::nullopt, std::nullopt},
                                                            {SortOrder::Desc, CollationSeq::nocase(), std::nullopt}},
                                 .comparators = {}});
    b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = in});
    BranchOffset nonequal = b.allocate_label(), end = b.allocate_label();
    b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = end});
    b.emit_insn(insn::SorterCompare{.cursor_id = sorter, .pc_when_nonequal = nonequal, .sorted_record_reg = given,
                                    .num_regs = c.num_regs});
    b.emit_insn(insn::Integer{.value = 0, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.emit_insn(insn::Goto{.target_pc = end});
    ASSERT_TRUE(b.preassign_label_to_next_insn(nonequal).has_value());
    b.emit_insn(insn::Integer{.value = 1, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    ASSERT_TRUE(b.preassign_label_to_next_insn(end).has_value());
    Built built = finish(std::move(b));
    built.state->registers[in].set_record(rec(c.sorted));
    built.state->registers[given].set_record(rec(c.given));
    auto rows = run(built);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].as_integer(), c.jumps ? 1 : 0) << c.given[1].to_string() << " " << c.num_regs;
  }
}

TEST(SorterInsn, InternalErrorsOfMisusedOperands) {
  // SorterInsert of a value register, and SorterCompare with fewer
  // registers than key columns or a value register.
  {
    SortProgram sp = sort_program({rec({Value::integer(1)})}, {});
    sp.built.state->registers[1].set_value(Value::integer(1));
    auto rows = run(sp.built);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().text(), "SorterInsert on non-record register");
  }
  struct Case {
    bool given_is_record;
    size_t num_regs;
    const char* message;
  } cases[] = {{false, 2, "Sorted record must be a record"}, {true, 1, "1 < 2"}};
  for (const Case& c : cases) {
    ProgramBuilder b = new_builder();
    const size_t sorter = b._alloc_cursor_id(std::nullopt, CursorType::sorter());
    const size_t in = b.alloc_register(), given = b.alloc_register();
    b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = 2,
                                 .order_collations_nulls = {{SortOrder::Asc, std::nullopt, std::nullopt},
                                                            {SortOrder::Asc, std::nullopt, std::nullopt}},
                                 .comparators = {}});
    b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = in});
    BranchOffset end = b.allocate_label();
    b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = end});
    b.emit_insn(insn::SorterCompare{.cursor_id = sorter, .pc_when_nonequal = end, .sorted_record_reg = given,
                                    .num_regs = c.num_regs});
    ASSERT_TRUE(b.preassign_label_to_next_insn(end).has_value());
    Built built = finish(std::move(b));
    built.state->registers[in].set_record(rec({Value::integer(1), Value::integer(2)}));
    if (c.given_is_record) built.state->registers[given].set_record(rec({Value::integer(1), Value::integer(2)}));
    auto rows = run(built);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().is(TolveError::Kind::InternalError));
    EXPECT_EQ(rows.error().text(), c.message);
  }
}

}  // namespace
}  // namespace quarn_test
