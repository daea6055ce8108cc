// IntegrityCk: the page structure of one database checked against the
// B-tree roots the schema names, every problem in one text.
//
// The walk keeps its progress in the instruction's state: a page read that
// must wait hands the wait back, and the next run goes on from that page. It
// runs inside the read transaction the program's Transaction instruction
// opened, so it sees one snapshot of the file.
#include "quarn_core/connection.h"
#include "quarn_core/storage/btree_integrity.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

struct IntegrityProgress : OpProgress {
  std::optional<storage::IntegrityWalk> walk;
};

Result<InsnStep> run(const Program& p, ProgramState& s, const insn::IntegrityCk& i, const PagerRef& main) {
  auto pager = p.connection->get_pager_from_database_index(i.db);
  if (!pager && i.db == Connection::kMainDb && main) pager = main;
  if (!pager) return std::unexpected(std::move(pager).error());
  auto* st = QTRY(s.active_op_state.get<IntegrityProgress>(ActiveOpKind::IntegrityCk));
  if (!st->walk) {
    // Trees dropped but not yet freed still own their pages.
    std::vector<int64_t> roots = i.roots;
    roots.insert(roots.end(), i.dropped_roots.begin(), i.dropped_roots.end());
    st->walk.emplace(std::move(roots), i.max_errors == 0 ? 1 : i.max_errors);
  }
  const auto findings = QTRY_STEP_IO(st->walk->step(**pager));
  s.active_op_state.clear();
  Register* dest = QTRY(s.reg(i.message_register));
  if (auto text = storage::format_integrity_check_result(findings)) {
    dest->set_text(*text);
  } else {
    dest->set_null();
  }
  return advance(s);
}

Result<InsnStep> op_integrity_ck(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::IntegrityCk>(in));
  auto r = run(p, s, *i, main);
  // A failure starts the walk over on the next execution.
  if (!r && s.active_op_state.holds(ActiveOpKind::IntegrityCk)) s.active_op_state.clear();
  return r;
}

}  // namespace

void register_integrity_handlers(HandlerTable& t) { t.set<insn::IntegrityCk>(op_integrity_ck); }

}  // namespace quarn_core::vdbe
