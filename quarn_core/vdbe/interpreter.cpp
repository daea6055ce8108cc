// The interpreter loop: Program::step in its three modes, the interrupt
// check, the handling of pending completions and the register trace.
//
// Normal mode runs, per pass: the interrupt check (flag, progress handler,
// deadline), the pending completion (still waiting: return IO; failed:
// abort and fail; done: forget it), then one instruction through the
// handler table. A handler's error aborts the program unless it is the busy
// error (or busy-snapshot once no transaction is open), which leaves the
// program where it stopped so that it can be stepped again. A completion
// that has already finished when a handler returns it does not end the
// step: the same instruction runs again at once.
//
// Nothing here blocks. The only lock is the EXPLAIN state's, taken for one
// listed row.
#include <cstdio>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/exception_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/agg_step_inline.h"
#include "quarn_core/vdbe/explain.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_core/vdbe/module_scan_step.h"
#include "quarn_core/vdbe/register_step.h"
#include "quarn_core/vdbe/scan_step.h"

namespace quarn_core::vdbe {

const char* debug(StepResult r) {
  switch (r) {
    case StepResult::Done: return "Done";
    case StepResult::IO: return "IO";
    case StepResult::Row: return "Row";
    case StepResult::Interrupt: return "Interrupt";
    case StepResult::Busy: return "Busy";
    case StepResult::IoYield: return "IoYield";
  }
  return "?";
}

InsnStep InsnStep::io(ProgramState& s, io::Completion c) {
  s.io_completions = std::move(c);
  return {Kind::IO};
}

std::string PrepareContext::debug() const {
  return fmt::format("PrepareContext {{ database_ptr: {}, generation: {} }}", database_ptr, generation);
}

const std::string* PreparedProgram::comment_at(uint32_t addr) const {
  for (const auto& [a, text] : comments) {
    if (a == addr) return &text;
  }
  return nullptr;
}

std::string PreparedProgram::debug() const {
  return fmt::format(
      "PreparedProgram {{ max_registers: {}, insns: [{} instructions], cursor_ref: [{} cursors], comments: [{}], "
      "change_cnt_on: {}, readonly: {}, sql: {:?}, is_subprogram: {}, resolve_type: {}, prepare_context: {} }}",
      max_registers, insns.size(), cursor_ref.size(), comments.size(), change_cnt_on, readonly, sql, is_subprogram,
      quarn_common::resolve_type_name(resolve_type), prepare_context.debug());
}

// ---- stepping

namespace {

void wake(const io::Waker* waker) {
  if (waker && waker->wake) waker->wake();
}

// A text showing bytes it does not own, in a run whose Column reads lent
// texts (ProgramState::lent_texts): the bytes may be gone, so the trace
// compares the view itself and shows no content.
bool maybe_lent(const ProgramState& state, const Value& v) {
  return state.lent_texts && v.is_text() && v.as_text().value.index() == 1;
}

TraceCell snapshot_cell(const Register& r) {
  if (const Value* v = r.value_if()) return {*v};
  if (r.is_record()) return {r.record()};
  return {std::string("<aggregate>")};
}

bool cell_same(const ProgramState& state, const TraceCell& c, const Register& r) {
  if (const Value* v = r.value_if()) {
    const Value* s = std::get_if<Value>(&c.v);
    if (s && (maybe_lent(state, *v) || maybe_lent(state, *s))) {
      return maybe_lent(state, *v) && maybe_lent(state, *s) &&
             std::get<1>(v->as_text().value).data() == std::get<1>(s->as_text().value).data() &&
             std::get<1>(v->as_text().value).size() == std::get<1>(s->as_text().value).size();
    }
    return s && s->kind() == v->kind() && s->is_integer() == v->is_integer() && *s == *v;
  }
  if (r.is_record()) {
    const ImmutableRecord* s = std::get_if<ImmutableRecord>(&c.v);
    return s && *s == r.record();
  }
  return false;  // an aggregate step always changes its state
}

// Prints the registers the previous instruction changed, then this
// instruction's line, and keeps a copy of the register file for the next.
void register_trace(const PreparedProgram& p, ProgramState& state, const Insn& insn) {
  std::string out;
  std::optional<std::vector<TraceCell>>& trace_snapshot = state.extras().trace_snapshot;
  if (trace_snapshot) {
    const auto& snap = *trace_snapshot;
    const size_t n = std::min(snap.size(), state.registers.size());
    for (size_t i = 0; i < n; ++i) {
      const Register& r = state.registers[i];
      if (cell_same(state, snap[i], r)) continue;
      if (const Value* v = r.value_if()) {
        if (maybe_lent(state, *v)) {
          out += fmt::format("R[{}] = <lent text>\n", i);
          continue;
        }
        out += fmt::format("R[{}] = {}\n", i, v->to_string());
      } else if (r.is_aggregate()) {
        out += fmt::format("R[{}] = <aggregate>\n", i);
      } else {
        out += fmt::format("R[{}] = <record>\n", i);
      }
    }
    trace_snapshot.reset();
  }
  if (insn.index() == insn::Init::kNumber) out += "VDBE Trace:\n";
  auto line = insn_to_str(p, state.pc, insn, "", p.comment_at(state.pc));
  out += line ? *line : insn_debug(insn);
  out += '\n';
  std::fputs(out.c_str(), stderr);
  std::vector<TraceCell> snap;
  snap.reserve(state.registers.size());
  for (const auto& r : state.registers) snap.push_back(snapshot_cell(r));
  trace_snapshot = std::move(snap);
}

// The trace of the instruction about to run: the trace log's line and the
// register trace, whichever is on. Nothing past the program's end (the run
// reports that).
[[gnu::noinline]] void trace_insn(const PreparedProgram& p, ProgramState& state, const Insn* insns, size_t insn_count,
                                  bool trace_log, bool vdbe_trace) {
  if (state.pc >= insn_count) return;
  const Insn& insn = insns[state.pc];
  if (trace_log) {
    auto line = insn_to_str(p, state.pc, insn, "", p.comment_at(state.pc));
    QTRACE("trace_insn addr={} insn={}", state.pc, line ? *line : insn_debug(insn));
  }
  if (vdbe_trace) register_trace(p, state, insn);
}

// The instruction counts of one step, kept in registers rather than in the
// statement's metrics (a read-modify-write of memory per instruction) and
// added to them whenever something may read them and when the step ends.
struct StepCounts {
  ProgramState& s;
  uint64_t started = 0;
  uint64_t finished = 0;
  void flush() {
    StatementMetrics::add(s.metrics.insns_started, started);
    StatementMetrics::add(s.metrics.insns_finished, finished);
    started = finished = 0;
    s.flush_pending_next_steps();
  }
  ~StepCounts() { flush(); }
};

// The connection's custom-collation comparators for the length of a step,
// each looked up once.
class StepCollations final : public CustomCollationComparators {
 public:
  explicit StepCollations(const Connection& conn) : conn_(conn) {}
  std::optional<std::weak_ordering> compare(uint32_t id, std::string_view a, std::string_view b) const override {
    const CollationFunction* f = nullptr;
    for (const auto& [known, fn] : found_) {
      if (known == id) f = fn.get();
    }
    if (!f) {
      auto fn = conn_.get_external_collation(CollationSeq::custom(id));
      if (!fn) return std::nullopt;
      f = fn->get();
      found_.emplace_back(id, std::move(*fn));
    }
    const int c = (*f)(a, b);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }

 private:
  const Connection& conn_;
  mutable std::vector<std::pair<uint32_t, std::shared_ptr<const CollationFunction>>> found_;
};

// Runs instructions from `pc` while each asks for the next, up to the one
// that asks for a row, the end or I/O (its kind), or the first that jumped
// while the interrupt or close flag is up (Step); with `one`, a single
// instruction. An instruction's error is returned as it is. Adds the
// instructions started and finished to the counts. With `kProved`, the
// inline instructions' registers are known to be in the file (see
// run_insns). `kOne` is a template argument so that the run of many
// instructions does not test it after each.
template <bool kProved, bool kOne>
[[gnu::noinline]] Result<InsnStep::Kind> run_insns_in(const Program& p, ProgramState& state,
                                                      const std::shared_ptr<storage::Pager>& pager,
                                                      uint64_t& started, uint64_t& finished) {
  // Runs instructions while each one only asks for the next. The
  // instructions a scan or an aggregate runs for every row run inline,
  // without the handler call and its result through memory; every other one
  // through the handler table. The interrupt and close flags are read after
  // each instruction that jumped: every loop of a program jumps, so a long
  // run still sees them once a pass, and a straight run of instructions is
  // never longer than the program. This frame holds only what the loop
  // needs, so that it stays in registers.
  const Insn* const insns = p.prepared->insns.data();
  const size_t insn_count = p.prepared->insns.size();
  const auto& handlers = handler_table().handlers;
  const std::atomic<bool>& interrupt_flag = p.connection->interrupt_requested;
  const std::atomic<bool>& closed_flag = p.connection->closed;
  // Instructions started in this run; all but the last finished unless the
  // run ends on a flag.
  uint64_t n = 0;
  InsnStep::Kind kind;
  for (;;) {
    // Both move on when an instruction runs the next one without a
    // dispatch (a Column's AggStep).
    uint32_t pc = state.pc;
    if (pc >= insn_count) [[unlikely]] {
      started += n;
      finished += n;
      return Err(TolveError::internal(
          fmt::format("program counter {} is past the program ({} instructions)", pc, insn_count)));
    }
    const Insn* ip = &insns[pc];
    ++n;
    switch (ip->index()) {
      case insn::Column::kNumber: {
        const insn::Column& i = *ip->get_if<insn::Column>();
        if (const ScanRead got = try_scan_column<kProved>(p, state, i); got != ScanRead::No) {
          if constexpr (!kOne) {
            // A REAL column's read is followed by the RealAffinity of the
            // same register: it runs here, without another dispatch (the
            // register is in the file: the read stored into it). Only a
            // number read is looked past: a RealAffinity changes no other
            // value, so after a text the next pass runs it as a no-op.
            uint32_t next = pc + 1;
            if (got == ScanRead::Number && next < insn_count) {
              const insn::RealAffinity* ra = insns[next].get_if<insn::RealAffinity>();
              if (ra && ra->register_ == i.dest) {
                ++n;
                (void)try_real_affinity<true>(state, *ra);
                ++next;
              }
            }
            // What reads the value just read comes next, and runs without
            // another dispatch: an aggregate's AggStep, a filter's LIKE of
            // a text.
            if (next < insn_count) {
              if (insns[next].index() == insn::AggStep::kNumber) {
                pc = next;
                ip = &insns[next];
                ++n;
                goto agg_step;
              }
              if (got == ScanRead::Other && insns[next].index() == insn::Function::kNumber) {
                pc = next;
                ip = &insns[next];
                ++n;
                goto function;
              }
            }
            if (next != pc + 1) continue;
          }
          goto stepped;
        }
        break;
      }
      case insn::RealAffinity::kNumber:
        if (try_real_affinity<kProved>(state, *ip->get_if<insn::RealAffinity>())) goto stepped;
        break;
      case insn::AggStep::kNumber:
      [[maybe_unused]] agg_step:
        if (try_agg_step<kProved>(state, *ip->get_if<insn::AggStep>())) {
          // A scan's loop: the Next after the step runs at once.
          if constexpr (!kOne) {
            if (pc + 1 < insn_count && insns[pc + 1].index() == insn::Next::kNumber) {
              ip = &insns[++pc];
              ++n;
              goto next;
            }
          }
          goto stepped;
        }
        break;
      case insn::Next::kNumber:
      [[maybe_unused]] next: {
        const insn::Next& i = *ip->get_if<insn::Next>();
        if (storage::BTreeCursor* c = scan_next_cursor(p, state, i)) {
          Result<InsnStep> r = step_on<true>(p, state, *c, i.cursor_id, i.pc_if_next);
          if (r && r->kind == InsnStep::Kind::Step) [[likely]]
            goto stepped;
          if (!r) {
            started += n;
            finished += n - 1;
            return Err(std::move(r).error());
          }
          kind = r->kind;
          goto leave;
        }
        break;
      }
      case insn::Prev::kNumber: {
        // As Next, backwards (a newest-first scan steps its cursor so).
        const insn::Prev& i = *ip->get_if<insn::Prev>();
        if (storage::BTreeCursor* c = scan_prev_cursor(p, state, i)) {
          Result<InsnStep> r = step_on<false>(p, state, *c, i.cursor_id, i.pc_if_prev);
          if (r && r->kind == InsnStep::Kind::Step) [[likely]]
            goto stepped;
          if (!r) {
            started += n;
            finished += n - 1;
            return Err(std::move(r).error());
          }
          kind = r->kind;
          goto leave;
        }
        break;
      }
      case insn::Eq::kNumber:
      case insn::Ne::kNumber:
      case insn::Lt::kNumber:
      case insn::Le::kNumber:
      case insn::Gt::kNumber:
      case insn::Ge::kNumber:
        if (try_integer_compare(state, *ip)) goto stepped;
        break;
      case insn::IdxGE::kNumber:
      case insn::IdxGT::kNumber:
      case insn::IdxLE::kNumber:
      case insn::IdxLT::kNumber:
        if (try_idx_compare(state, *ip)) goto stepped;
        break;
      case insn::Integer::kNumber:
        if (try_integer(state, *ip->get_if<insn::Integer>())) goto stepped;
        break;
      case insn::Copy::kNumber:
        if (try_copy_number(state, *ip->get_if<insn::Copy>())) goto stepped;
        break;
      case insn::Null::kNumber:
        if (try_null(state, *ip->get_if<insn::Null>())) goto stepped;
        break;
      case insn::SoftNull::kNumber: {
        const size_t r = ip->get_if<insn::SoftNull>()->reg;
        if (try_set_null(state, r, r)) goto stepped;
        break;
      }
      case insn::Variable::kNumber:
        if (try_variable_number(state, *ip->get_if<insn::Variable>())) goto stepped;
        break;
      case insn::Yield::kNumber:
        if (try_yield(state, *ip->get_if<insn::Yield>())) goto stepped;
        break;
      case insn::Affinity::kNumber:
        if (try_affinity_kept(state, *ip->get_if<insn::Affinity>())) goto stepped;
        break;
      case insn::Add::kNumber:
        if (try_integer_add(state, *ip->get_if<insn::Add>())) goto stepped;
        break;
      case insn::If::kNumber:
      case insn::IfNot::kNumber:
      [[maybe_unused]] truth_jump:
        if (try_truth_jump(state, *ip)) goto stepped;
        break;
      case insn::Function::kNumber:
      [[maybe_unused]] function:
        if (try_like_texts(state, *ip->get_if<insn::Function>())) {
          // A filter's test of the match comes next.
          if constexpr (!kOne) {
            if (pc + 1 < insn_count) {
              const size_t k = insns[pc + 1].index();
              if (k == insn::IfNot::kNumber || k == insn::If::kNumber) {
                ip = &insns[++pc];
                ++n;
                goto truth_jump;
              }
            }
          }
          goto stepped;
        }
        break;
      case insn::DecrJumpZero::kNumber:
        if (try_decr_jump_zero(state, *ip->get_if<insn::DecrJumpZero>())) goto stepped;
        break;
      case insn::Goto::kNumber: {
        // The jump out of a CASE's taken arm, once a row: a store here; an
        // unresolved target is the handler's error.
        const BranchOffset& to = ip->get_if<insn::Goto>()->target_pc;
        if (to.is_offset()) [[likely]] {
          state.pc = to.raw();
          goto stepped;
        }
        break;
      }
      case insn::RowId::kNumber:
        if (try_scan_row_id(state, *ip->get_if<insn::RowId>())) goto stepped;
        break;
      case insn::ResultRow::kNumber:
        if (try_result_row(state, *ip->get_if<insn::ResultRow>())) {
          kind = InsnStep::Kind::Row;
          goto leave;
        }
        break;
      case insn::VColumn::kNumber: {
        const insn::VColumn& i = *ip->get_if<insn::VColumn>();
        if (VirtualTableCursor* c = module_column_cursor(state, i)) {
          Result<InsnStep> r = module_column_step(state, i, *c);
          if (r) [[likely]]
            goto stepped;
          started += n;
          finished += n - 1;
          return Err(std::move(r).error());
        }
        break;
      }
      case insn::VNext::kNumber: {
        const insn::VNext& i = *ip->get_if<insn::VNext>();
        if (VirtualTableCursor* c = module_next_cursor(state, i)) {
          Result<InsnStep> r = module_next_step(state, i, *c);
          if (r) [[likely]]
            goto stepped;
          started += n;
          finished += n - 1;
          return Err(std::move(r).error());
        }
        break;
      }
      default: break;
    }
    {
      Result<InsnStep> r = handlers[ip->index()](p, state, *ip, pager);
      if (!r) [[unlikely]] {
        started += n;
        finished += n - 1;
        return Err(std::move(r).error());
      }
      kind = r->kind;
      if (kind != InsnStep::Kind::Step) goto leave;
    }
  stepped:
    if (kOne || (state.pc != pc + 1 && (interrupt_flag.load(std::memory_order_relaxed) ||
                                       closed_flag.load(std::memory_order_relaxed)))) [[unlikely]] {
      started += n;
      finished += n;
      return InsnStep::Kind::Step;
    }
  }
leave:
  // The last instruction asked for a row, the end or I/O: the caller counts
  // it finished or not.
  started += n;
  finished += n - 1;
  return kind;
}

// The builder proved the inline instructions' registers below the
// program's register count; the file is never resized while instructions
// run (only a reset between runs does), so one look at its size here
// stands for a check of every operand. A program built any other way, or a
// file smaller than the program asks for, keeps the checks.
Result<InsnStep::Kind> run_insns(const Program& p, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                 bool one, uint64_t& started, uint64_t& finished) {
  if (one) return run_insns_in<false, true>(p, state, pager, started, finished);
  if (p.prepared->inline_registers_proved && state.registers.size() >= p.prepared->max_registers) [[likely]]
    return run_insns_in<true, false>(p, state, pager, started, finished);
  return run_insns_in<false, false>(p, state, pager, started, finished);
}

}  // namespace

Result<StepResult> Program::step(ProgramState& state, const std::shared_ptr<storage::Pager>& pager, QueryMode mode,
                                 const io::Waker* waker) const {
  try {
    StepCollations collations(*connection);
    CustomCollationScope scope(&collations);
    switch (mode) {
      case QueryMode::Normal: return step_normal(state, pager, waker);
      case QueryMode::Explain: return step_explain(state, pager);
      case QueryMode::ExplainQueryPlan: break;
    }
    return step_explain_query_plan(state, pager);
  } catch (...) {
    // An instruction stopped half-way (memory ran out): the program fails
    // as on any error of an instruction, so its changes are undone and the
    // connection's transaction state is what abort leaves.
    TolveError e = current_exception_error();
    try {
      return fail(state, pager, std::move(e));
    } catch (...) {
      state.execution_state = ProgramExecutionState::Failed;
      return Err(current_exception_error());
    }
  }
}

Result<void> Program::abort(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                            const TolveError* error) const {
  return handler_table().abort(*this, state, pager, error);
}

bool Program::interrupt_requested(ProgramState& state, const std::shared_ptr<storage::Pager>& pager) const {
  bool stop = connection->interrupt_requested.load(std::memory_order_relaxed);
  // The progress handler is consulted on every pass, even when the flag
  // already says stop.
  stop = connection->should_interrupt_for_progress(state.metrics.insns_started) || stop;
  if (state.deadline && !stop) {
    const io::MonotonicInstant now = pager && pager->io() ? pager->io()->current_time_monotonic()
                                                          : io::system_monotonic_now();
    stop = now >= *state.deadline;
  }
  return stop || state.execution_state == ProgramExecutionState::Interrupting;
}

Result<StepResult> Program::finish_interrupt(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                             bool do_abort) const {
  state.execution_state = ProgramExecutionState::Interrupting;
  if (do_abort) {
    if (auto r = abort(state, pager, nullptr); !r) {
      state.execution_state = ProgramExecutionState::Failed;
      return std::unexpected(std::move(r).error());
    }
  }
  state.execution_state = ProgramExecutionState::Interrupted;
  return StepResult::Interrupt;
}

Result<StepResult> Program::fail(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                 TolveError e) const {
  if (auto r = abort(state, pager, &e); !r) QERROR("Abort failed during error handling: {}", r.error().to_string());
  state.execution_state = ProgramExecutionState::Failed;
  return Err(std::move(e));
}

Result<StepResult> Program::closed_connection(const std::shared_ptr<storage::Pager>& pager) const {
  // A failed rollback leaves the write transaction's state unknown; the
  // caller learns of it instead of a plain "closed".
  connection->discard_view_changes();
  if (connection->get_tx_state().is_write() && pager)
    if (auto r = pager->rollback_tx(*connection); !r) return Err(std::move(r.error()));
  return Err(TolveError::internal("Connection closed"));
}

// Inlined into step, its one caller: a step pays one call into the
// interpreter, not two.
[[gnu::always_inline]] inline Result<StepResult> Program::step_normal(ProgramState& state,
                                                                      const std::shared_ptr<storage::Pager>& pager,
                                                                      const io::Waker* waker) const {
  state.execution_state = ProgramExecutionState::Running;
  const PreparedProgram& p = *prepared;
  const bool trace_log = log::enabled(log::Level::Trace);
  Connection& conn = *connection;
  state.may_lend_texts = !conn.vdbe_trace.load(std::memory_order_relaxed);
  // Only ResultRow sets the row, and it ends the step: clearing it once here
  // is clearing it before every instruction.
  state.result_row.reset();
  const Insn* const insns = p.insns.data();
  const size_t insn_count = p.insns.size();
  StepCounts counts{state};
  while (!conn.closed.load(std::memory_order_relaxed)) {
    // The full check runs only when something could stop the program: the
    // flag, a progress handler, a deadline or an interruption under way.
    const bool may_stop = conn.interrupt_requested.load(std::memory_order_relaxed) || conn.progress_period() != 0 ||
                          state.deadline || state.execution_state == ProgramExecutionState::Interrupting;
    if (may_stop) [[unlikely]] {
      counts.flush();  // the progress handler counts instructions
      if (interrupt_requested(state, pager)) return finish_interrupt(state, pager, true);
    }

    if (state.io_completions) [[unlikely]] {
      const io::Completion& c = *state.io_completions;
      if (!c.finished()) {
        if (waker) c.context().set_waker(*waker);
        return StepResult::IO;
      }
      if (auto err = c.get_error()) {
        state.io_completions.reset();
        if (pager && pager->is_checkpointing()) {
          QERROR("Checkpoint failed: {}", err->to_string());
          TolveError e(TolveError::Kind::CheckpointFailed, err->to_string());
          if (auto r = abort(state, pager, &e); !r) {
            QERROR("Abort also failed during checkpoint error handling: {}", r.error().to_string());
          }
          state.execution_state = ProgramExecutionState::Failed;
          return Err(std::move(e));
        }
        return fail(state, pager, TolveError::completion(*err));
      }
      state.io_completions.reset();
    }

    // Without a watcher (either trace, a progress handler, a deadline, an
    // interruption under way) instructions run in a row; with one, each
    // takes a pass of the full checks above.
    const bool vdbe_trace = conn.vdbe_trace.load(std::memory_order_relaxed);
    const bool watched = may_stop || trace_log || vdbe_trace;
    if (watched) [[unlikely]]
      trace_insn(p, state, insns, insn_count, trace_log, vdbe_trace);
    Result<InsnStep::Kind> ran = run_insns(*this, state, pager, watched, counts.started, counts.finished);
    if (!ran) [[unlikely]] {
      // The busy error leaves the program where it stopped, to be stepped
      // again; so does busy-snapshot once no transaction is open.
      TolveError e = std::move(ran).error();
      if (e.is(TolveError::Kind::Busy)) return StepResult::Busy;
      if (e.is(TolveError::Kind::BusySnapshot) && conn.get_tx_state().is_none()) return StepResult::Busy;
      return fail(state, pager, std::move(e));
    }
    const InsnStep::Kind kind = *ran;
    switch (kind) {
      case InsnStep::Kind::Step: continue;
      case InsnStep::Kind::Row:
        ++counts.finished;
        return StepResult::Row;
      case InsnStep::Kind::Done:
        ++counts.finished;
        state.tx_role = StatementTxRole::None;
        state.execution_state = ProgramExecutionState::Done;
        // No instruction runs after the end: the B-tree cursors are parked
        // now, so that a finished statement waiting for its reset pins no
        // page. A subprogram's are parked by the instruction that ran it.
        if (pager && !is_subprogram()) state.park_finished_cursors(pager.get());
        return StepResult::Done;
      case InsnStep::Kind::IO: break;
    }
    if (!state.io_completions) {
      wake(waker);
      return StepResult::IoYield;
    }
    const io::Completion& c = *state.io_completions;
    const bool finished = c.finished();
    if (waker) {
      if (finished) {
        wake(waker);
      } else {
        c.context().set_waker(*waker);
      }
    }
    if (!finished) return StepResult::IO;
  }
  return closed_connection(pager);
}

Result<StepResult> Program::step_explain(ProgramState& state, const std::shared_ptr<storage::Pager>& pager) const {
  state.execution_state = ProgramExecutionState::Running;
  if (connection->closed.load()) return closed_connection(pager);
  if (interrupt_requested(state, pager)) return finish_interrupt(state, pager, false);
  StatementMetrics::inc(state.metrics.insns_started);
  if (state.registers.size() < 8) return Err(TolveError::internal("EXPLAIN needs 8 registers"));

  ProgramExtras::Explain& x = state.extras().explain();
  std::unique_lock g(x.mu);
  ExplainState& es = x.state;
  const PreparedProgram* current = nullptr;
  if (!es.current_subprogram && state.pc < prepared->insns.size()) {
    current = prepared.get();
  } else {
    if (es.current_subprogram && state.pc < es.current_subprogram->insns.size()) {
      current = es.current_subprogram.get();
    } else {
      es.current_subprogram.reset();
      while (!es.pending_subprograms.empty()) {
        auto next = std::move(es.pending_subprograms.front());
        es.pending_subprograms.pop_front();
        if (next && !next->insns.empty()) {
          es.current_subprogram = std::move(next);
          state.pc = 0;
          break;
        }
      }
      if (!es.current_subprogram) {
        state.execution_state = ProgramExecutionState::Done;
        return StepResult::Done;
      }
      current = es.current_subprogram.get();
    }
  }
  const Insn& insn = current->insns[state.pc];
  if (const auto* prog = get_if<insn::Program>(&insn)) {
    auto sub = prog->program.prepared_program();
    if (!sub) {
      state.execution_state = ProgramExecutionState::Failed;
      return std::unexpected(std::move(sub).error());
    }
    if (es.seen_subprograms.insert(sub->get()).second) es.pending_subprograms.push_back(std::move(*sub));
  }
  auto row = insn_to_row_with_comment(*current, insn, current->comment_at(state.pc));
  if (!row) {
    state.execution_state = ProgramExecutionState::Failed;
    return std::unexpected(std::move(row).error());
  }
  auto& regs = state.registers;
  regs[0].set_integer(state.pc);
  regs[1].set_value(Value::static_text(row->opcode));
  regs[2].set_integer(row->p1);
  regs[3].set_integer(row->p2);
  regs[4].set_integer(row->p3);
  regs[5].set_value(std::move(row->p4));
  regs[6].set_integer(row->p5);
  regs[7].set_value(Value::text(std::move(row->comment)));
  state.result_row = {0, 8};
  state.pc += 1;
  return StepResult::Row;
}

Result<StepResult> Program::step_explain_query_plan(ProgramState& state,
                                                    const std::shared_ptr<storage::Pager>& pager) const {
  state.execution_state = ProgramExecutionState::Running;
  if (state.registers.size() < 4) return Err(TolveError::internal("EXPLAIN QUERY PLAN needs 4 registers"));
  const auto& insns = prepared->insns;
  while (!connection->closed.load()) {
    if (interrupt_requested(state, pager)) return finish_interrupt(state, pager, false);
    StatementMetrics::inc(state.metrics.insns_started);
    if (state.pc >= insns.size()) {
      state.execution_state = ProgramExecutionState::Done;
      return StepResult::Done;
    }
    if (const auto* e = get_if<insn::Explain>(&insns[state.pc])) {
      state.registers[0].set_integer(static_cast<int64_t>(e->p1));
      state.registers[1].set_integer(static_cast<int64_t>(e->p2.value_or(0)));
      state.registers[2].set_integer(0);
      state.registers[3].set_text(e->detail);
      state.result_row = {0, 4};
      state.pc += 1;
      return StepResult::Row;
    }
    state.pc += 1;
  }
  return closed_connection(pager);
}

}  // namespace quarn_core::vdbe
