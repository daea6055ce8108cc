// Feeds arbitrary bytes to the readers of stored CAL values, saved-query
// parameters and the stored saved-query and template records: every input
// ends in a value or a reader error, never a crash. A value or record that
// reads is written back and must read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/persisted_records.h"
#include "orrindb-cal/src/value_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto q = read_persisted_query(text)) {
    auto back = read_persisted_query(write_persisted_query(*q));
    if (!back || !(*back == *q)) __builtin_trap();
  }
  if (auto t = read_persisted_template(text)) {
    auto back = read_persisted_template(write_persisted_template(*t));
    if (!back || !(*back == *t)) __builtin_trap();
  }
  auto doc = parse_json(text);
  if (!doc) {
    (void)doc.error().to_string();
    return 0;
  }
  (void)read_optional_u64(*doc);
  (void)read_string_list(*doc);
  if (auto v = read_value(*doc)) {
    std::string out;
    write_json(out, *v);
    (void)to_json_value(*v);
    auto back = read_value(out);
    if (!back || !(*back == *v)) __builtin_trap();
  }
  if (auto params = read_query_params(*doc)) {
    for (const QueryParam& p : *params) {
      std::string out;
      write_json(out, p);
      auto back = read_query_param(out);
      if (!back || !(*back == p)) __builtin_trap();
    }
  }
  return 0;
}
