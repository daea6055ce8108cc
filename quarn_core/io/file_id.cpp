/*
 * Identifies files by device and file number, or by a hash of the path with device 0.
 */
#include "quarn_core/io/file_id.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "quarn_common/siphash.h"

namespace quarn_core::io {

FileId FileId::from_path_hash(std::string_view path) {
  std::string bytes(path);
  bytes.push_back(static_cast<char>(0xFF));
  return FileId{0, quarn_common::siphash(1, 3, 0, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

Result<FileId> get_file_id(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
    // A NUL inside the path would make stat() look at a shortened name, so it is refused as
    // EINVAL.
    int e = p.find('\0') != std::string::npos ? EINVAL : errno;
    char buf[256];
    return Err(TolveError::internal(fmt::format("failed to get file identity for '{}': {} (os error {})",
                                                p, strerror_r(e, buf, sizeof buf), e)));
  }
  // Keeps the low 32 bits of the device number and extends their sign, so 0xFFFFFFFF becomes -1.
  return FileId{static_cast<int64_t>(static_cast<int32_t>(st.st_dev)), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace quarn_core::io
