#pragma once
// The methods that read the memory without changing it. Each reads its
// arguments under the interpreter lock, runs one store read and writes the
// answer as compact JSON text without it, and returns that text (or None).
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

PyObject* latest(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* recall(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* search(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* nearest(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* history(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* provenance(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* stats(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* verify(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
