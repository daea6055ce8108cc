#pragma once
// Triggers fired by the rows a statement writes. Selection finds the
// triggers of one event and time on the changed table: its own database's,
// newest first, then the temporary database's that watch it. Firing
// evaluates the trigger's WHEN on the registers of the row (its OLD and NEW
// images) and runs the body, compiled into a subprogram whose parameters
// carry the NEW and OLD values it names. A trigger is never compiled inside
// its own compilation: a body that fires its own trigger again, directly or
// through others, runs that firing's other triggers only.
#include <memory>
#include <optional>
#include <vector>

#include "quarn_common/resolve_type.h"
#include "quarn_core/bit_set.h"
#include "quarn_core/result.h"
#include "quarn_core/translate/dml/dml_target.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
struct Trigger;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct Insertion;

// What a row emitter knows of the changed row. An image holds one register
// per column of the table in column order, then the rowid's register.
struct TriggerContext {
  std::optional<std::vector<size_t>> new_registers;
  std::optional<std::vector<size_t>> old_registers;
  std::shared_ptr<schema::BTreeTable> table;
  // The action the body's statements take instead of their own OR clause.
  std::optional<quarn_common::ResolveType> conflict_override;
};

// The triggers to fire for `event` at `time`, in firing order. `updated`:
// the columns an UPDATE assigns (UPDATE OF matches against them).
std::vector<std::shared_ptr<schema::Trigger>> get_triggers_including_temp(const Resolver& resolver, size_t db,
                                                                          DmlEvent event,
                                                                          quarn_parser::ast::TriggerTime time,
                                                                          const ColumnMask* updated,
                                                                          const schema::BTreeTable& table);
// Whether any trigger of the event may fire, whatever its time: it shapes
// the program (rows collected before the first write, row images read).
// A temporary trigger on the table's name counts whatever its event.
bool has_triggers_including_temp(const Resolver& resolver, size_t db, DmlEvent event, const ColumnMask* updated,
                                 const schema::BTreeTable& table);

// The image of a row held in `row`: each column's register (the rowid's for
// the INTEGER PRIMARY KEY column), then the rowid's.
std::vector<size_t> trigger_row_image(const Insertion& row, const schema::BTreeTable& table);

// The override the triggers of a statement hand down: the one the builder
// inherited, else the statement's OR clause unless that is ABORT.
std::optional<quarn_common::ResolveType> trigger_conflict_override(const vdbe::ProgramBuilder& program,
                                                                   std::optional<quarn_common::ResolveType> or_clause);

// Fires one trigger for the current row. RAISE(IGNORE) in its body
// continues at `ignore_target`.
Result<void> fire_trigger(vdbe::ProgramBuilder& program, Resolver& resolver, std::shared_ptr<schema::Trigger> trigger,
                          const TriggerContext& context, const std::shared_ptr<Connection>& connection, size_t db,
                          vdbe::BranchOffset ignore_target);

// Selects and fires every trigger of `event` at `time`.
Result<void> fire_triggers(vdbe::ProgramBuilder& program, Resolver& resolver, DmlEvent event,
                           quarn_parser::ast::TriggerTime time, const ColumnMask* updated,
                           const TriggerContext& context, const std::shared_ptr<Connection>& connection, size_t db,
                           vdbe::BranchOffset ignore_target);

}  // namespace quarn_core::translate
