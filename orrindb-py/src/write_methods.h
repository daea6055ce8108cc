#pragma once
// The methods that write grains: each reads its arguments and builds the
// fields under the interpreter lock, writes without it, and returns hash text.
#include <string>

#include "orrindb-core/grain_common.h"
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// A fields object without "namespace" gets `ns`; one with it, whatever it
// holds, keeps it.
void default_namespace(orrindb_core::Json& fields, const std::string& ns);

PyObject* add(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* add_fact(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* add_batch(const Memory& memory, PyObject* args, PyObject* kwargs);
// An observation of the content and the facts proposed for it, stored
// together: {"facts": [...], "observation": "..."}.
PyObject* remember(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* record_tool_call(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
