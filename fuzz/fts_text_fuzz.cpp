// Full-text word splitting, matching and highlighting over arbitrary bytes
// (invalid UTF-8 included): the first zero byte splits text from query.
// Every token must lie on the text's bytes, and highlighting must only
// add the markers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarn_core/index_method/fts_text.h"

using namespace quarn_core::index_method;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t z = all.find('\0');
  const std::string_view text = all.substr(0, z);
  const std::string_view query = z == std::string_view::npos ? std::string_view() : all.substr(z + 1);
  for (auto t : {FtsTokenizer::Default, FtsTokenizer::Raw, FtsTokenizer::Whitespace, FtsTokenizer::Ngram}) {
    for_each_token(t, text, [&](const FtsToken& tok) {
      if (tok.start > tok.end || tok.end > text.size()) std::abort();
    });
  }
  (void)fts_match(text, query);
  const std::string marked = fts_highlight(text, query, "\x01", "\x02");
  std::string stripped;
  for (char c : marked) {
    if (c != '\x01' && c != '\x02') stripped += c;
  }
  std::string plain;
  for (char c : text) {
    if (c != '\x01' && c != '\x02') plain += c;
  }
  if (stripped != plain) std::abort();
  return 0;
}
