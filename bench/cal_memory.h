#pragma once
// The memory the CAL benchmarks run their statements on: facts about 997
// subjects whose objects name ten topics, added through the facade in
// batches of 1,000, one second apart.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/store.h"

#include <unistd.h>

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

// The memory's size from argument `at` (rounded down to whole batches, at
// least one), else 100,000 facts.
inline size_t fill_count_arg(int argc, char** argv, int at) {
  return argc > at ? std::max<size_t>(kBatch, std::strtoull(argv[at], nullptr, 10) / kBatch * kBatch) : 100'000;
}

// A filled memory in a folder of its own (under /dev/shm where there is
// one), removed when the memory closes.
class FilledMemory {
 public:
  FilledMemory(const std::string& name, size_t count) {
    namespace fs = std::filesystem;
    const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = root / (name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto store = bench::must(orrindb_store::OrrinDB::open_internal(
        (dir_ / "m.db").string(), std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
    facade_ = std::make_unique<orrindb_cal::OrrinDbFacade>(std::move(store), "shared");
    fill(*facade_, count);
  }
  ~FilledMemory() {
    facade_.reset();
    std::filesystem::remove_all(dir_);
  }
  FilledMemory(const FilledMemory&) = delete;
  FilledMemory& operator=(const FilledMemory&) = delete;

  orrindb_cal::OrrinDbFacade& facade() { return *facade_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<orrindb_cal::OrrinDbFacade> facade_;
};

}  // namespace bench_cal
