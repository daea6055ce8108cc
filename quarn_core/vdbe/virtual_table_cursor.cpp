#include "quarn_core/vdbe/virtual_table_cursor.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/extension_conn.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/log.h"
#include "quarn_core/quarn_types_vtab.h"
#include "quarn_core/value_ffi.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core {

namespace {

using Step = VirtualTableCursor::Step;
namespace ffi = quarn_ext::types;

TolveError extension_error(std::string m) { return TolveError(TolveError::Kind::ExtensionError, std::move(m)); }

struct InternalJson {
  std::unique_ptr<json::JsonEachCursor> cursor;
};

struct TypesScan {
  std::unique_ptr<QuarnTypesCursor> cursor;
};

// The weak pointer keeps a scan from holding its connection alive; filter_pragma locks it and
// fails if it is gone. row is a copy of the statement's current row, and has_row tells whether
// column may read it.
struct PragmaScan {
  std::weak_ptr<Connection> conn;
  pragma::PragmaVirtualTable table;
  std::optional<std::string> arg;
  std::unique_ptr<schema::InternalStatement> stmt;
  std::vector<Value> row;
  bool has_row = false;
  // The nested statement waits for I/O in the middle of a filter or next:
  // the call made again resumes it.
  bool resuming = false;
  uint64_t rows = 0;  // also the rowid
};

// Owns the module's cursor and the connection record, so copying is deleted: two owners would
// close and free them twice. The shared module pointer keeps the function table there until the
// destructor has called close.
struct ModuleScan {
  std::shared_ptr<const ffi::VTabModuleImpl> module;
  void* cursor = nullptr;
  ffi::Conn* conn = nullptr;  // the record handed to open
  ModuleScan() = default;
  ModuleScan(const ModuleScan&) = delete;
  ModuleScan& operator=(const ModuleScan&) = delete;
  // The connection record goes first, then the module's close; a failing
  // close never fails the statement.
  ~ModuleScan() {
    free_extension_conn(conn);
    if (cursor && module->close && module->close(cursor) != ffi::ResultCode::OK)
      QERROR("Failed to close virtual table cursor");
  }
};

// "PRAGMA name" with the argument as a double-quoted identifier, every
// double quote in it doubled: whatever the argument holds, the statement
// stays one PRAGMA with one argument.
std::string pragma_statement(std::string_view name, const std::optional<std::string>& arg) {
  std::string sql = fmt::format("PRAGMA {}", name);
  if (!arg) return sql;
  sql += "=\"";
  for (char c : *arg) {
    sql += c;
    if (c == '"') sql += '"';
  }
  sql += '"';
  return sql;
}

Result<Step> step_pragma(PragmaScan& p) {
  if (!p.stmt) return Err(TolveError::internal("Statement is missing"));
  const schema::InternalStep r = QTRY(p.stmt->step());
  switch (r.kind) {
    case schema::InternalStep::Kind::Row: {
      p.resuming = false;
      const auto row = p.stmt->row();
      p.row.assign(row.begin(), row.end());
      p.has_row = true;
      ++p.rows;
      return Step::row();
    }
    case schema::InternalStep::Kind::Done:
      p.resuming = false;
      p.has_row = false;
      return Step::end();
    case schema::InternalStep::Kind::Io: {
      // Stays set until the statement gives a row, its end or a busy state; filter_pragma uses it
      // to tell a repeated call from a new scan.
      p.resuming = true;
      Step s;
      s.kind = Step::Kind::Io;
      s.completion = r.completion;
      return s;
    }
    case schema::InternalStep::Kind::Interrupt:
    case schema::InternalStep::Kind::Busy: break;
  }
  // Interrupt and Busy both arrive here and are reported as busy.
  p.resuming = false;
  return Err(TolveError::busy());
}

Result<Step> filter_pragma(PragmaScan& p, std::span<const Value> args) {
  if (p.resuming) return step_pragma(p);
  const auto& t = p.table;
  if (args.size() > t.max_arg_count) {
    return Err(TolveError::parse(fmt::format("Too many arguments for pragma {}: expected at most {}, got {}",
                                             t.pragma_name, t.max_arg_count, args.size())));
  }
  // Only text counts as given, for the argument and the schema alike.
  auto text = [&](size_t i) -> std::optional<std::string> {
    if (i < args.size() && args[i].is_text()) return args[i].to_string();
    return std::nullopt;
  };
  std::optional<std::string> arg;
  std::optional<std::string> schema;
  if (args.size() == 1) {
    (t.has_pragma_arg ? arg : schema) = text(0);
  } else if (args.size() == 2) {
    arg = text(0);
    schema = text(1);
  }
  p.arg = arg;
  if (schema) {
    return Err(TolveError::parse(fmt::format("Schema argument is not supported yet (got schema: '{}')", *schema)));
  }
  auto conn = p.conn.lock();
  if (!conn) return Err(TolveError::internal("the connection of a pragma table is gone"));
  // The old statement and row go before the new one is prepared, so a failed prepare leaves no old
  // row for column to return.
  p.stmt.reset();
  p.has_row = false;
  p.stmt = QTRY(prepare_nested_statement(conn, pragma_statement(t.pragma_name, arg)));
  return step_pragma(p);
}

// Maps a module's result code to a step: OK is a row, EOF_ the end, the rest an error. With an
// empty failure text, as filter passes, the error carries the code's own message.
Result<Step> code_step(ffi::ResultCode rc, std::string_view failure) {
  if (rc == ffi::ResultCode::OK) return Step::row();
  if (rc == ffi::ResultCode::EOF_) return Step::end();
  return Err(extension_error(failure.empty() ? std::string(ffi::result_code_message(rc)) : std::string(failure)));
}

}  // namespace

struct VirtualTableCursor::Impl {
  std::variant<InternalJson, PragmaScan, ModuleScan, TypesScan> v;
};

VirtualTableCursor::VirtualTableCursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualTableCursor::~VirtualTableCursor() = default;

Result<std::unique_ptr<VirtualTableCursor>> VirtualTableCursor::open(const VirtualTable& table,
                                                                     const std::shared_ptr<Connection>& conn) {
  QTRY_VOID(table.require_module());
  auto impl = std::make_unique<Impl>();
  const auto& how = table.implementation;
  if (const auto* j = std::get_if<std::shared_ptr<const json::JsonVirtualTable>>(&how); j && *j) {
    impl->v = InternalJson{(*j)->open()};
  } else if (QuarnTypesTable::is(table)) {
    impl->v = TypesScan{QuarnTypesTable().open(conn)};
  } else if (const auto* p = std::get_if<VirtualTable::Pragma>(&how)) {
    PragmaScan scan;
    scan.conn = conn;
    scan.table = *p;
    impl->v = std::move(scan);
  } else if (const auto* m = std::get_if<VirtualTable::ModuleTable>(&how); m && m->module) {
    auto module = m->module->implementation;
    if (!module || !module->open) return Err(extension_error("Open returned null"));
    ffi::Conn* record = new_extension_conn(conn);
    void* c = module->open(m->table, record);
    if (!c) {
      // Until a ModuleScan takes it over, the record belongs to this function, so a failed open
      // must free it here; afterwards the destructor does.
      free_extension_conn(record);
      return Err(extension_error("Open returned null"));
    }
    // Built in place, since ModuleScan can be neither copied nor moved.
    impl->v.emplace<ModuleScan>();
    auto& scan = std::get<ModuleScan>(impl->v);
    scan.module = std::move(module);
    scan.cursor = c;
    scan.conn = record;
  } else {
    return Err(TolveError::parse(fmt::format("reading the virtual table {} is not supported yet", table.name)));
  }
  std::unique_ptr<VirtualTableCursor> cursor(new VirtualTableCursor(std::move(impl)));
  if (const auto* m = std::get_if<ModuleScan>(&cursor->impl_->v)) {
    // Plain pointers, set here for module scans only. The ModuleScan in impl_ owns the cursor and
    // shares the module, so they hold as long as it lives.
    cursor->module_ = m->module.get();
    cursor->module_cursor_ = m->cursor;
  }
  return cursor;
}

Result<Step> VirtualTableCursor::filter(std::span<const Value> args, const std::optional<std::string>& idx_str,
                                        int32_t idx_num) {
  null_row = false;
  if (auto* j = std::get_if<InternalJson>(&impl_->v)) {
    // No document (a NULL argument, or a NULL column of the row it
    // follows): no rows, where a JSON null would give one.
    if (!args.empty() && args[0].is_null()) {
      (void)j->cursor->filter({});
      return Step::end();
    }
    std::vector<ValueRef> refs;
    refs.reserve(args.size());
    for (const auto& a : args) refs.push_back(a.as_ref());
    return QTRY(j->cursor->filter(refs)) ? Step::row() : Step::end();
  }
  if (auto* p = std::get_if<PragmaScan>(&impl_->v)) return filter_pragma(*p, args);
  if (auto* t = std::get_if<TypesScan>(&impl_->v)) return t->cursor->filter() ? Step::row() : Step::end();
  auto& m = std::get<ModuleScan>(impl_->v);
  if (!m.module->filter) return Err(extension_error("Error"));
  // c_str() would seem to end at the first nul byte and the module would read a shortened string,
  // so such a string is refused.
  if (idx_str && idx_str->find('\0') != std::string::npos) {
    return Err(TolveError::internal("failed to convert idx_str string: nul byte found in provided data"));
  }
  std::vector<ffi::Value> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(to_ffi(a));
  const ffi::ResultCode rc = m.module->filter(m.cursor, static_cast<int32_t>(argv.size()), argv.data(),
                                              idx_str ? idx_str->c_str() : nullptr, idx_num);
  // The converted arguments belong to this call and are freed whatever code the module returned.
  for (auto& a : argv) a.__free_internal_type();
  return code_step(rc, "");
}

Result<Step> VirtualTableCursor::next() {
  null_row = false;
  if (auto* j = std::get_if<InternalJson>(&impl_->v)) return QTRY(j->cursor->next()) ? Step::row() : Step::end();
  // Also resumes a wait for I/O, since a repeated next is just another step of the same statement.
  if (auto* p = std::get_if<PragmaScan>(&impl_->v)) return step_pragma(*p);
  if (auto* t = std::get_if<TypesScan>(&impl_->v)) return t->cursor->next() ? Step::row() : Step::end();
  auto& m = std::get<ModuleScan>(impl_->v);
  if (!m.module->next) return Err(extension_error("Next failed"));
  return code_step(m.module->next(m.cursor), "Next failed");
}

Result<Value> VirtualTableCursor::column(size_t n) const {
  // While null_row is set, each column reads as NULL without asking the source; filter and next
  // clear it.
  if (null_row) return Value::null();
  if (const auto* j = std::get_if<InternalJson>(&impl_->v)) return j->cursor->column(n);
  if (const auto* p = std::get_if<PragmaScan>(&impl_->v)) {
    if (n < p->table.visible_column_count) {
      if (!p->stmt) return Err(TolveError::internal("Statement is missing"));
      if (!p->has_row || n >= p->row.size()) return Err(TolveError::internal("No row available"));
      return p->row[n];
    }
    // The argument appears as a column right after the visible ones: with 6 visible columns, n 6
    // gives the argument and n 7 gives NULL.
    if (n == p->table.visible_column_count && p->table.has_pragma_arg && p->arg) return Value::text(*p->arg);
    return Value::null();
  }
  if (const auto* t = std::get_if<TypesScan>(&impl_->v)) return t->cursor->column(n);
  const auto& m = std::get<ModuleScan>(impl_->v);
  if (!m.module->column) return Value::null();
  ffi::Value v = m.module->column(m.cursor, static_cast<uint32_t>(n));
  auto out = from_ffi_ref(v);
  // The module's value is freed only after from_ffi_ref has made out from it, and also when that
  // conversion failed.
  v.__free_internal_type();
  return out;
}

Result<int64_t> VirtualTableCursor::rowid() const {
  if (const auto* j = std::get_if<InternalJson>(&impl_->v)) return j->cursor->rowid();
  if (const auto* p = std::get_if<PragmaScan>(&impl_->v)) return static_cast<int64_t>(p->rows);
  if (const auto* t = std::get_if<TypesScan>(&impl_->v)) return t->cursor->rowid();
  const auto& m = std::get<ModuleScan>(impl_->v);
  // A module without a rowid function is an error here, whereas one without a column function
  // reads as NULL.
  if (!m.module->rowid) return Err(extension_error("Error"));
  return m.module->rowid(m.cursor);
}

}  // namespace quarn_core
