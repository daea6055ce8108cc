#pragma once
// One instruction as EXPLAIN lists it (opcode, p1 to p5, comment) and as
// the instruction trace prints it (one fixed-width line). Pure functions of
// the program and the instruction.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/vdbe/program.h"

namespace quarn_core::vdbe {

// The result columns of the two listings, in order.
inline constexpr std::array<const char*, 8> kExplainColumns = {"addr", "opcode", "p1", "p2",
                                                               "p3",   "p4",     "p5", "comment"};
inline constexpr std::array<const char*, 4> kExplainQueryPlanColumns = {"id", "parent", "notused", "detail"};

struct ExplainRow {
  const char* opcode = "";
  int64_t p1 = 0;
  int64_t p2 = 0;
  int64_t p3 = 0;
  Value p4 = Value::static_text("");
  int64_t p5 = 0;
  std::string comment;
};

// An internal error only for a malformed program (a cursor id or column
// outside the program's tables, an unresolved MustBeInt target).
Result<ExplainRow> insn_to_row(const PreparedProgram& program, const Insn& insn);
// With a manual comment the comment becomes "{own}; {manual}".
Result<ExplainRow> insn_to_row_with_comment(const PreparedProgram& program, const Insn& insn,
                                            const std::string* manual_comment);
Result<std::string> insn_to_str(const PreparedProgram& program, uint32_t addr, const Insn& insn, std::string_view indent,
                                const std::string* manual_comment);

// The opcode name as listings show it (three names are shortened).
const char* explain_opcode_name(const Insn& insn);

}  // namespace quarn_core::vdbe
