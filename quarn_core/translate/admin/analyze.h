#pragma once
// ANALYZE: planner statistics into sqlite_stat1. Per analyzed index one row
// with the entry count and the average entries per distinct key prefix; a
// table without a full index gets one row with its row count. The program
// makes sqlite_stat1 when the database has none, deletes the targets' old
// rows and computes the new ones with stat_init/stat_push/stat_get.
#include <memory>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_analyze(const std::optional<quarn_parser::ast::QualifiedName>& name, Resolver& resolver,
                               vdbe::ProgramBuilder& program);

}  // namespace quarn_core::translate
