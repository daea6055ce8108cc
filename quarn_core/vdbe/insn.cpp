/*
 * Gives instructions their copy, move and destruction, and gives instructions and operands their
 * debug text. The tag says which struct the storage holds, so the copying, moving and ending code
 * expands the instruction list into a switch over it and has to leave tag and storage in
 * agreement. Kinds whose traits say they end trivially or move as bytes bypass those switches.
 * Debug text comes from walking an instruction's fields in declared order and handing every field
 * to the dbg overload for its type. The operand helpers near the top also resolve things at run
 * time: a jump to its offset, a subprogram to its prepared program.
 */
#include "quarn_core/vdbe/insn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "quarn_core/debug_text.h"
#include "quarn_core/invariant.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_parser/src/ast/ast_debug.h"

namespace quarn_core::vdbe {

// ---- operand types

namespace {
// Every thread has its own count starting at zero, so operand_overflows() reports only what was
// noted on the calling thread.
thread_local uint64_t t_operand_overflows = 0;
}  // namespace

void note_operand_overflow() noexcept { ++t_operand_overflows; }
uint64_t operand_overflows() noexcept { return t_operand_overflows; }

// Only a resolved offset yields a number. Label 7 gives the error "Unresolved label: 7", so labels
// have to be turned into offsets before anything asks for the jump's position.
Result<uint32_t> BranchOffset::as_offset_int() const {
  switch (kind()) {
    case Kind::Offset: return raw();
    case Kind::Label: return Err(TolveError::internal(fmt::format("Unresolved label: {}", raw())));
    // Breaks to the shared return below, which also covers a kind outside the enumerators, so no
    // path runs off the end.
    case Kind::Placeholder: break;
  }
  return Err(TolveError::internal("Unresolved placeholder"));
}

std::string BranchOffset::debug() const {
  switch (kind()) {
    case Kind::Label: return fmt::format("Label({})", raw());
    case Kind::Offset: return fmt::format("Offset({})", raw());
    case Kind::Placeholder: break;
  }
  return "Placeholder";
}

// The flag types print their raw bits as one decimal number: bits 1 and 4 both set show as
// CmpInsFlags(5).
std::string CmpInsFlags::debug() const { return fmt::format("CmpInsFlags({})", bits); }
std::string InsertFlags::debug() const { return fmt::format("InsertFlags({})", bits); }
std::string IdxInsertFlags::debug() const { return fmt::format("IdxInsertFlags({})", bits); }
std::string RegisterOrLiteral::debug() const {
  return fmt::format("{}({})", kind == Kind::Register ? "Register" : "Literal", n);
}

// These enum printers have no default case, which lets a compiler warn when an enumerator is added
// but not named here. A value outside the enumerators comes out as "?".
const char* debug(Cookie c) {
  switch (c) {
    case Cookie::FreePageCount: return "FreePageCount";
    case Cookie::SchemaVersion: return "SchemaVersion";
    case Cookie::DatabaseFormat: return "DatabaseFormat";
    case Cookie::DefaultPageCacheSize: return "DefaultPageCacheSize";
    case Cookie::LargestRootPageNumber: return "LargestRootPageNumber";
    case Cookie::DatabaseTextEncoding: return "DatabaseTextEncoding";
    case Cookie::UserVersion: return "UserVersion";
    case Cookie::IncrementalVacuum: return "IncrementalVacuum";
    case Cookie::ApplicationId: return "ApplicationId";
  }
  return "?";
}

const char* debug(SavepointOp o) {
  switch (o) {
    case SavepointOp::Begin: return "Begin";
    case SavepointOp::Release: return "Release";
    case SavepointOp::RollbackTo: return "RollbackTo";
  }
  return "?";
}

const char* debug(SortComparatorType t) {
  switch (t) {
    case SortComparatorType::NumericLt: return "NumericLt";
    case SortComparatorType::StringReverse: return "StringReverse";
    case SortComparatorType::TestUintLt: return "TestUintLt";
    case SortComparatorType::ArrayLt: return "ArrayLt";
  }
  return "?";
}

const char* debug(TransactionMode m) {
  switch (m) {
    case TransactionMode::None: return "None";
    case TransactionMode::Read: return "Read";
    case TransactionMode::Write: return "Write";
    case TransactionMode::Concurrent: return "Concurrent";
  }
  return "?";
}

// Lower case here, while the dbg overload for the same type prints "V1" and "V2"; the two
// spellings are not interchangeable.
const char* to_string(CdcVersion v) { return v == CdcVersion::V1 ? "v1" : "v2"; }

namespace {

std::string collations_debug(const std::vector<CollationSeq>& cs) {
  std::string out = "[";
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i) out += ", ";
    out += cs[i].debug();
  }
  return out + "]";
}

// Formats the value with fmt directly, so it suits plain numbers; optional instruction fields go
// through dbg_maybe instead, which reaches the dbg overloads.
template <class T>
std::string opt_debug(const std::optional<T>& o) {
  if (!o) return "None";
  return fmt::format("Some({})", *o);
}

}  // namespace

// The doubled braces in the format string are fmt's escape for one literal brace.
std::string HashBuildData::debug() const {
  return fmt::format(
      "HashBuildData {{ cursor_id: {}, key_start_reg: {}, num_keys: {}, hash_table_id: {}, mem_budget: {}, "
      "collations: {}, payload_start_reg: {}, num_payload: {}, track_matched: {}, keep_rowid: {} }}",
      cursor_id, key_start_reg, num_keys, hash_table_id, mem_budget, collations_debug(collations),
      opt_debug(payload_start_reg), num_payload, track_matched, keep_rowid);
}

std::string HashDistinctData::debug() const {
  return fmt::format(
      "HashDistinctData {{ hash_table_id: {}, key_start_reg: {}, num_keys: {}, collations: {}, target_pc: {} }}",
      hash_table_id, key_start_reg, num_keys, collations_debug(collations), target_pc.debug());
}

// The first fill wins and later calls change nothing. The cell holds the program weakly, so
// filling it does not keep the program alive; some other owner must.
void PendingSubprogram::fill(const std::shared_ptr<const PreparedProgram>& p) {
  std::lock_guard g(mu_);
  // A separate flag is needed because a weak pointer whose program has gone looks the same as one
  // never set.
  if (filled_) return;
  filled_ = true;
  program_ = p;
}

// Null means either not filled yet or filled with a program that has since been destroyed;
// is_filled() tells these apart. A non-null result is a strong reference, so the program lives at
// least as long as the caller holds it.
std::shared_ptr<const PreparedProgram> PendingSubprogram::get() const {
  std::lock_guard g(mu_);
  return program_.lock();
}

bool PendingSubprogram::is_filled() const {
  std::lock_guard g(mu_);
  return filled_;
}

// Reports only whether the cell was filled: it prints the weak form even after the program has
// gone, and never prints the program's contents.
std::string PendingSubprogram::debug() const {
  return is_filled() ? "OnceCell(<weak program>)" : "OnceCell(<uninit>)";
}

// The subprogram is either a program held directly or a cell filled later. A null program, a null
// cell, an unfilled cell and an expired program all fall through to the same error, so a
// successful result is never null.
Result<std::shared_ptr<const PreparedProgram>> Subprogram::prepared_program() const {
  if (auto* p = std::get_if<0>(&v)) {
    if (*p) return *p;
  } else if (auto& cell = std::get<1>(v)) {
    if (auto prog = cell->get()) return prog;
  }
  return Err(TolveError::internal("recursive foreign-key action subprogram was not resolved"));
}

std::string Subprogram::debug() const {
  if (auto* p = std::get_if<0>(&v)) return fmt::format("PreparedProgram({})", *p ? (*p)->debug() : "None");
  auto& cell = std::get<1>(v);
  return fmt::format("Pending({})", cell ? cell->debug() : "None");
}

Result<uint16_t> to_u16(size_t reg) {
  // 65,535 itself still fits; 65,536 is the first number refused.
  if (reg > UINT16_MAX) {
    return Err(TolveError::internal(fmt::format("register number {} does not fit a 16-bit operand", reg)));
  }
  return static_cast<uint16_t>(reg);
}

// ---- instruction names and debug forms

namespace {

#define QUARN_INSN_NAME(N, Name) #Name,
// Names land by their position in the list and the number N is ignored here, so the list has to
// stay in number order for index() to find the right name.
constexpr const char* kInsnNames[kInsnCount] = {QUARN_INSN_LIST(QUARN_INSN_NAME)};
#undef QUARN_INSN_NAME

// One overload per operand type, each appending to the string. The field walk in insn_debug picks
// among them by the field's type, so an operand of a new type needs an overload here before its
// instruction can be printed.
void dbg(std::string& o, size_t v) { o += std::to_string(v); }
void dbg(std::string& o, Num32 v) { o += std::to_string(size_t{v}); }
void dbg(std::string& o, int64_t v) { o += std::to_string(v); }
void dbg(std::string& o, int32_t v) { o += std::to_string(v); }
void dbg(std::string& o, uint32_t v) { o += std::to_string(v); }
void dbg(std::string& o, uint16_t v) { o += std::to_string(v); }
void dbg(std::string& o, uint8_t v) { o += std::to_string(v); }
void dbg(std::string& o, bool v) { o += v ? "true" : "false"; }
void dbg(std::string& o, double v) {
  std::string s = fmt::format("{}", v);
  // Keeps a real number distinguishable from an integer: text "3" becomes "3.0", while "2.5" and
  // "1e+20" stay as they are. The letter n catches both "inf" and "nan".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  o += s;
}
void dbg(std::string& o, const std::string& v) { o += debug_quote(v); }
void dbg(std::string& o, const HaltText& v) { o += debug_quote(v.str()); }
// Being a plain function, this is preferred over the vector template below for byte vectors; bytes
// print as decimal numbers, for example [1, 255].
void dbg(std::string& o, const Bytes& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ", ";
    o += std::to_string(v[i]);
  }
  o += ']';
}
void dbg(std::string& o, const Value& v) { o += v.debug(); }
void dbg(std::string& o, const KeyInfo& v) { o += v.debug(); }
void dbg(std::string& o, const CollationSeq& v) { o += v.debug(); }
void dbg(std::string& o, AffinityKind v) { o += debug(v); }
void dbg(std::string& o, ResolveType v) { o += quarn_common::resolve_type_name(v); }
void dbg(std::string& o, TransactionMode v) { o += debug(v); }
void dbg(std::string& o, SavepointOp v) { o += debug(v); }
void dbg(std::string& o, SortComparatorType v) { o += debug(v); }
void dbg(std::string& o, Cookie v) { o += debug(v); }
void dbg(std::string& o, CdcVersion v) { o += v == CdcVersion::V1 ? "V1" : "V2"; }
void dbg(std::string& o, SortOrder v) { o += v == SortOrder::Asc ? "Asc" : "Desc"; }
void dbg(std::string& o, NullsOrder v) { o += v == NullsOrder::First ? "First" : "Last"; }
void dbg(std::string& o, const BranchOffset& v) { o += v.debug(); }
void dbg(std::string& o, const CmpInsFlags& v) { o += v.debug(); }
void dbg(std::string& o, const InsertFlags& v) { o += v.debug(); }
void dbg(std::string& o, const IdxInsertFlags& v) { o += v.debug(); }
void dbg(std::string& o, const RegisterOrLiteral& v) { o += v.debug(); }
void dbg(std::string& o, const Subprogram& v) { o += v.debug(); }
void dbg(std::string& o, const functions::FuncCtx& v) {
  o += fmt::format("FuncCtx {{ func: {}, arg_count: {} }}", v.func.debug(), v.arg_count);
}
void dbg(std::string& o, const functions::AccumulatorFunc& v) { o += v.as_str(); }
// A null shared operand prints None, but a set one prints its content bare, without the Some(...)
// that optional operands get.
void dbg(std::string& o, const SharedText& v) { o += v ? debug_quote(*v) : "None"; }
void dbg(std::string& o, const std::shared_ptr<HashDistinctData>& v) { o += v ? v->debug() : "None"; }
void dbg(std::string& o, const std::shared_ptr<const HashBuildData>& v) { o += v ? v->debug() : "None"; }
void dbg(std::string& o, const std::shared_ptr<const storage::CheckpointMode>& v) {
  o += v ? v->debug() : "None";
}
void dbg(std::string& o, const std::shared_ptr<const quarn_parser::ast::ColumnDefinition>& v) {
  o += v ? quarn_parser::ast::debug(*v) : "None";
}
// Catalog objects print their kind only: the interpreter core does not
// look into them.
void dbg(std::string& o, const std::shared_ptr<const SchemaTable>& v) { o += v ? "BTreeTable { .. }" : "None"; }
void dbg(std::string& o, const std::shared_ptr<const SchemaIndex>& v) { o += v ? "Index { .. }" : "None"; }
void dbg(std::string& o, const std::shared_ptr<const SchemaColumn>& v) { o += v ? "Column { .. }" : "None"; }
void dbg(std::string& o, const std::shared_ptr<const SchemaCheck>&) { o += "CheckConstraint { .. }"; }
void dbg(std::string& o, const std::shared_ptr<const SchemaForeignKey>&) { o += "ForeignKey { .. }"; }
void dbg(std::string& o, const SharedTextList& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += '[';
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) o += ", ";
    o += debug_quote((*v)[i]);
  }
  o += ']';
}
// Declared ahead of the vector template because a ViewCursor is only a std::pair of standard
// types: argument-dependent lookup would not search this namespace for it, so the overload must
// already be visible where the template is defined.
void dbg(std::string& o, const SortKeySpec& v);
void dbg(std::string& o, const ViewCursor& v);
// An optional operand, held inline or boxed: None or Some(value).
template <class Maybe>
void dbg_maybe(std::string& o, const Maybe& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  dbg(o, *v);
  o += ')';
}
template <class T>
void dbg(std::string& o, const std::optional<T>& v) {
  dbg_maybe(o, v);
}
template <class T>
void dbg(std::string& o, const OptionalBox<T>& v) {
  dbg_maybe(o, v);
}
void dbg(std::string& o, const OptionalText& v) { dbg_maybe(o, v); }
// Elements go back through the overload set, so nested types work: a vector of an empty and a set
// optional comparator prints as [None, Some(NumericLt)].
template <class T>
void dbg(std::string& o, const std::vector<T>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ", ";
    dbg(o, v[i]);
  }
  o += ']';
}
// Prints order, collation and nulls order as a tuple, for example (Asc, None, Some(Last)).
void dbg(std::string& o, const SortKeySpec& v) {
  o += '(';
  dbg(o, std::get<0>(v));
  o += ", ";
  dbg(o, std::get<1>(v));
  o += ", ";
  dbg(o, std::get<2>(v));
  o += ')';
}
void dbg(std::string& o, const ViewCursor& v) {
  o += '(';
  dbg(o, v.first);
  o += ", ";
  dbg(o, v.second);
  o += ')';
}

// Fields named after C++ keywords carry a trailing underscore in code only.
std::string_view field_label(const char* name) {
  std::string_view n(name);
  // Drops one trailing underscore, so default_ prints as default; a leading one, as in _p1, stays.
  // The result is a view into the given name, not a copy.
  if (!n.empty() && n.back() == '_') n.remove_suffix(1);
  return n;
}

}  // namespace

// A moved-from instruction is a Noop and never comes here.
template <class T>
void Insn::destroy_as() noexcept {
  if constexpr (detail::kInsnBoxed<T>) {
    delete held<T>();
  } else {
    held<T>()->~T();
  }
}

// Expects raw storage: whatever this instruction held must already be ended. A boxed struct gets
// its own heap copy, so two instructions never own the same box, though shared pointers inside it
// still point at the same objects.
template <class T>
void Insn::copy_as(const Insn& o) {
  if constexpr (detail::kInsnBoxed<T>) {
    const T* from = o.held<T>();
    ::new (static_cast<void*>(storage_)) void*(from ? new T(*from) : nullptr);
  } else {
    ::new (static_cast<void*>(storage_)) T(*o.held<T>());
  }
}

// Only the inline kinds that cannot move as bytes come here.
template <class T>
void Insn::move_as(Insn& o) noexcept {
  // For a boxed kind the body is empty. The switch in move_from names every kind, so this must
  // compile for all of them, but boxed ones have their pointer moved as bytes before the switch is
  // reached.
  if constexpr (!detail::kInsnBoxed<T>) ::new (static_cast<void*>(storage_)) T(std::move(*o.held<T>()));
}

#define QUARN_INSN_DESTROY_CASE(N, Name) \
  case N: destroy_as<insn::Name>(); break;
void Insn::destroy() noexcept {
  // Leaves the tag unchanged, so after this call the storage must be refilled or the tag reset
  // before the instruction is used or destroyed again.
  if (detail::kInsnTraitTable[tag_] & detail::kEndsTrivially) return;
  switch (tag_) { QUARN_INSN_LIST(QUARN_INSN_DESTROY_CASE) }
}
#undef QUARN_INSN_DESTROY_CASE

#define QUARN_INSN_COPY_CASE(N, Name) \
  case N: copy_as<insn::Name>(o); break;
void Insn::copy_from(const Insn& o) {
  switch (o.tag_) { QUARN_INSN_LIST(QUARN_INSN_COPY_CASE) }
  // Set last, once the struct exists: if the copy throws, no tag claims a struct that was never
  // built.
  tag_ = o.tag_;
}
#undef QUARN_INSN_COPY_CASE

#define QUARN_INSN_MOVE_CASE(N, Name) \
  case N: move_as<insn::Name>(o); break;
// The source is left a Noop, which ends trivially: a list of moved-from
// instructions (the room a fitted program was built in) is cleared without
// a call for each.
void Insn::move_from(Insn&& o) noexcept {
  // This instruction must hold nothing that still needs ending, since its storage is overwritten
  // without a destroy.
  tag_ = o.tag_;
  const uint8_t traits = detail::kInsnTraitTable[tag_];
  if (traits & detail::kMovesAsBytes) {
    copy_bytes(o);
  } else {
    switch (tag_) { QUARN_INSN_LIST(QUARN_INSN_MOVE_CASE) }
    // Runs while the source still has its old tag, because destroy() chooses the destructor by
    // that tag; a Savepoint's moved-from string is ended here.
    o.destroy();
  }
  // After a byte copy both instructions hold the same owning pointer, and retagging the source is
  // what prevents a second delete. Trivially ending kinds keep their tag, so a moved-from Integer
  // still reads as an Integer.
  if (!(traits & detail::kEndsTrivially)) o.tag_ = insn::Noop::kNumber;
}
#undef QUARN_INSN_MOVE_CASE

Insn::Insn(const Insn& o) { copy_from(o); }
Insn& Insn::operator=(const Insn& o) {
  if (this != &o) {
    Insn copy(o);  // a throwing copy leaves this instruction as it was
    // Nothing from here on can throw, so the gap between ending the old struct and taking over the
    // copy is never seen by a caller.
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}
Insn& Insn::operator=(Insn&& o) noexcept {
  // Without this check, a self-move would end the struct and then read from it.
  if (this == &o) return *this;
  // Programs are packed by moving instructions over emptied ones: the
  // common kinds end and move without a call or a dispatch.
  if (!(detail::kInsnTraitTable[tag_] & detail::kEndsTrivially)) destroy();
  const uint8_t traits = detail::kInsnTraitTable[o.tag_];
  if (traits & detail::kMovesAsBytes) [[likely]] {
    copy_bytes(o);
    if (!(traits & detail::kEndsTrivially)) o.tag_ = insn::Noop::kNumber;
    return *this;
  }
  move_from(std::move(o));
  return *this;
}

// Declared noreturn, so get() needs no result after calling it. Asking for Goto on an Integer
// reports "Insn: asked for Goto of a Integer".
void Insn::wrong_alternative(size_t wanted) const {
  // Callers dispatch on index() first; reaching here is a bug in this
  // library, never an effect of input.
  invariant_broken(fmt::format("Insn: asked for {} of a {}", insn_name_by_number(wanted), insn_name_by_number(tag_)));
}

// Accepts any number, giving "?" from 205 upward; insn_name can skip the bounds check because a
// tag only comes from a struct's own number.
const char* insn_name_by_number(size_t n) { return n < kInsnCount ? kInsnNames[n] : "?"; }
const char* insn_name(const Insn& i) { return kInsnNames[i.index()]; }

// An Integer with value 5 and dest 3 prints as "Integer { value: 5, dest: 3 }". The first field
// opens the brace and later ones add commas; an instruction without fields never clears the flag
// and so gets no braces.
std::string insn_debug(const Insn& i) {
  return visit(
      [](const auto& s) {
        std::string out = s.kName;
        bool first = true;
        s.visit_fields([&](const char* name, const auto& value) {
          out += first ? " { " : ", ";
          first = false;
          out += field_label(name);
          out += ": ";
          dbg(out, value);
        });
        if (!first) out += " }";
        return out;
      },
      i);
}

}  // namespace quarn_core::vdbe
