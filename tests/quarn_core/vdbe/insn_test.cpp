#include "quarn_core/vdbe/insn.h"

#include <gtest/gtest.h>

namespace quarn_core::vdbe {
namespace {

TEST(Insn, NumbersNamesAndDebugForms) {
  EXPECT_EQ(insn_number(Insn(insn::Init{})), 0u);
  EXPECT_EQ(insn_number(Insn(insn::InitCdcVersion{})), 203u);
  EXPECT_STREQ(insn_name(Insn(insn::PageCount{})), "PageCount");
  EXPECT_EQ(insn_debug(Insn(insn::Noop{})), "Noop");
  EXPECT_EQ(insn_debug(Insn(insn::ResetCount{})), "ResetCount");
  EXPECT_EQ(insn_debug(Insn(insn::Add{.lhs = 1, .rhs = 2, .dest = 3})), "Add { lhs: 1, rhs: 2, dest: 3 }");
  EXPECT_EQ(insn_debug(Insn(insn::Goto{.target_pc = BranchOffset::label(4)})), "Goto { target_pc: Label(4) }");
  EXPECT_EQ(insn_debug(Insn(insn::Null{.dest = 2, .dest_end = 5})), "Null { dest: 2, dest_end: Some(5) }");
  EXPECT_EQ(insn_debug(Insn(insn::String8{.value = "a\"b", .dest = 1})), "String8 { value: \"a\\\"b\", dest: 1 }");
  EXPECT_EQ(insn_debug(Insn(insn::Column{.cursor_id = 0, .column = 1, .dest = 2, .default_ = Value::integer(7)})),
            "Column { cursor_id: 0, column: 1, dest: 2, default: Some(Numeric(Integer(7))), null_only: false, lent: false }");
  EXPECT_EQ(insn_debug(Insn(insn::MustBeInt{.reg = 1})), "MustBeInt { reg: 1, target_pc: None }");
  EXPECT_EQ(insn_debug(Insn(insn::Real{.value = 2.0, .dest = 1})), "Real { value: 2.0, dest: 1 }");
}

TEST(Insn, RegisterNumbersNarrowOnlyWhenTheyFit) {
  const uint64_t overflows = operand_overflows();
  EXPECT_EQ(to_u16(65535).value(), 65535);
  EXPECT_FALSE(to_u16(65536).has_value());
  // A jump keeps its kind beside the largest number its bits hold.
  constexpr uint32_t kTop = (1u << 30) - 1;
  for (const BranchOffset b : {BranchOffset::label(kTop), BranchOffset::offset(kTop), BranchOffset::offset(0)}) {
    EXPECT_EQ(b.raw(), b == BranchOffset::offset(0) ? 0u : kTop);
    EXPECT_EQ(b.explain_number(), int64_t{b.raw()});
  }
  EXPECT_TRUE(BranchOffset::label(kTop).is_label());
  EXPECT_EQ(BranchOffset::offset(kTop).as_offset_int().value(), kTop);
  EXPECT_EQ(BranchOffset::placeholder().kind(), BranchOffset::Kind::Placeholder);
  EXPECT_EQ(BranchOffset::placeholder().explain_number(), 2147483647);
  EXPECT_EQ(operand_overflows(), overflows);
}

TEST(Insn, BranchOperandsIncludeEveryJumpTarget) {
  Insn jump = insn::Jump{BranchOffset::label(1), BranchOffset::label(2), BranchOffset::label(3)};
  std::vector<uint32_t> seen;
  for_each_branch(jump, [&](BranchOffset& b) { seen.push_back(b.raw()); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  auto data = std::make_shared<HashDistinctData>();
  data->target_pc = BranchOffset::label(9);
  Insn hd = insn::HashDistinct{data};
  seen.clear();
  for_each_branch(hd, [&](BranchOffset& b) { seen.push_back(b.raw()); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{9}));
  Insn mbi = insn::MustBeInt{.reg = 1};
  seen.clear();
  for_each_branch(mbi, [&](BranchOffset& b) { seen.push_back(b.raw()); });
  EXPECT_TRUE(seen.empty());

  // Data shared by two instructions: its target is one operand of the
  // program, passed once by a walk that remembers, and the const walk
  // sees what the mutable one wrote.
  const std::vector<Insn> program = {insn::HashDistinct{data}, jump, insn::HashDistinct{data}};
  for (const bool remember : {false, true}) {
    std::vector<const HashDistinctData*> once;
    seen.clear();
    for (const Insn& i : program) {
      for_each_branch(i, [&](const BranchOffset& b) { seen.push_back(b.raw()); }, remember ? &once : nullptr);
    }
    EXPECT_EQ(seen, remember ? (std::vector<uint32_t>{9, 1, 2, 3}) : (std::vector<uint32_t>{9, 1, 2, 3, 9}));
  }
  for_each_branch(hd, [](BranchOffset& b) { b = BranchOffset::offset(5); });
  EXPECT_EQ(data->target_pc, BranchOffset::offset(5));
}

// Large instructions are kept out of line and small ones inline; either
// way a copy is independent of its source, a move keeps the contents, and a
// list that grows (moving every instruction) reads back what was put in.
TEST(Insn, CopiesAndMovesKeepEveryKindOfStorage) {
  insn::Halt halt{.err_code = 19, .description = std::string(40, 'x'), .on_error = std::nullopt,
                  .description_reg = 3};
  insn::MakeRecord record{.start_reg = 1, .count = 2, .dest_reg = 3, .index_name = "grains_ns_subject",
                          .affinity_str = "DB"};
  insn::Column column{.cursor_id = 0, .column = 1, .dest = 2, .default_ = Value::text(std::string("a default long enough"))};
  insn::String8 text{.value = std::string(30, 'y'), .dest = 4};
  insn::Add add{.lhs = 1, .rhs = 2, .dest = 3};
  insn::Insert insert{.cursor = 1, .key_reg = 2, .record_reg = 3, .flag = {}, .table_name = std::string(24, 't')};
  // A record with empty affinity letters is not one without them.
  insn::MakeRecord bare{.start_reg = 0, .count = 0, .dest_reg = 5, .index_name = std::nullopt, .affinity_str = ""};
  insn::IntegrityCk check{.db = 0, .max_errors = 100, .roots = {2, 3}, .dropped_roots = {}, .message_register = 1};
  static_assert(detail::kInsnBoxed<insn::IntegrityCk>);
  static_assert(!detail::kInsnBoxed<insn::Halt> && !detail::kInsnBoxed<insn::Column> &&
                !detail::kInsnBoxed<insn::MakeRecord> && !detail::kInsnBoxed<insn::String8> &&
                !detail::kInsnBoxed<insn::Eq> && !detail::kInsnBoxed<insn::Add> && !detail::kInsnBoxed<insn::Insert>);
  // The kinds of the store's writes and of aggregates allocate nothing of
  // their own beyond their texts.
  static_assert(!detail::kInsnBoxed<insn::Delete> && !detail::kInsnBoxed<insn::Affinity> &&
                !detail::kInsnBoxed<insn::OpenWrite> && !detail::kInsnBoxed<insn::IdxInsert> &&
                !detail::kInsnBoxed<insn::Yield> && !detail::kInsnBoxed<insn::AggFinal> &&
                !detail::kInsnBoxed<insn::AggValue>);
  const std::vector<Insn> originals = {halt, record, column, text, add, insert, bare, check};
  std::vector<std::string> want;
  for (const Insn& i : originals) want.push_back(insn_debug(i));

  std::vector<Insn> grown;
  for (int round = 0; round < 40; ++round) {
    for (const Insn& i : originals) grown.push_back(i);
  }
  for (size_t k = 0; k < grown.size(); ++k) EXPECT_EQ(insn_debug(grown[k]), want[k % want.size()]) << k;

  // Changing a copy leaves the source alone, out of line or not.
  Insn copy = originals[0];
  copy.get<insn::Halt>().description = "changed";
  EXPECT_EQ(insn_debug(originals[0]), want[0]);
  Insn record_copy = originals[1];
  record_copy.get<insn::MakeRecord>().index_name = "changed";
  EXPECT_EQ(insn_debug(originals[1]), want[1]);
  Insn column_copy = originals[2];
  *column_copy.get<insn::Column>().default_ = Value::integer(1);
  EXPECT_EQ(insn_debug(originals[2]), want[2]);

  // Moving into a slot that held another kind, in both directions.
  Insn slot = originals[4];
  slot = Insn(originals[1]);
  EXPECT_EQ(insn_debug(slot), want[1]);
  Insn taken = std::move(slot);
  EXPECT_EQ(insn_debug(taken), want[1]);
  slot = originals[3];
  EXPECT_EQ(insn_debug(slot), want[3]);
  taken = std::move(slot);
  EXPECT_EQ(insn_debug(taken), want[3]);
  EXPECT_EQ(taken.get_if<insn::Halt>(), nullptr);
  ASSERT_NE(taken.get_if<insn::String8>(), nullptr);
  EXPECT_EQ(taken.get_if<insn::String8>()->dest, 4u);
  EXPECT_NE(want[6].find("index_name: None, affinity_str: Some(\"\")"), std::string::npos) << want[6];

  // A moved-from instruction of any kind is a Noop, which owns nothing: a
  // list of them (the room a fitted program was built in) is cleared
  // without ending each kind, and reused.
  std::vector<Insn> moved_to;
  for (Insn& i : grown) moved_to.push_back(std::move(i));
  for (size_t k = 0; k < grown.size(); ++k) {
    EXPECT_EQ(insn_debug(moved_to[k]), want[k % want.size()]) << k;
    const bool trivial = k % want.size() == 4;  // an Add stays what it was
    EXPECT_EQ(grown[k].index(), trivial ? insn::Add::kNumber : insn::Noop::kNumber) << k;
  }
  grown.clear();
  grown.push_back(originals[1]);
  EXPECT_EQ(insn_debug(grown[0]), want[1]);
}

// The jump walk skips instructions by a table: every kind with a jump
// operand must be in it, whether the jump is plain, optional or inside
// the hash data.
TEST(Insn, KindsWithJumpsAreKnownToHaveThem) {
  const struct {
    Insn insn;
    bool has_branch;
  } cases[] = {
      {insn::Goto{.target_pc = BranchOffset::label(1)}, true},
      {insn::MustBeInt{.reg = 1}, true},
      {insn::HashDistinct{std::make_shared<HashDistinctData>()}, true},
      {insn::Eq{1, 2, BranchOffset::label(1), CmpInsFlags{}, std::nullopt}, true},
      {insn::SeekGE{.is_index = true, .eq_only = true, .cursor_id = 0, .start_reg = 1, .num_regs = 1, .target_pc = {}},
       true},
      {insn::Add{.lhs = 1, .rhs = 2, .dest = 3}, false},
      {insn::Halt{}, false},
      {insn::Noop{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(insn_has_branch(c.insn), c.has_branch) << insn_name(c.insn);
}

}  // namespace
}  // namespace quarn_core::vdbe
