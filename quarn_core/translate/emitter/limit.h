#pragma once
// The LIMIT and OFFSET counters of one query: loaded into registers before
// the main loop (a literal directly, anything else compiled and checked to
// be an integer at run time), with the jump over the whole loop when the
// LIMIT counter is zero.
#include "quarn_common/optional_box.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;

// `cap_at_one`: a LIMIT other than 0 counts as 1.
Result<void> init_limit(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const quarn_common::OptionalBox<quarn_parser::ast::Expr>& limit,
                        const quarn_common::OptionalBox<quarn_parser::ast::Expr>& offset, bool cap_at_one = false);

}  // namespace quarn_core::translate
