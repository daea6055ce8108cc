// Hostile query text: parsing gives a query or an InvalidArgument error whose
// message names a position inside the text, never a crash; a parsed query's
// tree is no deeper than the parser's nesting bound allows, and searching a
// small index with it gives hits or an error.
//
// The first byte sets the parser: bit 0 turns conjunction by default on,
// bit 1 boosts the title field. The rest is the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "quarn_fts/index.h"
#include "quarn_fts/query_parser.h"
#include "quarn_fts/ram_directory.h"

using namespace quarn_fts;

namespace {

struct Sample {
  std::shared_ptr<RamDirectory> dir = std::make_shared<RamDirectory>();
  Schema schema;
  FieldId title = 0, body = 0, tag = 0, code = 0;
  Index index;

  Sample() {
    title = *schema.add_text_field("title", "default");
    body = *schema.add_text_field("body", "ngram");
    tag = *schema.add_text_field("tag", "raw");
    code = *schema.add_text_field("code", "whitespace");
    index = *Index::create(dir, schema);
    auto w = *index.writer();
    for (int i = 0; i < 40; ++i) {
      Document d;
      d.rowid = i;
      d.add_text(title, "river stone w" + std::to_string(i % 5) + " café 日本");
      d.add_text(body, "light cloud " + std::to_string(i));
      d.add_text(tag, i % 2 ? "Red-Tag" : "blue");
      d.add_text(code, "a:b (x) \"q\"");
      (void)w.add_document(d);
      if (i == 20) (void)w.commit();
    }
    w.delete_by_rowid(3);
    (void)w.commit();
  }
};

size_t depth(const Query& q) {
  size_t d = 0;
  for (const auto& c : q.clauses) d = std::max(d, depth(c.query));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Sample s;
  QueryParser parser(s.schema, {s.title, s.body, s.code});
  parser.set_conjunction_by_default(data[0] & 1);
  if (data[0] & 2) parser.set_field_boost(s.title, 3.0f);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto q = parser.parse(text);
  if (!q) {
    if (q.error().kind != FtsErrorKind::InvalidArgument) std::abort();
    const auto& m = q.error().message;
    const auto at = m.rfind(" at position ");
    if (at == std::string::npos || std::stoul(m.substr(at + 13)) > text.size()) std::abort();
    return 0;
  }
  // Each group level adds at most four tree levels (side by side, OR, AND,
  // NOT), and a word's alternatives over fields one more.
  if (depth(*q) > 4 * (QueryParser::kMaxDepth + 1) + 2) std::abort();
  (void)describe(*q);
  static auto searcher = *const_cast<Sample&>(s).index.searcher();
  (void)searcher.search(*q, 5);
  return 0;
}
