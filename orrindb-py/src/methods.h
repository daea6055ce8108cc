#pragma once
// The methods of OrrinDB. Each body gets the object's memory and the call's
// arguments and follows the release convention of binding.h; `entry` is the
// one door through which the interpreter reaches a body.
#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The memory of a constructed OrrinDB object (orrindb_class.cpp).
const Memory& memory_of(PyObject* self);

using MethodBody = PyObject* (*)(const Memory& memory, PyObject* args, PyObject* kwargs);

template <MethodBody Body>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return Body(memory_of(self), args, kwargs); });
}

// The method table, ended by an empty entry.
extern const PyMethodDef kMethods[];

}  // namespace orrindb_py
