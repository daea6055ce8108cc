// The per-grain formats over any fields: the input is a grain type name, a
// line feed and a JSON text of the fields. Whatever the fields hold, every
// format renders, and no value or key can change the shape of its output:
//  - sml: the only < and " are the markup's own (two tags per member, the
//    grain's two, and the quotes of its one or two attributes);
//  - toon: one header line and one row, whatever line breaks the values hold;
//  - markdown ends its line with a line feed; text writes a line or nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-cal/src/grain_renderers.h"
#include "orrindb-cal/src/toon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  CalGrainResult g;
  g.hash = "0123456789abcdef";
  g.grain_type = std::string(input.substr(0, nl));
  g.fields = nlohmann::json::parse(input.substr(nl + 1), nullptr, false);
  if (g.fields.is_discarded()) return 0;

  std::string md;
  render_grain_markdown(md, g);
  if (md.empty() || md.back() != '\n') __builtin_trap();

  std::string text;
  render_grain_text_line(text, g, 7);
  if (!text.empty() && text.back() != '\n') __builtin_trap();

  std::string sml;
  render_grain_sml(sml, g, "  ");
  const size_t members = g.fields.is_object() ? g.fields.size() : 0;
  if (static_cast<size_t>(std::count(sml.begin(), sml.end(), '<')) != 2 + 2 * members) __builtin_trap();
  const auto quotes = std::count(sml.begin(), sml.end(), '"');
  if (quotes != 2 && quotes != 4) __builtin_trap();

  // The header holds the type name unescaped, as the notation gives it.
  if (g.grain_type.find_first_of("\n") == std::string::npos) {
    const std::string toon = toon_document(std::span(&g, 1));
    if (std::count(toon.begin(), toon.end(), '\n') != 1) __builtin_trap();
  }
  return 0;
}
