#include "quarn_core/vdbe/builder.h"

#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarn_common/thread_slot.h"
#include "quarn_core/connection.h"
#include "quarn_core/log.h"
#include "quarn_core/vdbe/explain.h"
#include "quarn_core/vdbe/jump_threading.h"

namespace quarn_core::vdbe {

Result<size_t> DmlColumnContext::to_column_reg(size_t column) const {
  if (!registers.empty()) {
    if (column >= registers.size()) {
      return Err(TolveError::internal(fmt::format("column {} is outside the written row", column)));
    }
    return registers[column];
  }
  if (rowid_alias_column == column) return rowid_reg;
  if (!offsets) return base_reg + column;
  if (column >= offsets->size()) return Err(TolveError::internal(fmt::format("column {} has no offset", column)));
  return base_reg + (*offsets)[column];
}

namespace {

// The instruction room and cursor list of one dropped program, kept by its
// thread for the next program built there: a statement prepared, run and
// dropped on every call allocated both each time, the instructions' block
// one too large for the allocator's per-thread caches. A room past
// kMaxSpareInsns goes back to the allocator.
struct SpareRooms {
  std::vector<Insn> insns;
  std::vector<CursorRefEntry> cursor_ref;
  std::vector<std::string> result_column_names;
  std::vector<std::optional<std::string>> result_column_decltypes;
  std::string sql;
};
constexpr size_t kMaxSpareInsns = 512;
constexpr size_t kMaxSpareText = 4096;
constexpr size_t kMaxSpareEntries = 64;

// Hands `v`, emptied, to `spare` when that holds less room and `v` is no
// larger than `most`. A smaller room gives way: kept, a short program's
// exact room would turn away every later one that could serve.
template <class T>
void keep_room(std::vector<T>& v, std::vector<T>& spare, size_t most) {
  if (v.capacity() == 0 || v.capacity() > most || spare.capacity() >= v.capacity()) return;
  v.clear();
  spare = std::move(v);
}

// The room kept in `spare`, if it holds at least `least`.
template <class T>
void take_room(std::vector<T>& v, std::vector<T>& spare, size_t least) {
  if (spare.capacity() >= least && v.capacity() == 0) v = std::exchange(spare, {});
}

// A program may be kept for many runs (the memory store keeps its
// multi-row inserts prepared), holding all that while the room its vectors
// doubled into: a 260-instruction insert held 512 slots. Room left over
// past kMaxIdleRoomBytes is handed back; less is not worth the copy.
constexpr size_t kMaxIdleRoomBytes = 2048;
template <class T>
void trim_room(std::vector<T>& v) {
  if ((v.capacity() - v.size()) * sizeof(T) > kMaxIdleRoomBytes) v.shrink_to_fit();
}

// The instructions, a program's largest part, are held in a block of their
// own size when the room built into (64 at the least) leaves more than a
// few slots idle. The room built into goes to the thread's next program, as
// a dropped program's does, so that only the fitted block is new. The
// other lists' bound (2048 bytes) left a program of 22 to 63 instructions,
// most point reads and writes, holding 64 slots: up to 2 KB idle a kept
// statement, a fifth of what a point read holds after a run. The copy costs
// such a prepare 2 to 5% more instructions (fewer than 22 were fitted
// before too). Fitted when more than `max_idle` entries are idle; the
// room built into goes to the thread's spare `room` (if no larger than
// `most`).
template <class T>
void fit_room(std::vector<T>& v, std::vector<T> SpareRooms::*room, size_t max_idle, size_t most) {
  if (v.capacity() - v.size() <= max_idle) return;
  std::vector<T> fitted(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  if (auto* spare = quarn_common::thread_slot<SpareRooms>()) keep_room(v, spare->*room, most);
  v = std::move(fitted);
}
void fit_insns(std::vector<Insn>& insns) { fit_room(insns, &SpareRooms::insns, 4, kMaxSpareInsns); }

// The cursor list likewise: the builder's room holds four entries (or
// what a larger program left), and a point read names one or two cursors,
// so that a kept statement held two or more idle entries of 80 bytes.
void fit_cursor_ref(std::vector<CursorRefEntry>& refs) {
  fit_room(refs, &SpareRooms::cursor_ref, 1, kMaxSpareEntries);
}

// One block of a T the thread freed last, for its next T.
template <class T>
struct SpareBlock {
  T* block = nullptr;
  SpareBlock() = default;
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;
  ~SpareBlock() {
    if (block) std::allocator<T>{}.deallocate(block, 1);
  }
};

// Allocates one T at a time from the thread's spare block of a T: a program
// and its shared count, made in one block for every statement prepared and
// freed when it is dropped, reuse the block the last dropped one left.
template <class T>
struct RecycledAlloc {
  using value_type = T;
  RecycledAlloc() = default;
  template <class U>
  RecycledAlloc(const RecycledAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    if (auto* spare = quarn_common::thread_slot<SpareBlock<T>>(); n == 1 && spare && spare->block) {
      return std::exchange(spare->block, nullptr);
    }
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (auto* spare = quarn_common::thread_slot<SpareBlock<T>>(); n == 1 && spare && !spare->block) {
      spare->block = p;
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const RecycledAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace

struct ProgramBuilder::SpareLists {
  std::vector<Label> labels;
  std::vector<Span> spans;
};

struct ProgramBuilder::Rare {
  struct SharedRead {
    size_t cursor_id;
    int64_t root;
    size_t db;
    bool index;
  };
  struct SharedReads {
    size_t level;                   // the nested level of the sibling subqueries
    std::vector<SharedRead> free;   // cursors of finished subqueries
    std::vector<SharedRead> taken;  // cursors of the one being compiled
  };
  std::unordered_map<size_t, size_t> table_cursor_overrides;
  std::unordered_map<size_t, TableRowRegisters> table_row_registers;
  // Cookies of the databases past the main one (the epilogue is given the
  // main database's).
  std::map<size_t, uint32_t> write_schema_cookies;
  std::map<size_t, uint32_t> read_schema_cookies;
  std::optional<SharedReads> shared_reads;
  std::unordered_map<size_t, size_t> subquery_result_regs;
  std::unordered_map<size_t, Subroutine> result_subroutines;
  std::unordered_map<size_t, Subroutine> in_subroutines;
  std::unordered_map<size_t, HashBuildSignature> hash_build_signatures;
};

ProgramBuilder::Rare& ProgramBuilder::rare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

ProgramBuilder::ProgramBuilder(ProgramBuilder&&) noexcept = default;
ProgramBuilder& ProgramBuilder::operator=(ProgramBuilder&&) noexcept = default;
ProgramBuilder::~ProgramBuilder() = default;

PreparedProgram::~PreparedProgram() {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>()) {
    keep_room(insns, spare->insns, kMaxSpareInsns);
    keep_room(cursor_ref, spare->cursor_ref, kMaxSpareEntries);
    if (sql.capacity() <= kMaxSpareText && spare->sql.capacity() < sql.capacity()) spare->sql = std::move(sql);
  }
}

Result<ResultColumnList> ResultColumnList::pack(const std::vector<std::string>& names,
                                                const std::vector<std::optional<std::string>>& decltypes) {
  ResultColumnList out;
  const size_t n = names.size();
  if (n == 0) return out;
  size_t chars = 0;
  for (size_t i = 0; i < n; ++i) {
    chars += names[i].size();
    if (i < decltypes.size() && decltypes[i]) chars += decltypes[i]->size();
  }
  if (chars >= kNone || n >= kNone) return Err(TolveError(TolveError::Kind::TooBig));
  const size_t words = 1 + 2 * n;
  out.block_.reset(new uint32_t[words + (chars + sizeof(uint32_t) - 1) / sizeof(uint32_t)]);
  uint32_t* w = out.block_.get();
  char* at = reinterpret_cast<char*>(w + words);
  w[0] = uint32_t(n);
  uint32_t end = 0;
  auto put = [&](std::string_view t) {
    if (!t.empty()) std::memcpy(at + end, t.data(), t.size());
    end += uint32_t(t.size());
    return end;
  };
  for (size_t i = 0; i < n; ++i) w[1 + i] = put(names[i]);
  for (size_t i = 0; i < n; ++i) {
    const bool has = i < decltypes.size() && decltypes[i];
    w[1 + n + i] = has ? put(*decltypes[i]) : end | kNone;
  }
  return out;
}

std::vector<std::string> ResultColumnList::names() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back(name(i));
  return out;
}

std::string statement_text(std::string_view text) {
  std::string out;
  if (auto* spare = quarn_common::thread_slot<SpareRooms>(); spare && spare->sql.capacity() >= text.size()) {
    out = std::exchange(spare->sql, {});
  }
  out.assign(text);
  return out;
}

void ProgramBuilder::reserve_result_columns() {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>()) {
    take_room(result_column_names_, spare->result_column_names, 4);
    take_room(result_column_decltypes_, spare->result_column_decltypes, 4);
  }
  result_column_names_.reserve(4);
  result_column_decltypes_.reserve(4);
}

ProgramBuilder::ProgramBuilder(QueryMode mode, ProgramBuilderOpts opts, std::shared_ptr<const Trigger> trigger,
                               bool is_subprogram)
    : query_mode_(mode),
      trigger_(std::move(trigger)),
      flags_(kStmtJournalPossible | kStmtJournalRequired | kReadonly | (is_subprogram ? kIsSubprogram : 0)) {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>()) {
    take_room(insns_, spare->insns, opts.approx_num_insns);
    take_room(cursor_ref_, spare->cursor_ref, opts.num_cursors);
  }
  if (auto* spare = quarn_common::thread_slot<SpareLists>()) {
    take_room(labels_, spare->labels, opts.approx_num_labels);
    take_room(constant_spans_, spare->spans, 0);
  }
  extend(opts);
}

void ProgramBuilder::extend(const ProgramBuilderOpts& opts) {
  insns_.reserve(insns_.size() + opts.approx_num_insns);
  cursor_ref_.reserve(cursor_ref_.size() + opts.num_cursors);
  labels_.reserve(labels_.size() + opts.approx_num_labels);
}

// ---- emission

namespace {

// The kinds whose emission makes the program a writer, three of them
// (Transaction, MaxPgcnt, Program) only by their operands: most
// instructions are none of them, told so by one table read.
constexpr std::array<bool, kInsnCount> kMayWrite = [] {
  std::array<bool, kInsnCount> t{};
  for (size_t n : {
       insn::Checkpoint::kNumber, insn::VCreate::kNumber, insn::VUpdate::kNumber, insn::VDestroy::kNumber,
       insn::VRename::kNumber, insn::Insert::kNumber, insn::Delete::kNumber, insn::IdxDelete::kNumber,
       insn::OpenWrite::kNumber, insn::CreateBtree::kNumber, insn::IndexMethodCreate::kNumber,
       insn::IndexMethodDestroy::kNumber, insn::IndexMethodOptimize::kNumber, insn::ClearBtree::kNumber,
       insn::Destroy::kNumber, insn::DropTable::kNumber, insn::DropView::kNumber, insn::DropIndex::kNumber,
       insn::DropTrigger::kNumber, insn::DropType::kNumber, insn::AddSequence::kNumber,
       insn::DropSequence::kNumber, insn::SequenceBeginInnerTx::kNumber, insn::SequenceCommitInnerTx::kNumber,
       insn::SequenceComputeNext::kNumber, insn::SetSequenceCurrval::kNumber,
       insn::SequenceTrackAllocation::kNumber, insn::SequenceRegisterAllocation::kNumber,
       insn::AddType::kNumber, insn::ParseSchema::kNumber, insn::PopulateMaterializedViews::kNumber,
       insn::SetCookie::kNumber, insn::RenameTable::kNumber, insn::DropColumn::kNumber,
       insn::AddColumn::kNumber, insn::AlterColumn::kNumber, insn::JournalMode::kNumber, insn::Vacuum::kNumber,
       insn::Transaction::kNumber, insn::MaxPgcnt::kNumber, insn::Program::kNumber}) {
    t[n] = true;
  }
  return t;
}();

// Whether emitting the instruction makes the program a writer.
bool writes(const Insn& insn) {
  if (!kMayWrite[insn.index()]) return false;
  switch (insn.index()) {
    case insn::Transaction::kNumber: {
      const auto m = get<insn::Transaction>(insn).tx_mode;
      return m == TransactionMode::Write || m == TransactionMode::Concurrent;
    }
    case insn::MaxPgcnt::kNumber: return get<insn::MaxPgcnt>(insn).new_max != 0;
    case insn::Program::kNumber: {
      const auto& sub = get<insn::Program>(insn).program;
      const auto* p = std::get_if<0>(&sub.v);
      return !(p && *p && (*p)->readonly);
    }
    default: return true;
  }
}

// Whether every register operand of the instruction, if the interpreter
// runs it inline, names a register of a file of `n`.
bool inline_registers_in_range(const Insn& insn, size_t n) {
  if (const auto* c = insn.get_if<insn::Column>()) return c->dest < n;
  if (const auto* r = insn.get_if<insn::RealAffinity>()) return r->register_ < n;
  if (const auto* a = insn.get_if<insn::AggStep>()) return a->acc_reg < n && a->col < n;
  return true;
}

}  // namespace

void ProgramBuilder::note_emitted() {
  const Insn& insn = insns_.back();
  if (writes(insn)) set_flag(kReadonly, false);
  if (insn.index() == insn::Function::kNumber) calls_function_ = true;
  if (const auto* r = get_if<insn::Return>(&insn); r && !r->can_fallthrough) ends_subroutine_ = true;
}

void ProgramBuilder::emit_insn(Insn insn) {
  insns_.push_back(std::move(insn));
  note_emitted();
}

void ProgramBuilder::emit_no_constant_insn(Insn insn) {
  constant_span_end_all();
  emit_insn(std::move(insn));
}

void ProgramBuilder::mark_last_insn_constant() {
  if (!constant_spans_.empty() && constant_spans_.back().end == kOpen) return;
  if (insns_.empty()) return;
  constant_spans_.push_back({insns_.size() - 1, insns_.size() - 1});
}

size_t ProgramBuilder::constant_span_start() {
  constant_spans_.push_back({insns_.size(), kOpen});
  return constant_spans_.size() - 1;
}

Result<void> ProgramBuilder::constant_span_end(size_t span) {
  if (span >= constant_spans_.size()) return Err(TolveError::internal("constant span index out of range"));
  if (constant_spans_[span].end == kOpen) constant_spans_[span].end = insns_.empty() ? 0 : insns_.size() - 1;
  return {};
}

void ProgramBuilder::constant_span_end_all() {
  for (auto& s : constant_spans_) {
    if (s.end == kOpen) s.end = insns_.empty() ? 0 : insns_.size() - 1;
  }
}

Result<const CursorRefEntry*> ProgramBuilder::cursor_entry(size_t cursor_id) const {
  if (cursor_id >= cursor_ref_.size()) return Err(TolveError::internal("cursor_id is valid"));
  return &cursor_ref_[cursor_id];
}

Result<void> ProgramBuilder::emit_column(size_t cursor_id, size_t column, size_t dest) {
  const CursorRefEntry* e = QTRY(cursor_entry(cursor_id));
  // The column's default is copied once, straight into the instruction.
  const std::optional<Value>* default_value = nullptr;
  size_t stored = column;
  const TableDesc* table = e->type.as_table();
  if (!table) {
    if (auto* mv = std::get_if<CursorType::MaterializedView>(&e->type.v)) table = mv->table.get();
  }
  if (table) {
    if (column >= table->columns.size()) return Err(TolveError::internal("column index out of bounds"));
    const TableColumnDesc& c = table->columns[column];
    if (e->type.as_table()) {
      if (!c.storage_pos) {
        return Err(TolveError::internal(
            fmt::format("emit_column called with virtual generated column index | column_index={}", column)));
      }
      stored = *c.storage_pos;
    }
    default_value = &c.default_value;
  }
  if (has_flag(kSuppressColumnDefault)) {
    set_flag(kSuppressColumnDefault, false);
    default_value = nullptr;
  }
  emit_insn(insn::Column{.cursor_id = cursor_id,
                         .column = stored,
                         .dest = dest,
                         .default_ = default_value ? OptionalBox<Value>(*default_value) : OptionalBox<Value>(),
                         .null_only = false, .lent = false});
  return {};
}

void ProgramBuilder::mark_null_only_read(size_t reg, uint32_t since) {
  if (insns_.size() <= since) return;
  if (auto* c = insns_.back().get_if<insn::Column>(); c && c->dest == reg) c->null_only = true;
}

void ProgramBuilder::mark_lent_read(size_t reg, uint32_t since) {
  if (insns_.size() <= since) return;
  if (auto* c = insns_.back().get_if<insn::Column>(); c && c->dest == reg) c->lent = true;
}

Result<void> ProgramBuilder::emit_column_or_rowid(size_t cursor_id, size_t column, size_t dest) {
  const CursorRefEntry* e = QTRY(cursor_entry(cursor_id));
  if (const TableDesc* t = e->type.as_table()) {
    if (column >= t->columns.size()) return Err(TolveError::internal("column index out of bounds"));
    if (t->columns[column].is_rowid_alias) {
      set_flag(kSuppressColumnDefault, false);
      emit_insn(insn::RowId{.cursor_id = cursor_id, .dest = dest});
      return {};
    }
  }
  return emit_column(cursor_id, column, dest);
}

void ProgramBuilder::emit_column_affinity(size_t reg, Affinity a) {
  emit_insn(insn::Affinity{.start_reg = reg, .count = 1, .affinities = std::string(1, affinity_letter(a))});
}

Result<void> ProgramBuilder::emit_column_has_field(size_t cursor_id, size_t column, BranchOffset target) {
  const CursorRefEntry* e = QTRY(cursor_entry(cursor_id));
  const TableDesc* t = e->type.as_table();
  if (!t) return Err(TolveError::internal("ColumnHasField needs a table cursor"));
  if (column >= t->columns.size() || !t->columns[column].storage_pos) {
    return Err(TolveError::internal("column index out of bounds"));
  }
  emit_insn(insn::ColumnHasField{.cursor_id = cursor_id, .column = *t->columns[column].storage_pos, .target_pc = target});
  return {};
}

void ProgramBuilder::emit_explain(std::string detail, bool is_parent) {
  if (query_mode_ != QueryMode::ExplainQueryPlan) return;
  const size_t pos = insns_.size();
  emit_insn(insn::Explain{.p1 = pos, .p2 = current_parent_explain_idx_, .detail = std::move(detail)});
  if (is_parent) current_parent_explain_idx_ = pos;
}

Result<void> ProgramBuilder::pop_current_parent_explain() {
  if (query_mode_ != QueryMode::ExplainQueryPlan || !current_parent_explain_idx_) return {};
  const size_t idx = *current_parent_explain_idx_;
  const auto* e = idx < insns_.size() ? get_if<insn::Explain>(&insns_[idx]) : nullptr;
  if (!e) return Err(TolveError::internal("current_parent_explain_idx must point to an Explain insn"));
  current_parent_explain_idx_ = e->p2;
  return {};
}

// ---- labels

BranchOffset ProgramBuilder::allocate_label() {
  labels_.push_back({});
  return BranchOffset::label(static_cast<uint32_t>(labels_.size() - 1));
}

Result<void> ProgramBuilder::preassign_label_to_next_insn(BranchOffset label) {
  if (!label.is_label() || label.raw() >= labels_.size()) {
    return Err(TolveError::internal("preassign_label_to_next_insn requires a Label, got " + label.debug()));
  }
  labels_[label.raw()] = {true, static_cast<int64_t>(insns_.size()) - 1};
  return {};
}

Result<void> ProgramBuilder::alias_label(BranchOffset label, BranchOffset anchor) {
  if (!label.is_label() || !anchor.is_label() || label.raw() >= labels_.size() || anchor.raw() >= labels_.size()) {
    return Err(TolveError::internal("alias_label requires labels"));
  }
  if (!labels_[anchor.raw()].resolved) return Err(TolveError::internal("anchor label must already be preassigned/resolved"));
  labels_[label.raw()] = labels_[anchor.raw()];
  return {};
}

// ---- cursors

size_t ProgramBuilder::_alloc_cursor_id(std::optional<CursorKey> key, CursorType type) {
  cursor_ref_.push_back({std::move(key), std::move(type)});
  return cursor_ref_.size() - 1;
}

Result<size_t> ProgramBuilder::alloc_cursor_id_keyed(CursorKey key, CursorType type) {
  for (const auto& e : cursor_ref_) {
    if (e.key && *e.key == key) return Err(TolveError::internal("duplicate cursor key"));
  }
  return _alloc_cursor_id(std::move(key), std::move(type));
}

size_t ProgramBuilder::alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type) {
  if (auto id = resolve_cursor_id_safe(key)) return *id;
  return _alloc_cursor_id(std::move(key), std::move(type));
}

size_t ProgramBuilder::alloc_cursor_index(std::optional<CursorKey> key, std::shared_ptr<const IndexDesc> index) {
  QDEBUG("alloc cursor: {} {}", key ? key->debug() : "None", false);
  // An index whose method keeps its own storage is reached through the
  // method's cursor; a backing B-tree is an ordinary index tree.
  if (index && index->schema && index->schema->index_method &&
      !index->schema->index_method->definition().is_backing_btree) {
    return _alloc_cursor_id(std::move(key),
                            CursorType{CursorType::IndexMethod{index->name, index->schema->index_method}});
  }
  return _alloc_cursor_id(std::move(key), CursorType::index(std::move(index)));
}

void ProgramBuilder::begin_shared_read_cursors() { rare().shared_reads = Rare::SharedReads{nested_level_, {}, {}}; }

void ProgramBuilder::end_shared_read_cursors() {
  if (rare_) rare_->shared_reads.reset();
}

void ProgramBuilder::shared_read_subquery_done() {
  if (!rare_ || !rare_->shared_reads || nested_level_ != rare_->shared_reads->level) return;
  auto& s = *rare_->shared_reads;
  s.free.insert(s.free.end(), s.taken.begin(), s.taken.end());
  s.taken.clear();
}

std::optional<size_t> ProgramBuilder::take_shared_read_cursor(int64_t root, size_t db, const CursorKey& key) {
  if (!rare_ || !rare_->shared_reads) return std::nullopt;
  auto& free = rare_->shared_reads->free;
  for (auto it = free.begin(); it != free.end(); ++it) {
    if (it->root != root || it->db != db || it->index != (key.index != nullptr)) continue;
    const size_t id = it->cursor_id;
    free.erase(it);
    set_cursor_key(id, key);
    return id;
  }
  return std::nullopt;
}

void ProgramBuilder::note_read_cursor(size_t cursor_id, int64_t root, size_t db, bool index) {
  if (rare_ && rare_->shared_reads) rare_->shared_reads->taken.push_back({cursor_id, root, db, index});
}

void ProgramBuilder::override_table_cursor(size_t table_reference_id, size_t cursor_id) {
  rare().table_cursor_overrides[table_reference_id] = cursor_id;
}

void ProgramBuilder::clear_table_cursor_override(size_t table_reference_id) {
  if (rare_) rare_->table_cursor_overrides.erase(table_reference_id);
}

void ProgramBuilder::set_table_row_registers(size_t table_reference_id, TableRowRegisters regs) {
  rare().table_row_registers[table_reference_id] = std::move(regs);
}

void ProgramBuilder::clear_table_row_registers(size_t table_reference_id) {
  if (rare_) rare_->table_row_registers.erase(table_reference_id);
}

const ProgramBuilder::TableRowRegisters* ProgramBuilder::table_row_registers(size_t table_reference_id) const {
  if (!rare_) return nullptr;
  auto it = rare_->table_row_registers.find(table_reference_id);
  return it == rare_->table_row_registers.end() ? nullptr : &it->second;
}

std::optional<size_t> ProgramBuilder::resolve_cursor_id_safe(const CursorKey& key) const {
  if (rare_ && !key.index && !key.is_build) {
    const auto& overrides = rare_->table_cursor_overrides;
    if (auto it = overrides.find(key.table_reference_id); it != overrides.end()) return it->second;
  }
  for (size_t i = 0; i < cursor_ref_.size(); ++i) {
    if (cursor_ref_[i].key && *cursor_ref_[i].key == key) return i;
  }
  return std::nullopt;
}

Result<size_t> ProgramBuilder::resolve_cursor_id(const CursorKey& key) const {
  if (auto id = resolve_cursor_id_safe(key)) return *id;
  return Err(TolveError::internal("Cursor not found: " + key.debug()));
}

Result<std::shared_ptr<const IndexDesc>> ProgramBuilder::resolve_index_for_cursor_id(size_t cursor_id) const {
  if (cursor_id >= cursor_ref_.size()) return Err(TolveError::internal(fmt::format("Cursor not found: {}", cursor_id)));
  const auto* ix = std::get_if<CursorType::BTreeIndex>(&cursor_ref_[cursor_id].type.v);
  if (!ix) return Err(TolveError::internal(fmt::format("Cursor is not an index: {}", cursor_id)));
  return ix->index;
}

std::optional<size_t> ProgramBuilder::resolve_any_index_cursor_id_for_table_safe(size_t table_reference_id) const {
  for (size_t i = 0; i < cursor_ref_.size(); ++i) {
    const auto& k = cursor_ref_[i].key;
    if (k && k->table_reference_id == table_reference_id && k->index) return i;
  }
  return std::nullopt;
}

Result<size_t> ProgramBuilder::resolve_any_index_cursor_id_for_table(size_t table_reference_id) const {
  if (auto id = resolve_any_index_cursor_id_for_table_safe(table_reference_id)) return *id;
  return Err(TolveError::internal(fmt::format("No index cursor found for table {}", table_reference_id)));
}

// ---- transactions and parameters

void ProgramBuilder::begin_read_on_database(size_t db, uint32_t schema_cookie) {
  if (txn_mode_ == TransactionMode::None) txn_mode_ = TransactionMode::Read;
  // The main database's cookie is the one the epilogue is given.
  if (!read_databases_.set(db) && db != 0) rare().read_schema_cookies[db] = schema_cookie;
}

void ProgramBuilder::begin_write_on_database(size_t db, uint32_t schema_cookie) {
  txn_mode_ = TransactionMode::Write;
  if (!write_databases_.set(db) && db != 0) rare().write_schema_cookies[db] = schema_cookie;
}

size_t ProgramBuilder::register_variable(const std::string& name, size_t index) {
  return name.empty() ? parameters_.push_index(index) : parameters_.push_named(index, name);
}

void ProgramBuilder::set_subquery_result_reg(size_t id, size_t reg) { rare().subquery_result_regs[id] = reg; }

void ProgramBuilder::set_result_subroutine(size_t result_reg, Subroutine s) {
  rare().result_subroutines[result_reg] = s;
}

void ProgramBuilder::set_in_subroutine(size_t cursor_id, Subroutine s) { rare().in_subroutines[cursor_id] = s; }

void ProgramBuilder::record_hash_build_signature(size_t hash_table_id, HashBuildSignature sig) {
  rare().hash_build_signatures[hash_table_id] = std::move(sig);
}

const ProgramBuilder::Subroutine* ProgramBuilder::result_subroutine(size_t result_reg) const {
  if (!rare_) return nullptr;
  auto it = rare_->result_subroutines.find(result_reg);
  return it == rare_->result_subroutines.end() ? nullptr : &it->second;
}

void ProgramBuilder::emit_result_subroutine_call(size_t result_reg) {
  if (const auto* s = result_subroutine(result_reg)) {
    emit_insn(insn::Gosub{.target_pc = s->body, .return_reg = s->return_reg});
  }
}

void ProgramBuilder::emit_in_subroutine_call(size_t cursor_id) {
  if (!rare_) return;
  if (auto it = rare_->in_subroutines.find(cursor_id); it != rare_->in_subroutines.end()) {
    emit_insn(insn::Gosub{.target_pc = it->second.body, .return_reg = it->second.return_reg});
  }
}

std::optional<size_t> ProgramBuilder::get_subquery_result_reg(size_t id) const {
  if (!rare_) return std::nullopt;
  auto it = rare_->subquery_result_regs.find(id);
  if (it == rare_->subquery_result_regs.end()) return std::nullopt;
  return it->second;
}

bool ProgramBuilder::hash_build_signature_matches(size_t hash_table_id, const HashBuildSignature& sig) const {
  if (!rare_) return false;
  auto it = rare_->hash_build_signatures.find(hash_table_id);
  return it != rare_->hash_build_signatures.end() && it->second == sig;
}

// ---- prologue, epilogue, build

void ProgramBuilder::prologue() {
  const bool sub = has_flag(kIsSubprogram);
  if (!sub && nested_level_ > 0) return;
  init_label_ = allocate_label();
  emit_insn(insn::Init{.target_pc = init_label_});
  start_offset_ = BranchOffset::offset(offset());
  if (sub) (void)preassign_label_to_next_insn(init_label_);
}

Result<void> ProgramBuilder::epilogue(uint32_t main_schema_cookie) {
  if (has_flag(kIsSubprogram)) {
    emit_insn(insn::Halt{.err_code = 0, .description = trigger_ ? "trigger" : "fk action", .on_error = std::nullopt, .description_reg = std::nullopt});
    return {};
  }
  if (nested_level_ > 0) return {};
  emit_insn(insn::Halt{.err_code = 0, .description = has_flag(kRollback) ? "rollback" : "", .on_error = std::nullopt, .description_reg = std::nullopt});
  if (!init_label_.is_label()) return Err(TolveError::internal("epilogue without a prologue"));
  QTRY_VOID(preassign_label_to_next_insn(init_label_));
  if (txn_mode_ != TransactionMode::None) {
    auto cookie = [&](size_t db, std::map<size_t, uint32_t> Rare::*recorded) -> uint32_t {
      if (db == 0) return main_schema_cookie;
      if (!rare_) return 0;
      auto it = ((*rare_).*recorded).find(db);
      return it == ((*rare_).*recorded).end() ? 0 : it->second;
    };
    write_databases_.for_each([&](size_t db) {
      emit_insn(insn::Transaction{
          .db = db, .tx_mode = txn_mode_, .schema_cookie = cookie(db, &Rare::write_schema_cookies)});
    });
    read_databases_.for_each([&](size_t db) {
      if (write_databases_.contains(db)) return;
      emit_insn(insn::Transaction{
          .db = db, .tx_mode = TransactionMode::Read, .schema_cookie = cookie(db, &Rare::read_schema_cookies)});
    });
  }
  QTRY_VOID(hoist_constants());
  emit_insn(insn::Goto{.target_pc = start_offset_});
  return {};
}

Result<void> ProgramBuilder::hoist_constants() {
  if (constant_spans_.empty()) return {};
  constant_span_end_all();
  // Only spans that merely load literals and parameters move to the
  // run-once section. Any other span can fail (abs of the smallest integer,
  // malformed JSON) and, run before the body, would fail statements whose
  // rows never reach it; it stays where it is, run once on first reach
  // behind a Once. Such a span may read what an earlier one computed (the
  // left side of BETWEEN, shared by both comparisons), so it never moves
  // ahead of its kind.
  auto loads_only = [](const Insn& i) {
    switch (i.index()) {
      case insn::Null::kNumber:
      case insn::Integer::kNumber:
      case insn::Int64::kNumber:
      case insn::Real::kNumber:
      case insn::String8::kNumber:
      case insn::Blob::kNumber:
      case insn::Variable::kNumber:
        return true;
      default:
        return false;
    }
  };
  // Positions are still those of emission here, and the spans run in
  // order: one walk over the spans finds the runs of instructions that move
  // and the spans that stay in place (each behind a Once). A span is judged
  // on reaching its first instruction not yet covered, before any of it
  // moves. The program keeps its order but for the runs that move: only
  // the instructions from the first moved one on shift, and the list of
  // spans, read once, holds the moved runs in its place.
  const size_t n = insns_.size();
  const size_t num_spans = constant_spans_.size();
  auto span_stays = [&](const Span& sp) {
    for (size_t ix = sp.start; ix <= sp.end && ix < n; ++ix) {
      if (!loads_only(insns_[ix])) return true;
    }
    return false;
  };
  // Old position of each in-place span's first instruction, and its end.
  std::vector<std::pair<size_t, size_t>> onces;
  size_t runs = 0;
  size_t moved = 0;
  size_t pos = 0;  // the first position no span has covered
  for (size_t s = 0; s < num_spans && pos < n; ++s) {
    const Span sp = constant_spans_[s];
    if (sp.end < pos) continue;
    const size_t from = std::max(pos, sp.start);
    pos = sp.end + 1;
    if (from > sp.end) continue;
    if (span_stays(sp)) {
      if (from == sp.start) onces.emplace_back(sp.start, sp.end);
      continue;
    }
    const size_t to = std::min(sp.end, n - 1);
    moved += to - from + 1;
    if (runs > 0 && constant_spans_[runs - 1].end + 1 == from) {
      constant_spans_[runs - 1].end = to;
    } else {
      constant_spans_[runs++] = {from, to};
    }
  }
  constant_spans_.resize(runs);
  if (runs == 0 && onces.empty()) return {};
  const size_t kept = n - moved + onces.size();
  // Old position to new: what stays shifts down by the moved runs before
  // it and up by the Onces at or before it; a moved one goes after the
  // rest, in order.
  auto new_position = [&](size_t old) -> size_t {
    size_t moved_before = 0;
    for (const Span& r : constant_spans_) {
      if (old < r.start) break;
      if (old <= r.end) return kept + moved_before + (old - r.start);
      moved_before += r.end - r.start + 1;
    }
    size_t onces_before = 0;
    for (const auto& o : onces) onces_before += o.first <= old ? 1 : 0;
    return old - moved_before + onces_before;
  };
  if (onces.empty()) {
    // Every instruction that stays lands at or before its old place, so
    // one forward pass packs them, behind the moved ones set aside. The
    // few a statement moves wait on the stack, not in an allocation.
    constexpr size_t kAsideInline = 8;
    alignas(Insn) std::byte inline_aside[kAsideInline * sizeof(Insn)];
    std::vector<Insn> heap_aside;
    const bool on_stack = moved <= kAsideInline;
    if (!on_stack) heap_aside.reserve(moved);
    Insn* const aside = on_stack ? reinterpret_cast<Insn*>(inline_aside) : nullptr;
    size_t set_aside = 0;
    size_t w = constant_spans_[0].start;
    for (size_t k = 0; k < runs; ++k) {
      const Span r = constant_spans_[k];
      for (size_t ix = r.start; ix <= r.end; ++ix) {
        if (on_stack) {
          ::new (static_cast<void*>(aside + set_aside++)) Insn(std::move(insns_[ix]));
        } else {
          heap_aside.push_back(std::move(insns_[ix]));
        }
      }
      const size_t next = k + 1 < runs ? constant_spans_[k + 1].start : n;
      for (size_t ix = r.end + 1; ix < next; ++ix) move_over(insns_[w++], std::move(insns_[ix]));
    }
    if (on_stack) {
      for (size_t k = 0; k < set_aside; ++k) {
        move_over(insns_[w++], std::move(aside[k]));
        aside[k].~Insn();
      }
    } else {
      for (Insn& m : heap_aside) move_over(insns_[w++], std::move(m));
    }
  } else {
    std::vector<Insn> out;
    out.reserve(n + onces.size());
    for (size_t k = 0; k < n + onces.size(); ++k) out.push_back(insn::Noop{});
    for (size_t ix = 0; ix < n; ++ix) out[new_position(ix)] = std::move(insns_[ix]);
    for (const auto& [start, span_end] : onces) {
      const BranchOffset after = allocate_label();
      labels_[after.raw()] = {true, static_cast<int64_t>(new_position(span_end))};
      out[new_position(start) - 1] = insn::Once{.target_pc_when_reentered = after};
    }
    insns_ = std::move(out);
  }

  auto translate = [&](int64_t old) -> Result<int64_t> {
    if (old < 0) return old;
    if (static_cast<size_t>(old) >= n) {
      return Err(TolveError::internal(fmt::format("instruction position {} is outside the program", old)));
    }
    return static_cast<int64_t>(new_position(static_cast<size_t>(old)));
  };
  const size_t old_labels = labels_.size() - onces.size();
  for (size_t k = 0; k < old_labels; ++k) {
    if (labels_[k].resolved) labels_[k].anchor = QTRY(translate(labels_[k].anchor));
  }
  for (auto& [addr, text] : comments_) addr = static_cast<uint32_t>(QTRY(translate(addr)));
  if (query_mode_ == QueryMode::ExplainQueryPlan) {
    if (current_parent_explain_idx_) {
      current_parent_explain_idx_ = static_cast<size_t>(QTRY(translate(*current_parent_explain_idx_)));
    }
    for (size_t k = 0; k < insns_.size(); ++k) {
      if (auto* e = get_if<insn::Explain>(&insns_[k])) {
        e->p1 = k;
        if (e->p2) e->p2 = static_cast<size_t>(QTRY(translate(*e->p2)));
      }
    }
  }
  constant_spans_.clear();
  return {};
}

Result<ProgramBuilder::Resolved> ProgramBuilder::resolve_labels() {
  Resolved out;
  // Every label operand becomes its address (`to` of it); the first one
  // that names no placed label stops the build. The walk also looks at
  // each instruction's registers, and, given `check`, tells it each final
  // address, so that the threading pass needs no walk of its own to find
  // it has nothing to do. (The registers are looked at before that pass
  // drops what no path reaches: a dropped instruction can only make the
  // answer a needless no.)
  const auto walk = [&](auto to, std::vector<const HashDistinctData*>* once, AsIsCheck* check) -> Result<void> {
    std::optional<uint32_t> unresolved;
    size_t at = 0;
    const auto fix = [&](BranchOffset& b) {
      if (unresolved) return;
      if (b.is_offset()) {
        b = BranchOffset::offset(to(b.raw()));
      } else if (!b.is_label()) {
        return;
      } else if (b.raw() >= labels_.size() || !labels_[b.raw()].resolved) {
        unresolved = b.raw();
        return;
      } else {
        b = BranchOffset::offset(to(static_cast<uint32_t>(labels_[b.raw()].anchor + 1)));
      }
      if (check) check->jump(insns_, at, b.raw());
    };
    const size_t count = insns_.size();
    bool in_range = true;
    for (; at < count; ++at) {
      Insn& insn = insns_[at];
      if (insn_has_branch(insn)) {
        for_each_branch(insn, fix, once);
        if (unresolved) [[unlikely]] {
          return Err(TolveError::corrupt(fmt::format("Reference to undefined or unresolved label in {}: {}",
                                                     explain_opcode_name(insn), *unresolved)));
        }
      }
      if (check) check->instruction(insns_, at);
      in_range &= inline_registers_in_range(insn, next_free_register_);
    }
    out.inline_registers_in_range = in_range;
    labels_.clear();
    return {};
  };
  // The bodies the threading pass moves to the end (EXPLAIN QUERY PLAN's
  // listing keeps them in place) are placed while the jumps still name
  // labels: the walk that resolves each jump gives it its final address.
  // Only a subroutine whose Return never falls through makes such a body.
  // A label past the last instruction leaves them to the threading pass,
  // which moves nothing when a jump leads outside the program. The only
  // addresses emitted as such, 0 ("none") and the start, are inside it.
  const size_t n = insns_.size();
  const bool plan = ends_subroutine_ && query_mode_ != QueryMode::ExplainQueryPlan &&
                    std::none_of(labels_.begin(), labels_.end(), [&](const Label& l) {
                      return l.resolved && static_cast<size_t>(l.anchor + 1) >= n;
                    });
  if (!plan) {
    // EXPLAIN QUERY PLAN's listing is never threaded.
    const bool threads = query_mode_ != QueryMode::ExplainQueryPlan;
    AsIsCheck check(n);
    QTRY_VOID(walk([](uint32_t t) { return t; }, nullptr, threads ? &check : nullptr));
    if (threads) out.threading = check.result(insns_) ? Resolved::Threading::None : Resolved::Threading::Due;
    return out;
  }
  out.bodies_placed = true;
  const BodyLayout layout(insns_, true, [&](BranchOffset b) -> std::optional<uint32_t> {
    if (b.is_offset()) return b.raw();
    if (!b.is_label() || b.raw() >= labels_.size() || !labels_[b.raw()].resolved) return std::nullopt;
    return static_cast<uint32_t>(labels_[b.raw()].anchor + 1);
  });
  if (!layout.moves()) {
    // Nothing moves: the walk can tell the threading pass whether it has
    // work, as it does for a program without a plan.
    const bool threads = query_mode_ != QueryMode::ExplainQueryPlan;
    AsIsCheck check(n);
    QTRY_VOID(walk([](uint32_t t) { return t; }, nullptr, threads ? &check : nullptr));
    if (threads) out.threading = check.result(insns_) ? Resolved::Threading::None : Resolved::Threading::Due;
    return out;
  }
  // A target inside HashDistinct data that several instructions share
  // moves once.
  std::vector<const HashDistinctData*> shared;
  QTRY_VOID(walk([&](uint32_t t) { return layout.at(t); }, &shared, nullptr));
  layout.apply(insns_, comments_);
  return out;
}

Result<std::shared_ptr<const PreparedProgram>> ProgramBuilder::build_prepared_program(const void* database_ptr,
                                                                                      uint64_t generation,
                                                                                      bool change_cnt_on,
                                                                                      std::string sql) && {
  // An operand past its narrow field was noted as its instruction was made;
  // the field holds a wrong number, so the program must not run.
  if (operand_overflows() != overflows_at_start_) return Err(TolveError::internal("program too large: an operand passes 32 bits"));
  const Resolved resolved = QTRY(resolve_labels());
  if (query_mode_ != QueryMode::ExplainQueryPlan && resolved.threading != Resolved::Threading::None) {
    QTRY_VOID(thread_jumps(insns_, comments_, resolved.bodies_placed, resolved.threading == Resolved::Threading::Due));
  }
  // The addresses the jumps were given just now are narrow too.
  if (operand_overflows() != overflows_at_start_)
    return Err(TolveError::internal("program too large: an operand passes 32 bits"));
  fit_insns(insns_);
  fit_cursor_ref(cursor_ref_);
  trim_room(parameters_.list);
  auto p = std::allocate_shared<PreparedProgram>(RecycledAlloc<PreparedProgram>{});
  p->parameters = std::move(parameters_);
  const bool needs_sub = txn_mode_ == TransactionMode::Write && has_flag(kStmtJournalPossible) &&
                         (has_flag(kStmtJournalRequired) || calls_function_);
  // The flag the new program was made with is its own.
  p->needs_stmt_subtransactions.store(needs_sub, std::memory_order_relaxed);
  p->max_registers = next_free_register_;
  p->insns = std::move(insns_);
  p->inline_registers_proved = resolved.inline_registers_in_range;
  p->cursor_ref = std::move(cursor_ref_);
  p->comments = std::move(comments_);
  p->change_cnt_on = change_cnt_on;
  p->readonly = has_flag(kReadonly);
  p->result_columns = QTRY(ResultColumnList::pack(result_column_names_, result_column_decltypes_));
  p->result_column_type_infos = std::move(result_column_type_infos_);
  p->sql = std::move(sql);
  p->trigger = std::move(trigger_);
  p->is_subprogram = has_flag(kIsSubprogram);
  p->records_views = records_views;
  p->resolve_type = resolve_type_;
  p->prepare_context = PrepareContext{database_ptr, generation};
  p->write_databases = std::move(write_databases_);
  p->read_databases = std::move(read_databases_);
  // The label and span lists are spent, and the result column lists, now
  // packed: the thread's next program takes them.
  if (auto* spare = quarn_common::thread_slot<SpareRooms>()) {
    keep_room(result_column_names_, spare->result_column_names, kMaxSpareEntries);
    keep_room(result_column_decltypes_, spare->result_column_decltypes, kMaxSpareEntries);
  }
  if (auto* spare = quarn_common::thread_slot<SpareLists>()) {
    keep_room(labels_, spare->labels, kMaxSpareEntries * 4);
    keep_room(constant_spans_, spare->spans, kMaxSpareEntries);
  }
  return std::shared_ptr<const PreparedProgram>(std::move(p));
}

Result<Program> ProgramBuilder::build(std::shared_ptr<Connection> connection, bool change_cnt_on, std::string sql) && {
  auto p = QTRY(std::move(*this).build_prepared_program(connection->database_identity(),
                                                        connection->prepare_generation(),
                                                        change_cnt_on, std::move(sql)));
  return Program(std::move(p), std::move(connection));
}

}  // namespace quarn_core::vdbe
