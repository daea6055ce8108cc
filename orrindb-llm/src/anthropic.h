#pragma once
// The Anthropic messages service. The instructions go as a cacheable system
// block (they are the same for every request of an op) and the rest of the
// request as the one user message; no structured form, no retry.
#include <string>
#include <string_view>

#include "tessor/src/llm_backend.h"

namespace orrindb_llm {

class Anthropic final : public tessor::llm::LlmBackend {
 public:
  // `url` is the messages endpoint: the service's own from resolve.
  Anthropic(std::string url, std::string api_key, std::string model)
      : url_(std::move(url)), api_key_(std::move(api_key)), model_(std::move(model)) {}

  std::string_view model() const override { return model_; }
  // The probe is answered here; any other request is one POST. The reply is
  // the "text" of the first "content" element that has a text "text", else
  // the empty text.
  tessor::Result<std::string> complete(std::string_view request) override;

  const std::string& url() const { return url_; }
  // Never log it.
  const std::string& api_key() const { return api_key_; }

 private:
  std::string url_;
  std::string api_key_;
  std::string model_;
};

}  // namespace orrindb_llm
