// The module `orrindb`: multi-phase initialisation with one execution step,
// which adds the class and the version and lists both in __all__.
#include "orrindb-py/src/orrindb_class.h"
#include "orrindb-py/src/py_ref.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {
namespace {

constexpr const char* kVersion = "1.0.5";

// Lists `name` in the module's __all__ (made on first use), then sets it.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "orrindb: execution step given something other than a module");
    return -1;
  }
  PyObject* type = orrindb_type();  // borrowed: the class lives as long as the process
  if (type == nullptr || add_public(module, "OrrinDB", type) < 0) return -1;
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version || add_public(module, "__version__", version.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "orrindb",  // m_name
    nullptr,    // m_doc
    0,          // m_size: no module state
    nullptr,    // m_methods
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace orrindb_py

PyMODINIT_FUNC PyInit_orrindb() { return PyModuleDef_Init(&orrindb_py::definition); }
