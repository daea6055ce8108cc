#pragma once
// ProgramBuilder: the one way every compiler produces a program. It owns the
// growing instruction list, hands out registers (from 1), labels, cursor ids
// and hash-table ids, records the databases the program reads and writes,
// registers bind parameters, keeps the EXPLAIN QUERY PLAN node chain, and at
// the end moves compile-time constants out of loops, resolves every jump
// and freezes the result into a shared PreparedProgram.
//
// One program's life: construct -> prologue -> emissions -> epilogue ->
// build. The layout of a finished top-level program is
//   Init, body, Halt, Transaction per database, hoisted constants, Goto body
// so constants run once, inside the transaction, before the body.
//
// Labels are resolved through an anchor, the instruction before the target:
// when instructions are reordered the anchor moves and the label still
// lands on what followed it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_core/capture_settings.h"
#include "quarn_core/column_type_info.h"
#include "quarn_core/parameters.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/cursor_type.h"
#include "quarn_core/vdbe/insn.h"
#include "quarn_core/vdbe/program.h"

namespace quarn_core {
class Connection;
}

namespace quarn_core::vdbe {

struct ProgramBuilderOpts {
  size_t num_cursors = 0;
  size_t approx_num_insns = 0;
  size_t approx_num_labels = 0;
};

// The identity of a hash-table build, compared as a whole.
struct HashBuildSignature {
  std::optional<size_t> number;
  std::vector<size_t> key_positions;
  std::vector<std::optional<CollationSeq>> key_collations;
  std::string bytes;
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
  friend bool operator==(const HashBuildSignature&, const HashBuildSignature&) = default;
};

// Where the values of the row being written live, column by column.
struct DmlColumnContext {
  std::optional<size_t> rowid_alias_column;
  // Register-list form: one register per column.
  std::vector<size_t> registers;
  // Layout form (used when `registers` is empty).
  std::optional<std::vector<size_t>> offsets;
  size_t base_reg = 0;
  size_t rowid_reg = 0;

  Result<size_t> to_column_reg(size_t column) const;
};

// The text of a statement, in the room the thread's last dropped program
// left for it where that is large enough.
std::string statement_text(std::string_view text);

class ProgramBuilder {
 public:
  // Bits of the flag byte.
  static constexpr uint8_t kRollback = 0x01;
  static constexpr uint8_t kStmtJournalPossible = 0x02;
  static constexpr uint8_t kStmtJournalRequired = 0x04;
  static constexpr uint8_t kReadonly = 0x08;
  static constexpr uint8_t kIsSubprogram = 0x10;
  static constexpr uint8_t kResolveTypeExplicit = 0x20;
  static constexpr uint8_t kInSorterKey = 0x40;
  static constexpr uint8_t kSuppressColumnDefault = 0x80;
  static constexpr uint32_t kFirstHashTableId = 1u << 30;

  ProgramBuilder(QueryMode mode, ProgramBuilderOpts opts, std::shared_ptr<const Trigger> trigger, bool is_subprogram);
  ProgramBuilder(ProgramBuilder&&) noexcept;
  ProgramBuilder& operator=(ProgramBuilder&&) noexcept;
  ~ProgramBuilder();

  void extend(const ProgramBuilderOpts& opts);
  void prologue();
  // `main_schema_cookie` is the cookie the Transaction of database 0 checks.
  Result<void> epilogue(uint32_t main_schema_cookie);
  // Consumes the builder.
  Result<Program> build(std::shared_ptr<Connection> connection, bool change_cnt_on, std::string sql) &&;
  Result<std::shared_ptr<const PreparedProgram>> build_prepared_program(const void* database_ptr, uint64_t generation,
                                                                        bool change_cnt_on, std::string sql) &&;

  // ---- emission
  void emit_insn(Insn insn);
  // An instruction given as its own struct is built in its slot of the
  // list: passing it as an Insn first cost a move through the dispatch over
  // every instruction kind and the destruction of the emptied temporary.
  template <detail::InsnStruct T>
  void emit_insn(T insn) {
    insns_.emplace_back(std::move(insn));
    note_emitted();
  }
  void emit_no_constant_insn(Insn insn);
  void mark_last_insn_constant();
  size_t constant_span_start();
  Result<void> constant_span_end(size_t span);
  void constant_span_end_all();
  size_t constant_span_count() const { return constant_spans_.size(); }
  bool last_constant_span_is_open() const { return !constant_spans_.empty() && constant_spans_.back().end == kOpen; }
  bool constant_span_is_open(size_t span) const {
    return span < constant_spans_.size() && constant_spans_[span].end == kOpen;
  }
  // Drops the spans from `count` on: what they covered stays in place.
  void truncate_constant_spans(size_t count) {
    if (count < constant_spans_.size()) constant_spans_.resize(count);
  }
  void add_comment(uint32_t addr, std::string text) { comments_.emplace_back(addr, std::move(text)); }
  // The address the next instruction will get.
  uint32_t offset() const { return static_cast<uint32_t>(insns_.size()); }

  Result<void> emit_column(size_t cursor_id, size_t column, size_t dest);
  // When the last instruction, emitted at `since` or later, is a Column into
  // `reg`, it reads only the value's NULL-ness (insn::Column::null_only).
  // For a caller whose next instruction is the one reader of `reg` and
  // looks at nothing else (count(x), x IS NULL).
  void mark_null_only_read(size_t reg, uint32_t since);
  // For a caller whose next instruction is the one reader of `reg`, run
  // before the cursor moves, and after which nothing reads it (a LIKE's
  // subject; insn::Column::lent).
  void mark_lent_read(size_t reg, uint32_t since);
  Result<void> emit_column_or_rowid(size_t cursor_id, size_t column, size_t dest);
  void emit_column_affinity(size_t reg, Affinity a);
  Result<void> emit_column_has_field(size_t cursor_id, size_t column, BranchOffset target);

  void emit_explain(std::string detail, bool is_parent);
  Result<void> pop_current_parent_explain();

  // ---- labels
  BranchOffset allocate_label();
  Result<void> preassign_label_to_next_insn(BranchOffset label);
  Result<void> alias_label(BranchOffset label, BranchOffset anchor);

  // ---- registers and ids
  size_t alloc_register() { return next_free_register_++; }
  size_t alloc_registers(size_t n) {
    const size_t r = next_free_register_;
    next_free_register_ += n;
    return r;
  }
  size_t alloc_hash_table_id() { return next_hash_table_id_++; }
  size_t next_table_reference_id() { return table_reference_counter_++; }
  size_t next_subquery_id() { return subquery_counter_++; }

  // ---- cursors
  size_t _alloc_cursor_id(std::optional<CursorKey> key, CursorType type);
  Result<size_t> alloc_cursor_id_keyed(CursorKey key, CursorType type);
  size_t alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type);
  size_t alloc_cursor_index(std::optional<CursorKey> key, std::shared_ptr<const IndexDesc> index);
  std::optional<size_t> resolve_cursor_id_safe(const CursorKey& key) const;
  // Gives a cursor already allocated the key a loop looks it up by: the
  // loop then reads through that cursor instead of opening its own.
  void set_cursor_key(size_t cursor_id, CursorKey key) { cursor_ref_.at(cursor_id).key = std::move(key); }
  // The table (by table reference id) whose loop writes through the
  // statement's own cursors: the loop opens none of those that exist.
  std::optional<size_t> loop_writes_table;
  Result<size_t> resolve_cursor_id(const CursorKey& key) const;
  Result<std::shared_ptr<const IndexDesc>> resolve_index_for_cursor_id(size_t cursor_id) const;
  Result<size_t> resolve_any_index_cursor_id_for_table(size_t table_reference_id) const;
  std::optional<size_t> resolve_any_index_cursor_id_for_table_safe(size_t table_reference_id) const;
  // Read cursors shared by subqueries that run one after another, each to
  // its end before the next starts (the values of one INSERT row): between
  // begin and end, a loop that reads a tree an earlier such subquery read
  // takes that subquery's cursor, reopened, instead of opening one of its
  // own. The row's writes then keep fewer cursors on the tree in place.
  // Each finished subquery at the level where sharing began gives its
  // cursors back; one cursor serves one loop at a time.
  void begin_shared_read_cursors();
  void end_shared_read_cursors();
  void shared_read_subquery_done();
  // The cursor a finished subquery read tree `root` of database `db` with,
  // given the loop's key; none when sharing is off or there is none.
  std::optional<size_t> take_shared_read_cursor(int64_t root, size_t db, const CursorKey& key);
  // A loop's read cursor over `root`, for the subqueries after this one.
  void note_read_cursor(size_t cursor_id, int64_t root, size_t db, bool index);
  void override_table_cursor(size_t table_reference_id, size_t cursor_id);
  void clear_table_cursor_override(size_t table_reference_id);
  // Registers that hold a table's row in place of its cursor: the stored
  // value of each column that has one (as the cursor would read it) and
  // the rowid. A hash join's matches carry the build table's row so.
  struct TableRowRegisters {
    std::optional<size_t> rowid;
    std::vector<std::optional<size_t>> columns;
    // The hash build whose entries hold the row: a read of the rowid has it
    // keep the rowids (it keeps none unless one is read).
    std::shared_ptr<HashBuildData> rowid_kept_by;
  };
  // The register of the rowid of a row in registers, for a read of it.
  static size_t read_row_rowid(const TableRowRegisters& row) {
    if (row.rowid_kept_by) row.rowid_kept_by->keep_rowid = true;
    return *row.rowid;
  }
  void set_table_row_registers(size_t table_reference_id, TableRowRegisters regs);
  void clear_table_row_registers(size_t table_reference_id);
  const TableRowRegisters* table_row_registers(size_t table_reference_id) const;
  const std::vector<CursorRefEntry>& cursor_ref() const { return cursor_ref_; }

  // ---- transactions
  void begin_read_on_database(size_t db, uint32_t schema_cookie);
  void begin_write_on_database(size_t db, uint32_t schema_cookie);
  void set_txn_mode(TransactionMode m) { txn_mode_ = m; }
  TransactionMode txn_mode() const { return txn_mode_; }
  // The databases the program so far writes.
  const DbSet& write_databases() const { return write_databases_; }

  // ---- parameters: `name` empty for ?NNN and ?
  size_t register_variable(const std::string& name, size_t index);
  const Parameters& parameters() const { return parameters_; }

  // ---- compiler caches
  void set_subquery_result_reg(size_t id, size_t reg);
  // A subquery compiled out of line and run where its value is read, keyed
  // by its first result register.
  struct Subroutine {
    size_t return_reg;
    BranchOffset body;
  };
  void set_result_subroutine(size_t result_reg, Subroutine s);
  const Subroutine* result_subroutine(size_t result_reg) const;
  // Calls the subroutine that computes `result_reg`, if one does.
  void emit_result_subroutine_call(size_t result_reg);
  // The same for an IN subquery, keyed by the cursor of the set it fills.
  void set_in_subroutine(size_t cursor_id, Subroutine s);
  void emit_in_subroutine_call(size_t cursor_id);
  std::optional<size_t> get_subquery_result_reg(size_t id) const;
  void record_hash_build_signature(size_t hash_table_id, HashBuildSignature sig);
  bool hash_build_signature_matches(size_t hash_table_id, const HashBuildSignature& sig) const;

  // ---- flags and mode
  bool has_flag(uint8_t f) const { return (flags_ & f) != 0; }
  void set_flag(uint8_t f, bool on) { flags_ = on ? (flags_ | f) : (flags_ & ~f); }
  QueryMode query_mode() const { return query_mode_; }
  ResolveType resolve_type() const { return resolve_type_; }
  void set_resolve_type(ResolveType r, bool is_explicit) {
    resolve_type_ = r;
    set_flag(kResolveTypeExplicit, is_explicit);
  }
  bool calls_function() const { return calls_function_; }
  void add_result_column_name(std::string name) { add_result_column(std::move(name), std::nullopt); }
  // For statements whose SELECT feeds a table rather than the caller.
  void clear_result_columns() {
    result_column_names_.clear();
    result_column_decltypes_.clear();
    result_column_type_infos_.clear();
  }
  // The lists take room for four columns at once (a list grown one, two,
  // four was three allocations each), the room a dropped program left on
  // the thread where there is one; the type infos, known only with custom
  // types on, are listed from the first column that has one (a reader takes
  // a column past the list's end as having none).
  void add_result_column(std::string name, std::optional<std::string> decltype_,
                         std::optional<ColumnTypeInfo> type_info = std::nullopt) {
    if (result_column_names_.empty()) reserve_result_columns();
    if (type_info || !result_column_type_infos_.empty()) {
      result_column_type_infos_.resize(result_column_names_.size());
      result_column_type_infos_.push_back(std::move(type_info));
    }
    result_column_names_.push_back(std::move(name));
    result_column_decltypes_.push_back(std::move(decltype_));
  }
  void enter_nested() { ++nested_level_; }
  void leave_nested() { --nested_level_; }
  const std::vector<Insn>& insns() const { return insns_; }
  size_t next_free_register() const { return next_free_register_; }
  // The trigger whose body this program is; null for statements.
  const std::shared_ptr<const Trigger>& trigger() const { return trigger_; }

  // ---- expression compiler state
  // The collation of the value last translated (a column's, or an explicit
  // COLLATE's); comparisons take theirs from it.
  struct CollationContext {
    CollationSeq collation;
    bool is_explicit = false;
  };
  std::optional<CollationContext> collation_context;
  // The first result register of the SELECT body emitted last: where a
  // coroutine's consumer finds each yielded row.
  std::optional<size_t> result_cols_start_reg;
  // A trigger body's: the OR action of the statement that fired it, which
  // the body's statements (and the triggers they fire) take instead of
  // their own.
  std::optional<ResolveType> conflict_override;
  // The connection's change-capture setting when the statement was
  // compiled; none while capture is off. Trigger bodies and foreign-key
  // actions inherit it, so their writes are captured like the statement's.
  std::optional<CaptureDataChangesInfo> capture;
  // The main database ran with a multi-version store when the statement
  // was compiled: capture rows take their change ids from the capture
  // table's implicit sequence, which hands them out apart from the
  // statement's transaction.
  bool capture_ids_from_sequence = false;
  // Set once the program holds its autocommit commit row: a program that
  // makes several writes (a schema change) ends its transaction once.
  bool capture_commit_emitted = false;
  // ALTER TABLE in the full capture mode: the statement's text, which the
  // captured update of a schema row carries as its new sql.
  std::optional<std::string> capture_alter_text;
  // The statement was prepared by the engine for itself. Only this lifts
  // the refusals that guard the engine's names and tables: a user statement
  // stays refused while some internal statement is alive on the connection
  // (a scan of pragma_table_info, say). Trigger bodies do not inherit it.
  bool internal_origin = false;
  // The program writes tables that materialized views read: its row writes
  // record their changes for the views.
  bool records_views = false;

 private:
  struct Label {
    bool resolved = false;
    int64_t anchor = -1;  // the instruction before the target; -1 before the first
  };
  struct Span {
    size_t start;
    size_t end;  // kOpen while open
  };
  static constexpr size_t kOpen = SIZE_MAX;

  // The label and span lists of the thread's last finished program, kept
  // for its next one (builder.cpp).
  struct SpareLists;

  Result<void> hoist_constants();
  // What resolving the labels, a walk over every instruction, found.
  struct Resolved {
    // It placed the stepped-over bodies (moved any there are).
    bool bodies_placed = false;
    // The threading pass's work: none, some, or not looked at.
    enum class Threading : uint8_t { Unknown, None, Due } threading = Threading::Unknown;
    // Every register operand the interpreter runs inline names a register
    // of the program's file.
    bool inline_registers_in_range = true;
  };
  Result<Resolved> resolve_labels();
  void reserve_result_columns();
  Result<const CursorRefEntry*> cursor_entry(size_t cursor_id) const;

  // What the instruction just appended tells of the program.
  void note_emitted();

  std::vector<Insn> insns_;
  // A Return that never falls through was emitted: a subroutine body the
  // program may step over with a Goto.
  bool ends_subroutine_ = false;
  std::vector<std::pair<uint32_t, std::string>> comments_;
  std::vector<Span> constant_spans_;
  std::vector<Label> labels_;
  BranchOffset init_label_;
  BranchOffset start_offset_;
  size_t next_free_register_ = 1;
  std::vector<CursorRefEntry> cursor_ref_;
  size_t next_hash_table_id_ = kFirstHashTableId;
  // Operand overflows on this thread when this build began.
  uint64_t overflows_at_start_ = operand_overflows();
  size_t table_reference_counter_ = 1;
  size_t subquery_counter_ = 1;
  Parameters parameters_;
  std::vector<std::string> result_column_names_;
  std::vector<std::optional<std::string>> result_column_decltypes_;
  std::vector<std::optional<ColumnTypeInfo>> result_column_type_infos_;
  TransactionMode txn_mode_ = TransactionMode::None;
  DbSet write_databases_;
  DbSet read_databases_;
  QueryMode query_mode_;
  std::optional<size_t> current_parent_explain_idx_;
  ResolveType resolve_type_ = ResolveType::Abort;
  std::shared_ptr<const Trigger> trigger_;
  size_t nested_level_ = 0;
  bool calls_function_ = false;
  uint8_t flags_;
  // What only subqueries, hash joins, other databases and writes through
  // a statement's own cursors need (builder.cpp): made on first use, so a
  // point read or write neither builds nor tears down its maps, and its
  // cursor lookups skip the overrides.
  struct Rare;
  Rare& rare();
  std::unique_ptr<Rare> rare_;
};

}  // namespace quarn_core::vdbe
