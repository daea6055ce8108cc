#pragma once
// FileId: the identity of a file on its storage. Two paths naming the same
// file give equal ids; the database registry keys open databases by it.
#include <cstdint>
#include <functional>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::io {

struct FileId {
  int64_t dev = 0;   // device number, sign-extended from 32 bits
  uint64_t ino = 0;  // file number

  // dev 0 and the SipHash-1-3 (zero keys) of the path's bytes followed by 0xFF.
  static FileId from_path_hash(std::string_view path);
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file a path names (following symbolic links).
Result<FileId> get_file_id(std::string_view path);

}  // namespace quarn_core::io

template <>
struct std::hash<quarn_core::io::FileId> {
  size_t operator()(const quarn_core::io::FileId& f) const noexcept {
    return std::hash<uint64_t>()(f.ino * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(f.dev));
  }
};
