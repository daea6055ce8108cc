#pragma once
// The methods that hand a whole request to a larger component and return its
// answer: a CAL query to a fresh executor, a bundle file to the store's
// export or replay, an export of another memory system to the importers, a
// memory-tool command to the memory tool. Each
// reads its arguments under the interpreter lock, runs the component without
// it, and returns the component's text.
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The result payload as compact JSON text in the payload's own member order;
// each warning of the result is issued first, in order, as a UserWarning.
PyObject* cal(const Memory& memory, PyObject* args, PyObject* kwargs);
// The import report as compact JSON text, keys in byte order.
PyObject* migrate(const Memory& memory, PyObject* args, PyObject* kwargs);
// The cursor to pass as `since` next time: the last operation written, or
// `since` when nothing followed it.
PyObject* bundle(const Memory& memory, PyObject* args, PyObject* kwargs);
// The number of operations applied; a second import of the same file
// applies none.
PyObject* import_bundle(const Memory& memory, PyObject* args, PyObject* kwargs);
// The memory tool's reply text, unchanged; a command that is not JSON is
// refused before the store is touched.
PyObject* memory_tool(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
