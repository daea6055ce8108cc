#pragma once
// A service with OpenAI-style chat completions (OpenAI itself, OpenRouter,
// local servers that copy the protocol). The instructions go as the system
// message and the rest of the request as the user message; ops with a reply
// schema first ask for strictly structured output and, when the service
// refuses that, once more for plain JSON.
#include <string>
#include <string_view>

#include "orrindb-llm/src/post_json.h"
#include "tessor/src/llm_backend.h"

namespace orrindb_llm {

class OpenAiCompat final : public tessor::llm::LlmBackend {
 public:
  OpenAiCompat(std::string base_url, std::string api_key, std::string model)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)) {}

  std::string_view model() const override { return model_; }
  // The probe is answered here; any other request is one POST, or two when
  // the structured form fails (the second failure is the one returned). A
  // reply without text at "/choices/0/message/content" is the empty text.
  tessor::Result<std::string> complete(std::string_view request) override;

  // The structured form ("json_schema" named "tessor", strict) only when
  // `structured` is set and the op has a schema; "json_object" otherwise.
  static tessor::Json build_body(std::string_view model, std::string_view instructions, std::string_view user,
                                 std::string_view op, bool structured);

  const std::string& base_url() const { return base_url_; }
  // Never log it.
  const std::string& api_key() const { return api_key_; }

 private:
  std::string base_url_;
  std::string api_key_;
  std::string model_;
};

}  // namespace orrindb_llm
