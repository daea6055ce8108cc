#pragma once
// An in-process embedding backend for the store's tests: a text of its
// table embeds as the table says, a text "v:1,0,-1" as that vector, "fail"
// fails, any other text embeds as the backend's fallback.
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orrindb-store/src/embed_backend.h"

namespace embed_test {

using orrindb_store::Result;

class VecEmbed final : public orrindb_store::EmbedBackend {
 public:
  VecEmbed(uint64_t dim, std::string model, std::vector<float> fallback = {})
      : dim_(dim), model_(std::move(model)), fallback_(std::move(fallback)) {
    if (fallback_.empty()) fallback_.assign(dim_, 1.0f);
  }
  uint64_t dim() const override { return dim_; }
  std::string_view model() const override { return model_; }
  Result<std::vector<float>> embed(std::string_view text) override {
    ++calls;
    if (auto it = table.find(text); it != table.end()) return it->second;
    if (text == "fail") return orrindb_core::Err(orrindb_core::OrrinDbError::validation("backend refused"));
    if (!text.starts_with("v:")) return fallback_;
    std::vector<float> v;
    text.remove_prefix(2);
    while (!text.empty()) {
      float x = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), x);
      if (r.ec != std::errc()) break;
      v.push_back(x);
      text.remove_prefix(static_cast<size_t>(r.ptr - text.data()));
      if (!text.empty()) text.remove_prefix(1);
    }
    return v;
  }
  std::map<std::string, std::vector<float>, std::less<>> table;
  int calls = 0;

 private:
  uint64_t dim_;
  std::string model_;
  std::vector<float> fallback_;
};

inline std::unique_ptr<VecEmbed> vec_embed(uint64_t dim, std::string model = "test-model") {
  return std::make_unique<VecEmbed>(dim, std::move(model));
}

}  // namespace embed_test
