#include "orrindb-py/src/maintenance_methods.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/py_embed.h"
#include "orrindb-py/src/py_ref.h"
#include "orrindb-store/src/command_embed.h"

namespace orrindb_py {

using orrindb_core::Result;
using orrindb_store::OrrinDB;

namespace {

Result<void> install(const Memory& memory, std::unique_ptr<orrindb_store::EmbedBackend> backend) {
  return memory.with_store([&](OrrinDB& s) -> Result<void> {
    s.set_embedder(std::move(backend));
    return {};
  });
}

}  // namespace

PyObject* set_embedder(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.set_embedder", args, kwargs, {"embed", "model"}, 1);
  PyObject* callable = a.object(0);
  const auto model = a.optional_text(1);
  if (!a.ok()) return nullptr;
  // The probe runs here, under the interpreter lock: the store is not
  // touched until the callable has shown it answers with a vector.
  PyRef probe = PyRef::steal(PyUnicode_FromStringAndSize(kDimensionProbe.data(),
                                                         static_cast<Py_ssize_t>(kDimensionProbe.size())));
  if (!probe) return nullptr;
  PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(callable, probe.get(), nullptr));
  if (!answer) {
    // An interrupt or an exit asked for while the probe ran (a model can
    // take long to load) goes on as it is, not as a refused embedder.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    return raise_value_error(take_error_display());
  }
  auto v = vector_of(answer.get());
  if (!v) return raise_value_error(v.error());
  if (v->empty()) return raise_value_error("embedder returned an empty vector");
  auto backend = std::make_unique<PyEmbed>(&memory, callable, model.value_or("python"), v->size());
  // Installing may destroy an earlier PyEmbed, which takes the interpreter
  // lock for itself.
  return to_python(without_gil([&] { return install(memory, std::move(backend)); }));
}

PyObject* set_embedder_command(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.set_embedder_command", args, kwargs, {"cmd", "model"}, 1);
  const std::string cmd = a.text(0);
  const auto model = a.optional_text(1);
  if (!a.ok()) return nullptr;
  return to_python(without_gil([&]() -> Result<void> {
    auto backend = orrindb_store::CommandEmbed::create(cmd, model);
    if (!backend) return orrindb_core::Err(std::move(backend.error()));
    return install(memory, std::move(*backend));
  }));
}

PyObject* reindex_text(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.reindex_text", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  auto rows = without_gil([&] { return memory.with_store([](OrrinDB& s) { return s.rebuild_text_index(); }); });
  if (!rows) return raise_value_error(rows.error());
  return PyLong_FromUnsignedLongLong(*rows);
}

PyObject* open_warnings(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.open_warnings", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  // Only the copy is made under the mutex; the text is written afterwards.
  auto warnings = without_gil([&] {
    return memory.with_store([](OrrinDB& s) -> Result<std::vector<std::string>> { return s.open_warnings(); });
  });
  if (!warnings) return raise_value_error(warnings.error());
  const orrindb_core::Json list(*warnings);
  return to_python(list.dump(-1, ' ', false, orrindb_core::Json::error_handler_t::replace));
}

}  // namespace orrindb_py
