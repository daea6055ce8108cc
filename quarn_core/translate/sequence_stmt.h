#pragma once
// Sequences: CREATE SEQUENCE and DROP SEQUENCE, and nextval and setval,
// which read and write the sequence's backing table
// "__quarn_internal_seq_<name>" (one row per value handed out, the
// watermark at the end in the increment's direction, compacted to one row
// after each call).
#include <cstddef>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::schema {
struct Sequence;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct TableReferences;

Result<void> translate_create_sequence(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                       const quarn_parser::ast::Stmt::CreateSequence& stmt);
Result<void> translate_drop_sequence(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const quarn_parser::ast::Stmt::DropSequence& stmt);

// nextval('[db.]name') and setval('[db.]name', value [, is_called]) into
// `target`.
Result<void> translate_sequence_function(vdbe::ProgramBuilder& program,
                                         const quarn_parser::ast::ExprList& args,
                                         const TableReferences* refs, const Resolver& resolver, size_t target,
                                         bool is_setval);

}  // namespace quarn_core::translate
