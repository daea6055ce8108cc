// TypeCheck: the column types of a STRICT table enforced on a candidate row,
// one register per column, before the record is built. Conversions of the
// registers already checked stay when a later one fails.
#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/functions/column_checks.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

Result<InsnStep> op_type_check(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::TypeCheck>(insn));
  const schema::BTreeTable* t = i->table_reference.get();
  if (!t || !t->is_strict) return Err(TolveError::internal("assertion failed: table_reference.is_strict"));
  Register* regs = QTRY(s.reg_range(i->start_reg, i->count));
  const size_t n = std::min<size_t>(i->count, t->columns.size());
  for (size_t k = 0; k < n; ++k) {
    Register& r = regs[k];
    Value record_blob;
    Value* v = r.value_if_mut();
    if (!v && r.is_record()) {
      record_blob = QTRY(r.get_value()).to_owned();
      v = &record_blob;
    }
    if (!v) return Err(TolveError::internal(fmt::format("register holds unexpected value: {}", r.debug())));
    const schema::Column& c = t->columns[k];
    functions::StrictColumn col{c.ty_str(), c.name ? std::string_view(*c.name) : std::string_view(), c.affinity(),
                                c.notnull(), c.is_rowid_alias()};
    QTRY_VOID(functions::strict_type_check(*v, col, t->name));
    if (v == &record_blob) r.set_value(std::move(record_blob));
  }
  return advance(s);
}

}  // namespace

void register_type_check_handlers(HandlerTable& t) { t.set<insn::TypeCheck>(op_type_check); }

}  // namespace quarn_core::vdbe
