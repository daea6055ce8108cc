#pragma once
// The code of one ON CONFLICT ... DO UPDATE clause, placed out of line
// after INSERT's row loop and entered from INSERT's conflict probes with
// the existing row's rowid in the conflict register: the existing row is
// read, the clause's WHERE and SET values see it under the table's own
// names and the row INSERT tried to write as excluded.*, and the new image
// goes through the same checks and writes as a row of UPDATE. Every way out
// continues with INSERT's next source row; the conflicting row itself is
// never written.
#include <memory>

#include "quarn_core/result.h"

namespace quarn_core {
class Connection;
}

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct Insertion;
struct InsertEmitCtx;
struct ResolvedUpsert;
struct Returning;

// The update fires the table's UPDATE triggers as an UPDATE of the
// assigned columns would.
Result<void> emit_upsert(vdbe::ProgramBuilder& p, Resolver& r, const Insertion& excluded, const InsertEmitCtx& ctx,
                         const ResolvedUpsert& clause, const Returning* returning,
                         const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
