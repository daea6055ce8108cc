#pragma once
// The methods that configure and maintain the memory behind the object
// rather than read or write its grains: installing an embedder, rebuilding
// the text index and reporting what opening the file had to reconcile.
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// Probes the callable once, under the interpreter lock and before the store
// is touched; a failed probe installs nothing and leaves an earlier
// embedder in place.
PyObject* set_embedder(const Memory& memory, PyObject* args, PyObject* kwargs);
// Probes the command without the interpreter lock and without the store;
// takes the store only to install it.
PyObject* set_embedder_command(const Memory& memory, PyObject* args, PyObject* kwargs);
// The number of rows backfilled, as an int.
PyObject* reindex_text(const Memory& memory, PyObject* args, PyObject* kwargs);
// The store's open warnings as a compact JSON list, oldest first; reading
// them leaves them in place.
PyObject* open_warnings(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
