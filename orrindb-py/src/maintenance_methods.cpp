#include "orrindb-py/src/maintenance_methods.h"

#include <string>
#include <vector>

#include "orrindb-py/src/binding.h"

namespace orrindb_py {

using orrindb_core::Result;
using orrindb_store::OrrinDB;

PyObject* reindex_text(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.reindex_text", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  auto rows = without_gil([&] { return memory.with_store([](OrrinDB& s) { return s.rebuild_text_index(); }); });
  if (!rows) return raise_value_error(rows.error());
  return PyLong_FromUnsignedLongLong(*rows);
}

PyObject* open_warnings(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.open_warnings", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  // Only the copy is made under the mutex; the text is written afterwards.
  auto warnings = without_gil([&] {
    return memory.with_store([](OrrinDB& s) -> Result<std::vector<std::string>> { return s.open_warnings(); });
  });
  if (!warnings) return raise_value_error(warnings.error());
  const orrindb_core::Json list(*warnings);
  return to_python(list.dump(-1, ' ', false, orrindb_core::Json::error_handler_t::replace));
}

}  // namespace orrindb_py
