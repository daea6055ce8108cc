#include "orrindb-py/src/orrindb_class.h"

namespace orrindb_py {
namespace {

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
    "the work.\n";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec spec = {
    "orrindb.OrrinDB",
    static_cast<int>(sizeof(PyObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

PyObject* orrindb_type() {
  // Made under the interpreter lock; a failed attempt is retried next time.
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace orrindb_py
