// The external analyzer command's replies are a foreign program's output:
// any bytes must read as a reply or as none, never crash. The first byte
// picks the reader; a reply that reads must give a manifest with a
// versioned id, and drafts whose numbers stay in (0, 1].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessor/src/analyzer_protocol.h"
#include "tessor/src/command_analyzer.h"

using namespace tessor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool probe = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (probe) {
    auto reply = parse_probe_reply(text);
    if (!reply) return 0;
    // The title doubles as the program word, so the derived names see
    // hostile bytes too.
    const AnalyzerManifest m = command_manifest(*reply, reply->title, reply->description);
    if (m.id.find('/') == std::string::npos || m.name.empty() || m.description.empty()) std::abort();
    return 0;
  }
  auto reply = parse_analyze_reply(text);
  if (!reply) return 0;
  for (const ExternalFinding& f : reply->findings) {
    auto d = finding_draft(f);
    if (!d) continue;
    if (!(d->confidence > 0.0 && d->confidence <= 1.0) || !(d->importance > 0.0 && d->importance <= 1.0))
      std::abort();
    (void)d->summary.render();
  }
  return 0;
}
