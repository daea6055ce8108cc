#include "quarn_core/translate/emitter/limit.h"

#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

using X = quarn_parser::ast::Expr;
namespace insn = vdbe::insn;


struct Counter {
  bool literal = false;
  bool positive = false;  // a literal integer above zero: the query runs
};

// Loads the counter's value into `reg`.
Result<Counter> load_counter(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const X& e, size_t reg) {
  if (const auto* lit = e.as<quarn_parser::ast::Literal>()) {
    if (const auto* n = std::get_if<quarn_parser::ast::Literal::Numeric>(&lit->v)) {
      const Value v = QTRY(util::parse_numeric_literal(n->text));
      if (v.is_integer()) {
        p.emit_insn(insn::Integer{.value = v.as_integer(), .dest = reg});
        return Counter{true, v.as_integer() > 0};
      } else {
        p.emit_insn(insn::Real{.value = v.as_float(), .dest = reg});
        p.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = std::nullopt});
      }
      return Counter{true, false};
    }
  }
  // Counted down while the query runs: reloaded on every run, never hoisted.
  QTRY(translate_expr_no_constant_opt(p, nullptr, e, reg, ctx.resolver, NoConstantOptReason::RegisterReuse));
  p.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = std::nullopt});
  return Counter{};
}

}  // namespace

Result<void> init_limit(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const quarn_common::OptionalBox<X>& limit,
                        const quarn_common::OptionalBox<X>& offset, bool cap_at_one) {
  if (!ctx.limit_ctx && limit) ctx.limit_ctx = LimitCtx{p.alloc_register(), true};
  if (!ctx.limit_ctx) return {};
  const size_t limit_reg = ctx.limit_ctx->limit_reg;
  // Only a counter loaded here from a positive literal is known to let the
  // query run (a scalar subquery's implied LIMIT 1 among them); one set by
  // an enclosing statement, or by an expression, is tested.
  bool runs = false;
  if (ctx.limit_ctx->initialize_counter && limit) {
    const Counter counter = QTRY(load_counter(p, ctx, *limit, limit_reg));
    const bool literal = counter.literal;
    runs = counter.positive;
    if (literal && p.query_mode() != vdbe::QueryMode::Normal) p.add_comment(p.offset() - 1, "LIMIT counter");
    if (cap_at_one) {
      const auto zero = p.allocate_label();
      p.emit_insn(insn::IfNot{.reg = limit_reg, .target_pc = zero, .jump_if_null = false});
      p.emit_insn(insn::Integer{.value = 1, .dest = limit_reg});
      QTRY_VOID(p.preassign_label_to_next_insn(zero));
    }
  }
  if (!ctx.offset_reg && offset) {
    const size_t reg = p.alloc_register();
    ctx.offset_reg = reg;
    QTRY(load_counter(p, ctx, *offset, reg));
    if (p.query_mode() != vdbe::QueryMode::Normal) p.add_comment(p.offset(), "OFFSET counter");
    p.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = std::nullopt});
    const size_t combined = p.alloc_register();
    ctx.offset_limit_reg = combined;
    if (p.query_mode() != vdbe::QueryMode::Normal) p.add_comment(p.offset(), "OFFSET + LIMIT");
    p.emit_insn(insn::OffsetLimit{.limit_reg = limit_reg, .combined_reg = combined, .offset_reg = reg});
  }
  if (!runs) p.emit_insn(insn::IfNot{.reg = limit_reg, .target_pc = ctx.label_main_loop_end, .jump_if_null = false});
  return {};
}

}  // namespace quarn_core::translate
