#pragma once
// The methods of OrrinDB. Each body gets the object's memory and the call's
// arguments and follows the release convention of binding.h; `entry` is the
// one door through which the interpreter reaches a body.
#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/memory.h"
#include "orrindb-py/src/py_embed.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The memory of a constructed OrrinDB object (orrindb_class.cpp).
const Memory& memory_of(PyObject* self);

using MethodBody = PyObject* (*)(const Memory& memory, PyObject* args, PyObject* kwargs);

// Refused on entry: a call from inside the object's own embedder, whose
// thread holds the store mutex the call would wait for.
inline constexpr const char* kCalledFromOwnEmbedder =
    "an OrrinDB method was called from inside that object's own embedder; the embedder runs while the "
    "object's store is busy with the call that asked for the embedding, so the method would wait for it "
    "forever";

template <MethodBody Body>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const Memory& memory = memory_of(self);
    if (inside_own_embedder(memory)) return raise_value_error(kCalledFromOwnEmbedder);
    return Body(memory, args, kwargs);
  });
}

// The method table, ended by an empty entry.
extern const PyMethodDef kMethods[];

}  // namespace orrindb_py
