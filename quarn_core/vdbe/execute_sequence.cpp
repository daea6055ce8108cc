// Sequences: AddSequence and DropSequence change the catalog,
// SequenceComputeNext is the counter's arithmetic over the watermark row the
// program read, SetSequenceCurrval records currval. Without a multi-version
// store the backing-table writes belong to the statement's own transaction,
// so the inner-transaction instructions only say so.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

Result<std::string> text_of(ProgramState& s, size_t reg, const char* what) {
  const Register* r = QTRY(s.reg(reg));
  if (!r->is_value() || !r->value().is_text()) return Err(TolveError::internal(fmt::format("{} is not a text", what)));
  return std::string(r->value().as_text().as_str());
}

Result<InsnStep> op_add_sequence(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::AddSequence>(in));
  auto seq = QTRY(schema::Sequence::new_(i->name, i->start, i->increment, i->min_value, i->max_value, i->cycle));
  auto shared = std::make_shared<const schema::Sequence>(std::move(seq));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.add_sequence(shared);
    return {};
  }));
  return advance(s);
}

Result<InsnStep> op_drop_sequence(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropSequence>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.remove_sequence(i->seq_name);
    return {};
  }));
  p.connection->sequence_currvals.clear(i->seq_name);
  return advance(s);
}

Result<InsnStep> op_sequence_begin_inner_tx(const Program&, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceBeginInnerTx>(in));
  QTRY(s.reg(i->path_kind_reg))->set_integer(0);
  QTRY(s.reg(i->saved_outer_reg))->set_value(Value::null());
  return advance(s);
}

Result<InsnStep> op_sequence_commit_inner_tx(const Program&, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceCommitInnerTx>(in));
  QTRY(s.reg(i->status_reg))->set_integer(0);
  return advance(s);
}

Result<InsnStep> op_sequence_allocation(const Program&, ProgramState& s, const Insn&, const PagerRef&) {
  return advance(s);
}

// The next value after the watermark (value, is_called), or start when the
// backing table is empty; past the bounds a cycling sequence starts over,
// another one is full.
Result<InsnStep> op_sequence_compute_next(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceComputeNext>(in));
  std::string name = QTRY(text_of(s, i->seq_name_reg, "the sequence name"));
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  auto catalog = p.connection->schema_of(i->db);
  auto seq = catalog ? catalog->get_sequence(name) : nullptr;
  if (!seq) return Err(TolveError::parse(fmt::format("sequence \"{}\" does not exist", name)));
  int64_t out = seq->start;
  const Register* empty = QTRY(s.reg(i->was_empty_reg));
  const bool was_empty = empty->is_value() && empty->value().is_integer() && empty->value().as_integer() != 0;
  if (!was_empty) {
    const Register* v = QTRY(s.reg(i->in_value_reg));
    const Register* called = QTRY(s.reg(i->in_is_called_reg));
    if (!v->is_value() || !v->value().is_integer()) {
      return Err(TolveError::corrupt(fmt::format("sequence \"{}\" has a watermark that is not an integer", name)));
    }
    const int64_t value = v->value().as_integer();
    const bool is_called = called->is_value() && called->value().is_integer() && called->value().as_integer() != 0;
    out = value;
    if (is_called) {
      int64_t next = 0;
      const bool overflow = __builtin_add_overflow(value, seq->increment, &next);
      const bool ascending = seq->increment > 0;
      if (overflow || (ascending ? next > seq->max_value : next < seq->min_value)) {
        if (!seq->cycle) {
          const bool autoincrement = name.starts_with("__quarn_internal_autoincrement_");
          return Err(TolveError(TolveError::Kind::DatabaseFull,
                                autoincrement ? std::string("database or disk is full")
                                              : fmt::format("nextval: reached {} value of sequence \"{}\"",
                                                            ascending ? "maximum" : "minimum", name)));
        }
        next = ascending ? seq->min_value : seq->max_value;
      }
      out = next;
    }
  }
  QTRY(s.reg(i->out_value_reg))->set_integer(out);
  return advance(s);
}

Result<InsnStep> op_set_sequence_currval(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SetSequenceCurrval>(in));
  std::string name = QTRY(text_of(s, i->seq_name_reg, "the sequence name"));
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  const Register* v = QTRY(s.reg(i->value_reg));
  if (v->is_value() && v->value().is_integer()) p.connection->sequence_currvals.set(name, v->value().as_integer());
  return advance(s);
}

}  // namespace

void register_sequence_handlers(HandlerTable& t) {
  t.set<insn::AddSequence>(op_add_sequence);
  t.set<insn::DropSequence>(op_drop_sequence);
  t.set<insn::SequenceBeginInnerTx>(op_sequence_begin_inner_tx);
  t.set<insn::SequenceCommitInnerTx>(op_sequence_commit_inner_tx);
  t.set<insn::SequenceRegisterAllocation>(op_sequence_allocation);
  t.set<insn::SequenceTrackAllocation>(op_sequence_allocation);
  t.set<insn::SequenceComputeNext>(op_sequence_compute_next);
  t.set<insn::SetSequenceCurrval>(op_set_sequence_currval);
}

}  // namespace quarn_core::vdbe
