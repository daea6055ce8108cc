#pragma once
// The memory the CAL benchmarks run their statements on: facts about 997
// subjects whose objects name ten topics, added through the facade in
// batches of 1,000, one second apart.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/orrindb_facade.h"

namespace bench_cal {

inline constexpr size_t kBatch = 1'000;
inline constexpr size_t kSubjects = 997;
inline constexpr int64_t kT0 = 1'700'000'000'000;
inline constexpr const char* kTopics[] = {"tea",   "coffee", "jazz",  "hiking", "chess",
                                          "rust",  "python", "paris", "tokyo",  "cats"};

inline orrindb_cal::AddBatchItem fill_item(size_t i) {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  orrindb_cal::Json j = {{"subject", "user:" + std::to_string(i % kSubjects)},
                         {"relation", kRelations[i % 5]},
                         {"object", std::string(kTopics[(i / 7) % 10]) + " item " + std::to_string(i)},
                         {"namespace", "shared"},
                         {"confidence", (i % 10) / 10.0},
                         {"created_at", kT0 + static_cast<int64_t>(i)}};
  return {"fact", std::move(j)};
}

inline void fill(orrindb_cal::OrrinDbFacade& f, size_t count) {
  std::vector<orrindb_cal::AddBatchItem> items;
  for (size_t i = 0; i < count; ++i) items.push_back(fill_item(i));
  for (size_t from = 0; from < items.size(); from += kBatch)
    (void)bench::must(f.cal_add_batch(std::span(items).subspan(from, std::min(kBatch, items.size() - from))));
}

}  // namespace bench_cal
