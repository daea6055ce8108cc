/*
 * Turns one instruction of a prepared program into a row of an EXPLAIN listing: opcode name,
 * operands p1 to p5 and a short comment. insn_to_row creates the row, hands it to a visitor
 * together with the program, and visit picks the overload for the instruction's type, which fills
 * the row in place. The overloads return nothing, so a failed lookup is parked in the visitor and
 * insn_to_row turns it into the result once the visit is over. The two functions after it build on
 * that row: one appends a caller's comment, the other lays the row out as one line of text.
 */
#include "quarn_core/vdbe/explain.h"

#include <set>

#include <fmt/format.h>

#include "quarn_core/value.h"

namespace quarn_core::vdbe {

// Selects by instruction number, so the three cases set the listed spelling without touching
// insn_name, which names all other instructions. A caller that matches on listed names must expect
// the spellings given here.
const char* explain_opcode_name(const Insn& insn) {
  switch (insn.index()) {
    case insn::PageCount::kNumber: return "Pagecount";
    case insn::HashGraceLoadPartition::kNumber: return "HashGraceLoadPart";
    case insn::HashGraceAdvancePartition::kNumber: return "HashGraceAdvPart";
    default: break;
  }
  return insn_name(insn);
}

namespace {

// Gives a jump target as the number a listing shows. The overloads use it for the operand and
// again in the comment, so both show the same address.
int64_t T(const BranchOffset& b) { return b.explain_number(); }
int64_t I(size_t v) { return static_cast<int64_t>(v); }
// An absent register is listed as 0, which in the operand column looks the same as register 0.
// Where the difference matters it has to be read from the comment, as with Null: dest 5 without an
// end gives p3 0 and "r[5]=NULL", with end 7 it gives p3 7 and "r[5..7]=NULL".
int64_t opt(const std::optional<size_t>& v) { return v ? static_cast<int64_t>(*v) : 0; }
Value text(std::string s) { return Value::text(std::move(s)); }

// Starts with a space so that it can be appended directly to other text, and is empty when there
// is no payload register. The end is inclusive: first 10 and n 3 give " payload=r[10]..r[12]". The
// sum is made in signed numbers, so first 0 with n 0 prints r[-1] instead of wrapping round to a
// huge register number.
std::string payload_suffix(std::optional<size_t> first, size_t n) {
  if (!first) return "";
  return fmt::format(" payload=r[{}]..r[{}]", *first, static_cast<int64_t>(*first) + static_cast<int64_t>(n) - 1);
}

// The visitor behind insn_to_row, made anew for one instruction and one row. An instruction type
// without an overload here would not compile in visit, so a new instruction needs its listing
// added to this class.
class RowMaker {
 public:
  // Collects the cursors opened as ephemeral tables, automatic indexes or duplicates, so that
  // cursor_name can mark them. The whole program is scanned, since the instruction being listed
  // says nothing about how its cursor was opened. For a duplicate it is the new cursor that is
  // marked, not the original.
  RowMaker(const PreparedProgram& p, ExplainRow& r) : p_(p), r_(r) {
    for (const Insn& i : p.insns) {
      if (auto* e = get_if<insn::OpenEphemeral>(&i)) eph_.insert(e->cursor_id);
      if (auto* a = get_if<insn::OpenAutoindex>(&i)) eph_.insert(a->cursor_id);
      if (auto* d = get_if<insn::OpenDup>(&i)) eph_.insert(d->new_cursor_id);
    }
  }
  // The first failure of the visit. Code that sets it checks that it is still empty, so a later
  // failure does not hide the first. After a failure an overload may go on with empty names; that
  // is harmless because insn_to_row drops the row.
  std::optional<TolveError> error;

  // Replaces the comment and p5 on each call, with an empty comment and 0 when they are not given.
  // Text written to the comment directly must therefore come after this call. It leaves p4 alone,
  // so p4 may be set before or after.
  void set(int64_t p1, int64_t p2, int64_t p3, std::string comment = "", int64_t p5 = 0) {
    r_.p1 = p1;
    r_.p2 = p2;
    r_.p3 = p3;
    r_.p5 = p5;
    r_.comment = std::move(comment);
  }
  // Separate from set because p4 holds a Value rather than a number; an overload that does not
  // call it leaves the row's initial p4 in place.
  void p4(Value v) { r_.p4 = std::move(v); }

  // Looks the cursor up in the program's table. With three entries the ids 0 to 2 are found, while
  // 3 records an error and gives null, so callers must test the pointer before using it. The
  // pointer refers into the program and is not owned.
  const CursorRefEntry* entry(size_t c) {
    if (c < p_.cursor_ref.size()) return &p_.cursor_ref[c];
    if (!error) error = TolveError::internal(fmt::format("cursor id {} is not in the program's cursor table", c));
    return nullptr;
  }
  // Wraps the name of a cursor found by the constructor's scan: a cursor on t is listed as "t", or
  // as "ephemeral(t)" if it was opened that way. An unknown id gives an empty string, with the
  // error already recorded by entry.
  std::string cursor_name(size_t c) {
    const CursorRefEntry* e = entry(c);
    if (!e) return "";
    std::string base = e->type.name();
    return eph_.contains(c) ? fmt::format("ephemeral({})", base) : base;
  }
  // Empty in two cases: an unknown id, which is an error, and a known cursor without a key, which
  // is not. A key with an index says "index", any other key says "table".
  std::string kind_word(size_t c) {
    const CursorRefEntry* e = entry(c);
    if (!e || !e->key) return "";
    return e->key->index ? "index" : "table";
  }
  // Longer form for comments where the bare name would not be enough: cursor 2 on index ix gives
  // "cursor 2 for index ix", and a cursor without a key just "cursor 2". An unknown id also yields
  // the short form, but entry has then recorded the error that discards the row.
  std::string cursor_label(size_t c) {
    const CursorRefEntry* e = entry(c);
    if (e && e->key) return fmt::format("cursor {} for {} {}", c, kind_word(c), cursor_name(c));
    return fmt::format("cursor {}", c);
  }
  // Finds a column's name by the kind of cursor. A position past the end is treated in two ways:
  // for tables and materialized views it falls through to "column 7", while for indexes and
  // virtual tables it records an error and the listing of the instruction fails.
  std::string column_label(size_t c, size_t n) {
    const CursorRefEntry* e = entry(c);
    if (!e) return "";
    const auto& v = e->type.v;
    std::optional<std::string> name;
    // The range test is part of the condition, so a position past the end skips this branch. The
    // later branches cannot match either, since the variant holds one kind at a time, and the name
    // stays unset.
    if (auto* t = std::get_if<CursorType::BTreeTable>(&v); t && t->table && n < t->table->columns.size()) {
      name = t->table->columns[n].name;
    } else if (auto* m = std::get_if<CursorType::MaterializedView>(&v); m && m->table && n < m->table->columns.size()) {
      name = m->table->columns[n].name;
    } else if (auto* ix = std::get_if<CursorType::BTreeIndex>(&v); ix && ix->index) {
      if (n >= ix->index->columns.size()) {
        if (!error) error = TolveError::internal("column index out of bounds");
        return "";
      }
      name = ix->index->columns[n].name;
    } else if (auto* vt = std::get_if<CursorType::VirtualTable>(&v)) {
      if (n >= vt->body->columns.size()) {
        if (!error) error = TolveError::internal("column index out of bounds");
        return "";
      }
      name = vt->body->columns[n];
    }
    // Reached without a name by a cursor kind not handled above, a table column past the end, or a
    // column that has no name. All of them get the positional label.
    return name ? *name : fmt::format("column {}", n);
  }

  // ---- one overload per instruction, in number order
  void operator()(const insn::Init& i) { set(0, T(i.target_pc), 0, fmt::format("Start at {}", T(i.target_pc))); }
  // Writes the comment shared by Null and BeginSubrtn, which put their registers in different
  // operands: p2 and p3 for Null, p1 and p2 for BeginSubrtn. It must run after set, which would
  // otherwise clear the text again.
  template <class N>
  void null_like(const N& i) {
    r_.comment = i.dest_end ? fmt::format("r[{}..{}]=NULL", i.dest, *i.dest_end) : fmt::format("r[{}]=NULL", i.dest);
  }
  void operator()(const insn::Null& i) {
    set(0, I(i.dest), opt(i.dest_end));
    null_like(i);
  }
  void operator()(const insn::BeginSubrtn& i) {
    set(I(i.dest), opt(i.dest_end), 0);
    null_like(i);
  }
  void operator()(const insn::NullRow& i) {
    set(I(i.cursor_id), 0, 0, fmt::format("Set cursor {} to a (pseudo) NULL row", i.cursor_id));
  }
  // Lists the operands in reading order, left, right, destination: lhs 1, rhs 2 and dest 3 with
  // "+" give p1 1, p2 2, p3 3 and "r[3]=r[1]+r[2]". The shifts, Concat, And and Or do not go
  // through here because they list the right operand first.
  void binop(size_t lhs, size_t rhs, size_t dest, const char* op) {
    set(I(lhs), I(rhs), I(dest), fmt::format("r[{}]=r[{}]{}r[{}]", dest, lhs, op, rhs));
  }
  void operator()(const insn::Add& i) { binop(i.lhs, i.rhs, i.dest, "+"); }
  void operator()(const insn::Subtract& i) { binop(i.lhs, i.rhs, i.dest, "-"); }
  void operator()(const insn::Multiply& i) { binop(i.lhs, i.rhs, i.dest, "*"); }
  // The destination is an input too: it keeps the larger of its own value and the source, so the
  // comment names it twice.
  void operator()(const insn::MemMax& i) {
    set(I(i.dest_reg), I(i.src_reg), 0, fmt::format("r[{}]=Max(r[{}],r[{}])", i.dest_reg, i.dest_reg, i.src_reg));
  }
  void operator()(const insn::Divide& i) { binop(i.lhs, i.rhs, i.dest, "/"); }
  // Compares two register ranges of equal length. Both ends are inclusive: starts 1 and 5 with
  // count 3 give "r[1..3]==r[5..7]". The number in p4 is that count, followed by one collation
  // name for each key_info entry.
  void operator()(const insn::Compare& i) {
    std::vector<std::string> names;
    for (const auto& k : i.key_info) names.push_back(collation_name(k.collation));
    set(I(i.start_reg_a), I(i.start_reg_b), I(i.count),
        fmt::format("r[{}..{}]==r[{}..{}]", i.start_reg_a, I(i.start_reg_a) + I(i.count) - 1, i.start_reg_b,
                    I(i.start_reg_b) + I(i.count) - 1));
    p4(text(fmt::format("k({}, {})", i.count, fmt::join(names, ", "))));
  }
  void operator()(const insn::BitAnd& i) { binop(i.lhs, i.rhs, i.dest, "&"); }
  void operator()(const insn::BitOr& i) { binop(i.lhs, i.rhs, i.dest, "|"); }
  void operator()(const insn::BitNot& i) { set(I(i.reg), I(i.dest), 0, fmt::format("r[{}]=~r[{}]", i.dest, i.reg)); }
  // The result takes three registers in a row, so dest 4 is listed as r[4..6], although p2 shows
  // just the first of them.
  void operator()(const insn::Checkpoint& i) {
    set(I(i.database), I(i.dest), 0, fmt::format("r[{}..{}]=checkpoint(db[{}])", i.dest, i.dest + 2, i.database));
  }
  void operator()(const insn::Remainder& i) { binop(i.lhs, i.rhs, i.dest, "%"); }
  // The three operands are all jump targets, in the order less, equal, greater. None of them is a
  // register.
  void operator()(const insn::Jump& i) { set(T(i.target_pc_lt), T(i.target_pc_eq), T(i.target_pc_gt)); }
  void operator()(const insn::Move& i) {
    set(I(i.source_reg), I(i.dest_reg), I(i.count),
        fmt::format("r[{}..{}]=r[{}..{}]", i.dest_reg, I(i.dest_reg) + I(i.count) - 1, i.source_reg,
                    I(i.source_reg) + I(i.count) - 1));
  }
  // The register is reduced only when the jump is taken: reg 2, decrement 1 and target 9 read
  // "r[2]>0 -> r[2]-=1, goto 9".
  void operator()(const insn::IfPos& i) {
    set(I(i.reg), T(i.target_pc), I(i.decrement_by),
        fmt::format("r[{}]>0 -> r[{}]-={}, goto {}", i.reg, i.reg, i.decrement_by, T(i.target_pc)));
  }
  void operator()(const insn::NotNull& i) {
    set(I(i.reg), T(i.target_pc), 0, fmt::format("r[{}]!=NULL -> goto {}", i.reg, T(i.target_pc)));
  }
  // The six comparisons are separate types with the same field names, so a template serves them
  // and only the operator text differs. The jump target goes to p3, after the two compared
  // registers.
  template <class C>
  void cmp(const C& i, const char* op) {
    set(I(i.lhs), I(i.rhs), T(i.target_pc), fmt::format("if r[{}]{}r[{}] goto {}", i.lhs, op, i.rhs, T(i.target_pc)));
    // p4 is filled only for a comparison that carries a collation of its own; otherwise it keeps
    // the row's initial value.
    if (i.collation) p4(text(collation_name(*i.collation)));
  }
  void operator()(const insn::Eq& i) { cmp(i, "=="); }
  // Cursor, target and first key register use up the three main operands, so the number of keys
  // moves to p5. FilterAdd has no jump target and can show the same number in p3.
  void operator()(const insn::Filter& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.key_reg),
        fmt::format("if !bloom_filter(r[{}..{}]) goto {}", i.key_reg, i.key_reg + i.num_keys, T(i.target_pc)),
        I(i.num_keys));
  }
  void operator()(const insn::FilterAdd& i) {
    set(I(i.cursor_id), I(i.key_reg), I(i.num_keys),
        fmt::format("bloom_filter_add(r[{}..{}])", i.key_reg, i.key_reg + i.num_keys));
  }
  void operator()(const insn::Ne& i) { cmp(i, "!="); }
  void operator()(const insn::Lt& i) { cmp(i, "<"); }
  void operator()(const insn::Le& i) { cmp(i, "<="); }
  void operator()(const insn::Gt& i) { cmp(i, ">"); }
  void operator()(const insn::Ge& i) { cmp(i, ">="); }
  // p3 is 1 when a NULL in the register also takes the jump and 0 when it does not. The comment
  // leaves this out, so p3 is the place to see it; the same holds for IfNot.
  void operator()(const insn::If& i) {
    set(I(i.reg), T(i.target_pc), i.jump_if_null, fmt::format("if r[{}] goto {}", i.reg, T(i.target_pc)));
  }
  void operator()(const insn::IfNot& i) {
    set(I(i.reg), T(i.target_pc), i.jump_if_null, fmt::format("if !r[{}] goto {}", i.reg, T(i.target_pc)));
  }
  void operator()(const insn::OpenRead& i) {
    const std::string kind = kind_word(i.cursor_id);
    const std::string name = cursor_name(i.cursor_id);
    set(I(i.cursor_id), i.root_page, I(i.db), fmt::format("{}={}, root={}, iDb={}", kind, name, i.root_page, i.db));
    // The pointer is tested again because an unknown cursor id has not stopped the overload: the
    // two lookups above have only recorded the error and returned empty strings.
    if (const CursorRefEntry* e = entry(i.cursor_id)) p4(text(e->type.get_explain_description()));
  }
  void operator()(const insn::VOpen& i) {
    set(I(i.cursor_id), 0, 0, fmt::format("{} {}", kind_word(i.cursor_id), cursor_name(i.cursor_id)));
  }
  // The table and module names are register numbers here, which the instruction reads as text when
  // it runs. The comment therefore says something like "table=3, module=2" and not the names
  // themselves.
  void operator()(const insn::VCreate& i) {
    set(I(i.table_name), I(i.module_name), opt(i.args_reg),
        fmt::format("table={}, module={}", i.table_name, i.module_name));
  }
  void operator()(const insn::VFilter& i) { set(I(i.cursor_id), T(i.pc_if_empty), I(i.arg_count)); }
  void operator()(const insn::VColumn& i) { set(I(i.cursor_id), I(i.column), I(i.dest)); }
  // arg_count registers are handed to the module, starting at start_reg: 4 from register 6 give
  // "args=r[6..9]". The first two are the rowids, which is why the instruction fails at run time
  // with fewer than two. p5 holds the conflict action.
  void operator()(const insn::VUpdate& i) {
    set(I(i.cursor_id), I(i.arg_count), I(i.start_reg),
        fmt::format("args=r[{}..{}]", i.start_reg, I(i.start_reg) + I(i.arg_count) - 1), i.conflict_action);
  }
  void operator()(const insn::VNext& i) { set(I(i.cursor_id), T(i.pc_if_next), 0); }
  void operator()(const insn::VDestroy& i) {
    set(I(i.db), 0, 0);
    p4(text(i.table_name));
  }
  void operator()(const insn::VBegin& i) { set(I(i.cursor_id), 0, 0); }
  void operator()(const insn::VRename& i) { set(I(i.cursor_id), I(i.new_name_reg), 0); }
  void operator()(const insn::OpenPseudo& i) {
    set(I(i.cursor_id), I(i.content_reg), I(i.num_fields),
        fmt::format("{} columns in r[{}]", i.num_fields, i.content_reg));
  }
  void operator()(const insn::Rewind& i) {
    set(I(i.cursor_id), T(i.pc_if_empty), 0,
        fmt::format("Rewind {} {}", kind_word(i.cursor_id), cursor_name(i.cursor_id)));
  }
  void operator()(const insn::Last& i) { set(I(i.cursor_id), T(i.pc_if_empty), 0); }
  // Joins the cursor's and the column's label, for instance "r[4]=t.a", or "r[4]=t.column 7" for a
  // table column without a known name. Both labels look the cursor up, but a bad id is recorded
  // once, as the first error is kept.
  void operator()(const insn::Column& i) {
    // p5 0x80: only the value's NULL-ness is read.
    set(I(i.cursor_id), I(i.column), I(i.dest),
        fmt::format("r[{}]={}.{}", i.dest, cursor_name(i.cursor_id), column_label(i.cursor_id, i.column)),
        i.null_only ? 0x80 : 0);
    if (i.default_) p4(*i.default_);
  }
  void operator()(const insn::ColumnHasField& i) {
    set(I(i.cursor_id), I(i.column), T(i.target_pc),
        fmt::format("if cursor {} record has field {} goto {}", i.cursor_id, i.column, T(i.target_pc)));
  }
  void operator()(const insn::TypeCheck& i) { set(I(i.start_reg), I(i.count), i.check_generated); }
  void operator()(const insn::ArrayEncode& i) {
    set(I(i.reg), 0, 0,
        fmt::format("{}.{} ({})", i.table_name ? *i.table_name : "", i.col_name ? *i.col_name : "",
                    i.element_type ? *i.element_type : ""));
  }
  void operator()(const insn::ArrayDecode& i) { set(I(i.reg), 0, 0); }
  void operator()(const insn::ArrayElement& i) { set(I(i.array_reg), I(i.index_reg), I(i.dest)); }
  void operator()(const insn::ArrayLength& i) { set(I(i.reg), I(i.dest), 0); }
  void operator()(const insn::MakeArray& i) { set(I(i.start_reg), I(i.count), I(i.dest)); }
  void operator()(const insn::MakeArrayDynamic& i) { set(I(i.start_reg), I(i.count_reg), I(i.dest)); }
  void operator()(const insn::StructField& i) { set(I(i.src_reg), I(i.field_index), I(i.dest)); }
  void operator()(const insn::UnionPack& i) { set(I(i.value_reg), I(i.dest), i.tag_index); }
  void operator()(const insn::UnionTag& i) { set(I(i.src_reg), I(i.dest), 0); }
  void operator()(const insn::UnionExtract& i) { set(I(i.src_reg), I(i.dest), i.expected_tag); }
  void operator()(const insn::RegCopyOffset& i) { set(I(i.src), I(i.base), I(i.offset_reg)); }
  void operator()(const insn::ArrayConcat& i) { set(I(i.lhs), I(i.rhs), I(i.dest)); }
  // Four registers are involved and p1 to p3 hold three of them, so the register of the new value
  // is found only in the comment. ArraySlice does the same with its end register.
  void operator()(const insn::ArraySetElement& i) {
    set(I(i.array_reg), I(i.index_reg), I(i.dest), fmt::format("r[{}]", i.value_reg));
  }
  void operator()(const insn::ArraySlice& i) {
    set(I(i.array_reg), I(i.start_reg), I(i.dest), fmt::format("end_reg=r[{}]", i.end_reg));
  }
  void operator()(const insn::MakeRecord& i) {
    // Last register of the range, inclusive: start 5 and count 3 give 7. The result is cut to 16
    // bits, so start 0 with count 0 would be listed as 65535, not as -1.
    const uint16_t last = static_cast<uint16_t>(i.start_reg + i.count - 1);
    set(i.start_reg, i.count, i.dest_reg,
        fmt::format("r[{}]=mkrec(r[{}..{}]){}", i.dest_reg, i.start_reg, last,
                    i.index_name ? fmt::format("; for {}", *i.index_name) : std::string()));
  }
  // One column is shown as a single register and several as an inclusive range: start 3 gives
  // "output=r[3]" for count 1 and "output=r[3..5]" for count 3.
  void operator()(const insn::ResultRow& i) {
    set(I(i.start_reg), I(i.count), 0,
        i.count == 1 ? fmt::format("output=r[{}]", i.start_reg)
                     : fmt::format("output=r[{}..{}]", i.start_reg, I(i.start_reg) + I(i.count) - 1));
  }
  void operator()(const insn::Next& i) { set(I(i.cursor_id), T(i.pc_if_next), 0); }
  void operator()(const insn::Prev& i) { set(I(i.cursor_id), T(i.pc_if_prev), 0); }
  // The conflict action is listed one higher than its enumerator, so that 0 stays free to mean
  // that none was given: an action with the value 0 appears as p2 1.
  void operator()(const insn::Halt& i) {
    set(I(i.err_code), i.on_error ? static_cast<int64_t>(*i.on_error) + 1 : 0, opt(i.description_reg));
    p4(text(i.description));
  }
  void operator()(const insn::HaltIfNull& i) {
    set(I(i.err_code), 0, I(i.target_reg));
    p4(text(i.description));
  }
  void operator()(const insn::Transaction& i) {
    set(I(i.db), static_cast<int64_t>(i.tx_mode), i.schema_cookie,
        fmt::format("iDb={} tx_mode={}", i.db, debug(i.tx_mode)));
  }
  void operator()(const insn::AutoCommit& i) {
    set(i.auto_commit, i.rollback, 0, fmt::format("auto_commit={}, rollback={}", i.auto_commit, i.rollback));
  }
  void operator()(const insn::Savepoint& i) {
    set(0, 0, 0, fmt::format("op={}, name={}", debug(i.op), i.name));
    p4(text(i.name));
  }
  void operator()(const insn::Goto& i) { set(0, T(i.target_pc), 0); }
  void operator()(const insn::Gosub& i) { set(I(i.return_reg), T(i.target_pc), 0); }
  void operator()(const insn::Return& i) { set(I(i.return_reg), 0, i.can_fallthrough); }
  // Lists a subprogram by its SQL text, which needs the prepared form of it. If that cannot be
  // had, the error is recorded and the overload returns before set; the unfinished row never
  // leaves insn_to_row.
  void operator()(const insn::Program& i) {
    auto sub = i.program.prepared_program();
    if (!sub) {
      if (!error) error = sub.error();
      return;
    }
    // A reference into the prepared subprogram, which sub keeps within reach until the end of the
    // overload. Below, p1 shows only the first parameter register and p3 their number. The empty
    // case is tested first because front() on an empty list is undefined.
    const std::string& sql = (*sub)->sql;
    set(i.param_registers.empty() ? 0 : I(i.param_registers.front()), T(i.ignore_jump_target),
        I(i.param_registers.size()), fmt::format("subprogram={}", sql));
    p4(text(sql));
  }
  void operator()(const insn::ResetCount&) { set(0, 0, 0); }
  // The value itself is p1, whereas Int64 leaves p1 at 0 and carries its value in p4. A reader of
  // the listing has to look in a different column for the two.
  void operator()(const insn::Integer& i) { set(i.value, I(i.dest), 0, fmt::format("r[{}]={}", i.dest, i.value)); }
  // The comment is formatted through Value and not by fmt, so the number reads the same there as
  // wherever the engine prints that value as text.
  void operator()(const insn::Real& i) {
    set(0, I(i.dest), 0, fmt::format("r[{}]={}", i.dest, Value::real(i.value).to_string()));
    p4(Value::real(i.value));
  }
  void operator()(const insn::RealAffinity& i) { set(I(i.register_), 0, 0); }
  void operator()(const insn::String8& i) {
    set(0, I(i.dest), 0, fmt::format("r[{}]='{}'", i.dest, i.value));
    p4(text(i.value));
  }
  // The bytes need not be valid UTF-8, so the comment shows a lossy rendering with the length in
  // bytes, while p4 keeps the blob unchanged.
  void operator()(const insn::Blob& i) {
    set(0, I(i.dest), 0, fmt::format("r[{}]={} (len={})", i.dest, types::utf8_lossy(std::span<const uint8_t>(i.value)), i.value.size()));
    p4(Value::blob(i.value));
  }
  void operator()(const insn::RowData& i) { set(I(i.cursor_id), I(i.dest), 0, fmt::format("r[{}] = data", i.dest)); }
  void operator()(const insn::RowId& i) {
    set(I(i.cursor_id), I(i.dest), 0, fmt::format("r[{}]={}.rowid", i.dest, cursor_name(i.cursor_id)));
  }
  void operator()(const insn::IdxRowId& i) {
    set(I(i.cursor_id), I(i.dest), 0, fmt::format("r[{}]={}.rowid", i.dest, cursor_label(i.cursor_id)));
  }
  void operator()(const insn::SeekRowid& i) {
    set(I(i.cursor_id), I(i.src_reg), T(i.target_pc),
        fmt::format("if (r[{}]!={}.rowid) goto {}", i.src_reg, cursor_label(i.cursor_id), T(i.target_pc)));
  }
  void operator()(const insn::SeekEnd& i) { set(I(i.cursor_id), 0, 0); }
  void operator()(const insn::DeferredSeek& i) { set(I(i.index_cursor_id), I(i.table_cursor_id), 0); }
  // Shared by the Seek and Idx comparison instructions, which carry the same fields; which
  // comparison is meant can be seen only from the opcode. Start 4 with 2 registers gives
  // "key=[4..5]".
  template <class S>
  void seek(const S& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.start_reg),
        fmt::format("key=[{}..{}]", i.start_reg, I(i.start_reg) + I(i.num_regs) - 1));
  }
  void operator()(const insn::SeekGE& i) { seek(i); }
  void operator()(const insn::SeekGT& i) { seek(i); }
  void operator()(const insn::IdxInsert& i) {
    set(I(i.cursor_id), I(i.record_reg), opt(i.unpacked_start), fmt::format("key=r[{}]", i.record_reg), i.flags.bits);
  }
  void operator()(const insn::SeekLE& i) { seek(i); }
  void operator()(const insn::SeekLT& i) { seek(i); }
  void operator()(const insn::IdxGE& i) { seek(i); }
  void operator()(const insn::IdxGT& i) { seek(i); }
  void operator()(const insn::IdxLE& i) { seek(i); }
  void operator()(const insn::IdxLT& i) { seek(i); }
  void operator()(const insn::DecrJumpZero& i) {
    set(I(i.reg), T(i.target_pc), 0, fmt::format("if (--r[{}]==0) goto {}", i.reg, T(i.target_pc)));
  }
  void operator()(const insn::AggStep& i) {
    set(0, I(i.col), I(i.acc_reg), fmt::format("accum=r[{}] step(r[{}])", i.acc_reg, i.col));
    p4(text(i.func.as_str()));
  }
  void operator()(const insn::AggFinal& i) {
    set(0, I(i.register_), 0, fmt::format("accum=r[{}]", i.register_));
    p4(text(i.func.as_str()));
  }
  void operator()(const insn::AggValue& i) {
    set(0, I(i.acc_reg), I(i.dest_reg), fmt::format("accum=r[{}] dest=r[{}]", i.acc_reg, i.dest_reg));
    p4(text(i.func.as_str()));
  }
  // Describes the sort keys in p4 by number and then one part for each key: "-" for descending,
  // the collation or "B" if none is set, then " NF" or " NL" when the place of NULLs was stated. A
  // descending key with NULLs last, followed by a plain one, gives "k(2,-B NL,B)".
  void operator()(const insn::SorterOpen& i) {
    std::vector<std::string> parts;
    for (const auto& [order, coll, nulls] : i.order_collations_nulls) {
      std::string part = order == SortOrder::Desc ? "-" : "";
      part += coll ? collation_name(*coll) : "B";
      if (nulls) part += *nulls == NullsOrder::First ? " NF" : " NL";
      parts.push_back(std::move(part));
    }
    set(I(i.cursor_id), I(i.columns), 0,
        fmt::format("cursor={}{}", i.cursor_id, i.distinct ? " distinct" : ""));
    p4(text(fmt::format("k({},{})", i.order_collations_nulls.size(), fmt::join(parts, ","))));
  }
  void operator()(const insn::SorterInsert& i) {
    set(I(i.cursor_id), I(i.record_reg), 0, fmt::format("key=r[{}]", i.record_reg));
    p4(Value::integer(0));
  }
  // The length of the key does not fit beside cursor, target and start register, so it goes to p4,
  // as text. SorterCompare lists its register count the same way.
  void operator()(const insn::SorterTopCheck& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.start_reg),
        fmt::format("key=[{}..{}] kept only if it sorts before the last of cursor {}", i.start_reg,
                    I(i.start_reg) + I(i.count) - 1, i.cursor_id));
    p4(text(std::to_string(i.count)));
  }
  void operator()(const insn::SorterCompare& i) {
    set(I(i.cursor_id), T(i.pc_when_nonequal), I(i.sorted_record_reg));
    p4(text(std::to_string(i.num_regs)));
  }
  void operator()(const insn::SorterSort& i) { set(I(i.cursor_id), T(i.pc_if_empty), 0); }
  void operator()(const insn::SorterData& i) {
    set(I(i.cursor_id), I(i.dest_reg), I(i.pseudo_cursor), fmt::format("r[{}]=data", i.dest_reg));
  }
  void operator()(const insn::SorterNext& i) { set(I(i.cursor_id), T(i.pc_if_next), 0); }
  void operator()(const insn::RowSetAdd& i) { set(I(i.rowset_reg), I(i.value_reg), 0); }
  void operator()(const insn::RowSetRead& i) { set(I(i.rowset_reg), T(i.pc_if_empty), I(i.dest_reg)); }
  void operator()(const insn::RowSetTest& i) {
    set(I(i.rowset_reg), T(i.pc_if_found), I(i.value_reg));
    p4(text(std::to_string(i.batch)));
  }
  // The argument count decides the form: none gives "func()", one names a single register, and 3
  // from register 4 give "func(r[4..6])". Zero needs its own branch, as start_reg + n - 1 would
  // name a register before the first.
  void operator()(const insn::Function& i) {
    const size_t n = i.func.arg_count;
    std::string c = n == 0   ? fmt::format("r[{}]=func()", i.dest)
                    : n == 1 ? fmt::format("r[{}]=func(r[{}])", i.dest, i.start_reg)
                             : fmt::format("r[{}]=func(r[{}..{}])", i.dest, i.start_reg, i.start_reg + n - 1);
    set(i.constant_mask, I(i.start_reg), I(i.dest), std::move(c));
    // Null when the function is not a built-in scalar one, hence the test before it is read. LIKE
    // is listed with its argument count, so the two-argument form reads "like(2)" and the one with
    // an escape character "like(3)".
    const auto* sf = i.func.func.get_if<functions::ScalarFunc>();
    if (sf && *sf == functions::ScalarFunc::Like) {
      p4(text(fmt::format("like({})", n)));
    } else {
      p4(text(i.func.func.to_string()));
    }
  }
  void operator()(const insn::Cast& i) {
    set(I(i.reg), 0, 0, fmt::format("affinity(r[{}]={})", i.reg, debug(i.affinity)));
  }
  void operator()(const insn::InitCoroutine& i) {
    set(I(i.yield_reg), T(i.jump_on_definition), T(i.start_offset));
  }
  void operator()(const insn::EndCoroutine& i) { set(I(i.yield_reg), 0, 0); }
  void operator()(const insn::Yield& i) { set(I(i.yield_reg), T(i.end_offset), 0); }
  void operator()(const insn::Insert& i) {
    set(I(i.cursor), I(i.record_reg), I(i.key_reg), fmt::format("intkey=r[{}] data=r[{}]", i.key_reg, i.record_reg),
        i.flag.bits);
    p4(text(i.table_name));
  }
  void operator()(const insn::Int64& i) {
    set(0, I(i.out_reg), 0, fmt::format("r[{}]={}", i.out_reg, i.value));
    p4(Value::integer(i.value));
  }
  void operator()(const insn::Delete& i) {
    set(I(i.cursor_id), 0, 0);
    p4(text(i.table_name));
  }
  // The empty string stands only to reach the last parameter of set: p5 tells whether a key
  // without a matching entry is an error.
  void operator()(const insn::IdxDelete& i) {
    set(I(i.cursor_id), I(i.start_reg), I(i.num_regs), "", i.raise_error_if_no_matching_entry);
  }
  void operator()(const insn::NewRowid& i) {
    set(I(i.cursor), I(i.rowid_reg), I(i.prev_largest_reg), fmt::format("r[{}]=rowid", i.rowid_reg));
  }
  // The target is optional, and p2 is 0 without one. Its conversion can fail, unlike the number T
  // gives, so a failure is recorded and the overload returns before the row is filled.
  void operator()(const insn::MustBeInt& i) {
    int64_t p2 = 0;
    if (i.target_pc) {
      auto a = i.target_pc->as_offset_int();
      if (!a) {
        if (!error) error = a.error();
        return;
      }
      p2 = *a;
    }
    set(I(i.reg), p2, 0);
  }
  void operator()(const insn::SoftNull& i) { set(I(i.reg), 0, 0); }
  // With num_regs 0 the key is the single register record_reg, otherwise a range: 8 with 2
  // registers gives "key=r[8..9]". p4 repeats the count, which keeps 0 apart from 1, listed as
  // r[8..8].
  void operator()(const insn::NoConflict& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.record_reg),
        i.num_regs == 0 ? fmt::format("key=r[{}]", i.record_reg)
                        : fmt::format("key=r[{}..{}]", i.record_reg, i.record_reg + i.num_regs - 1));
    p4(text(std::to_string(i.num_regs)));
  }
  void operator()(const insn::NotExists& i) { set(I(i.cursor), T(i.target_pc), I(i.rowid_reg)); }
  // The comment holds the whole rule: limit 10 and offset 5 combine to 15, a negative offset
  // counts as 0, and a limit of 0 or less gives -1.
  void operator()(const insn::OffsetLimit& i) {
    set(I(i.limit_reg), I(i.combined_reg), I(i.offset_reg),
        fmt::format("if r[{}]>0 then r[{}]=r[{}]+max(0,r[{}]) else r[{}]=(-1)", i.limit_reg, i.combined_reg,
                    i.limit_reg, i.offset_reg, i.combined_reg));
  }
  // p2 takes only the number inside the root page value, while the comment prints its full text
  // form.
  void operator()(const insn::OpenWrite& i) {
    set(I(i.cursor_id), i.root_page.n, I(i.db), fmt::format("root={}; iDb={}", i.root_page.to_string(), i.db));
  }
  // The comment names the first pair of registers only; how many more are copied has to be read
  // from p3.
  void operator()(const insn::Copy& i) {
    set(I(i.src_reg), I(i.dst_reg), I(i.extra_amount), fmt::format("r[{}]=r[{}]", i.dst_reg, i.src_reg));
  }
  void operator()(const insn::CreateBtree& i) {
    set(I(i.db), I(i.root), i.flags, fmt::format("r[{}]=root iDb={} flags={}", i.root, i.db, i.flags));
  }
  void operator()(const insn::IndexMethodCreate& i) { set(I(i.db), I(i.cursor_id), 0); }
  void operator()(const insn::IndexMethodDestroy& i) { set(I(i.db), I(i.cursor_id), 0); }
  void operator()(const insn::IndexMethodOptimize& i) { set(I(i.db), I(i.cursor_id), 0); }
  void operator()(const insn::IndexMethodQuery& i) { set(I(i.db), I(i.cursor_id), I(i.start_reg)); }
  void operator()(const insn::ClearBtree& i) { set(i.root, I(i.db), 0, fmt::format("root={} iDb={}", i.root, i.db)); }
  void operator()(const insn::Destroy& i) {
    set(i.root, I(i.former_root_reg), I(i.is_temp),
        fmt::format("root iDb={} former_root={} is_temp={}", i.db, i.former_root_reg, i.is_temp));
  }
  void operator()(const insn::ResetSorter& i) { set(I(i.cursor_id), 0, 0, fmt::format("cursor={}", i.cursor_id)); }
  // Common form for instructions that act on a named schema object: the name stands in the comment
  // after the action and alone in p4, where it can be read without parsing.
  void named(size_t db, const std::string& name, const char* what) {
    set(I(db), 0, 0, fmt::format("{} {}", what, name));
    p4(text(name));
  }
  void operator()(const insn::DropTable& i) { named(i.db, i.table_name, "DROP TABLE"); }
  void operator()(const insn::DropView& i) { named(i.db, i.view_name, "DROP VIEW"); }
  void operator()(const insn::DropIndex&) {
    // The index's name comes from the catalog object, which the listing
    // does not look into; the instruction is listed without it.
    set(0, 0, 0, "DROP INDEX");
  }
  void operator()(const insn::DropTrigger& i) { named(i.db, i.trigger_name, "DROP TRIGGER"); }
  void operator()(const insn::DropType& i) { named(i.db, i.type_name, "DROP TYPE"); }
  void operator()(const insn::AddSequence& i) { named(i.db, i.name, "ADD SEQUENCE"); }
  void operator()(const insn::DropSequence& i) { named(i.db, i.seq_name, "DROP SEQUENCE"); }
  void operator()(const insn::SequenceBeginInnerTx& i) {
    set(I(i.db), I(i.path_kind_reg), I(i.saved_outer_reg),
        fmt::format("r[{}] = path; r[{}] = saved outer mv_tx", i.path_kind_reg, i.saved_outer_reg));
    p4(Value());
  }
  // The register that receives the outcome is a fourth one, so it is listed in p4 as an integer;
  // the comment gives the meaning of the two values it can hold.
  void operator()(const insn::SequenceCommitInnerTx& i) {
    set(I(i.db), I(i.path_kind_reg), I(i.saved_outer_reg),
        fmt::format("commit inner tx; r[{}] = 0=Ok | 1=ConflictRetry", i.status_reg));
    p4(Value::integer(I(i.status_reg)));
  }
  void operator()(const insn::SequenceComputeNext& i) {
    set(I(i.db), I(i.seq_name_reg), I(i.out_value_reg),
        fmt::format("r[{}] = next(r[{}], is_called=r[{}], empty=r[{}])", i.out_value_reg, i.in_value_reg,
                    i.in_is_called_reg, i.was_empty_reg));
    p4(Value());
  }
  void operator()(const insn::SetSequenceCurrval& i) {
    set(0, I(i.seq_name_reg), I(i.value_reg), fmt::format("currval(r[{}]) = r[{}]", i.seq_name_reg, i.value_reg));
    p4(Value());
  }
  void operator()(const insn::SequenceTrackAllocation& i) {
    set(I(i.db), I(i.seq_name_reg), I(i.value_reg),
        fmt::format("track sequence allocation r[{}] = r[{}]", i.seq_name_reg, i.value_reg));
    p4(Value());
  }
  // Differs from SequenceTrackAllocation by one more register, the saved outer transaction, which
  // appears in the comment and in no operand.
  void operator()(const insn::SequenceRegisterAllocation& i) {
    set(I(i.db), I(i.seq_name_reg), I(i.value_reg),
        fmt::format("register allocation r[{}] = r[{}] against outer mv_tx r[{}]", i.seq_name_reg, i.value_reg,
                    i.saved_outer_reg));
    p4(Value());
  }
  void operator()(const insn::AddType& i) {
    set(I(i.db), 0, 0, "ADD TYPE");
    p4(text(i.sql));
  }
  void operator()(const insn::Close& i) { set(I(i.cursor_id), 0, 0); }
  void operator()(const insn::IsNull& i) {
    set(I(i.reg), T(i.target_pc), 0, fmt::format("if (r[{}]==NULL) goto {}", i.reg, T(i.target_pc)));
  }
  void operator()(const insn::CollSeq& i) {
    set(opt(i.reg), 0, 0, fmt::format("collation={}", collation_name(i.collation)));
    p4(text(collation_name(i.collation)));
  }
  // An instruction without a filter is listed with the word NULL, in the comment as well as in p4,
  // where it is text and not an SQL NULL.
  void operator()(const insn::ParseSchema& i) {
    std::string w = i.where_clause.value_or("NULL");
    set(I(i.db), 0, 0, w);
    p4(text(w));
  }
  // Only the number of cursors is listed, in p5; which views they belong to is not shown.
  void operator()(const insn::PopulateMaterializedViews& i) {
    set(0, 0, 0, "", I(i.cursors.size()));
    p4(Value());
  }
  // The right operand comes first: lhs 1, rhs 2 and dest 3 give p1 2, p2 1, p3 3, while the
  // comment keeps the usual order, "r[3]=r[1] >> r[2]". ShiftLeft, Concat, And and Or follow the
  // same order, the reverse of binop.
  void operator()(const insn::ShiftRight& i) {
    set(I(i.rhs), I(i.lhs), I(i.dest), fmt::format("r[{}]=r[{}] >> r[{}]", i.dest, i.lhs, i.rhs));
  }
  void operator()(const insn::ShiftLeft& i) {
    set(I(i.rhs), I(i.lhs), I(i.dest), fmt::format("r[{}]=r[{}] << r[{}]", i.dest, i.lhs, i.rhs));
  }
  void operator()(const insn::AddImm& i) {
    set(I(i.register_), i.value, 0, fmt::format("r[{}]=r[{}]+{}", i.register_, i.register_, i.value));
  }
  void operator()(const insn::Variable& i) {
    set(I(i.index), I(i.dest), 0, fmt::format("r[{}]=parameter({})", i.dest, i.index));
  }
  // The destination sits between the two inputs, in p2. It becomes NULL if either input is NULL
  // and 0 otherwise.
  void operator()(const insn::ZeroOrNull& i) {
    set(I(i.rg1), I(i.dest), I(i.rg2),
        fmt::format("((r[{}]=NULL)|(r[{}]=NULL)) ? r[{}]=NULL : r[{}]=0", i.rg1, i.rg2, i.dest, i.dest));
  }
  void operator()(const insn::Not& i) { set(I(i.reg), I(i.dest), 0, fmt::format("r[{}]=!r[{}]", i.dest, i.reg)); }
  // p3 is the result for a NULL input and p5 tells whether the answer is inverted. The casts to
  // int make the comment print 0 or 1, matching the operands, where a bool would print as a word.
  void operator()(const insn::IsTrue& i) {
    set(I(i.reg), I(i.dest), i.null_value,
        fmt::format("r[{}] = IsTrue(r[{}], null={}, invert={})", i.dest, i.reg, int(i.null_value), int(i.invert)),
        i.invert);
  }
  void operator()(const insn::Concat& i) {
    set(I(i.rhs), I(i.lhs), I(i.dest), fmt::format("r[{}]=r[{}] + r[{}]", i.dest, i.lhs, i.rhs));
  }
  void operator()(const insn::And& i) {
    set(I(i.rhs), I(i.lhs), I(i.dest), fmt::format("r[{}]=(r[{}] && r[{}])", i.dest, i.lhs, i.rhs));
  }
  void operator()(const insn::Or& i) {
    set(I(i.rhs), I(i.lhs), I(i.dest), fmt::format("r[{}]=(r[{}] || r[{}])", i.dest, i.lhs, i.rhs));
  }
  void operator()(const insn::Noop&) { set(0, 0, 0); }
  void operator()(const insn::PageCount& i) { set(I(i.db), I(i.dest), 0); }
  void operator()(const insn::ReadCookie& i) { set(I(i.db), I(i.dest), static_cast<int64_t>(i.cookie)); }
  void operator()(const insn::SetCookie& i) { set(I(i.db), static_cast<int64_t>(i.cookie), i.value, "", i.p5); }
  void operator()(const insn::OpenEphemeral& i) {
    set(I(i.cursor_id), i.is_table, 0, fmt::format("cursor={} is_table={}", i.cursor_id, i.is_table));
  }
  void operator()(const insn::OpenAutoindex& i) { set(I(i.cursor_id), 0, 0, fmt::format("cursor={}", i.cursor_id)); }
  void operator()(const insn::OpenDup& i) {
    set(I(i.new_cursor_id), I(i.original_cursor_id), 0,
        fmt::format("new_cursor={}, original_cursor={}", i.new_cursor_id, i.original_cursor_id));
  }
  void operator()(const insn::Once& i) {
    set(T(i.target_pc_when_reentered), 0, 0, fmt::format("goto {}", T(i.target_pc_when_reentered)));
  }
  void operator()(const insn::Found& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.record_reg), fmt::format("if found goto {}", T(i.target_pc)));
  }
  void operator()(const insn::NotFound& i) {
    set(I(i.cursor_id), T(i.target_pc), I(i.record_reg), fmt::format("if not found goto {}", T(i.target_pc)));
  }
  void operator()(const insn::Affinity& i) {
    // Each affinity character becomes a string of its own so that join can put separators between
    // them: the characters B and D are listed as "B, D", in register order.
    std::vector<std::string> letters;
    for (char c : i.affinities) letters.emplace_back(1, c);
    set(I(i.start_reg), I(i.count), 0,
        fmt::format("r[{}..{}] = {}", i.start_reg, i.start_reg + i.count, fmt::join(letters, ", ")));
  }
  // The flag is turned round for the listing: p3 is 0 for an exact count and 1 for one that need
  // not be exact.
  void operator()(const insn::Count& i) { set(I(i.cursor_id), I(i.target_reg), i.exact ? 0 : 1); }
  void operator()(const insn::IntegrityCk& i) {
    set(I(i.max_errors), 0, 0,
        fmt::format("db={} roots=[{}] dropped_roots=[{}] message_register={}", i.db, fmt::join(i.roots, ", "),
                    fmt::join(i.dropped_roots, ", "), i.message_register));
  }
  void operator()(const insn::RenameTable& i) { set(0, 0, 0, fmt::format("rename_table({}, {})", i.from, i.to)); }
  void operator()(const insn::DropColumn& i) {
    set(0, 0, 0, fmt::format("drop_column({}, {})", i.table, i.column_index));
  }
  // The new column's definition is not listed; a fixed text stands in its place. The doubled
  // braces are how fmt prints a single one, which AlterColumn below does not need because it
  // passes the text as an argument.
  void operator()(const insn::AddColumn& i) {
    set(0, 0, 0, fmt::format("add_column({}, Column {{ .. }})", i.table));
  }
  void operator()(const insn::AlterColumn& i) {
    set(0, 0, 0, fmt::format("alter_column({}, {}, {}, {})", i.table, i.column_index, "ColumnDefinition { .. }",
                             i.rename));
  }
  void operator()(const insn::MaxPgcnt& i) {
    set(I(i.db), I(i.dest), I(i.new_max), fmt::format("r[{}]=max_page_count(db[{}],{})", i.dest, i.db, i.new_max));
  }
  // Without a new mode the instruction only asks, giving "r[1]=journal_mode(db[0])" and no p4.
  // With one, the mode is quoted in the comment, "r[1]=journal_mode(db[0],'wal')", and repeated in
  // p4.
  void operator()(const insn::JournalMode& i) {
    set(I(i.db), I(i.dest), 0,
        fmt::format("r[{}]=journal_mode(db[{}]{})", i.dest, i.db,
                    i.new_mode ? fmt::format(",'{}'", *i.new_mode) : std::string()));
    if (i.new_mode) p4(text(*i.new_mode));
  }
  void operator()(const insn::IfNeg& i) {
    set(I(i.reg), T(i.target_pc), 0, fmt::format("if (r[{}] < 0) goto {}", i.reg, T(i.target_pc)));
  }
  void operator()(const insn::Sequence& i) { set(I(i.cursor_id), I(i.target_reg), 0); }
  void operator()(const insn::SequenceTest& i) { set(I(i.cursor_id), T(i.target_pc), I(i.value_reg)); }
  void operator()(const insn::Explain& i) {
    set(I(i.p1), opt(i.p2), 0);
    p4(text(i.detail));
  }
  // The counter first, as sqlite3 lists them.
  void operator()(const insn::FkCounter& i) { set(i.deferred, i.increment_value, 0); }
  void operator()(const insn::FkIfZero& i) { set(i.deferred, T(i.target_pc), 0); }
  void operator()(const insn::FkCheck& i) { set(i.deferred, 0, 0); }
  // An instruction without its data is listed by opcode alone, with the row's initial operands.
  // Otherwise p4 carries what does not fit in p1 to p3, such as "r=[1] budget=4096
  // payload=r[10]..r[12]", where the number in brackets is the hash table's id and not a register.
  void operator()(const insn::HashBuild& i) {
    if (!i.data) return;
    const auto& d = *i.data;
    set(I(d.cursor_id), I(d.key_start_reg), I(d.num_keys));
    p4(text(fmt::format("r=[{}] budget={}{}", d.hash_table_id, d.mem_budget,
                        payload_suffix(d.payload_start_reg, d.num_payload))));
  }
  void operator()(const insn::HashDistinct& i) {
    if (!i.data) return;
    const auto& d = *i.data;
    set(I(d.hash_table_id), I(d.key_start_reg), I(d.num_keys));
    p4(text(fmt::format("jmp={}", T(d.target_pc))));
  }
  void operator()(const insn::HashBuildFinalize& i) { set(I(i.hash_table_id), 0, 0); }
  // In p4 the destination register is followed by the jump target, not by a value: "r[7]=20
  // payload=r[8]..r[9]" means destination 7, target 20 and two payload registers. The last
  // register is cut to 16 bits, unlike in payload_suffix.
  void operator()(const insn::HashProbe& i) {
    set(i.hash_table_id, i.key_start_reg, i.num_keys);
    std::string suffix;
    if (i.payload_dest_reg) {
      suffix = fmt::format(" payload=r[{}]..r[{}]", *i.payload_dest_reg,
                           static_cast<uint16_t>(*i.payload_dest_reg + i.num_payload - 1));
    }
    p4(text(fmt::format("r[{}]={}{}", i.dest_reg, T(i.target_pc), suffix)));
  }
  // p4 is always set here: it is an empty text without a payload, and with one it keeps the
  // leading space of the suffix.
  void operator()(const insn::HashNext& i) {
    set(I(i.hash_table_id), I(i.dest_reg), T(i.target_pc));
    p4(text(payload_suffix(i.payload_dest_reg, i.num_payload)));
  }
  void operator()(const insn::HashClose& i) { set(I(i.hash_table_id), 0, 0); }
  void operator()(const insn::HashClear& i) { set(I(i.hash_table_id), 0, 0); }
  void operator()(const insn::HashMarkMatched& i) { set(I(i.hash_table_id), 0, 0); }
  void operator()(const insn::HashResetMatched& i) { set(I(i.hash_table_id), 0, 0); }
  template <class H>
  void unmatched(const H& i) {
    set(I(i.hash_table_id), I(i.dest_reg), T(i.target_pc),
        fmt::format("hash_table_id={}{}", i.hash_table_id, payload_suffix(i.payload_dest_reg, i.num_payload)));
  }
  void operator()(const insn::HashScanUnmatched& i) { unmatched(i); }
  void operator()(const insn::HashNextUnmatched& i) { unmatched(i); }
  template <class H>
  void grace(const H& i) {
    set(i.hash_table_id, 0, T(i.target_pc), fmt::format("hash_table_id={}", i.hash_table_id));
  }
  void operator()(const insn::HashGraceInit& i) { grace(i); }
  void operator()(const insn::HashGraceLoadPartition& i) { grace(i); }
  // Has more fields than the other grace instructions, so the number of keys shows only through
  // the register range in the comment, and the register for the probe's rowid is named there too.
  void operator()(const insn::HashGraceNextProbe& i) {
    set(i.hash_table_id, i.key_start_reg, T(i.target_pc),
        fmt::format("hash_table_id={} keys=r[{}]..r[{}] probe_rowid_dest=r[{}]", i.hash_table_id, i.key_start_reg,
                    static_cast<uint16_t>(i.key_start_reg + i.num_keys - 1), i.probe_rowid_dest));
  }
  void operator()(const insn::HashGraceAdvancePartition& i) { grace(i); }
  void operator()(const insn::VacuumInto& i) {
    set(0, 0, 0, fmt::format("schema={}, dest={}", i.schema_name, i.dest_path));
    p4(text(i.dest_path));
  }
  void operator()(const insn::Vacuum& i) {
    set(I(i.db), 0, 0, fmt::format("db={}", i.db));
    p4(Value());
  }
  void operator()(const insn::InitCdcVersion& i) {
    set(0, 0, 0,
        fmt::format("ensure quarn_cdc_version({}, {}); set cdc={}", i.cdc_table_name, to_string(i.version),
                    i.cdc_mode));
    p4(text(fmt::format("{}={}", i.cdc_table_name, to_string(i.version))));
  }

 private:
  // References, not copies: the program and the row must outlive the visitor, and the row changes
  // while the visit runs.
  const PreparedProgram& p_;
  ExplainRow& r_;
  std::set<size_t> eph_;
};

}  // namespace

// The row is complete only if no error was recorded, so the check has to come after visit. A
// caller gets either a full row or the first error, never a row with empty names in it.
Result<ExplainRow> insn_to_row(const PreparedProgram& program, const Insn& insn) {
  ExplainRow row;
  row.opcode = explain_opcode_name(insn);
  RowMaker m(program, row);
  visit(m, insn);
  if (m.error) return Err(std::move(*m.error));
  return row;
}

// A null manual_comment leaves the row as it is. Otherwise the text is appended after "; ", also
// when the instruction has no comment of its own, in which case the result starts with the
// separator.
Result<ExplainRow> insn_to_row_with_comment(const PreparedProgram& program, const Insn& insn,
                                            const std::string* manual_comment) {
  ExplainRow row = QTRY(insn_to_row(program, insn));
  if (manual_comment) row.comment = fmt::format("{}; {}", row.comment, *manual_comment);
  return row;
}

Result<std::string> insn_to_str(const PreparedProgram& program, uint32_t addr, const Insn& insn,
                                std::string_view indent, const std::string* manual_comment) {
  ExplainRow r = QTRY(insn_to_row_with_comment(program, insn, manual_comment));
  // The widths are minimums: a longer value is printed in full and pushes the rest of its line to
  // the right. Indent and opcode are joined first so that they share one column of 17, which keeps
  // the operands aligned for nested instructions as long as both fit.
  return fmt::format("{:<4}  {:<17}  {:<4}  {:<4}  {:<4}  {:<13}  {:<2}  {}", addr,
                     fmt::format("{}{}", indent, r.opcode), r.p1, r.p2, r.p3, r.p4.to_string(), r.p5, r.comment);
}

}  // namespace quarn_core::vdbe
