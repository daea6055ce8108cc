/*
 * Replaces or erases one grain named by its hash. Both methods turn the hash text into a Hash
 * first and raise a ValueError when that fails, so the store mutex is taken for well-formed hashes
 * alone. supersede then reads the fields, fills in the namespace and builds the new grain before
 * it asks the store, while forget goes to the store directly.
 */
#include "orrindb-py/src/supersede_methods.h"

#include <string>
#include <utility>
#include <variant>

#include "orrindb-cal/src/json_build.h"
#include "orrindb-cal/src/value_reader.h"
#include "orrindb-py/src/binding.h"
#include "orrindb-py/src/write_methods.h"

namespace orrindb_py {

using orrindb_core::Hash;

PyObject* supersede(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.supersede", args, kwargs, {"old_hash", "grain_type", "fields_json", "ns"}, 3);
  const std::string old_hex = a.text(0);
  const std::string grain_type = a.text(1);
  const std::string fields_json = a.text(2);
  const auto ns = a.optional_text(3);
  if (!a.ok()) return nullptr;
  // A bad hash is reported before the fields are looked at.
  auto old_hash = Hash::from_hex(old_hex);
  if (!old_hash) return raise_value_error(old_hash.error());
  auto fields = orrindb_cal::read_json_object(fields_json);
  if (!fields) return raise_value_error(fields.error());
  // A namespace inside the fields wins over the `ns` argument, which wins over the memory's own.
  default_namespace(*fields, ns.value_or(memory.ns()));
  return to_python(without_gil([&]() -> orrindb_core::Result<Hash> {
    // Built without the store mutex, as add builds; stored under it.
    auto grain = orrindb_cal::build_grain(grain_type, *fields);
    if (!grain) return orrindb_core::Err(std::move(grain.error()));
    return memory.with_store([&](orrindb_store::OrrinDB& store) {
      // build_grain yields a variant of grain types; the visit calls the store with the type it
      // holds. The grain is moved from, so it must not be used afterwards.
      return std::visit([&](auto& g) { return store.supersede(*old_hash, std::move(g)); }, *grain);
    });
  }));
}

PyObject* forget(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.forget", args, kwargs, {"hash"}, 1);
  const std::string hex = a.text(0);
  if (!a.ok()) return nullptr;
  auto hash = Hash::from_hex(hex);
  if (!hash) return raise_value_error(hash.error());
  return to_python(without_gil([&] {
    return memory.with_store([&](orrindb_store::OrrinDB& store) { return store.forget(*hash); });
  }));
}

}  // namespace orrindb_py
