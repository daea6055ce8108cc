// Runs mutated SQL scripts with every experimental feature switched on
// (fuzz/sql_exec_runner.h). The seeds hold what once
// broke: SQL nested past the stack, values built past the length limit,
// rowid assignments under custom types, full-text indexes rewritten under
// savepoints, tables out of key order. A crash, an overread, a leak or a
// stack overflow is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/sql_exec_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  if (auto conn = quarn_fuzz::run_sql_script(sql)) (void)conn->close();
  return 0;
}
