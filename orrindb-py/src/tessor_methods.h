#pragma once
// The methods over the analysis engine: one pass (tessor_run), the listings
// of recommendations and measured outcomes, and the review of one
// recommendation (apply, dismiss, roll back). Each reads the engine clock
// once, runs the engine without the interpreter lock and returns compact
// JSON text; an engine error is a ValueError holding its display text.
//
// A pass and the three review methods change the engine state: each holds
// the memory's engine lock from the load of that state to its store, and
// waits for it with the interpreter lock released, so threads reviewing at
// once lose no update.
#include <cstdint>
#include <optional>
#include <string_view>

#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

PyObject* tessor_run(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* recommendations(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* tessor_outcomes(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* apply_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* dismiss_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs);
PyObject* rollback_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs);

// An `if_stale` text as milliseconds: trimmed, digits, then one of d, h, m,
// s. Anything else, or a product past the signed 64-bit range, is nothing.
std::optional<int64_t> parse_if_stale(std::string_view text);

}  // namespace orrindb_py
