#pragma once
// What an ATTACH file name asks for: a plain path, an in-memory name, or a
// "file:" URI whose query carries the mode, the file to copy permissions
// from, the I/O back end and the page cipher. Parsing opens nothing, so every
// refusal comes before a file is touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/io/io.h"
#include "quarn_core/result.h"

namespace quarn_core {

enum class AttachMode : uint8_t { ReadOnly, ReadWrite, Memory, ReadWriteCreate };

struct AttachOptions {
  bool in_memory = false;
  std::string path;
  AttachMode mode = AttachMode::ReadWriteCreate;
  std::optional<std::string> modeof;
  std::optional<std::string> vfs;
  std::optional<std::string> cipher;
  std::optional<std::string> hexkey;
  io::OpenFlags flags = io::OpenFlags::Create();
};

// The read-only flag of `main_flags` carries over: a read-only main database
// attaches read-only whatever the mode.
Result<AttachOptions> parse_attach_file_name(std::string_view name, io::OpenFlags main_flags);

}  // namespace quarn_core
