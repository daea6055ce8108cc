#pragma once
// The one interface every language-model backend implements: the external
// command here, the HTTP services in the LLM backend library. A request is
// one JSON object as text and the reply is passed back untouched; reading
// the reply is the stage's business, so a backend never parses it.
#include <string>
#include <string_view>

#include "tessor/src/error.h"

namespace tessor::llm {

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  // Names the model in the origin of every recommendation the LLM stages
  // create; borrowed from the backend.
  virtual std::string_view model() const = 0;
  // Sends one request and returns the reply text; a failure is TES-E050.
  virtual Result<std::string> complete(std::string_view request) = 0;
};

}  // namespace tessor::llm
