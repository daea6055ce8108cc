// The Function instruction: the arguments are read in place from their
// registers; members that depend only on their arguments go to the function
// library's dispatch, extension scalars to the extension interface, and the
// members that read the connection or the database are answered here. A
// failed call leaves the destination and the program counter as they were.
#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/column.h"
#include "quarn_core/column_rename.h"
#include "quarn_core/connection.h"
#include "quarn_core/connection_attach.h"
#include "quarn_core/extension_loader.h"
#include "quarn_core/ext/call_external.h"
#include "quarn_core/functions/pattern.h"
#include "quarn_core/functions/record_json.h"
#include "quarn_core/functions/scalar_dispatch.h"
#include "quarn_core/io/io.h"
#include "quarn_core/length_limit.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/stats.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/util.h"
#include "quarn_core/value_ffi.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/index_method/fts_text.h"
#include "quarn_core/vdbe/ffi_number.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/scan_step.h"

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
  if (page->is_io()) return InsnStep::io(s, page->completions().single);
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

using Out = Result<std::optional<Value>>;
Out ok(Value v) { return std::optional<Value>(std::move(v)); }
Out ok(Result<Value> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<Value>(std::move(*r));
}

// The catalog of a database named in a qualified name: main, temp (absent
// until the connection has a temporary database) or an error.
schema::CatalogByDatabase catalogs_of(const Connection& conn) {
  return [&conn](std::string_view db) -> Result<std::shared_ptr<const schema::Schema>> {
    std::string name = util::normalize_ident(db);
    if (name == "main") return std::shared_ptr<const schema::Schema>(conn.schema());
    if (name == "temp") return std::shared_ptr<const schema::Schema>();
    return Err(TolveError::invalid_argument(fmt::format("no such database: {}", db)));
  };
}

// ANALYZE's accumulator travels between calls as its byte form; anything
// that does not decode is treated as absent.
std::optional<stats::StatAccum> stat_accum(const ValueRef& v) {
  if (!v.is_blob()) return std::nullopt;
  return stats::StatAccum::from_bytes(v.as_blob());
}

Value stat_blob(const stats::StatAccum& a) { return Value::blob(a.to_bytes()); }

// An index has at most this many key columns; a larger count can only come
// from a hand-written call and would allocate without bound.
constexpr int64_t kMaxStatColumns = 32767;

Out stat_member(ScalarFunc f, std::span<const ValueRef> a) {
  auto int_or_zero = [](const ValueRef& v) { return v.is_integer() ? v.as_integer() : 0; };
  switch (f) {
    case ScalarFunc::StatInit: {
      if (a.empty()) return Err(TolveError::internal("stat_init called without arguments"));
      int64_t n = std::max<int64_t>(int_or_zero(a[0]), 0);
      if (n > kMaxStatColumns) {
        return Err(TolveError::invalid_argument(fmt::format("stat_init: {} columns is more than an index has", n)));
      }
      return ok(stat_blob(stats::StatAccum::new_(static_cast<size_t>(n))));
    }
    case ScalarFunc::StatPush: {
      if (a.size() < 2) return Err(TolveError::internal("stat_push called with fewer than 2 arguments"));
      auto acc = stat_accum(a[0]);
      if (!acc) return ok(Value());
      acc->push(static_cast<size_t>(std::max<int64_t>(int_or_zero(a[1]), 0)));
      return ok(stat_blob(*acc));
    }
    default: {
      if (a.empty()) return Err(TolveError::internal("stat_get called without arguments"));
      auto acc = stat_accum(a[0]);
      if (!acc) return ok(Value());
      std::string text = acc->get_stat1();
      if (text.empty()) return ok(Value());
      return ok(Value::text(std::move(text)));
    }
  }
}

Out sequence_member(Connection& conn, ScalarFunc f, std::span<const ValueRef> a) {
  switch (f) {
    case ScalarFunc::CurrVal: {
      if (a.empty() || !a[0].is_text()) return Err(TolveError::parse("currval() requires a text argument"));
      std::string_view name = a[0].as_text();
      auto seq = QTRY(schema::find_sequence(name, catalogs_of(conn)));
      auto v = conn.sequence_currvals.get(seq->name);
      if (!v) {
        return Err(TolveError::parse(
            fmt::format("currval of sequence \"{}\" is not yet defined in this session", name)));
      }
      return ok(Value::integer(*v));
    }
    case ScalarFunc::SetVal: {
      if (a.empty() || !a[0].is_text()) return Err(TolveError::parse("setval() requires a text argument"));
      if (a.size() < 2 || !a[1].is_integer()) return Err(TolveError::parse("setval() requires an integer value"));
      if (a.size() >= 3 && !a[2].is_integer()) {
        return Err(TolveError::parse("setval() requires an integer is_called argument"));
      }
      std::string_view name = a[0].as_text();
      auto seq = QTRY(schema::find_sequence(name, catalogs_of(conn)));
      const int64_t v = a[1].as_integer();
      if (v < seq->min_value || v > seq->max_value) {
        return Err(TolveError::parse(fmt::format("setval: value {} is out of bounds for sequence \"{}\" ({}..{})", v,
                                                 seq->name, seq->min_value, seq->max_value)));
      }
      return ok(Value::integer(v));
    }
    default: {  // sequence_watermark_experimental
      if (a.empty() || a[0].is_null()) return ok(Value());
      if (!a[0].is_text()) return Err(TolveError::internal("sequence_watermark_experimental() argument must be TEXT"));
      std::string_view name = a[0].as_text();
      size_t db = Connection::kMainDb;
      std::string_view bare = name;
      if (size_t dot = name.find('.'); dot != std::string_view::npos) {
        QTRY(catalogs_of(conn)(name.substr(0, dot)));
        const auto id = conn.get_database_id_by_name(name.substr(0, dot));
        if (!id) return Err(TolveError::invalid_argument(fmt::format("no such database: {}", name.substr(0, dot))));
        db = *id;
        bare = name.substr(dot + 1);
      }
      QTRY(schema::find_sequence(name, catalogs_of(conn)));
      // Allocations in flight are tracked only by the multi-version store;
      // without one there is no watermark.
      const auto store = conn.mv_store_for_db(db);
      const auto versions = store ? store->versions() : nullptr;
      if (!versions) return ok(Value());
      const auto mark = QTRY(versions->live_sequence_watermark(bare));
      return ok(mark ? Value::integer(*mark) : Value());
    }
  }
}

// table_columns_json_array(table): the table's column names, from the
// connection's catalog.
Out table_columns(const Connection& conn, std::span<const ValueRef> a) {
  if (a.size() != 1 || !a[0].is_text()) {
    return Err(TolveError::invalid_argument("table_columns_json_array: function argument must be of type TEXT"));
  }
  const std::string_view name = a[0].as_text();
  auto schema = conn.schema();
  auto table = schema ? schema->get_table(schema::Schema::normalize_table_lookup_name(name)) : std::nullopt;
  if (!table) {
    return Err(TolveError::invalid_argument(fmt::format("table_columns_json_array: table {} doesn't exists", name)));
  }
  std::vector<std::string> names;
  names.reserve(table->columns().size());
  for (const auto& c : table->columns()) {
    if (!c.name) return Err(TolveError::internal("column should have a name"));
    names.push_back(*c.name);
  }
  return ok(functions::columns_json_array(names));
}

// The members answered from the connection and the database.
Out connection_member(const Program& p, ScalarFunc f, std::span<const ValueRef> a) {
  Connection& conn = *p.connection;
  switch (f) {
    case ScalarFunc::Changes: return ok(Value::integer(conn.last_change_count.load()));
    case ScalarFunc::TotalChanges: return ok(Value::integer(conn.total_change_count.load()));
    case ScalarFunc::LastInsertRowid: return ok(Value::integer(conn.last_insert_rowid.load()));
    case ScalarFunc::IsAutocommit: return ok(Value::integer(conn.auto_commit.load() ? 1 : 0));
    case ScalarFunc::TableColumnsJsonArray: return table_columns(conn, a);
    case ScalarFunc::LoadExtension:
      // Loading stays off until the host turns it on for the connection.
      if (!conn.load_extension_enabled.load(std::memory_order_acquire)) {
        return Err(TolveError::parse("runtime extension loading is disabled"));
      }
      QTRY_VOID(load_extension(p.connection, a.empty() ? std::string() : a[0].to_owned().to_string()));
      // The destination keeps what it held.
      return std::optional<Value>();
    case ScalarFunc::ConnTxnId: {
      const int64_t candidate = !a.empty() && a[0].is_integer() ? a[0].as_integer() : -1;
      int64_t expected = -1;
      // The first call of a transaction fixes the id; later calls see it.
      if (candidate == -1 || conn.cdc_txn_id.compare_exchange_strong(expected, candidate)) {
        return ok(Value::integer(candidate == -1 ? conn.cdc_txn_id.load() : candidate));
      }
      return ok(Value::integer(expected));
    }
    case ScalarFunc::StatInit:
    case ScalarFunc::StatPush:
    case ScalarFunc::StatGet: return stat_member(f, a);
    case ScalarFunc::CurrVal:
    case ScalarFunc::SetVal:
    case ScalarFunc::SequenceWatermark: return sequence_member(conn, f, a);
    case ScalarFunc::Detach:
      if (a.empty() || !a[0].is_text()) {
        return Err(TolveError::invalid_argument("detach: database name argument must be text"));
      }
      QTRY_VOID(conn.detach_database(a[0].as_text()));
      return ok(Value());
    default: break;
  }
  return Err(TolveError::internal(fmt::format("{}() is not available yet", functions::to_string(f))));
}

struct AttachProgress final : OpProgress {
  AttachDatabaseState attach;
};

// attach(file, name, key): the attach keeps its progress in the statement's
// active-op slot, so a read that must wait returns to the host and the
// instruction continues where it stopped when run again. An attached file
// on another back end than the statement's is waited for here: the host
// only runs the statement's own.
Result<InsnStep> attach_step(const Program& p, ProgramState& s, std::span<const ValueRef> a, Register* dest,
                             const PagerRef& pager) {
  if (!s.active_op_state.holds(ActiveOpKind::Attach)) QTRY_VOID(check_attach_args(a));
  auto* st = QTRY(s.active_op_state.get<AttachProgress>(ActiveOpKind::Attach));
  Connection& conn = *p.connection;
  for (;;) {
    auto r = conn.attach_database_with_config(a[0].as_text(), a[1].as_text(), st->attach);
    if (!r) {
      s.active_op_state.clear();
      return std::unexpected(std::move(r).error());
    }
    if (!r->is_io()) break;
    io::Completion c = r->completions().single;
    const auto& own = st->attach.database ? st->attach.database->io : nullptr;
    if (pager && own && own == pager->io()) return InsnStep::io(s, std::move(c));
    if (own) {
      if (auto w = own->wait_for_completion(std::move(c)); !w) {
        s.active_op_state.clear();
        return std::unexpected(std::move(w).error());
      }
    }
  }
  s.active_op_state.clear();
  dest->set_value(Value());
  return advance(s);
}

// tolve_rename_table: the five columns of a schema row, the table's old and
// new name; the row's five new values go to dest..dest+4.
Result<InsnStep> rename_table_row(ProgramState& s, std::span<const ValueRef> a, size_t dest) {
  if (a.size() < 7) return Err(TolveError::internal("tolve_rename_table expects 7 arguments"));
  if (!a[1].is_text()) return Err(TolveError::internal("sqlite_schema.name should be TEXT"));
  if (!a[2].is_text()) return Err(TolveError::internal("sqlite_schema.tbl_name should be TEXT"));
  if (!a[3].is_integer()) return Err(TolveError::internal("sqlite_schema.root_page should be INTEGER"));
  if (!a[5].is_text()) return Err(TolveError::internal("rename_from parameter should be TEXT"));
  if (!a[6].is_text()) return Err(TolveError::internal("rename_to parameter should be TEXT"));
  std::optional<std::string_view> sql;
  if (a[4].is_text()) sql = a[4].as_text();
  auto row = QTRY(util::rename_table_in_schema_row(a[1].as_text(), a[2].as_text(), sql, a[5].as_text(), a[6].as_text()));
  Register* out = QTRY(s.reg_range(dest, 5));
  Value type = a[0].to_owned(), sql_value = row.sql ? Value::text(std::move(*row.sql)) : a[4].to_owned();
  const int64_t root = a[3].as_integer();
  out[0].set_value(std::move(type));
  out[1].set_value(Value::text(std::move(row.name)));
  out[2].set_value(Value::text(std::move(row.tbl_name)));
  out[3].set_integer(root);
  out[4].set_value(std::move(sql_value));
  return advance(s);
}

// tolve_rename_column and tolve_alter_column: the five columns of a schema
// row, the table's name, the column's old name and its new definition as
// SQL text; the row's five values, its sql rewritten where it names the
// column, go to dest..dest+4.
Result<InsnStep> alter_column_row(ProgramState& s, std::span<const ValueRef> a, size_t dest, bool rename_only) {
  if (a.size() < 8) return Err(TolveError::internal("ALTER COLUMN row function expects 8 arguments"));
  for (size_t i : {0, 2, 5, 6, 7}) {
    if (!a[i].is_text()) return Err(TolveError::internal("ALTER COLUMN row function expects text arguments"));
  }
  std::optional<std::string> sql;
  if (a[4].is_text()) {
    sql = QTRY(util::alter_column_in_schema_sql(a[0].as_text(), a[2].as_text(), a[4].as_text(), a[5].as_text(),
                                                a[6].as_text(), a[7].as_text(), rename_only));
  }
  Register* out = QTRY(s.reg_range(dest, 5));
  for (size_t i = 0; i < 4; ++i) out[i].set_value(a[i].to_owned());
  out[4].set_value(sql ? Value::text(std::move(*sql)) : a[4].to_owned());
  return advance(s);
}

// The full-text functions evaluated row by row: the document is the text
// of the leading arguments, NULLs left out, joined by single spaces.
Result<std::optional<Value>> fts_call(functions::FtsFunc f, std::span<const ValueRef> args) {
  auto document = [&](size_t count) {
    std::string text;
    for (size_t k = 0; k < count; ++k) {
      if (args[k].is_null()) continue;
      if (!text.empty()) text += ' ';
      text += args[k].to_owned().to_string();
    }
    return text;
  };
  switch (f) {
    case functions::FtsFunc::Score: return std::optional<Value>(Value::real(0.0));
    case functions::FtsFunc::Match: {
      if (args.size() < 2) {
        return Err(TolveError::invalid_argument("fts_match requires at least 2 arguments: text, query"));
      }
      if (args.back().is_null()) return std::optional<Value>(Value::integer(0));
      // Each value is a text of its own, as each column is a field of an
      // index: a phrase is matched inside one of them.
      std::vector<std::string> owned;
      owned.reserve(args.size() - 1);
      for (size_t k = 0; k + 1 < args.size(); ++k) {
        if (!args[k].is_null()) owned.push_back(args[k].to_owned().to_string());
      }
      const std::vector<std::string_view> texts(owned.begin(), owned.end());
      const bool hit = QTRY(index_method::fts_match_texts(texts, args.back().to_owned().to_string()));
      return std::optional<Value>(Value::integer(hit ? 1 : 0));
    }
    case functions::FtsFunc::Highlight: {
      if (args.size() < 4) {
        return Err(TolveError::invalid_argument(
            "fts_highlight requires at least 4 arguments: text, before_tag, after_tag, query"));
      }
      const size_t n = args.size();
      if (args[n - 1].is_null() || args[n - 2].is_null() || args[n - 3].is_null()) {
        return std::optional<Value>(Value::null());
      }
      return std::optional<Value>(Value::text(index_method::fts_highlight(
          document(n - 3), args[n - 1].to_owned().to_string(), args[n - 3].to_owned().to_string(),
          args[n - 2].to_owned().to_string())));
    }
  }
  return std::optional<Value>();
}

// An extension scalar's result into `dest`: a number or NULL stored in
// place, anything else converted (an error record becomes the error) and
// held to the length limit as every built value is.
Result<void> store_extension_result(const quarn_ext::types::Value& r, Register& dest) {
  if (store_ffi_number(r, dest)) return {};
  dest.set_value(QTRY(check_value_length(QTRY(from_ffi_ref(r)))));
  return {};
}

// An extension scalar called on the registers themselves, as REGEXP over a
// table does on every row: numbers go as numbers and text and blobs as
// records borrowing the registers' bytes (the call does not outlive them),
// and the returned record is released once stored, with the function's
// value destructor when it registered one.
Result<InsnStep> call_extension_scalar(ProgramState& s, const quarn_ext::types::ExtFunc& cb, Register* regs, size_t n,
                                       Register& dest) {
  FfiArgs argv(n);
  for (size_t k = 0; k < n; ++k) {
    if (const Value* in = regs[k].value_if()) [[likely]] {
      if (in->is_numeric()) {
        const numeric::Numeric v = in->as_numeric();
        if (v.is_integer()) argv.set_integer(k, v.as_integer());
        else argv.set_float(k, v.as_float().get());
      } else {
        argv.set(k, in->as_ref());
      }
      continue;
    }
    argv.set(k, QTRY(regs[k].get_value()));
  }
  quarn_ext::types::Value r = cb.scalar(cb.context, argv.size(), argv.data());
  Result<void> stored = store_extension_result(r, dest);
  if (cb.value_destructor) cb.value_destructor(&r);
  else r.__free_internal_type();
  QTRY_VOID(std::move(stored));
  return advance(s);
}

Result<InsnStep> op_function(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::Function>(insn));
  const functions::FuncCtx& fc = i->func;
  const size_t n = fc.arg_count;
  Register* regs = QTRY(s.reg_range(i->start_reg, n));
  Register* dest = QTRY(s.reg(i->dest));
  if (const auto* ext = fc.func.get_if<functions::Func::External>();
      ext && *ext && (*ext)->kind == functions::ExternalFunc::Kind::Scalar && (*ext)->impl && (*ext)->impl->scalar)
    return call_extension_scalar(s, *(*ext)->impl, regs, n, *dest);
  // A filter's `x LIKE 'pattern'` on text, row after row: matched in place,
  // without an environment, an argument list or a Value to hand back.
  if (n == 2) {
    if (const auto* sf = fc.func.get_if<ScalarFunc>(); sf && *sf == ScalarFunc::Like) {
      const Value* pattern = regs[0].value_if();
      const Value* subject = regs[1].value_if();
      if (pattern && subject && pattern->is_text() && subject->is_text()) {
        const bool m =
            QTRY(functions::exec_like(pattern->as_text().as_str(), subject->as_text().as_str(), std::nullopt));
        dest->set_integer(m);
        return advance(s);
      }
      // A NULL on either side gives NULL, unless a blob is on the other
      // (that matches nothing) or the pattern is too long (that fails).
      if (pattern && subject && (pattern->is_null() || subject->is_null()) && !pattern->is_blob() &&
          !subject->is_blob() && (pattern->is_null() || pattern->is_text())) {
        if (pattern->is_text()) QTRY_VOID(functions::check_like_pattern(pattern->as_ref().as_text()));
        dest->set_null();
        return advance(s);
      }
    }
  }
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
    // Only the JSON functions read the cache: a program calling others
    // makes none.
    if (fc.func.get_if<functions::JsonFunc>()) env.json_cache = &s.extras().json_cache();
    env.random_i64 = [&pager] { return pager ? pager->io()->generate_random_number() : io::thread_random_i64(); };
    env.fill_random = [&pager](std::span<uint8_t> b) {
      if (pager) pager->io()->fill_bytes(b);
      else io::thread_random_fill(b);
    };
    out = functions::call_scalar(fc, args, env);
  } else if (const auto* fts = fc.func.get_if<functions::FtsFunc>()) {
    out = fts_call(*fts, args);
  } else if (const auto* ext = fc.func.get_if<functions::Func::External>()) {
    auto r = ext::call_scalar(**ext, args);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::optional<Value>(std::move(*r));
  } else if (const auto* sf = fc.func.get_if<ScalarFunc>(); sf && *sf == ScalarFunc::QuarnVersion) {
    return quarn_version(s, dest, pager);
  } else if (sf && *sf == ScalarFunc::Attach) {
    return attach_step(p, s, args, dest, pager);
  } else if (sf) {
    out = connection_member(p, *sf, args);
  } else if (const auto* alter = fc.func.get_if<functions::AlterTableFunc>();
             alter && *alter == functions::AlterTableFunc::RenameTable) {
    return rename_table_row(s, args, i->dest);
  } else if (alter) {
    return alter_column_row(s, args, i->dest, *alter == functions::AlterTableFunc::RenameColumn);
  } else {
    return Err(TolveError::internal(fmt::format("{} is not available yet", fc.func.to_string())));
  }
  if (!out) return std::unexpected(std::move(out).error());
  // Whatever built the value, nothing past the length limit leaves a call.
  if (*out) dest->set_value(QTRY(check_value_length(std::move(**out))));
  return advance(s);
}

}  // namespace

bool try_like_texts(ProgramState& s, const insn::Function& i) {
  const functions::FuncCtx& fc = i.func;
  if (fc.arg_count != 2) return false;
  const auto* sf = fc.func.get_if<ScalarFunc>();
  if (!sf || *sf != ScalarFunc::Like) return false;
  const size_t n = s.registers.size();
  if (i.start_reg > n || n - i.start_reg < 2 || i.dest >= n) [[unlikely]]
    return false;
  const Value* pattern = s.registers[i.start_reg].value_if();
  const Value* subject = s.registers[i.start_reg + 1].value_if();
  if (!pattern || !subject || !pattern->is_text() || !subject->is_text()) return false;
  const std::string_view pat = pattern->as_text().as_str();
  // A pattern too long is the handler's error.
  if (pat.size() >= functions::kMaxPatternBytes) [[unlikely]]
    return false;
  s.registers[i.dest].set_integer(functions::like_within_bound(pat, subject->as_text().as_str()));
  s.pc += 1;
  return true;
}

void register_function_handlers(HandlerTable& t) { t.set<insn::Function>(op_function); }

}  // namespace quarn_core::vdbe
