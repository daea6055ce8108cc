#include "orrindb-py/src/orrindb_class.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/methods.h"
#include "orrindb-py/src/open_memory.h"

namespace orrindb_py {
namespace {

struct OrrinDbObject {
  PyObject_HEAD
  Memory* memory;  // owned; never null once construction has succeeded
};

// The text signature line first, so that help() and inspect.signature show
// the real parameters.
constexpr const char* kClassDoc =
    "OrrinDB(path, ns=..., passphrase=None, actor=..., telemetry=..., index_text=None)\n"
    "--\n"
    "\n"
    "One memory = one file. Open one with orrindb.OrrinDB(\"caller.db\", ns=\"caller\").\n"
    "\n"
    "Every method that reaches the store releases the interpreter lock for the\n"
    "duration of the storage call, which is what makes the type usable from more\n"
    "than one thread. First, a slow call (a bulk migrate, a verify, a write on a\n"
    "file whose text index has become slow) would otherwise stall every Python\n"
    "thread of the process; agent hosts push writes onto a background thread so\n"
    "that a slow write cannot block the next turn. Second, every store call takes\n"
    "the store's mutex, and waiting for it while holding the interpreter lock\n"
    "would stack the two locks, so the cheap methods release the interpreter lock\n"
    "as well: the waiting has to happen outside the interpreter lock, not just\n"
    "the work.\n"
    "\n"
    "add_batch writes all its grains in one transaction; that gains over repeated\n"
    "add calls only while the text index is off, since with the index on the\n"
    "per-row index work dominates.\n"
    "\n"
    "The memory closes when the last reference to the object goes away.\n";

// The constructor: read the arguments, parse the telemetry word, then open
// the store without the interpreter lock. Nothing is left open on failure.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a("OrrinDB", args, kwargs, {"path", "ns", "passphrase", "actor", "telemetry", "index_text"}, 1);
    OpenRequest request;
    request.path = a.path(0);
    std::string ns = a.text_or(1, "shared");
    request.passphrase = a.optional_text(2);
    std::string actor = a.text_or(3, "user:local");
    const std::string word = a.text_or(4, "aggregate");
    request.index_text = a.optional_flag(5);
    if (!a.ok()) return nullptr;

    const auto mode = TelemetryMode::parse(word);
    if (!mode) return raise_value_error("unknown telemetry mode '" + word + "' (off|aggregate|full)");
    request.telemetry = *mode;

    auto store = without_gil([&] { return open_memory(request); });
    if (request.passphrase) std::fill(request.passphrase->begin(), request.passphrase->end(), '\0');
    if (!store) return raise_value_error(store.error());

    auto memory = std::make_unique<Memory>(std::move(ns), std::move(actor), std::move(*store));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
      without_gil([&] { memory.reset(); });  // closing writes the file: not under the lock
      return nullptr;
    }
    reinterpret_cast<OrrinDbObject*>(self)->memory = memory.release();
    return self;
  });
}

void destroy(PyObject* self) {
  Memory* memory = std::exchange(reinterpret_cast<OrrinDbObject*>(self)->memory, nullptr);
  if (memory != nullptr) {
    // Closing checkpoints the log and flushes telemetry; no other thread can
    // reach the object any more, so the lock need not be held meanwhile.
    GilReleased released;
    delete memory;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy)},
    {Py_tp_methods, const_cast<PyMethodDef*>(kMethods)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dictionary or
// weak-reference offsets: instances have neither.
PyType_Spec spec = {
    "orrindb.OrrinDB",
    static_cast<int>(sizeof(OrrinDbObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

const Memory& memory_of(PyObject* self) { return *reinterpret_cast<OrrinDbObject*>(self)->memory; }

PyObject* orrindb_type() {
  // Made under the interpreter lock; a failed attempt is retried next time.
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace orrindb_py
