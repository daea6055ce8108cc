// A language model's reply is hostile text: every reader must give a list
// (possibly empty) or the probe's message, never a crash, and white space
// around a reply must not change what it reads as. The same bytes as texts
// of a request must still make a request that reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orrindb-text/utf8.h"
#include "tessor/src/json_node.h"
#include "tessor/src/llm_reply.h"
#include "tessor/src/llm_request.h"

using namespace tessor;
using namespace tessor::llm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto drafts = parse_discover(text);
  const auto grounds = parse_ground(text);
  const auto verifies = parse_verify(text);
  const auto notes = parse_enrich(text);
  auto probe = read_probe(text);
  if (!probe && probe.error().empty()) std::abort();

  const std::string padded = " \n\t" + std::string(text) + "\u3000\r\n";
  if (parse_discover(padded) != drafts || parse_ground(padded) != grounds || parse_verify(padded) != verifies ||
      parse_enrich(padded) != notes)
    std::abort();

  LlmRequest request = LlmRequest::discover();
  request.findings.push_back({std::string(text), "s", "t", "low"});
  request.evidence.push_back({"h", "fact", std::string(text)});
  request.rejected.emplace_back(text);
  const std::string written = request.to_json();
  auto node = read_json_text(written);
  if (!node) std::abort();
  if (orrindb_text::is_valid_utf8(text) && node->items.at(5).items.at(0).text != text) std::abort();
  const GroundItem claims[] = {{1, std::string(text), {{std::string(text), "", ""}}}};
  if (!read_json_text(ground_request(claims))) std::abort();
  return 0;
}
