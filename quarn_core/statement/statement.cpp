#include "quarn_core/statement/statement.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <shared_mutex>
#include <utility>

#include "quarn_common/thread_slot.h"
#include "quarn_core/connection.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/database.h"
#include "quarn_core/exception_error.h"
#include "quarn_core/create_table.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/statement/analyze_stats.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/reset_error.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_core/vdbe/register.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::statement {

namespace {

// Column names and declared types of the two listings.
constexpr const char* kExplainColumns[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
constexpr const char* kExplainTypes[] = {"INTEGER", "TEXT", "INTEGER", "INTEGER", "INTEGER", "TEXT", "INTEGER", "TEXT"};
constexpr const char* kQueryPlanColumns[] = {"id", "parent", "notused", "detail"};
constexpr const char* kQueryPlanTypes[] = {"INTEGER", "INTEGER", "INTEGER", "TEXT"};

bool is_running(vdbe::ProgramExecutionState s) {
  return s == vdbe::ProgramExecutionState::Running || s == vdbe::ProgramExecutionState::Interrupting;
}

// The room of one ended program state, kept by its thread for the next
// statement made there: a statement prepared, run and dropped on every call
// allocated its state, a block past the allocator's per-thread caches,
// each time.
constexpr bool kStateOverAligned = alignof(vdbe::ProgramState) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* allocate_state_room() {
  if constexpr (kStateOverAligned) {
    return ::operator new(sizeof(vdbe::ProgramState), std::align_val_t{alignof(vdbe::ProgramState)});
  } else {
    return ::operator new(sizeof(vdbe::ProgramState));
  }
}

void free_state_room(void* room) noexcept {
  if constexpr (kStateOverAligned) {
    ::operator delete(room, sizeof(vdbe::ProgramState), std::align_val_t{alignof(vdbe::ProgramState)});
  } else {
    ::operator delete(room, sizeof(vdbe::ProgramState));
  }
}

// Likewise the block of the statement itself.
struct SpareRooms {
  void* state = nullptr;
  void* statement = nullptr;
  SpareRooms() = default;
  SpareRooms(const SpareRooms&) = delete;
  SpareRooms& operator=(const SpareRooms&) = delete;
  ~SpareRooms() {
    if (state) free_state_room(state);
    if (statement) ::operator delete(statement, sizeof(Statement));
  }
};

void* take_state_room() {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>(); spare && spare->state) {
    return std::exchange(spare->state, nullptr);
  }
  return allocate_state_room();
}

}  // namespace

void Statement::StateRoom::operator()(vdbe::ProgramState* state) const noexcept {
  state->~ProgramState();
  if (auto* spare = quarn_common::thread_slot<SpareRooms>(); spare && !spare->state) {
    spare->state = state;
    return;
  }
  free_state_room(state);
}

void* Statement::operator new(size_t size) {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>(); size == sizeof(Statement) && spare && spare->statement) {
    return std::exchange(spare->statement, nullptr);
  }
  return ::operator new(size);
}

void Statement::operator delete(void* block, size_t size) noexcept {
  if (auto* spare = quarn_common::thread_slot<SpareRooms>(); size == sizeof(Statement) && spare && !spare->statement) {
    spare->statement = block;
    return;
  }
  ::operator delete(block, size);
}

namespace {

// A count past the field's range only loses the exact first size.
uint32_t parameter_room(const vdbe::PreparedProgram& p) {
  return static_cast<uint32_t>(std::min<size_t>(p.parameters.count(), UINT32_MAX));
}

}  // namespace

std::pair<size_t, size_t> state_size(const vdbe::PreparedProgram& p, QueryMode mode) {
  switch (mode) {
    case QueryMode::Explain: return {8, 0};
    case QueryMode::ExplainQueryPlan: return {4, 0};
    case QueryMode::Normal: break;
  }
  return {p.max_registers, p.cursor_ref.size()};
}

Statement::Statement(vdbe::Program program, std::shared_ptr<storage::Pager> pager, QueryMode mode,
                     size_t tail_offset, bool internal)
    : program_(std::move(program)),
      pager_(std::move(pager)),
      tail_offset_(tail_offset),
      query_mode_(mode),
      holds_nested_slot_(internal),
      internal_origin_(internal),
      refreshes_stats_(!internal && starts_with_analyze(program_.prepared->sql)) {
  const auto [regs, cursors] = state_size(*program_.prepared, mode);
  void* room = take_state_room();
  try {
    state_.reset(::new (room) vdbe::ProgramState(
        regs, cursors, program_.connection ? &program_.connection->cursor_spares() : nullptr));
    state_->parameter_room = parameter_room(*program_.prepared);
  } catch (...) {
    free_state_room(room);
    throw;
  }
}

Statement::~Statement() {
  // A statement going away undoes what it left unfinished and gives its
  // counts back, but has no next run to prepare its state for: parking its
  // cursors and keeping its register buffers would only be undone by the
  // state's release, which comes here, while the pager and the program are
  // still held.
  std::optional<TolveError> failed;
  try {
    unwind_raising(false, failed);
  } catch (...) {
    if (!failed) failed = current_exception_error();
  }
  if (failed) {
    // A log line that cannot be made is dropped.
    try {
      QERROR("Statement reset failed during best-effort cleanup: {}", failed->to_string());
    } catch (...) {
    }
  }
  state_.reset();
  if (holds_nested_slot_) {
    conn().nesting_depth.fetch_sub(1);
    holds_nested_slot_ = false;
  }
}

unsigned __int128 Statement::now() const {
  return pager_ && pager_->io() ? pager_->io()->current_time_monotonic().nanos : io::system_monotonic_now().nanos;
}

void Statement::release_active() {
  if (!counted_active_) return;
  counted_active_ = false;
  Connection& c = conn();
  if (c.n_active_statements.fetch_sub(1) == 1 && c.n_active_statements.load() == 0) {
    c.interrupt_requested.store(false);
  }
}

bool Statement::is_stale() const {
  const auto& ctx = program_.prepared->prepare_context;
  const Connection& c = conn();
  return ctx.database_ptr != c.database_identity() ||
         ctx.generation != c.prepare_generation();
}

void Statement::set_deadline() {
  std::optional<std::chrono::nanoseconds> limit = query_timeout_;
  if (!limit) {
    const uint64_t ms = conn().query_timeout_ms.load();
    if (ms != 0) limit = std::chrono::milliseconds(ms);
  }
  if (!limit || limit->count() <= 0) return;
  state_->deadline = io::MonotonicInstant{now() + static_cast<unsigned __int128>(limit->count())};
}

Result<StepResult> Statement::step(const io::Waker* waker) {
  try {
    return step_raising(waker);
  } catch (...) {
    // Raised outside the program (re-preparing, the busy handler): the
    // program catches its own (Program::step).
    TolveError e = current_exception_error();
    release_active();
    return Err(std::move(e));
  }
}

// Inlined into step: a statement run once per row pays one call, not two.
[[gnu::always_inline]] inline Result<StepResult> Statement::step_raising(const io::Waker* waker) {
  Connection& c = conn();
  if (!counted_active_ && !internal_origin_) {
    c.n_active_statements.fetch_add(1);
    counted_active_ = true;
  }
  if (state_->execution_state == vdbe::ProgramExecutionState::Idle) {
    if (!internal_origin_) {
      if (c.has_mvcc.load()) c.maybe_update_schema();
      if (is_stale()) {
        if (auto r = reprepare(); !r) {
          release_active();
          return Err(std::move(r.error()));
        }
      }
    }
    // Most connections set no time limit: no call to find none.
    if (!state_->deadline && (query_timeout_ || c.query_timeout_ms.load(std::memory_order_relaxed) != 0)) set_deadline();
  }
  if (busy_wait_ && now() < busy_wait_->wake_up_nanos) {
    if (waker && waker->wake) waker->wake();
    return StepResult::IO;
  }

  auto r = program_.step(*state_, pager_, query_mode_, waker);
  for (int attempt = 0; !r && r.error().kind() == TolveError::Kind::SchemaUpdated && attempt < kMaxSchemaRetries;
       ++attempt) {
    if (attempt >= 2 && !c.auto_commit.load()) {
      const auto tx = c.get_tx_state();
      if (tx.is_write() || tx.is(TransactionState::Kind::PendingUpgrade)) break;
    }
    QDEBUG("reprepare: attempt={}", attempt);
    if (auto rp = reprepare(); !rp) {
      release_active();
      return Err(std::move(rp.error()));
    }
    r = program_.step(*state_, pager_, query_mode_, waker);
  }

  if (r && *r == StepResult::Done) {
    step_in_progress_ = false;
    busy_wait_.reset();
    state_->deadline.reset();
    release_active();
    if (refreshes_stats_) refresh_analyze_stats(program_.connection);
    return r;
  }
  step_in_progress_ = true;
  if (r && *r == StepResult::Busy) {
    const unsigned __int128 t = now();
    const bool retry = c.with_busy_handler([&](const BusyHandler& h) {
      if (!busy_wait_) busy_wait_ = BusyHandlerState::started_at(t);
      return busy_wait_->invoke(h, t);
    });
    if (retry) {
      if (waker && waker->wake) waker->wake();
      r = StepResult::IO;
    }
  }
  if (r && *r == StepResult::Row && query_mode_ == QueryMode::Normal && program_.prepared->change_cnt_on &&
      !program_.prepared->result_columns.empty()) {
    returning_rows_emitted_ = true;
  }
  if (!r) {
    release_active();
    cleanup_orphaned_seq_inner_tx();
  } else if (*r == StepResult::Interrupt) {
    release_active();
  }
  return r;
}

Result<void> Statement::reprepare() {
  QTRACE("repreparing statement");
  const std::shared_ptr<Connection>& c = program_.connection;
  // The program found the schema cookie moved: the catalog is read again
  // from the file when the published one is behind it too.
  QTRY_VOID(maybe_reparse_schema(c));
  c->maybe_update_schema();
  quarn_parser::parser::Parser parser(sql());
  auto cmd = parser.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  if (!*cmd) return Err(TolveError::internal("Same SQL string should be able to be parsed"));
  auto program = QTRY(translate::translate(c->schema(), std::move((**cmd).stmt), pager_, c, compile_symbols(*c),
                                           query_mode_, sql(), internal_origin_));
  std::vector<vdbe::BoundValue> kept = std::move(state_->parameters);
  const auto [regs, cursors] = state_size(*program.prepared, query_mode_);
  QTRY_VOID(reset_internal(regs, cursors, true));
  vdbe::StatementMetrics::inc(state_->metrics.reprepares);
  program_ = std::move(program);
  state_->parameters = std::move(kept);
  state_->parameter_room = parameter_room(*program_.prepared);
  return {};
}

Result<void> Statement::reset_internal(std::optional<size_t> registers, std::optional<size_t> cursors,
                                       bool keep_active) {
  try {
    return reset_raising(registers, cursors, keep_active);
  } catch (...) {
    // Stopped half-way: the statement stays where it is, and the next
    // reset (or its release) goes on from there.
    return Err(current_exception_error());
  }
}

// Inlined into both callers: the reset of a statement run once per row
// pays no call for it.
[[gnu::always_inline]] inline void Statement::unwind_raising(bool keep_active, std::optional<TolveError>& first) {
  if (state_->io_completions && pager_ && pager_->io()) {
    auto c = std::move(*state_->io_completions);
    state_->io_completions.reset();
    if (auto r = pager_->io()->wait_for_completion(std::move(c)); !r) {
      capture_reset_error(first, std::move(r.error()), "Error while draining pending IO during statement reset");
    }
  }
  vdbe::ProgramState& s = *state_;
  // A run that ended, failed or never began, holding no part in a
  // transaction, no commit under way, no savepoint journal and no writer
  // count, has nothing to undo: the reset before each run of a statement run
  // once per row comes here, and the abort would only find the same (the
  // program's end or its abort has released its virtual cursors already).
  if (!is_running(s.execution_state) && s.tx_role == vdbe::StatementTxRole::None &&
      s.commit_state == vdbe::CommitState::Ready && !s.uses_subjournal && !s.is_active_writer && !(s.extras_if() && s.extras_if()->seq_inner_tx) &&
      !s.active_op_state.holds(vdbe::ActiveOpKind::ParseSchema)) [[likely]] {
    s.statement_open = false;
    s.uses_mv_savepoint = false;
    if (!keep_active) release_active();
    return;
  }
  const auto& hooks = vdbe::handler_table();
  if (is_running(state_->execution_state) && query_mode_ == QueryMode::Normal && program_.prepared->change_cnt_on &&
      returning_rows_emitted_ && hooks.halt) {
    // The caller has begun to read what the change returned: finish it.
    bool finished = false;
    for (;;) {
      auto h = hooks.halt(program_, *state_, pager_, 0, std::string(), std::nullopt);
      if (!h) {
        capture_reset_error(first, std::move(h.error()), "Error halting statement during reset");
        break;
      }
      if (h->kind == vdbe::InsnStep::Kind::IO) {
        if (state_->io_completions) {
          io::Completion c = std::move(*state_->io_completions);
          state_->io_completions.reset();
          if (auto w = pager_->io()->wait_for_completion(std::move(c)); !w) {
            capture_reset_error(first, std::move(w.error()), "Error committing during statement reset");
            break;
          }
        } else if (auto s = pager_->io()->step(); !s) {
          capture_reset_error(first, std::move(s.error()), "Error committing during statement reset");
          break;
        }
        continue;
      }
      if (h->kind == vdbe::InsnStep::Kind::Done) {
        finished = true;
        break;
      }
      capture_reset_error(first, TolveError::internal("Unexpected halt result during reset"),
                          "Statement reset encountered unexpected halt result");
      break;
    }
    if (!finished) {
      if (auto a = program_.abort(*state_, pager_, first ? &*first : nullptr); !a) {
        capture_reset_error(first, std::move(a.error()), "Abort failed during statement reset");
      }
    }
  } else if (auto a = program_.abort(*state_, pager_, nullptr); !a) {
    capture_reset_error(first, std::move(a.error()), "Abort failed during statement reset");
  }
  if (state_->is_active_writer) {
    Connection& c = conn();
    const int32_t before = c.n_active_writes.fetch_sub(1);
    if (before != 1) {
      capture_reset_error(first, TolveError::internal(fmt::format("resetting a writer with {} active writer(s)", before)),
                          "Statement reset found an inconsistent writer count");
    }
    state_->is_active_writer = false;
  }
  if (!keep_active) release_active();
  cleanup_orphaned_seq_inner_tx();
}

// Inlined into reset_internal, as step_raising is into step.
[[gnu::always_inline]] inline Result<void> Statement::reset_raising(std::optional<size_t> registers,
                                                                    std::optional<size_t> cursors, bool keep_active) {
  std::optional<TolveError> first;
  unwind_raising(keep_active, first);
  state_->reset(registers, cursors, pager_.get());
  step_in_progress_ = false;
  returning_rows_emitted_ = false;
  busy_wait_.reset();
  query_timeout_.reset();
  if (first) return Err(std::move(*first));
  return {};
}

void Statement::reset_best_effort() {
  if (auto r = reset_internal(std::nullopt, std::nullopt, false); !r) {
    // Runs in the destructor: a log line that cannot be made is dropped.
    try {
      QERROR("Statement reset failed during best-effort cleanup: {}", r.error().to_string());
    } catch (...) {
    }
  }
}

void Statement::cleanup_orphaned_seq_inner_tx() { state_->abandon_seq_inner_tx(conn()); }

Result<std::vector<std::vector<Value>>> Statement::run_collect_rows() {
  std::vector<std::vector<Value>> rows;
  for (;;) {
    const StepResult r = QTRY(step());
    switch (r) {
      case StepResult::Row: rows.push_back(row()); break;
      case StepResult::IO:
      case StepResult::IoYield:
        if (state_->io_completions) {
          QTRY_VOID(pager_->io()->wait_for_completion(*state_->io_completions));
        } else {
          QTRY_VOID(pager_->io()->step());
        }
        // Waiting out a locked database: this call blocks its caller anyway,
        // so it sleeps to the busy handler's wake-up instead of spinning on
        // a core the lock's holder may need. Bounded, so that a far-off
        // instant is looked at again.
        if (busy_wait_) {
          const unsigned __int128 t = now();
          if (t < busy_wait_->wake_up_nanos)
            pager_->io()->sleep(std::chrono::nanoseconds(
                static_cast<int64_t>(std::min<unsigned __int128>(busy_wait_->wake_up_nanos - t, 100'000'000))));
        }
        break;
      case StepResult::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case StepResult::Busy: return Err(TolveError::busy());
      case StepResult::Done: return rows;
    }
  }
}

bool Statement::bind_at(size_t index, Value v) {
  if (v.is_numeric()) {
    if (!state_->binds_open()) [[unlikely]]
      return false;
    state_->bind_number(index, v.as_numeric());
    return true;
  }
  return bind_at(index, vdbe::BoundValue(std::move(v)));
}

bool Statement::bind_at(size_t index, vdbe::BoundValue v) {
  if (!state_->binds_open()) [[unlikely]]
    return false;
  state_->bind_at(index, std::move(v));
  return true;
}

bool Statement::bind_each(size_t n, quarn_common::FunctionRef<void(std::span<vdbe::BoundValue>)> fill) {
  if (!state_->binds_open()) [[unlikely]]
    return false;
  // The list grows once and the caller writes every value into its own
  // slot in one call: a statement run once per row bound each value
  // through a temporary moved in and dropped, and then a call per value.
  fill(state_->bind_slots(n));
  return true;
}

bool Statement::binds_open() const { return state_->binds_open(); }

void Statement::clear_bindings() {
  vdbe::ProgramState& s = *state_;
  // A run under way or ended shows an owned text in its registers where it
  // lies (a short text lives inside its Value): a list holding one is set
  // aside whole until the reset. Numbers and blobs reach the registers
  // copied and lent values are the caller's, so a list of only those (what
  // the store binds) goes now. Binds being refused until the reset, a later
  // clear finds the list empty.
  if (!s.binds_open() && std::ranges::any_of(s.parameters, [](const vdbe::BoundValue& b) { return b.owned().is_text(); })) {
    std::vector<vdbe::BoundValue>& aside = s.extras().cleared_parameters;
    if (aside.empty()) aside.swap(s.parameters);
  }
  vdbe::clear_bound_list(s.parameters);
}

std::optional<size_t> Statement::parameter_index(std::string_view name) const {
  return program_.prepared->parameters.index_of(std::string(name));
}

size_t Statement::parameter_count() const { return program_.prepared->parameters.count(); }

size_t Statement::column_count() const {
  switch (query_mode_) {
    case QueryMode::Explain: return 8;
    case QueryMode::ExplainQueryPlan: return 4;
    case QueryMode::Normal: break;
  }
  return program_.prepared->result_columns.size();
}

std::string Statement::get_column_name(size_t index) const {
  switch (query_mode_) {
    case QueryMode::Explain: return index < 8 ? kExplainColumns[index] : "";
    case QueryMode::ExplainQueryPlan: return index < 4 ? kQueryPlanColumns[index] : "";
    case QueryMode::Normal: break;
  }
  const auto& columns = program_.prepared->result_columns;
  return index < columns.size() ? std::string(columns.name(index)) : std::string();
}

std::optional<std::string> Statement::get_column_decltype(size_t index) const {
  switch (query_mode_) {
    case QueryMode::Explain: return index < 8 ? std::optional<std::string>(kExplainTypes[index]) : std::nullopt;
    case QueryMode::ExplainQueryPlan: return index < 4 ? std::optional<std::string>(kQueryPlanTypes[index]) : std::nullopt;
    case QueryMode::Normal: break;
  }
  const auto& columns = program_.prepared->result_columns;
  if (index >= columns.size()) return std::nullopt;
  const auto t = columns.decltype_at(index);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

Result<std::optional<ColumnTypeInfo>> Statement::get_column_type_info(size_t index) const {
  if (!conn().database()->opts.enable_custom_types)
    return Err(TolveError::parse("get_column_type_info requires --experimental-custom-types"));
  if (query_mode_ != QueryMode::Normal) return std::optional<ColumnTypeInfo>();
  const auto& infos = program_.prepared->result_column_type_infos;
  return index < infos.size() ? infos[index] : std::nullopt;
}

std::vector<Value> Statement::row() const {
  std::vector<Value> out;
  if (!state_->result_row) return out;
  const auto [start, n] = *state_->result_row;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(column_value(i));
  return out;
}

Value Statement::column_value(size_t index) const {
  if (!state_->result_row || index >= state_->result_row->second) return Value();
  const vdbe::Register& r = state_->registers[state_->result_row->first + index];
  // A number, the common column, is handed out without the general copy.
  if (const Value* n = r.value_if(); n && n->is_numeric()) return Value::numeric(n->as_numeric());
  auto v = vdbe::register_to_value(r);
  return v ? std::move(*v) : Value();
}

const vdbe::StatementMetrics& Statement::metrics() const { return state_->metrics; }

}  // namespace quarn_core::statement
