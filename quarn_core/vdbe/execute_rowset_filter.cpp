// Row sets (RowSetAdd, RowSetRead, RowSetTest), kept in the program state
// under the register that names them, and the bloom-filter instructions
// (FilterAdd, Filter), kept per cursor id. None of them waits for I/O.
#include "quarn_core/vdbe/bloom_filter.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/rowset.h"

namespace quarn_core::vdbe {

namespace {

// Indexing the map adds a null pointer for a register seen for the first time, and the next line
// fills it, so RowSetAdd and RowSetTest can be the first to touch a set.
RowSet& rowset_of(ProgramState& s, size_t reg) {
  auto& r = s.extras().rowsets[reg];
  if (!r) r = std::make_unique<RowSet>();
  return *r;
}

// A register that holds no plain value and one that holds a non-integer value fail alike, with the
// caller's message; nothing is converted to an integer.
Result<int64_t> integer_in(ProgramState& s, size_t reg, const char* message) {
  const Value* v = QTRY(s.reg(reg))->value_if();
  if (!v || !v->is_integer()) return Err(TolveError::internal(message));
  return v->as_integer();
}

Result<InsnStep> op_rowset_add(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RowSetAdd>(insn));
  // Checked before rowset_of runs, so a bad value fails without creating an empty set.
  const int64_t v = QTRY(integer_in(s, i->value_reg, "RowSetAdd: P2 must be an integer"));
  QTRY_VOID(rowset_of(s, i->rowset_reg).insert(v));
  return advance(s);
}

Result<InsnStep> op_rowset_read(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RowSetRead>(insn));
  const uint32_t empty = QTRY(jump_target(i->pc_if_empty));
  // Reading looks the set up without creating it. Missing extras, no set under this register and a
  // set with no smallest value all take the empty jump, and dest_reg then keeps its old content.
  ProgramExtras* x = s.extras_if();
  if (!x) return jump_to(s, empty);
  auto it = x->rowsets.find(i->rowset_reg);
  if (it == x->rowsets.end()) return jump_to(s, empty);
  const std::optional<int64_t> v = QTRY(it->second->smallest());
  if (!v) return jump_to(s, empty);
  QTRY(s.reg(i->dest_reg))->set_integer(*v);
  return advance(s);
}

Result<InsnStep> op_rowset_test(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RowSetTest>(insn));
  const uint32_t found_target = QTRY(jump_target(i->pc_if_found));
  const int64_t v = QTRY(integer_in(s, i->value_reg, "RowSetTest: P3 must be an integer"));
  const bool found = QTRY(rowset_of(s, i->rowset_reg).test(v, i->batch));
  return found ? jump_to(s, found_target) : advance(s);
}

Result<InsnStep> op_filter_add(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::FilterAdd>(insn));
  KeyRefs key;
  QTRY_VOID(register_refs(s, i->key_reg, i->num_keys, key));
  BloomFilter& f = s.get_or_create_bloom_filter(i->cursor_id);
  // op_filter splits on num_keys in the same way. A key must be probed by the counterpart of the
  // call that inserted it, or a present key could be reported absent.
  if (i->num_keys == 1) {
    f.insert_value(static_cast<std::span<const ValueRef>>(key)[0]);
  } else {
    f.insert_values(key);
  }
  return advance(s);
}

Result<InsnStep> op_filter(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Filter>(insn));
  // Without a filter every key may be present.
  ProgramExtras* x = s.extras_if();
  if (!x) return advance(s);
  auto it = x->bloom_filters.find(i->cursor_id);
  if (it == x->bloom_filters.end()) return advance(s);
  // Resolved only once a filter exists, so without one a bad target raises no error here.
  const uint32_t target = QTRY(jump_target(i->target_pc));
  KeyRefs key;
  QTRY_VOID(register_refs(s, i->key_reg, i->num_keys, key));
  const std::span<const ValueRef> keys = key;
  const bool maybe = i->num_keys == 1 ? it->second->contains_value(keys[0]) : it->second->contains_values(keys);
  // A bloom filter can give false positives but no false negatives: only a negative answer
  // justifies the jump, while a positive one falls through to the next instruction.
  return maybe ? advance(s) : jump_to(s, target);
}

}  // namespace

void register_rowset_filter_handlers(HandlerTable& t) {
  t.set<insn::RowSetAdd>(&op_rowset_add);
  t.set<insn::RowSetRead>(&op_rowset_read);
  t.set<insn::RowSetTest>(&op_rowset_test);
  t.set<insn::FilterAdd>(&op_filter_add);
  t.set<insn::Filter>(&op_filter);
}

}  // namespace quarn_core::vdbe
