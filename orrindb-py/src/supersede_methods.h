#pragma once
// The methods that end a grain's life as the current version: supersede
// stores a new version and links the two, forget erases a grain. Both parse
// their hash text under the interpreter lock, before anything else.
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

PyObject* supersede(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* forget(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
