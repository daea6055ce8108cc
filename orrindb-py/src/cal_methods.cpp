#include "orrindb-py/src/cal_methods.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/result_payload.h"
#include "orrindb-cal/src/value_reader.h"
#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/py_ref.h"
#include "orrindb-store/src/memory_tool.h"
#include "orrindb-store/src/migrate.h"

namespace orrindb_py {

namespace {

// What a query left for the caller, built without the interpreter lock.
struct CalOutcome {
  std::optional<std::string> payload;  // the JSON text, when the query ran
  std::string error;                   // the display text, when it did not
  std::vector<std::string> warnings;
};

// Issues `text` as a UserWarning from the caller's line. warnings.warn takes
// the message as a str object, so a warning holding a NUL or an odd byte
// arrives whole. False when a filter turned the warning into an exception,
// which is then set.
bool issue_user_warning(std::string_view text) {
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return false;
  PyRef done = PyRef::steal(
      PyObject_CallMethod(warnings.get(), "warn", "OOi", message.get(), PyExc_UserWarning, 1));
  return static_cast<bool>(done);
}

}  // namespace

PyObject* cal(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.cal", args, kwargs, {"query"}, 1);
  const std::string query = a.text(0);
  if (!a.ok()) return nullptr;
  // No store mutex here: every store access of the query is one facade
  // operation, which takes the mutex for itself.
  CalOutcome out = without_gil([&] {
    CalOutcome o;
    // A default executor per call, so no setting or state of one query
    // reaches the next.
    auto result = orrindb_cal::CalExecutor{}.execute(query, memory.facade());
    if (!result) {
      o.error = result.error().to_string();
      return o;
    }
    o.payload = orrindb_cal::to_json_text(result->payload);
    o.warnings = std::move(result->warnings);
    return o;
  });
  if (!out.payload) return raise_value_error(out.error);
  // The result's warnings are the caller's only news that a query was
  // answered in part (an OR applied partly, a contradiction check cut
  // short), so they are raised as warnings rather than dropped.
  for (const auto& w : out.warnings) {
    if (!issue_user_warning(w)) return nullptr;
  }
  return to_python(*out.payload);
}

PyObject* bundle(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.bundle", args, kwargs, {"path", "since"}, 1);
  const std::string path = a.path(0);
  const int64_t since = a.integer_or(1, 0);
  if (!a.ok()) return nullptr;
  auto written = without_gil([&] {
    return memory.with_store([&](orrindb_store::OrrinDB& store) { return store.bundle_since(since, path); });
  });
  if (!written) return raise_value_error(written.error());
  return PyLong_FromLongLong(written->last_op_seq);
}

PyObject* import_bundle(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.import_bundle", args, kwargs, {"path"}, 1);
  const std::string path = a.path(0);
  if (!a.ok()) return nullptr;
  auto done = without_gil([&] {
    return memory.with_store(
        [&](orrindb_store::OrrinDB& store) { return store.import_bundle_until(path, std::nullopt); });
  });
  if (!done) return raise_value_error(done.error());
  return PyLong_FromUnsignedLongLong(done->applied);
}

PyObject* migrate(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.migrate", args, kwargs, {"source", "payload", "history", "ns"}, 2);
  const std::string source = a.text(0);
  const std::string payload = a.text(1);
  const auto history = a.optional_text(2);
  const auto ns = a.optional_text(3);
  if (!a.ok()) return nullptr;
  const std::string& space = ns ? *ns : memory.ns();
  // The whole import under one hold of the store mutex: no other call of the
  // object runs between its records or during the closing index rebuild.
  auto report = without_gil([&] {
    return memory.with_store([&](orrindb_store::OrrinDB& store) {
      std::optional<std::string_view> h;
      if (history) h = *history;
      return orrindb_store::migrate::migrate_payload(store, space, source, payload, h);
    });
  });
  if (!report) return raise_value_error(report.error());
  // Importer notes quote the payload, which may hold broken UTF-8.
  return to_python(report->to_json().dump(-1, ' ', false, orrindb_core::Json::error_handler_t::replace));
}

PyObject* memory_tool(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.memory_tool", args, kwargs, {"command_json", "ns"}, 1);
  const std::string command_json = a.text(0);
  const auto ns = a.optional_text(1);
  if (!a.ok()) return nullptr;
  auto command = orrindb_cal::read_json_value(command_json);
  if (!command) return raise_value_error(command.error());
  std::string space = ns ? *ns : memory.ns();
  // One command under one hold of the store mutex: its reads and writes see
  // no other call of the object in between.
  auto reply = without_gil([&] {
    return memory.with_store([&](orrindb_store::OrrinDB& store) {
      return orrindb_store::memory_tool::MemoryTool(std::move(space), store).execute(*command);
    });
  });
  return to_python(reply);
}

}  // namespace orrindb_py
