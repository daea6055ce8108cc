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
            "Column { cursor_id: 0, column: 1, dest: 2, default: Some(Numeric(Integer(7))) }");
  EXPECT_EQ(insn_debug(Insn(insn::MustBeInt{.reg = 1})), "MustBeInt { reg: 1, target_pc: None }");
  EXPECT_EQ(insn_debug(Insn(insn::Real{.value = 2.0, .dest = 1})), "Real { value: 2.0, dest: 1 }");
}

TEST(Insn, RegisterNumbersNarrowOnlyWhenTheyFit) {
  EXPECT_EQ(to_u16(65535).value(), 65535);
  EXPECT_FALSE(to_u16(65536).has_value());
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
}

}  // namespace
}  // namespace quarn_core::vdbe
