#pragma once
// An Ollama server's chat interface: no key, plain http by default (the
// server listens on the local host). The reply schema of the op goes as
// "format", else plain JSON is asked for; no retry.
#include <string>
#include <string_view>

#include "tessor/src/llm_backend.h"

namespace orrindb_llm {

class Ollama final : public tessor::llm::LlmBackend {
 public:
  Ollama(std::string host, std::string model) : host_(std::move(host)), model_(std::move(model)) {}

  std::string_view model() const override { return model_; }
  // The probe is answered here; any other request is one POST to
  // "{host}/api/chat". The reply is the text at "/message/content", else
  // the empty text.
  tessor::Result<std::string> complete(std::string_view request) override;

  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string model_;
};

}  // namespace orrindb_llm
