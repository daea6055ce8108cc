#pragma once
// The interpreter's C API as the module sees it: the stable ABI only. The
// build defines Py_LIMITED_API; compiling without it is refused, so no file
// can reach past the stable ABI unnoticed and tie the wheel to one version.
#ifndef Py_LIMITED_API
#error "the orrindb module is built against CPython's limited API only"
#endif
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
