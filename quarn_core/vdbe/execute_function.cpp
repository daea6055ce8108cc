// The Function instruction: the arguments are read in place from their
// registers; members that depend only on their arguments go to the function
// library's dispatch, extension scalars to the extension interface, and the
// members that read the connection or the database are answered here. A
// failed call leaves the destination and the program counter as they were.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/connection.h"
#include "quarn_core/ext/call_external.h"
#include "quarn_core/functions/scalar_dispatch.h"
#include "quarn_core/io/io.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using functions::ScalarFunc;

// The header field at offset 96 as "major.minor.patch"; "0.7.1" before the
// database has a header.
Result<InsnStep> quarn_version(ProgramState& s, Register* dest, const PagerRef& pager) {
  if (!pager || !pager->is_initialized()) {
    dest->set_value(Value::static_text("0.7.1"));
    return advance(s);
  }
  auto page = pager->read_header_page();
  if (!page) return std::unexpected(std::move(page).error());
  if (page->is_io()) return InsnStep::io(page->completions().single);
  std::span<const uint8_t> bytes = page->value()->get_contents();
  if (bytes.size() < 100) return Err(TolveError::corrupt("database header is short"));
  uint32_t v = read_be32(bytes.data() + 96);
  dest->set_value(Value::text(fmt::format("{}.{}.{}", v / 1000000, v % 1000000 / 1000, v % 1000)));
  return advance(s);
}

// ATTACH takes no key argument: a file it cannot encrypt must not be
// created under a key the caller believes in.
Result<void> check_attach_args(std::span<const ValueRef> a) {
  if (a.size() != 3) return Err(TolveError::internal(fmt::format("attach expects 3 arguments, got {}", a.size())));
  if (!a[0].is_text()) return Err(TolveError::invalid_argument("attach: filename argument must be text"));
  if (!a[1].is_text()) return Err(TolveError::invalid_argument("attach: database name argument must be text"));
  if (!a[2].is_null()) {
    return Err(TolveError::invalid_argument(
        "attach: an encryption key is not taken here; attach a URI with the cipher and hexkey options instead"));
  }
  return {};
}

// The members answered from the connection and the database.
Result<std::optional<Value>> connection_member(const Program& p, ScalarFunc f, std::span<const ValueRef> a) {
  const Connection& conn = *p.connection;
  switch (f) {
    case ScalarFunc::Changes: return std::optional<Value>(Value::integer(conn.last_change_count.load()));
    case ScalarFunc::TotalChanges: return std::optional<Value>(Value::integer(conn.total_change_count.load()));
    case ScalarFunc::LastInsertRowid: return std::optional<Value>(Value::integer(conn.last_insert_rowid.load()));
    case ScalarFunc::IsAutocommit: return std::optional<Value>(Value::integer(conn.auto_commit.load() ? 1 : 0));
    case ScalarFunc::LoadExtension:
      // Loading stays off until the host turns it on for the connection.
      return Err(TolveError::parse("runtime extension loading is disabled"));
    case ScalarFunc::Attach: QTRY_VOID(check_attach_args(a)); break;
    case ScalarFunc::Detach:
      if (a.empty() || !a[0].is_text()) {
        return Err(TolveError::invalid_argument("detach: database name argument must be text"));
      }
      break;
    default: break;
  }
  return Err(TolveError::internal(fmt::format("{}() is not available yet", functions::to_string(f))));
}

Result<InsnStep> op_function(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::Function>(insn));
  const functions::FuncCtx& fc = i->func;
  const size_t n = fc.arg_count;
  Register* regs = QTRY(s.reg_range(i->start_reg, n));
  Register* dest = QTRY(s.reg(i->dest));
  std::array<ValueRef, 8> small;
  std::vector<ValueRef> large;
  std::span<ValueRef> args(small.data(), n <= small.size() ? n : 0);
  if (n > small.size()) {
    large.resize(n);
    args = large;
  }
  for (size_t k = 0; k < n; ++k) args[k] = QTRY(regs[k].get_value());

  Result<std::optional<Value>> out = std::optional<Value>();
  if (functions::is_argument_only(fc.func)) {
    functions::ScalarEnv env;
    env.json_cache = &s.json_cache;
    env.random_i64 = [&pager] { return pager ? pager->io()->generate_random_number() : io::thread_random_i64(); };
    env.fill_random = [&pager](std::span<uint8_t> b) {
      if (pager) pager->io()->fill_bytes(b);
      else io::thread_random_fill(b);
    };
    out = functions::call_scalar(fc, args, env);
  } else if (const auto* ext = fc.func.get_if<functions::Func::External>()) {
    auto r = ext::call_scalar(**ext, args);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::optional<Value>(std::move(*r));
  } else if (const auto* sf = fc.func.get_if<ScalarFunc>(); sf && *sf == ScalarFunc::QuarnVersion) {
    return quarn_version(s, dest, pager);
  } else if (sf) {
    out = connection_member(p, *sf, args);
  } else {
    return Err(TolveError::internal(fmt::format("{} is not available yet", fc.func.to_string())));
  }
  if (!out) return std::unexpected(std::move(out).error());
  if (*out) dest->set_value(std::move(**out));
  return advance(s);
}

}  // namespace

void register_function_handlers(HandlerTable& t) { t.set<insn::Function>(op_function); }

}  // namespace quarn_core::vdbe
