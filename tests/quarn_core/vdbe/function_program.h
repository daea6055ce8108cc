#pragma once
// One call through a hand-built program: a scalar through the Function
// instruction, an aggregate through AggStep over each row and AggFinal.
#include <optional>
#include <vector>

#include "quarn_core/functions/func.h"
#include "vdbe_test_harness.h"

namespace quarn_test {

// The value the Function instruction stored in its destination; nothing
// when it left the destination as it was; or the error it stopped with.
inline Result<std::optional<Value>> run_function(const functions::FuncCtx& fc, const std::vector<Value>& args,
                                                 std::shared_ptr<Connection> conn = std::make_shared<Connection>(),
                                                 const std::shared_ptr<storage::Pager>& pager = nullptr) {
  static const std::string kUntouched = "\x01untouched\x01";
  auto b = new_builder();
  const size_t start = b.alloc_registers(args.size() + 1);
  for (size_t k = 0; k < args.size(); ++k) emit_load(b, args[k], start + k);
  const size_t dest = start + args.size();
  b.emit_insn(insn::String8{.value = kUntouched, .dest = dest});
  b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = dest, .func = fc});
  b.emit_insn(insn::ResultRow{.start_reg = dest, .count = 1});
  Built prog = finish(std::move(b), std::move(conn));
  auto rows = run(prog, pager);
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->size() != 1 || (*rows)[0].size() != 1) return Err(TolveError::internal("expected one result"));
  Value v = std::move((*rows)[0][0]);
  if (v.is_text() && v.as_text().as_str() == kUntouched) return std::optional<Value>();
  return std::optional<Value>(std::move(v));
}

// AggStep over `rows` (with `second` as the separator, member value or
// fraction input), then AggFinal; the group's result or the error.
inline Result<Value> run_aggregate(const functions::AccumulatorFunc& f, const std::vector<Value>& rows,
                                   const std::optional<Value>& second = std::nullopt) {
  auto b = new_builder();
  const size_t acc = b.alloc_registers(3), in = acc + 1, sep = acc + 2;
  b.emit_insn(insn::Null{.dest = acc, .dest_end = std::nullopt});
  b.emit_insn(insn::Null{.dest = sep, .dest_end = std::nullopt});
  if (second) emit_load(b, *second, sep);
  for (const Value& row : rows) {
    emit_load(b, row, in);
    b.emit_insn(insn::AggStep{.acc_reg = acc, .col = in, .delimiter = sep, .func = f, .comparator = std::nullopt});
  }
  b.emit_insn(insn::AggFinal{.register_ = acc, .func = f});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  Built prog = finish(std::move(b));
  auto out = run(prog);
  if (!out) return std::unexpected(std::move(out).error());
  if (out->size() != 1 || (*out)[0].size() != 1) return Err(TolveError::internal("expected one result"));
  return std::move((*out)[0][0]);
}

}  // namespace quarn_test
