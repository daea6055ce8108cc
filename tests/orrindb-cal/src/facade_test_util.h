#pragma once
// What the store bridge's tests share: a facade over a fresh memory file in a
// scratch directory, and fields of a fact as JSON.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace facade_test {

using orrindb_cal::Json;
using orrindb_cal::OrrinDbFacade;

inline constexpr int64_t kT0 = 1'700'000'000'000;

inline std::unique_ptr<OrrinDbFacade> open_facade(const std::string& path,
                                                  std::optional<std::string> default_ns = "shared") {
  auto store = store_test::open_store(path);
  if (!store) return nullptr;
  return std::make_unique<OrrinDbFacade>(std::move(store), std::move(default_ns));
}

// A fact's fields; created_at counts milliseconds from kT0.
inline Json fact(const std::string& s, const std::string& p, const std::string& o, int64_t at = 0,
                 std::optional<std::string> ns = std::nullopt) {
  Json j = {{"subject", s}, {"relation", p}, {"object", o}, {"created_at", kT0 + at}};
  if (ns) j["namespace"] = *ns;
  return j;
}

}  // namespace facade_test
