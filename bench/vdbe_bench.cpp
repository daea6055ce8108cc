// The interpreter's dispatch rate: a hand-built arithmetic loop run to the
// end, reported as instructions per second. The loop body is the register
// work an expression-heavy scan does per row: integer add and multiply,
// remainder, a comparison jump, a real add and a text store into a reused
// register.
//
//   bench_vdbe [iterations]
//
// Prints the best of several rounds. The result is checked against the
// same arithmetic done in C++.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quarn_core/connection.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;
using namespace quarn_core::vdbe;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_vdbe: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r) {
  if (!r) fail(r.error().to_string());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

// n = iterations; acc = 0; f = 0.0
// loop: i = n * 3; acc = acc + i; t = acc % 1000; if t < 500 goto skip;
//       acc = acc - 1; skip: f = f + 0.5; s = 'row'; IfPos n -> loop
// output acc, f
Program build_loop(int64_t iterations, const std::shared_ptr<Connection>& conn) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  const size_t n = b.alloc_register(), acc = b.alloc_register(), f = b.alloc_register();
  const size_t i = b.alloc_register(), t = b.alloc_register(), s = b.alloc_register();
  const size_t three = b.alloc_register(), mod = b.alloc_register(), half = b.alloc_register();
  const size_t five_hundred = b.alloc_register(), one = b.alloc_register();
  const std::pair<int64_t, size_t> constants[] = {{3, three}, {1000, mod}, {500, five_hundred}, {1, one}};
  for (auto [v, r] : constants) {
    b.emit_insn(insn::Integer{.value = v, .dest = r});
    b.mark_last_insn_constant();
  }
  b.emit_insn(insn::Real{.value = 0.5, .dest = half});
  b.mark_last_insn_constant();
  // Not constants: the loop label below anchors on the last of these (a
  // label anchored on a hoisted constant would move with it).
  b.emit_insn(insn::Integer{.value = iterations - 1, .dest = n});
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  b.emit_insn(insn::Real{.value = 0.0, .dest = f});
  const BranchOffset loop = b.allocate_label(), skip = b.allocate_label();
  must(b.preassign_label_to_next_insn(loop));
  b.emit_insn(insn::Multiply{.lhs = n, .rhs = three, .dest = i});
  b.emit_insn(insn::Add{.lhs = acc, .rhs = i, .dest = acc});
  b.emit_insn(insn::Remainder{.lhs = acc, .rhs = mod, .dest = t});
  b.emit_insn(insn::Lt{.lhs = t, .rhs = five_hundred, .target_pc = skip, .flags = {}, .collation = std::nullopt});
  b.emit_insn(insn::Subtract{.lhs = acc, .rhs = one, .dest = acc});
  must(b.preassign_label_to_next_insn(skip));
  b.emit_insn(insn::Add{.lhs = f, .rhs = half, .dest = f});
  b.emit_insn(insn::String8{.value = "row", .dest = s});
  b.emit_insn(insn::IfPos{.reg = n, .target_pc = loop, .decrement_by = 1});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 2});
  must(b.epilogue(0));
  return must(std::move(b).build(conn, false, ""));
}

struct Expected {
  int64_t acc = 0;
  double f = 0;
};

Expected expected(int64_t iterations) {
  Expected e;
  for (int64_t n = iterations - 1; n >= 0; --n) {
    e.acc += n * 3;
    if (e.acc % 1000 >= 500) e.acc -= 1;
    e.f += 0.5;
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t iterations = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
  auto conn = std::make_shared<Connection>();
  Program program = build_loop(iterations, conn);
  const Expected want = expected(iterations);
  double best_s = 1e300;
  uint64_t insns = 0;
  for (int round = 0; round < 5; ++round) {
    ProgramState state(program.prepared->max_registers, 0, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    int rows = 0;
    for (;;) {
      const StepResult r = must(program.step(state, nullptr, QueryMode::Normal));
      if (r == StepResult::Done) break;
      if (r != StepResult::Row) fail("unexpected step result");
      ++rows;
      const auto [start, count] = *state.result_row;
      const Value& acc = state.registers[start].value();
      const Value& f = state.registers[start + 1].value();
      if (count != 2 || !acc.is_integer() || acc.as_integer() != want.acc || !f.is_float() || f.as_float() != want.f) {
        fail("wrong result: " + acc.to_string() + ", " + f.to_string());
      }
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (rows != 1) fail("expected one row");
    best_s = std::min(best_s, d.count());
    insns = state.metrics.insns_started;
  }
  std::printf("arithmetic loop: %lld iterations, %llu instructions, best %.1f ms, %.1f M instructions/s\n",
              static_cast<long long>(iterations), static_cast<unsigned long long>(insns), best_s * 1e3,
              static_cast<double>(insns) / best_s / 1e6);
  return 0;
}
