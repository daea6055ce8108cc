// Engine requests and model arguments are outside text to the HTTP LLM
// backends: any text must shape into a request or resolve into a backend
// or an error, never a crash. The user content always reads back as JSON
// without its instructions, and only a probe is answered locally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orrindb-llm/src/loopback_url.h"
#include "orrindb-llm/src/request_shape.h"
#include "orrindb-llm/src/resolve.h"
#include "tessor/src/json_node.h"

using namespace orrindb_llm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string op = request_op(text);
  if (probe_reply(text, "m").has_value() != (op == "probe")) std::abort();
  auto [instructions, user] = split_request(text);
  auto back = tessor::read_json_text(user);
  if (!back) std::abort();
  if (back->is_object())
    for (const std::string& key : back->keys)
      if (key == "instructions") std::abort();
  (void)op_schema(op);
  (void)is_plain_http(text);
  (void)is_loopback_url(text);
  // The model argument and the endpoint come from the caller's options.
  (void)resolve(text, text);
  return 0;
}
