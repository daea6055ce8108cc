// The array, struct and union instructions. Operands are read in place (a
// record register reads as its payload blob); a failed instruction leaves
// every register as it was.
#include <vector>

#include <fmt/format.h>

#include "quarn_core/functions/array_functions.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/column_checks.h"
#include "quarn_core/functions/struct_union.h"
#include "quarn_core/functions/text_functions.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using namespace quarn_core::functions;

// The returned reference views the register's own storage, so the handlers below build an owned
// result first and store it in the destination last. That order lets the destination be the same
// register as an operand.
Result<ValueRef> operand(ProgramState& s, size_t reg) { return QTRY(s.reg(reg))->get_value(); }

// The registers [start, start + count) encoded as one record blob into dest.
Result<InsnStep> make_array(ProgramState& s, const char* name, size_t start, size_t count, size_t dest) {
  size_t end;
  // Without this test a wrapped sum would pass the size check below: start 2 with a count of 2^64
  // - 1 gives end 1, and the loop would then read far outside the registers.
  if (__builtin_add_overflow(start, count, &end)) return Err(TolveError::internal(fmt::format("{}: register range overflow", name)));
  // The end is exclusive, so it may equal the file size: with 10 registers, start 8 and count 2
  // give end 10 and pass.
  if (end > s.registers.size()) {
    return Err(TolveError::internal(
        fmt::format("{}: register range {}..{} exceeds register file size {}", name, start, end, s.registers.size())));
  }
  // Allocated only after the range check, which bounds the count by the register file. A count of
  // 0 goes on to serialize an empty list.
  std::vector<ValueRef> values(count);
  for (size_t k = 0; k < count; ++k) values[k] = QTRY(s.registers[start + k].get_value());
  auto bytes = QTRY(record::serialize(std::span<const ValueRef>(values)));
  // The values are already encoded into their own bytes here, so dest may lie inside the source
  // range.
  QTRY(s.reg(dest))->set_value(Value::blob(std::move(bytes)));
  return advance(s);
}

Result<InsnStep> op_make_array(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::MakeArray>(insn));
  return make_array(s, "MakeArray", i->start_reg, i->count, i->dest);
}

// Differs from MakeArray only in taking the count from a register at run time; the range checks
// are shared.
Result<InsnStep> op_make_array_dynamic(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::MakeArrayDynamic>(insn));
  const Register* c = QTRY(s.reg(i->count_reg));
  size_t count = 0;
  // The sign is tested before the cast, since -1 as a size_t would be a huge count. NULL, a
  // non-integer, zero or a negative number leaves the count at 0 and makes an empty array, not an
  // error.
  if (const Value* v = c->value_if(); v && v->is_integer() && v->as_integer() > 0) count = static_cast<size_t>(v->as_integer());
  return make_array(s, "MakeArrayDynamic", i->start_reg, count, i->dest);
}

Result<InsnStep> op_array_element(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArrayElement>(insn));
  ValueRef a = QTRY(operand(s, i->array_reg));
  ValueRef idx = QTRY(operand(s, i->index_reg));
  Value out;
  // Any other pairing, such as a NULL array or a text index, is no error: out stays NULL and is
  // still written to dest.
  if (a.is_blob() && idx.is_integer()) out = array_element(a.as_blob(), idx.as_integer());
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_array_length(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArrayLength>(insn));
  auto n = compute_array_length(QTRY(operand(s, i->reg)));
  // An operand for which no length comes back yields NULL, which stays distinct from a length of
  // 0.
  QTRY(s.reg(i->dest))->set_value(n ? Value::integer(*n) : Value());
  return advance(s);
}

Result<InsnStep> op_array_slice(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArraySlice>(insn));
  Value out = QTRY(exec_array_slice(QTRY(operand(s, i->array_reg)), QTRY(operand(s, i->start_reg)),
                                    QTRY(operand(s, i->end_reg))));
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

// The order of the tests decides the outcome: a text in the array register comes back unchanged
// with index 0, but is an error with index 1, because the index is judged before the blob type.
Result<InsnStep> op_array_set_element(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArraySetElement>(insn));
  ValueRef a = QTRY(operand(s, i->array_reg));
  ValueRef idx = QTRY(operand(s, i->index_reg));
  Value out;
  if (a.is_null()) {
    // NULL stays NULL
  } else if (!idx.is_integer() || idx.as_integer() < 1) {
    out = a.to_owned();
  } else if (!a.is_blob()) {
    return Err(TolveError::internal("ArraySetElement: expected blob array"));
  } else {
    std::vector<Value> elems = QTRY(array_values_from_blob(a.as_blob()));
    const auto k = static_cast<uint64_t>(idx.as_integer());
    // Indexes count from 1 and the array never grows: with three elements, index 3 replaces
    // elems[2] and index 4 returns the array as it was.
    if (k > elems.size()) {
      out = a.to_owned();
    } else {
      elems[k - 1] = QTRY(operand(s, i->value_reg)).to_owned();
      out = QTRY(values_to_record_blob(elems));
    }
  }
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

// NULL on one side yields the other side, and NULL on both yields NULL. One blob is enough to make
// this an array operation; otherwise the two text forms are joined, 'ab' and 'cd' giving 'abcd'.
Result<InsnStep> op_array_concat(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArrayConcat>(insn));
  ValueRef l = QTRY(operand(s, i->lhs));
  ValueRef r = QTRY(operand(s, i->rhs));
  Value out;
  if (l.is_null()) {
    out = r.to_owned();
  } else if (r.is_null()) {
    out = l.to_owned();
  } else if (l.is_blob() || r.is_blob()) {
    std::vector<Value> elems;
    // A side that is no blob counts as a single element in its place: [1,2] with 3 gives [1,2,3],
    // and 1 with [2,3] gives the same. A blob is taken as an array and spliced in, never added as
    // one element.
    if (l.is_blob()) elems = QTRY(array_values_from_blob(l.as_blob()));
    else elems.push_back(l.to_owned());
    if (r.is_blob()) {
      std::vector<Value> tail = QTRY(array_values_from_blob(r.as_blob()));
      elems.insert(elems.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    } else {
      elems.push_back(r.to_owned());
    }
    out = QTRY(values_to_record_blob(elems));
  } else {
    std::string t;
    append_text_form(t, l);
    append_text_form(t, r);
    out = Value::text(std::move(t));
  }
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_array_decode(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArrayDecode>(insn));
  Register* r = QTRY(s.reg(i->reg));
  // Decoding works on a copy because source and destination are one register: if array_decode
  // fails, the register still holds the blob.
  Value v = QTRY(r->get_value()).to_owned();
  if (!v.is_blob()) return advance(s);
  QTRY_VOID(array_decode(v));
  r->set_value(std::move(v));
  return advance(s);
}

Result<InsnStep> op_array_encode(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ArrayEncode>(insn));
  Register* r = QTRY(s.reg(i->reg));
  ValueRef in = QTRY(r->get_value());
  // NULL skips array_encode altogether, while other values that are no blob do reach it, unlike in
  // op_array_decode.
  if (in.is_null()) return advance(s);
  Value v = in.to_owned();
  // An absent name becomes an empty view. The views point into strings the instruction holds, so
  // they stay valid during the call.
  auto text = [](const SharedText& t) { return t ? std::string_view(*t) : std::string_view(); };
  QTRY_VOID(array_encode(v, i->element_affinity, text(i->element_type), text(i->table_name), text(i->col_name)));
  r->set_value(std::move(v));
  return advance(s);
}

Result<InsnStep> op_struct_field(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::StructField>(insn));
  Value out = QTRY(struct_field(QTRY(operand(s, i->src_reg)), i->field_index));
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_union_pack(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::UnionPack>(insn));
  Value out = QTRY(union_pack(i->tag_index, QTRY(operand(s, i->value_reg))));
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_union_tag(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::UnionTag>(insn));
  // Stands in when the instruction carries no tag names; being static, it is built once and not on
  // each execution.
  static const std::vector<std::string> kNone;
  Value out = union_tag(QTRY(operand(s, i->src_reg)), i->tag_names ? *i->tag_names : kNone);
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_union_extract(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::UnionExtract>(insn));
  Value out = QTRY(union_extract(QTRY(operand(s, i->src_reg)), i->expected_tag));
  QTRY(s.reg(i->dest))->set_value(std::move(out));
  return advance(s);
}

}  // namespace

// Each handler must be registered under the instruction type that its insn_as asks for, as the
// handler reads its operands through that type.
void register_array_handlers(HandlerTable& t) {
  t.set<insn::MakeArray>(op_make_array);
  t.set<insn::MakeArrayDynamic>(op_make_array_dynamic);
  t.set<insn::ArrayElement>(op_array_element);
  t.set<insn::ArrayLength>(op_array_length);
  t.set<insn::ArraySlice>(op_array_slice);
  t.set<insn::ArraySetElement>(op_array_set_element);
  t.set<insn::ArrayConcat>(op_array_concat);
  t.set<insn::ArrayDecode>(op_array_decode);
  t.set<insn::ArrayEncode>(op_array_encode);
  t.set<insn::StructField>(op_struct_field);
  t.set<insn::UnionPack>(op_union_pack);
  t.set<insn::UnionTag>(op_union_tag);
  t.set<insn::UnionExtract>(op_union_extract);
}

}  // namespace quarn_core::vdbe
