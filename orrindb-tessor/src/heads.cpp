/*
 * Fetches the open forks in one store call and maps them to head groups after it returns, so the
 * filtering and hex formatting do not hold the store lock.
 */
#include "orrindb-tessor/src/heads.h"

#include <fmt/format.h>

#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/store_error.h"

namespace orrindb_tessor {

tessor::Result<std::vector<tessor::HeadGroup>> heads(const orrindb_cal::OrrinDbFacade& facade,
                                                     std::optional<std::string_view> namespace_) {
  auto forks = WTRY(facade.with_store("heads", [](orrindb_store::OrrinDB& s) { return s.open_forks(); }));
  std::vector<tessor::HeadGroup> out;
  for (const orrindb_store::ForkGroup& f : forks) {
    // The engine's namespace is dropped before the filter is looked at, so asking for it by name
    // gives an empty list.
    if (f.ns == kEngineNamespace) continue;
    if (namespace_ && f.ns != *namespace_) continue;
    tessor::HeadGroup g;
    g.entity = fmt::format("{}/{}", f.subject, f.relation);
    g.hashes.reserve(f.heads.size());
    for (const auto& h : f.heads) g.hashes.push_back(h.to_string());
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace orrindb_tessor
