#pragma once
// The class OrrinDB: one object is one open memory. The class is final, its
// instances have no attribute dictionary and no weak references, and they are
// made through __new__ alone.
//
// Threads: an object may be shared by any number of Python threads. Its own
// fields never change after construction; every call that reaches the store
// releases the interpreter lock and is serialised by the store's mutex.
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The class object, made on first use and kept for the life of the process
// (borrowed reference); nullptr with the Python error set when it cannot be
// made.
PyObject* orrindb_type();

}  // namespace orrindb_py
