/*
 * Drives one fuzz entry point in process, first with the seeds as they are and then with mutated
 * copies of them. read_seed_dir loads the seeds of a target from the source tree, and
 * run_fuzz_smoke does the feeding. What the target returns is ignored, so a run without a crash or
 * abort counts as a pass.
 */
#pragma once
// A short, deterministic stand-in for libFuzzer that runs inside the normal
// test suite (and so under the sanitizers in CI): every seed, then stacked
// random mutations of the seeds (byte flips, inserts, deletions, dictionary
// words, splices). A finding aborts the test binary like a fuzzer would.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include "tests/test_paths.h"

namespace orrindb_cal::testing {

using FuzzOne = int (*)(const uint8_t*, size_t);

// A target without a seed directory gives an empty list and not an error.
inline std::vector<std::string> read_seed_dir(const std::string& target) {
  std::vector<std::string> seeds;
  const std::filesystem::path dir = std::filesystem::path(QUARN_SOURCE_DIR) / "fuzz" / "seeds" / target;
  if (!std::filesystem::exists(dir)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

inline void run_fuzz_smoke(FuzzOne one, std::vector<std::string> seeds,
                           const std::vector<std::string>& dictionary, int iterations,
                           uint32_t rng_seed = 20240611) {
  auto feed = [&](const std::string& s) {
    one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The loop below indexes into seeds, so there must be at least one, if only an empty string.
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) feed(s);
  std::mt19937 rng(rng_seed);
  // Gives an index from 0 to n - 1, and 0 for n = 0 to avoid a division by zero. Callers pass size
  // + 1 where the end is a valid position too.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  for (int it = 0; it < iterations; ++it) {
    std::string s = seeds[pick(seeds.size())];
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
      switch (rng() % 6) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
          break;
        case 1: s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng())); break;
        case 2:
          if (!s.empty()) {
            const size_t at = pick(s.size());
            // The length stays within the string: with 20 bytes and at = 17, three are left, so 1
            // to 3 are erased.
            s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
          }
          break;
        case 3:
          if (!dictionary.empty()) s.insert(pick(s.size() + 1), dictionary[pick(dictionary.size())]);
          break;
        case 4:
          if (!s.empty()) {
            const size_t at = pick(s.size());
            const size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
            // substr makes a copy, so s can be changed while the piece is inserted.
            s.insert(pick(s.size() + 1), s.substr(at, len));
          }
          break;
        default: {
          const std::string& other = seeds[pick(seeds.size())];
          const size_t cut = pick(s.size() + 1);
          // Either part may be empty, since both cuts can fall at the very end.
          s = s.substr(0, cut) + other.substr(pick(other.size() + 1));
        }
      }
    }
    feed(s);
  }
}

}  // namespace orrindb_cal::testing
