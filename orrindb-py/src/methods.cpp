// The class's methods as Python sees them: name, body and documentation. Each
// documentation begins with its text signature line, so that help() and
// inspect.signature show the real parameters.
#include "orrindb-py/src/methods.h"

namespace orrindb_py {
namespace {

template <MethodBody Body>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Body>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace

const PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orrindb_py
