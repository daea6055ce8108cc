// printf formats and date/time values with modifiers from arbitrary bytes:
// the first byte splits the input into a format (or time value) and the
// arguments (or modifiers), separated by zero bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/functions/printf.h"
#include "quarn_core/time/date_time_functions.h"

using namespace quarn_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size() && parts.size() < 8) {
    size_t z = rest.find('\0', start);
    if (z == std::string_view::npos) z = rest.size();
    parts.emplace_back(rest.substr(start, z - start));
    start = z + 1;
  }
  std::vector<Value> owned;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Some arguments as numbers, so that every conversion sees each kind.
    if (i > 0 && (data[0] >> (i % 8)) & 1) owned.push_back(Value::integer(static_cast<int64_t>(std::hash<std::string>{}(parts[i]))));
    else owned.push_back(Value::text(parts[i]));
  }
  std::vector<ValueRef> args;
  for (const auto& v : owned) args.push_back(v.as_ref());
  // Bounded output: nothing at or past the limit is built.
  (void)functions::exec_printf(args, 64u << 20);
  (void)time::exec_datetime_general(args, "datetime");
  (void)time::exec_datetime_general(args, "unixepoch");
  if (args.size() >= 2) {
    (void)time::exec_strftime(args);
    (void)time::exec_timediff(args[0], args[1]);
  }
  return 0;
}
