#pragma once
// ROLLBACK [TO], SAVEPOINT and RELEASE. The instruction carries the
// savepoint name as written: the machine matches names with ASCII case
// folded (SAVEPOINT A and RELEASE a name the same frame) and its "no such
// savepoint" message quotes the name as the statement wrote it.
#include <optional>
#include <string_view>

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

// Without a savepoint: rolls the transaction back and returns to
// autocommit; the closing Halt says so. With one: rolls back to it and
// keeps the transaction (and the savepoint) open.
void translate_rollback(vdbe::ProgramBuilder& program, std::optional<std::string_view> savepoint);
void translate_savepoint(vdbe::ProgramBuilder& program, std::string_view name);
void translate_release(vdbe::ProgramBuilder& program, std::string_view name);

}  // namespace quarn_core::translate
