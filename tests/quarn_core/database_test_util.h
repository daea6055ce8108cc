/*
 * Small helpers for the open and registry tests, working on whole files: patch reads the full
 * content, changes it in memory and writes it back. The using directive inside db_test lets a test
 * reach the engine's names by importing db_test alone.
 */
#pragma once
// Databases made by the sqlite3 command, opened here, and their files
// patched byte by byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/database_open.h"
#include "quarn_core/io/io.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/view.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/temp_dir.h"

namespace db_test {

namespace fs = std::filesystem;
using namespace quarn_core;

using quarn_test::TempDir;

// Trailing newlines are dropped so that results compare directly with literals; those between rows
// stay, as in "wal\n42".
inline std::string sqlite(const std::string& db, const std::string& sql) {
  std::string out = quarn_test::sqlite3_output(sql, db);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// The patched range must lie inside the file, since b is not grown. {2, 1} at 18 replaces bytes 18
// and 19 and keeps the length.
inline void patch(const std::string& p, size_t at, std::vector<uint8_t> bytes) {
  auto b = read_file(p);
  for (size_t i = 0; i < bytes.size(); i++) b[at + i] = bytes[i];
  write_file(p, b);
}

// The default flags create a file that is missing.
inline Result<std::shared_ptr<Database>> open_path(const std::string& path, OpenFlags flags = OpenFlags::Create(),
                                                   const DatabaseOptions& opts = {},
                                                   const std::optional<EncryptionOpts>& enc = std::nullopt) {
  return Database::open_file_with_flags(Database::io_for_path(path), path, flags, opts, enc);
}

}  // namespace db_test
