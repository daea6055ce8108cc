#pragma once
// Program: a compiled statement bound to the connection that runs it.
//
// The frozen instruction list and everything the compiler learned live in
// the shared, immutable PreparedProgram; everything that changes while the
// program runs lives in the ProgramState its statement owns.
//
// Stepping (interpreter.cpp) runs instructions until a row is ready, the
// program ends, an instruction must wait for I/O, an interrupt or busy
// condition is met or an error occurs. The states of one execution:
//
//   Idle --step--> Running --Row/IO/IoYield/Busy--> Running (step again)
//                          --interrupt seen--> Interrupting --> Interrupted
//                          --Done--> Done
//                          --error--> Failed
//   any --reset--> Idle
//
// An instruction that waits for I/O returns its completion without moving
// the program counter; its progress stays in the state (the active-op slot,
// the seek progress, or the cursor, sorter or hash table it drives) and the
// next step runs the same instruction again, which resumes. Nothing here
// blocks; the connection's interrupt flag may be set from any thread and is
// read before every instruction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/column_type_info.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/parameters.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/cursor_type.h"
#include "quarn_core/vdbe/insn.h"

namespace quarn_core {
class Connection;
namespace schema {
struct Trigger;
}
using Trigger = schema::Trigger;
}  // namespace quarn_core
namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::vdbe {

class ProgramState;

enum class QueryMode : uint8_t { Normal = 0, Explain = 1, ExplainQueryPlan = 2 };

enum class StepResult : uint8_t { Done = 0, IO = 1, Row = 2, Interrupt = 3, Busy = 4, IoYield = 5 };
const char* debug(StepResult r);

// What one instruction handler asks of the loop: one byte, so that the
// result of every instruction stays small. The completion an IO step waits
// for is left in the state's `io_completions` (see `io`); an IO step without
// one asks the caller to step again at once.
struct InsnStep {
  enum class Kind : uint8_t { Done, IO, Row, Step };
  Kind kind = Kind::Step;

  static InsnStep step() { return {}; }
  static InsnStep done() { return {Kind::Done}; }
  static InsnStep row() { return {Kind::Row}; }
  static InsnStep io(ProgramState& s, io::Completion c);
  static InsnStep io_yield() { return {Kind::IO}; }
};

// A set of small unsigned numbers (database indexes). The first 64 sit in
// one word: every program records the databases it touches, nearly always
// the main one alone, and a list for that was an allocation per program.
// The words for 64 and up, which no program of one or a few databases has,
// are one pointer: a program holds two sets, and the empty list of each was
// three words of every statement.
class DbSet {
 public:
  // Whether n was present before.
  bool set(size_t n) {
    uint64_t& w = n < 64 ? low_ : high_word(n);
    const uint64_t bit = uint64_t{1} << (n % 64);
    const bool was = w & bit;
    w |= bit;
    return was;
  }
  bool contains(size_t n) const {
    if (n < 64) return (low_ >> n) & 1;
    const size_t i = n / 64 - 1;
    return high_ && i < high_->size() && ((*high_)[i] >> (n % 64)) & 1;
  }
  // f(n) for each member, ascending.
  template <class F>
  void for_each(F&& f) const {
    each_in(low_, 0, f);
    if (!high_) return;
    for (size_t i = 0; i < high_->size(); ++i) each_in((*high_)[i], (i + 1) * 64, f);
  }
  // The members, ascending.
  std::vector<size_t> members() const {
    std::vector<size_t> out;
    for_each([&](size_t n) { out.push_back(n); });
    return out;
  }
  bool empty() const {
    if (low_) return false;
    if (high_) {
      for (uint64_t w : *high_) {
        if (w) return false;
      }
    }
    return true;
  }

 private:
  uint64_t& high_word(size_t n) {
    const size_t i = n / 64 - 1;
    if (!high_) high_ = std::vector<uint64_t>();
    if (high_->size() <= i) high_->resize(i + 1, 0);
    return (*high_)[i];
  }
  template <class F>
  static void each_in(uint64_t w, size_t base, F& f) {
    while (w) {
      f(base + size_t(__builtin_ctzll(w)));
      w &= w - 1;
    }
  }

  uint64_t low_ = 0;
  // Words for 64 and up; none until a member there is set.
  OptionalBox<std::vector<uint64_t>> high_;
};
static_assert(sizeof(DbSet) == 16);

// Against what a program was compiled: a statement prepares again when
// either differs from its connection's.
struct PrepareContext {
  const void* database_ptr = nullptr;
  uint64_t generation = 0;
  std::string debug() const;
};

// The result columns' names and declared types, packed into one block of
// their exact size: a count, each name's end, each type's end (its top bit
// set for a column without one), then the text of all of them. A kept
// statement held two lists in their build rooms (for three columns, 136
// and 168 bytes, most of them string headers); the block for the same is
// a word a column and the letters.
class ResultColumnList {
 public:
  ResultColumnList() = default;
  // An error when the text, together, passes what the ends can say (2 GB).
  static Result<ResultColumnList> pack(const std::vector<std::string>& names,
                                       const std::vector<std::optional<std::string>>& decltypes);

  size_t size() const { return block_ ? block_[0] : 0; }
  bool empty() const { return size() == 0; }
  std::string_view name(size_t i) const { return text(1 + i); }
  // None for a column without a declared type (an expression).
  std::optional<std::string_view> decltype_at(size_t i) const {
    if (block_[1 + size() + i] & kNone) return std::nullopt;
    return text(1 + size() + i);
  }
  std::vector<std::string> names() const;

 private:
  static constexpr uint32_t kNone = uint32_t{1} << 31;
  // The text of entry `at` (1-based: word 0 is the count), between the end
  // of the entry before it and its own.
  std::string_view text(size_t at) const {
    const uint32_t begin = at == 1 ? 0 : block_[at - 1] & ~kNone;
    const uint32_t end = block_[at] & ~kNone;
    return {reinterpret_cast<const char*>(block_.get() + 1 + 2 * size()) + begin, end - begin};
  }
  std::unique_ptr<uint32_t[]> block_;
};

struct PreparedProgram {
  size_t max_registers = 0;
  std::vector<Insn> insns;
  std::vector<CursorRefEntry> cursor_ref;
  // (instruction address, text) notes that EXPLAIN shows.
  std::vector<std::pair<uint32_t, std::string>> comments;
  Parameters parameters;
  // With the declared type of each result column that reads a table column
  // directly; none for expressions.
  ResultColumnList result_columns;
  // Filled only when custom types are on, from the first result column that
  // has one: a column past its end has none.
  std::vector<std::optional<ColumnTypeInfo>> result_column_type_infos;
  std::string sql;
  std::shared_ptr<const Trigger> trigger;
  PrepareContext prepare_context;
  DbSet write_databases;
  DbSet read_databases;
  // The flags sit together at the end, in one word: spread among the
  // lists, each took a word of padding of its own.
  bool change_cnt_on = false;
  bool readonly = true;
  // Set when the program is made, cleared by a nested statement's preparer:
  // the one field of a shared program that changes, held in place rather
  // than in an allocation of its own per program.
  mutable std::atomic<bool> needs_stmt_subtransactions{false};
  bool is_subprogram = false;
  // Row writes record their changes for the materialized views that read
  // the written table (decided once at compile time).
  bool records_views = false;
  // Every register operand of the instructions the interpreter runs inline
  // (Column, RealAffinity, AggStep) is below max_registers, checked when the
  // program was built: a register file of that size needs no check of them
  // per instruction. False for a program put together any other way.
  bool inline_registers_proved = false;
  ResolveType resolve_type = ResolveType::Abort;

  // Gives the instruction room back to the thread for its next program
  // (see ProgramBuilder).
  ~PreparedProgram();

  // The first comment attached to an address.
  const std::string* comment_at(uint32_t addr) const;
  std::string debug() const;
};

// Handler of one instruction (the contract is in handler_table.h).
class Program;
using InsnHandler = Result<InsnStep> (*)(const Program&, ProgramState&, const Insn&,
                                         const std::shared_ptr<storage::Pager>&);

class Program {
 public:
  Program(std::shared_ptr<const PreparedProgram> p, std::shared_ptr<Connection> c)
      : prepared(std::move(p)), connection(std::move(c)) {}

  // Runs the program until it yields a row, ends, waits for I/O, is
  // interrupted or is busy. `waker`, when given, is registered on a pending
  // completion (or woken at once when there is nothing to wait for).
  Result<StepResult> step(ProgramState& state, const std::shared_ptr<storage::Pager>& pager, QueryMode mode,
                          const io::Waker* waker = nullptr) const;

  // Undoes what the program did on an error or interrupt (`error` null);
  // runs through the hook the transaction instructions install.
  Result<void> abort(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                     const TolveError* error) const;

  // Ends the connection's transaction when this statement may: commits (or,
  // with `rollback`, finishes a rollback of) the main database, then the
  // temporary and attached ones. Resumable: an I/O return keeps its progress
  // in `state.commit_state`, and the next call continues there. Inside an
  // explicit transaction, or for a nested statement, it ends nothing.
  io::IOStep<io::Unit> commit_txn(const std::shared_ptr<storage::Pager>& pager, ProgramState& state,
                                  bool rollback) const;

  // A trigger program or another subprogram (a foreign-key action).
  bool is_subprogram() const { return prepared->trigger != nullptr || prepared->is_subprogram; }

  std::shared_ptr<const PreparedProgram> prepared;
  std::shared_ptr<Connection> connection;

 private:
  io::IOStep<io::Unit> step_end_write_txn(storage::Pager& pager, ProgramState& state, bool rollback) const;
  // The end of the main database's store transaction (the multi-version
  // mode), then of the attached databases.
  io::IOStep<io::Unit> step_end_mvcc_txn(const std::shared_ptr<storage::Pager>& pager, ProgramState& state,
                                         bool rollback) const;
  void count_changes(Connection& conn, ProgramState& state) const;
  Result<StepResult> step_normal(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                 const io::Waker* waker) const;
  Result<StepResult> step_explain(ProgramState& state, const std::shared_ptr<storage::Pager>& pager) const;
  Result<StepResult> step_explain_query_plan(ProgramState& state, const std::shared_ptr<storage::Pager>& pager) const;
  Result<StepResult> closed_connection(const std::shared_ptr<storage::Pager>& pager) const;
  // Whether the interrupt flag, the progress handler or the deadline says
  // stop.
  bool interrupt_requested(ProgramState& state, const std::shared_ptr<storage::Pager>& pager) const;
  Result<StepResult> finish_interrupt(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                      bool do_abort) const;
  Result<StepResult> fail(ProgramState& state, const std::shared_ptr<storage::Pager>& pager, TolveError e) const;
};

}  // namespace quarn_core::vdbe
