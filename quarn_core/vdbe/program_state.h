#pragma once
// ProgramState: everything that changes while a program runs, owned by the
// statement: the register file, the cursor slots, the program counter, the
// output row, the bound parameters, the progress of an instruction that had
// to wait for I/O, the statement's share in the connection's transaction,
// per-program structures created on first use and the statement counters.
// It is used by one thread at a time.
#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/capture_settings.h"
#include "quarn_core/collation.h"
#include "quarn_core/incremental/view_tx_state.h"
#include "quarn_common/function_ref.h"
#include "quarn_core/vdbe/bound_value.h"
#include "quarn_core/vdbe/cursor_slot.h"
#include "quarn_core/io/clock.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/result.h"
#include "quarn_core/seek.h"
#include "quarn_core/vdbe/register.h"

namespace quarn_core {
class Connection;
struct IndexInfo;
}
namespace quarn_core::storage {
class Pager;
class BTreeCursorSpares;
}
namespace quarn_core::io {
class TempFile;
}
namespace quarn_core::mvcc {
class MvCommit;
}

namespace quarn_core::vdbe {

// One row-writing instruction's table as the materialized views reading it
// see its rows (view_recording.h).
struct ViewFeed {
  const void* insn = nullptr;
  std::string table;               // lower-cased, as the views' circuits name it
  std::vector<std::string> views;  // none: the table feeds no view
  std::optional<size_t> rowid_alias;
  size_t columns = 0;
  // What a column added by ALTER TABLE reads in rows written before it
  // (the compiler's, from the write cursor's table), by column.
  std::vector<std::optional<Value>> defaults;
};

struct PreparedProgram;
struct NestedStatement;
class BloomFilter;
class RowSet;
class HashTable;

enum class ProgramExecutionState : uint8_t { Idle = 0, Running = 1, Interrupting = 2, Interrupted = 3, Done = 4, Failed = 5 };

// The statement's share in the connection's transaction.
enum class StatementTxRole : uint8_t {
  None = 0,        // no transaction begun by this statement
  Autocommit = 1,  // the statement ends the transaction it began
  Savepoint = 2,   // a write inside an explicit transaction, under a statement savepoint
};

// Progress of an end of transaction.
enum class CommitState : uint8_t { Ready, Committing, CommittingAttached, CommittingMvcc, CommittingAttachedMvcc };

// The kinds of instruction that may be left half done across an I/O wait.
enum class ActiveOpKind : uint8_t {
  None,
  ClearBtree,
  Delete,
  Destroy,
  IdxDelete,
  IntegrityCheck,
  OpenEphemeral,
  Program,
  NewRowid,
  IdxInsert,
  Insert,
  NoConflict,
  Column,
  RowId,
  Transaction,
  Attach,
  JournalMode,
  ParseSchema,
  HashBuild,
  HashProbe,
  InitCdcVersion,
  VacuumInto,
  Vacuum,
  PopulateMaterializedViews,
  IntegrityCk,
};
const char* active_op_name(ActiveOpKind k);

// The progress record of one kind; each instruction family defines its own.
struct OpProgress {
  virtual ~OpProgress() = default;

 private:
  friend struct ActiveOpStateSlot;
  // Its place in the chain of kept progresses of a slot, which owns the
  // chain (see ActiveOpStateSlot): two words here, in the tail room most
  // progresses had, against a table of every keepable kind in each slot.
  OpProgress* kept_next_ = nullptr;
  ActiveOpKind kept_kind_ = ActiveOpKind::None;
};

struct ActiveOpState {
  ActiveOpKind kind = ActiveOpKind::None;
  std::unique_ptr<OpProgress> progress;
};

// One slot serves every kind: only one instruction is in progress at a time.
struct ActiveOpStateSlot {
  ActiveOpStateSlot() = default;
  ActiveOpStateSlot(const ActiveOpStateSlot&) = delete;
  ActiveOpStateSlot& operator=(const ActiveOpStateSlot&) = delete;
  ~ActiveOpStateSlot() {
    while (kept_) delete std::exchange(kept_, kept_->kept_next_);
  }

  ActiveOpState state;

  // The progress of kind `k`: created from P's default when the slot is
  // empty, the one kept when it holds `k`, an internal error ("active opcode
  // state mismatch: expected {}, got {}") when it holds another kind.
  template <class P>
  Result<P*> get(ActiveOpKind k) {
    if (state.kind == ActiveOpKind::None) {
      state.kind = k;
      if constexpr (std::is_move_assignable_v<P>) {
        // The instructions of a statement run once per row take the object
        // the last one of their kind left, already reset, instead of a new one.
        const size_t at = static_cast<size_t>(k);
        const uint8_t slot = at < kKinds ? kKeptSlot[at] : kNotKept;
        if (slot == kNotKept) {
          state.progress = std::make_unique<P>();
          reset_ = nullptr;
        } else {
          std::unique_ptr<OpProgress> kept(take_kept(k));
          if (kept && typeid(*kept) == typeid(P)) state.progress = std::move(kept);
          else state.progress = std::make_unique<P>();
          reset_ = &reset_progress<P>;
        }
      } else {
        state.progress = std::make_unique<P>();
        reset_ = nullptr;
      }
    } else if (state.kind != k) {
      return Err(mismatch(k));
    }
    return static_cast<P*>(state.progress.get());
  }
  bool holds(ActiveOpKind k) const { return state.kind == k; }
  void clear() {
    const size_t at = static_cast<size_t>(state.kind);
    state.kind = ActiveOpKind::None;
    // Reset at once: a progress may hold pages or buffers, which must not
    // outlive its instruction.
    if (state.progress && reset_ && at < kKinds && kKeptSlot[at] != kNotKept) {
      reset_(*state.progress);
      OpProgress* p = state.progress.release();
      p->kept_kind_ = static_cast<ActiveOpKind>(at);
      p->kept_next_ = kept_;
      kept_ = p;
    }
    state.progress.reset();
    reset_ = nullptr;
  }
  // ActiveOpStateSlot { state: <kind> }
  std::string debug() const;

 private:
  TolveError mismatch(ActiveOpKind wanted) const;
  template <class P>
  static void reset_progress(OpProgress& o) {
    static_cast<P&>(o) = P();
  }
  // The kept progress of kind k, out of the chain; null when none is kept.
  OpProgress* take_kept(ActiveOpKind k) {
    for (OpProgress** at = &kept_; *at; at = &(*at)->kept_next_) {
      if ((*at)->kept_kind_ == k) {
        OpProgress* p = *at;
        *at = p->kept_next_;
        p->kept_next_ = nullptr;
        return p;
      }
    }
    return nullptr;
  }
  // How the progress in `state` is reset (null: not kept for reuse), and
  // the kept ones, reset, one a kind: a row's program runs several
  // kinds in turn (a single-row INSERT into an indexed table: Transaction,
  // NewRowid, NoConflict, Insert, IdxInsert), and each finds the object
  // its kind left where it left it, instead of searching a few shared
  // spares for one of its type and searching them again for a free place
  // to leave it. (A kind whose instructions keep different types, if any,
  // makes a new object when the kept one is of the other type, told by its
  // dynamic type, where a second table of the kept ones' reset functions
  // cost every statement 200 bytes; one of a kind past the last this counts
  // is not kept.) Kept are only the kinds a statement may run again and
  // again, a row or a run at a time: a slot for every kind held 200 bytes
  // in every prepared statement, and the schema changes, attaches, journal
  // modes and checks that had the rest make their progress anew.
  static constexpr size_t kKinds = static_cast<size_t>(ActiveOpKind::IntegrityCk) + 1;
  static constexpr uint8_t kNotKept = 255;
  static constexpr ActiveOpKind kKeptKinds[] = {
      ActiveOpKind::Transaction, ActiveOpKind::Column,    ActiveOpKind::RowId,         ActiveOpKind::NewRowid,
      ActiveOpKind::NoConflict,  ActiveOpKind::Insert,    ActiveOpKind::IdxInsert,     ActiveOpKind::Delete,
      ActiveOpKind::IdxDelete,   ActiveOpKind::Program,   ActiveOpKind::OpenEphemeral, ActiveOpKind::HashBuild,
      ActiveOpKind::HashProbe,
  };
  static constexpr size_t kKept = std::size(kKeptKinds);
  // Each kind's slot among the kept, kNotKept for the others.
  static constexpr std::array<uint8_t, kKinds> kKeptSlot = [] {
    std::array<uint8_t, kKinds> t{};
    t.fill(kNotKept);
    for (size_t i = 0; i < kKept; ++i) t[static_cast<size_t>(kKeptKinds[i])] = static_cast<uint8_t>(i);
    return t;
  }();
  void (*reset_)(OpProgress&) = nullptr;
  // The kept ones, one a kind, most recently kept first: a statement keeps
  // a few kinds (five for a one-row INSERT into an indexed table), and a
  // slot for each keepable kind held 104 bytes in every prepared statement.
  OpProgress* kept_ = nullptr;
};

// The progress of a key seek, kept across I/O beside the active-op slot
// (a seek also serves instructions that keep an active op of their own).
struct OpSeekState {
  enum class Kind : uint8_t { Idle, Rowid, Record, Unpacked, Advance, MoveLast };
  Kind kind = Kind::Idle;
  int64_t rowid = 0;  // Rowid
  size_t reg = 0;     // Record: the register; Unpacked: the first register
  size_t count = 0;   // Unpacked
  SeekOp op = SeekOp::ge(false);
};

// The hash tables' counters (spills, partitions, grace passes, probes), kept
// among the program's extras: only a hash join or a hash DISTINCT moves
// them, and 88 bytes of them rode in every statement. Every update
// saturates (StatementMetrics::add and inc).
struct HashMetrics {
  uint64_t hash_spill_bytes = 0;
  uint64_t hash_spill_chunks = 0;
  uint64_t hash_max_partition_chunks = 0;
  uint64_t hash_max_partition_bytes = 0;
  uint64_t hash_spill_bytes_read = 0;
  uint64_t hash_partition_probes = 0;
  uint64_t hash_probe_spill_bytes = 0;
  uint64_t hash_probe_spill_chunks = 0;
  uint64_t hash_grace_partitions = 0;
  uint64_t hash_probe_resident_rows = 0;
  uint64_t hash_probe_spilled_rows = 0;

  bool operator==(const HashMetrics&) const = default;
};

// The statement's counters; every update saturates.
struct StatementMetrics {
  uint64_t rows_read = 0;
  uint64_t rows_written = 0;
  uint64_t insns_started = 0;
  uint64_t insns_finished = 0;
  uint64_t reprepares = 0;
  uint64_t table_scan_steps = 0;
  uint64_t index_scan_steps = 0;
  uint64_t sort_operations = 0;
  uint64_t vtab_filters = 0;
  uint64_t btree_seeks = 0;
  uint64_t next_steps = 0;
  uint64_t prev_steps = 0;
  int64_t cursor_moves = 0;

  static void add(uint64_t& c, uint64_t n) { c = c > UINT64_MAX - n ? UINT64_MAX : c + n; }
  static void inc(uint64_t& c) { c += c != UINT64_MAX; }
  static void add_signed(int64_t& c, int64_t n);
};

// Which subprograms an EXPLAIN listing still has to show. A queue every
// statement carries and only a listing fills: a list costs nothing until
// then, where a deque allocates its map and first block when made.
struct ExplainState {
  std::list<std::shared_ptr<const PreparedProgram>> pending_subprograms;
  std::set<const void*> seen_subprograms;
  std::shared_ptr<const PreparedProgram> current_subprogram;
};

// The register file as it was before the last traced instruction; aggregate
// states are kept only by their debug text.
struct TraceCell {
  std::variant<Value, std::string, ImmutableRecord> v;
};

// A pending inner transaction of a sequence (the sequence instructions).
struct SeqInnerTx {
  static constexpr uint8_t kNoOuter = 255;
  static constexpr uint8_t kNone = 254;
  size_t db = 0;
  uint64_t inner_tx_id = 0;
  uint64_t outer_tx_id = 0;
  uint8_t outer_mode = kNone;
};

// A run of T in the state's slot block: indexed, iterated and sized as a
// vector is, but neither growing nor owning its elements.
template <class T>
class StateSlots {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

 private:
  friend class ProgramState;
  friend class CursorSlots;
  T* p_ = nullptr;
  size_t n_ = 0;
};

// A table cursor's seek deferred to its first read: onto the rowid of the
// index cursor's entry. A RowId of the table cursor reads that rowid off the
// index entry and keeps it here, the seek still due: a row whose columns are
// never read (a write set collecting rowids, a SeekRowid that follows)
// costs no table seek, and the seek, when a Column makes it, no longer
// depends on where the index cursor went since.
struct PendingSeek {
  size_t index_cursor = 0;
  size_t table_cursor = 0;
  bool rowid_known = false;
  int64_t rowid = 0;
  bool names(size_t cursor) const { return index_cursor == cursor || table_cursor == cursor; }
};

// The cursor slots, owning the one block they share with the registers,
// the parked cursors, the cursor sequences and the deferred seeks: a
// statement is made and dropped per call, and five allocations cost more
// than its run. Destroying it destroys them all, parked cursors first.
class CursorSlots : public StateSlots<std::optional<Cursor>> {
 public:
  CursorSlots() = default;
  CursorSlots(const CursorSlots&) = delete;
  CursorSlots& operator=(const CursorSlots&) = delete;
  ~CursorSlots() { release(); }

 private:
  friend class ProgramState;
  void release();
  void* block_ = nullptr;
  StateSlots<Register>* registers_ = nullptr;
  StateSlots<std::optional<Cursor>>* parked_ = nullptr;
};

// The temporary files of the ephemeral cursors, by cursor id. A point read
// or write has none, and the map's empty head was 56 bytes of every
// statement, written at every prepare: it is made with the first file.
class EphemeralFiles {
 public:
  EphemeralFiles() = default;
  EphemeralFiles(const EphemeralFiles&) = delete;
  EphemeralFiles& operator=(const EphemeralFiles&) = delete;
  ~EphemeralFiles();
  bool empty() const { return !map_ || map_->empty(); }
  bool contains(size_t id) const { return map_ && map_->contains(id); }
  void clear();
  void erase(size_t id);
  std::unique_ptr<io::TempFile>& operator[](size_t id);

 private:
  using Map = std::unordered_map<size_t, std::unique_ptr<io::TempFile>>;
  std::unique_ptr<Map> map_;
};

// What only some programs use: their subprograms, filters, row sets and
// hash tables, the JSON cache, the EXPLAIN queue, the register trace, the
// views' feeds, a change-capture setting, a sequence's inner transaction,
// the attached databases' savepoints, the parameters cleared during a run
// and a FAIL statement's error held over its commit. A point read or a one-row write
// uses none of it, and every prepared statement carried all of it (over a
// kilobyte, the JSON cache alone 416 bytes) and had each part looked at by
// every reset: made on a run's first use, this is one pointer and one test
// for the others.
struct ProgramExtras {
  ProgramExtras();
  ProgramExtras(const ProgramExtras&) = delete;
  ProgramExtras& operator=(const ProgramExtras&) = delete;
  ~ProgramExtras();

  // The subprogram statements of the Program instructions, by address, kept
  // for the next row.
  std::unordered_map<uint32_t, std::unique_ptr<NestedStatement>> subprogram_statements;
  std::unordered_map<size_t, std::unique_ptr<BloomFilter>> bloom_filters;
  // Row sets by the register that names them.
  std::unordered_map<size_t, std::unique_ptr<RowSet>> rowsets;
  // The hash tables of the hash-join and DISTINCT instructions, by id.
  std::map<size_t, std::unique_ptr<HashTable>> hash_tables;
  // Their counters, like the statement's kept across runs and resets.
  HashMetrics hash_metrics;
  // HashDistinct's key, reused row after row.
  std::vector<Value> distinct_key_buffer;
  // The JSON cache (over 400 bytes) and the EXPLAIN queue with its lock
  // (144), each made on its first use: the extras of a DISTINCT, a
  // trigger or a FAIL statement need neither.
  json::JsonCacheCell& json_cache() {
    if (!json_cache_) json_cache_ = std::make_unique<json::JsonCacheCell>();
    return *json_cache_;
  }
  struct Explain {
    std::shared_mutex mu;
    ExplainState state;
  };
  Explain& explain() {
    if (!explain_) explain_ = std::make_unique<Explain>();
    return *explain_;
  }
  std::optional<std::vector<TraceCell>> trace_snapshot;
  // What each Insert and Delete of a program that records view changes
  // learned of its table in this execution: the schema cannot change while
  // it runs, so each asks once, not once per row.
  std::vector<ViewFeed> view_feeds;
  // The change-capture setting the halt hands to the connection when the
  // program ends well: set (off is none) by InitCdcVersion.
  std::optional<std::optional<CaptureDataChangesInfo>> pending_cdc_info;
  std::optional<SeqInnerTx> seq_inner_tx;
  // The inner transaction's commit while it waits for I/O.
  std::shared_ptr<mvcc::MvCommit> seq_commit;
  uint32_t seq_commit_retries = 0;
  std::vector<std::shared_ptr<storage::Pager>> attached_savepoint_pagers;
  // The parameters cleared during a run, kept until it ends (see
  // ProgramState::parameters).
  std::vector<BoundValue> cleared_parameters;
  // The error of a FAIL-mode statement, raised at its halt once the commit
  // it waits for is done.
  std::optional<TolveError> pending_halt_error;

  // Back to a fresh run's state; the subprograms and row sets are kept
  // (reset and emptied) when the same program runs next.
  void reset(bool same_program, const storage::Pager* park_pager);

 private:
  std::unique_ptr<json::JsonCacheCell> json_cache_;
  std::unique_ptr<Explain> explain_;
};

// A run's deadline, none until set: an optional's flag beside a 16-byte
// instant took 32 bytes of every statement. The latest instant stands for
// none: a deadline that far off is never reached either.
class RunDeadline {
 public:
  explicit operator bool() const { return (lo_ & hi_) != UINT64_MAX; }
  io::MonotonicInstant operator*() const { return {static_cast<unsigned __int128>(hi_) << 64 | lo_}; }
  RunDeadline& operator=(io::MonotonicInstant t) {
    lo_ = static_cast<uint64_t>(t.nanos);
    hi_ = static_cast<uint64_t>(t.nanos >> 64);
    return *this;
  }
  void reset() { lo_ = hi_ = UINT64_MAX; }

 private:
  uint64_t lo_ = UINT64_MAX;
  uint64_t hi_ = UINT64_MAX;
};

class ProgramState {
 public:
  // `cursor_spares`: the spares of the connection whose statement this
  // state runs, null for a state that runs none (its B-tree cursors are
  // then closed at a run's end, not parked). Asked here, not set after, so
  // that no state of a connection's statement can be made without them.
  ProgramState(size_t max_registers, size_t max_cursors, storage::BTreeCursorSpares* cursor_spares);
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;
  ~ProgramState();

  // Empties every cursor slot, in one pass: cursors over `pager` that can
  // be parked are (B-tree ones to the connection's spares, store ones to
  // parked_cursors), the rest are closed.
  void park_cursors(const storage::Pager* pager);
  // At the end of a run: the cursors over `pager` that can be parked are,
  // as park_cursors parks them, so that a finished statement waiting for
  // its reset holds no page pinned and no B-tree cursor; the other cursors (sorters, ephemeral tables) stay
  // until the reset. Allocates nothing: the run may have committed, and a
  // failure now would report a done write as failed.
  void park_finished_cursors(const storage::Pager* pager);
  // Back to the state of a fresh execution; given counts resize the register
  // file and the cursor tables first. Parameters and counters are kept.
  // B-tree cursors over `park_pager` (the main database's) are parked for
  // the next run of the same program, unless new counts are given (the
  // program changes); every other cursor is closed.
  void reset(std::optional<size_t> max_registers = std::nullopt, std::optional<size_t> max_cursors = std::nullopt,
             const storage::Pager* park_pager = nullptr);
  // Puts the B-tree cursor slot `id` parked back into the slot when the
  // spares still hold it and it is over tree `root` of `pager`, woken in
  // the pager's registry, and says so; false otherwise (a cursor that does
  // not fit is closed, and the slot is left as it was). Only
  // the program that parked it asks for slot `id` (new counts forget every
  // ticket), so its keys are described as that slot's are.
  bool take_parked(size_t id, const storage::Pager* pager, int64_t root, size_t usable_space);
  // The B-tree cursor slot `id` gave to the connection's spares at the end
  // of the last run, while the spares still hold it; null otherwise.
  storage::BTreeCursor* parked_btree(size_t id) const;
  // Parameter `index` (from 1); shorter lists grow with NULLs. Only between
  // runs (see `parameters`).
  void bind_at(size_t index, BoundValue&& v);
  // A number for parameter `index`, stored over the slot's value where the
  // list has the slot already (a statement run again keeps its list, and
  // binds its numbers over the last run's): the assignment of a moved-in
  // value visited the kinds of both.
  void bind_number(size_t index, numeric::Numeric n) {
    if (index - 1 < parameters.size()) [[likely]] {
      parameters[index - 1].set_numeric(n);
      return;
    }
    bind_at(index, BoundValue(Value::numeric(n)));
  }
  // The slots of parameters 1..n, for the caller to write where they stay
  // (each NULL and not lent unless the list held it already). Only between
  // runs.
  std::span<BoundValue> bind_slots(size_t n) {
    if (parameters.size() < n) parameters.resize(n);
    return std::span(parameters).first(n);
  }
  // Between runs: no run has begun since the last reset.
  bool binds_open() const { return execution_state == ProgramExecutionState::Idle; }
  // Whether this statement may end the connection's transaction now.
  Result<bool> can_autocommit_now(const Connection& conn) const;

  // Opens the statement's undo scope: inside an explicit transaction a
  // write statement gets a statement savepoint on the main pager, so that
  // its failure undoes it alone. Resumable (the header page may be read).
  io::IOStep<io::Unit> begin_statement(Connection& conn, storage::Pager& pager, bool write);
  // Closes it: releases (or rolls back to) the statement savepoints of the
  // main and attached pagers and gives the writer count back.
  Result<void> end_statement(Connection& conn, storage::Pager& pager, bool rollback);

  // Checked register access: an internal error for a register past the file.
  Result<Register*> reg(size_t i) {
    if (i >= registers.size()) [[unlikely]]
      return Err(register_out_of_range(i));
    return &registers[i];
  }
  // The registers [start, start + count), checked.
  Result<Register*> reg_range(size_t start, size_t count) {
    if (start > registers.size() || count > registers.size() - start) [[unlikely]]
      return Err(register_out_of_range(start + count));
    return registers.data() + start;
  }
  TolveError register_out_of_range(size_t i) const;
  // The slot block for these counts (the sequences and deferred seeks
  // never fewer than before), keeping the registers, the cursors, the
  // parked cursors and the cursor sequences and deferred seeks that fit.
  void build_slots(size_t max_registers, size_t max_cursors);
  // Parks the B-tree cursor in slot i (filled) over `pager` when it can be
  // parked, emptying the slot; false, the slot unchanged, otherwise. The
  // parking slots are made with the cursor slots, so it never allocates.
  bool park_slot(size_t i, const storage::Pager* pager);
  // A reset's treatment of a register holding neither NULL nor a number:
  // a record of the same program emptied in place, any other buffer kept
  // among the spares when worth it, the register left NULL.
  [[gnu::noinline]] void release_other_register(Register& r, bool same_program);
  // Closes the cursors the tickets of parked_spares still name, and
  // forgets the tickets.
  void drop_spares();
  // Drops the row sets kept under registers first..last.
  void clear_rowsets(size_t first, size_t last);
  // The bloom filter of a cursor id, made (1024 items, 1% false positives)
  // when it has none.
  BloomFilter& get_or_create_bloom_filter(size_t cursor_id);

  // ---- execution position and output
  uint32_t pc = 0;
  std::optional<std::pair<size_t, size_t>> result_row;  // (first register, count)
  ProgramExecutionState execution_state = ProgramExecutionState::Idle;
  // The parameters the program names (its statement sets it): the first
  // bind makes the list this long at once, where it grew by doubling and
  // a statement of three parameters held room for four as long as it lived.
  uint32_t parameter_room = 0;
  std::optional<io::Completion> io_completions;
  RunDeadline deadline;

  // ---- registers and cursors
  StateSlots<Register> registers;
  // The store cursors of the last run, by slot, parked (see
  // MvccLazyCursor::park): a transaction in the multi-version mode opens
  // them on every run. In the cursor slots' block, one for each slot; the
  // block's owner ends them first.
  StateSlots<std::optional<Cursor>> parked_cursors;
  // The B-tree cursors of the last run went to the connection's spares
  // (parked: unpositioned, marked parked in their pager's registry); each
  // slot keeps the ticket its cursor got, 0 for none, so that the next run
  // of a statement run again and again (one prepared INSERT per row) takes
  // its own cursors back without a search. In the same block.
  StateSlots<uint64_t> parked_spares;
  // The connection's spares (see the constructor).
  storage::BTreeCursorSpares* const cursor_spares;
  // The temporary file of each ephemeral cursor; declared before the cursors
  // so that a cursor goes before its file.
  EphemeralFiles ephemeral_files;
  CursorSlots cursors;
  StateSlots<uint64_t> cursor_sequences;
  // Per table cursor: the seek its next read of a column makes.
  StateSlots<std::optional<PendingSeek>> deferred_seeks;
  // Entry i holds parameter i + 1. A run's registers may show these texts
  // in place (Variable lends them): they change only between runs, and
  // the list cleared during a run is kept among the extras
  // (`cleared_parameters`) until it ends.
  std::vector<BoundValue> parameters;
  // The heap buffers of the text, blob and record registers of the last run
  // (reset sets every register to NULL): a statement run again and again
  // writes the same registers each run, and takes these instead of
  // allocating (see take_spare_text, take_spare_blob and take_spare_record).
  // Made when a reset first keeps one: most statements write numbers or
  // lend their texts, and three empty lists held 72 bytes in each.
  struct SpareBuffers {
    std::vector<std::string> texts;
    std::vector<ImmutableRecord> records;
    std::vector<Value::Blob> blobs;
  };
  std::unique_ptr<SpareBuffers> spare_buffers;
  // Before a text value is copied into `dest`: a register holding no text
  // gets an empty one over a spare buffer, which set_text then fills.
  void take_spare_text(Register& dest) {
    if (!spare_buffers || spare_buffers->texts.empty()) return;
    if (const Value* v = dest.value_if(); v && v->is_text()) return;
    dest.set_value(Value::text(std::move(spare_buffers->texts.back())));
    spare_buffers->texts.pop_back();
  }
  // Before a blob is copied into `dest`, as take_spare_text before a text:
  // a bound blob (a hash the store binds every run) is copied into its
  // register each run, and a register freed its buffer at every reset.
  void take_spare_blob(Register& dest) {
    if (!spare_buffers || spare_buffers->blobs.empty()) return;
    if (const Value* v = dest.value_if(); v && v->is_blob()) return;
    dest.set_value(Value::blob(std::move(spare_buffers->blobs.back())));
    spare_buffers->blobs.pop_back();
  }
  // A record register, emptied, over a spare buffer; false when none is kept.
  bool take_spare_record(Register& dest) {
    if (!spare_buffers || spare_buffers->records.empty()) return false;
    dest.set_record(std::move(spare_buffers->records.back()));
    spare_buffers->records.pop_back();
    return true;
  }

  // ---- progress of a re-entrant instruction
  ActiveOpStateSlot active_op_state;
  OpSeekState seek_state;

  // ---- transaction participation
  // The main database's pager and its writability as this statement's
  // Transaction instruction first found them: the connection sets both once,
  // when it is made, so a statement run once per row does not ask again
  // under the connection's lock. A reset keeps them.
  const storage::Pager* known_main_pager = nullptr;
  bool main_known_writable = false;
  StatementTxRole tx_role = StatementTxRole::None;
  bool is_active_writer = false;
  bool statement_open = false;
  bool uses_subjournal = false;
  // The statement's savepoint is one of the main database's store
  // transaction.
  bool uses_mv_savepoint = false;
  int64_t fk_deferred_at_start = 0;
  int64_t fk_statement_violations = 0;
  // A subprogram's statement counter is its top-level statement's: a
  // violation a trigger or an action leaves can be taken back later in the
  // same statement, and only that statement's end judges it.
  int64_t* outer_fk_statement_violations = nullptr;
  int64_t& fk_statement_counter() {
    return outer_fk_statement_violations ? *outer_fk_statement_violations : fk_statement_violations;
  }
  std::atomic<int64_t> change_count{0};
  std::atomic<int64_t> total_change_count{0};
  CommitState commit_state = CommitState::Ready;
  // The store commit of the main database while it waits (CommittingMvcc).
  std::shared_ptr<mvcc::MvCommit> mv_commit;
  // A statement that ends with a sequence's inner transaction still open
  // (it failed or was reset between its begin and its commit): the inner
  // transaction is rolled back, the outer one is the connection's again and
  // loses what the statement did (back to its first savepoint).
  void abandon_seq_inner_tx(Connection& conn);

  // ---- what only some programs use (see ProgramExtras)
  ProgramExtras& extras() {
    if (!extras_) [[unlikely]]
      extras_ = std::make_unique<ProgramExtras>();
    return *extras_;
  }
  ProgramExtras* extras_if() { return extras_.get(); }
  const ProgramExtras* extras_if() const { return extras_.get(); }
  bool has_rowsets() const { return extras_ && !extras_->rowsets.empty(); }
  HashMetrics& hash_metrics() { return extras().hash_metrics; }
  // Whether a Column marked lent may show a record's text in its register
  // instead of a copy (off while the register trace is on, set per step),
  // and whether one did in this run: such a register's view may outlive the
  // row it showed (nothing reads it then), so the trace shows it without
  // reading its bytes.
  bool may_lend_texts = true;
  bool lent_texts = false;

  // ---- small per-instruction values
  // 255 less, 0 equal, 1 greater, 254 none.
  static constexpr uint8_t kNoCompare = 254;
  uint8_t last_compare = kNoCompare;
  std::optional<CollationSeq> current_collation;
  // The Once instructions passed and the coroutines ended in this run, made
  // by the first of either: a point read or a one-row write has neither,
  // and two empty lists held 48 bytes of every statement.
  struct RunMarks {
    std::vector<uint32_t> once_done;
    std::vector<uint32_t> ended_coroutines;
  };
  RunMarks& run_marks() {
    if (!run_marks_) run_marks_ = std::make_unique<RunMarks>();
    return *run_marks_;
  }
  bool any_coroutine_ended() const { return run_marks_ && !run_marks_->ended_coroutines.empty(); }
  bool coroutine_ended(uint32_t yield_reg) const {
    return run_marks_ && std::find(run_marks_->ended_coroutines.begin(), run_marks_->ended_coroutines.end(),
                                   yield_reg) != run_marks_->ended_coroutines.end();
  }
  // Where the views' recorded changes stood when the statement began, put
  // back when it fails inside an explicit transaction.
  std::optional<incremental::AllViewsTxState::Mark> view_mark;

  StatementMetrics metrics;
  // Forward steps of table and index cursors that found a row, since the
  // step began, by the cursor's kind (a table, an index, any other): a scan
  // steps once a row, and five saturating counters a row cost more than its
  // column read. The interpreter adds them into `metrics` (rows read, next
  // steps, cursor moves and the scan steps of the kind) whenever something
  // may read the metrics and when the step returns.
  uint64_t pending_next_steps[3] = {};
  void flush_pending_next_steps();

 private:
  // Made on first use, kept for the next run of the same program, dropped
  // with the program.
  std::unique_ptr<ProgramExtras> extras_;
  std::unique_ptr<RunMarks> run_marks_;
};

}  // namespace quarn_core::vdbe
