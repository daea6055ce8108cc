#pragma once
// The made-up language of the full-text benchmarks: pronounceable words
// ranked so that a Zipf draw favours the first, as the words of real text
// follow Zipf's law.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace bench_fts {

inline std::vector<std::string> vocabulary(size_t n, std::mt19937& rng) {
  static const char* syl[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "do", "qui", "ne", "por", "ash", "zu", "by", "ten", "ri"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string w;
    const int k = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < k; ++j) w += syl[rng() % 16];
    w += std::to_string(i % 97);
    out.push_back(w);
  }
  return out;
}

struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(size_t n) {
    double sum = 0;
    for (size_t i = 1; i <= n; ++i) cdf.push_back(sum += 1.0 / std::pow(static_cast<double>(i), 1.05));
    for (auto& c : cdf) c /= sum;
  }
  size_t draw(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
};

}  // namespace bench_fts
