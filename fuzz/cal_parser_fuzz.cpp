// Feeds arbitrary bytes to the CAL parser: every input ends in a query or one
// error value, never a crash or a sanitizer finding. An accepted query is
// copied (the copy must be equal), written both ways and put through the
// read-only check of saved-query bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = parse_with_params(text);
  if (!q) {
    (void)q.error().to_string();
    return 0;
  }
  const CalQuery copy = *q;
  // NaN never comes out of the parser, so equality is reflexive here.
  if (!(copy == *q)) __builtin_trap();
  std::string out;
  write_json(out, copy.statement);
  (void)to_json_value(copy.statement);
  for (const auto& stage : copy.pipeline) write_json(out, stage);
  for (const auto& w : copy.warnings) (void)w.to_string();
  (void)check_read_only_statement(copy.statement, Span{});
  return 0;
}
