#pragma once
// The methods that maintain the memory behind the object rather than read or
// write its grains: rebuilding the text index and reporting what opening the
// file had to reconcile.
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The number of rows backfilled, as an int.
PyObject* reindex_text(const Memory& memory, PyObject* args, PyObject* kwargs);
// The store's open warnings as a compact JSON list, oldest first; reading
// them leaves them in place.
PyObject* open_warnings(const Memory& memory, PyObject* args, PyObject* kwargs);

}  // namespace orrindb_py
