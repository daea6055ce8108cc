#pragma once
// Hand-built programs: a builder with the prologue emitted, a run to the end
// collecting rows, and the SQL quote() form of values for comparing results
// with sqlite3.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/io/io.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/vdbe/explain.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_test {

using namespace quarn_core;
using namespace quarn_core::vdbe;

struct Built {
  Program program;
  std::unique_ptr<ProgramState> state;
};

// A program's listing, one "opcode p1 p2 p3" line an instruction (without
// p3 when `with_p3` is false), for cases that compare a program's layout.
inline std::vector<std::string> listing(const PreparedProgram& p, bool with_p3 = true) {
  std::vector<std::string> out;
  for (const Insn& i : p.insns) {
    auto row = insn_to_row(p, i);
    EXPECT_TRUE(row.has_value());
    if (!row) return out;
    out.push_back(with_p3 ? fmt::format("{} {} {} {}", row->opcode, row->p1, row->p2, row->p3)
                          : fmt::format("{} {} {}", row->opcode, row->p1, row->p2));
  }
  return out;
}

inline ProgramBuilder new_builder(QueryMode mode = QueryMode::Normal) {
  ProgramBuilder b(mode, {}, nullptr, false);
  b.prologue();
  return b;
}

// Every jump operand of every instruction is a resolved address inside the
// program (subprograms included, each against its own length), or a
// placeholder that the program never takes.
inline void expect_jumps_inside(const PreparedProgram& p) {
  for (size_t addr = 0; addr < p.insns.size(); ++addr) {
    for_each_branch(p.insns[addr], [&](const BranchOffset& b) {
      EXPECT_TRUE(b.kind() == BranchOffset::Kind::Placeholder || (b.is_offset() && b.raw() < p.insns.size()))
          << "instruction " << addr << " (" << insn_name(p.insns[addr]) << ") jumps to " << b.debug() << " in a "
          << p.insns.size() << "-instruction program";
    });
    if (const auto* prog = get_if<insn::Program>(&p.insns[addr])) {
      auto sub = prog->program.prepared_program();
      EXPECT_TRUE(sub.has_value());
      if (sub) expect_jumps_inside(**sub);
    }
  }
}

inline Built finish(ProgramBuilder&& b, std::shared_ptr<Connection> conn = std::make_shared<Connection>()) {
  auto e = b.epilogue(0);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
  auto p = std::move(b).build(std::move(conn), false, "");
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  if (p) expect_jumps_inside(*p->prepared);
  auto state = std::make_unique<ProgramState>(p->prepared->max_registers, p->prepared->cursor_ref.size(), nullptr);
  return Built{std::move(*p), std::move(state)};
}

// Steps to the end; an error ends the run with that error.
inline Result<std::vector<std::vector<Value>>> run(Built& b, const std::shared_ptr<storage::Pager>& pager = nullptr,
                                                   QueryMode mode = QueryMode::Normal) {
  std::vector<std::vector<Value>> rows;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = b.program.step(*b.state, pager, mode);
    if (!r) return std::unexpected(r.error());
    if (*r == StepResult::Done) return rows;
    if (*r == StepResult::Row) {
      auto [start, n] = *b.state->result_row;
      std::vector<Value> row;
      for (size_t i = 0; i < n; ++i) row.push_back(register_to_value(b.state->registers[start + i]).value());
      rows.push_back(std::move(row));
      continue;
    }
    if (*r != StepResult::IO && *r != StepResult::IoYield) return Err(TolveError::internal(debug(*r)));
    if (pager && b.state->io_completions) {
      (void)pager->io()->wait_for_completion(*b.state->io_completions);
    }
  }
  return Err(TolveError::internal("program did not end"));
}

// Steps `program` to its end as a statement of `conn` (counted among its
// active statements), waiting for I/O; Busy and Interrupt are errors, and a
// failed run returns its error after the abort. Returns the rows it gave.
inline Result<std::vector<std::vector<Value>>> run_on_connection(Program& program, ProgramState& state,
                                                                 Connection& conn) {
  std::vector<std::vector<Value>> rows;
  auto pager = conn.pager();
  conn.n_active_statements.fetch_add(1);
  struct Leave {
    Connection& c;
    ~Leave() { c.n_active_statements.fetch_sub(1); }
  } leave{conn};
  for (int guard = 0; guard < 10000000; ++guard) {
    auto r = program.step(state, pager, QueryMode::Normal);
    if (!r) return std::unexpected(r.error());
    switch (*r) {
      case StepResult::Done: return rows;
      case StepResult::Row: {
        auto [start, n] = *state.result_row;
        std::vector<Value> row;
        for (size_t i = 0; i < n; ++i) row.push_back(register_to_value(state.registers[start + i]).value());
        rows.push_back(std::move(row));
        continue;
      }
      case StepResult::Busy: return Err(TolveError::busy());
      case StepResult::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case StepResult::IO:
      case StepResult::IoYield:
        if (state.io_completions) (void)pager->io()->wait_for_completion(*state.io_completions);
        continue;
    }
  }
  return Err(TolveError::internal("program did not end"));
}

// As SQLite's quote() prints it.
inline std::string quote(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Numeric: return v.to_string();
    case Value::Kind::Text: {
      std::string out = "'";
      for (char c : v.as_text().as_str()) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out + "'";
    }
    case Value::Kind::Blob: {
      std::string out = "X'";
      static const char* hex = "0123456789ABCDEF";
      for (uint8_t c : v.as_blob()) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out + "'";
    }
  }
  return "";
}

// Emits the instruction that loads a constant into `reg`.
inline void emit_load(ProgramBuilder& b, const Value& v, size_t reg) {
  switch (v.kind()) {
    case Value::Kind::Null: b.emit_insn(insn::Null{.dest = reg}); break;
    case Value::Kind::Numeric:
      if (v.is_integer()) {
        b.emit_insn(insn::Integer{.value = v.as_integer(), .dest = reg});
      } else {
        b.emit_insn(insn::Real{.value = v.as_float(), .dest = reg});
      }
      break;
    case Value::Kind::Text: b.emit_insn(insn::String8{.value = v.as_text().to_string(), .dest = reg}); break;
    case Value::Kind::Blob: b.emit_insn(insn::Blob{.value = v.as_blob(), .dest = reg}); break;
  }
}

}  // namespace quarn_test
