#include "orrindb-py/src/memory.h"

#include <variant>

#include "orrindb-cal/src/json_build.h"

namespace orrindb_py {

using orrindb_core::AddableDyn;
using orrindb_core::Hash;
using orrindb_core::Result;

namespace {

const AddableDyn& addable(const orrindb_cal::AnyGrain& grain) {
  return std::visit([](const auto& g) -> const AddableDyn& { return g; }, grain);
}

}  // namespace

Result<Hash> Memory::add(std::string_view grain_type, const orrindb_core::Json& fields) const {
  auto grain = orrindb_cal::build_grain(grain_type, fields);
  if (!grain) return orrindb_core::Err(std::move(grain.error()));
  return with_store([&](orrindb_store::OrrinDB& store) { return store.add(addable(*grain)); });
}

Result<Hash> Memory::add_if_novel(std::string_view grain_type, const orrindb_core::Json& fields) const {
  auto grain = orrindb_cal::build_grain(grain_type, fields);
  if (!grain) return orrindb_core::Err(std::move(grain.error()));
  auto added = with_store([&](orrindb_store::OrrinDB& store) { return store.add_dyn_if_novel(addable(*grain)); });
  if (!added) return orrindb_core::Err(std::move(added.error()));
  return added->first;
}

Result<std::vector<Hash>> Memory::add_batch(const std::vector<std::pair<std::string, orrindb_core::Json>>& items) const {
  std::vector<orrindb_cal::AnyGrain> grains;
  grains.reserve(items.size());
  for (const auto& [grain_type, fields] : items) {
    auto grain = orrindb_cal::build_grain(grain_type, fields);
    if (!grain) return orrindb_core::Err(std::move(grain.error()));
    grains.push_back(std::move(*grain));
  }
  std::vector<const AddableDyn*> refs;
  refs.reserve(grains.size());
  for (const auto& g : grains) refs.push_back(&addable(g));
  return with_store([&](orrindb_store::OrrinDB& store) { return store.add_batch_inner(refs); });
}

}  // namespace orrindb_py
