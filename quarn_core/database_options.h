#pragma once
// What every open of a database passes on: the open flags, the experimental
// feature switches and the page-encryption options; and which paths name an
// in-memory database.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "quarn_core/io/io.h"

namespace quarn_core {

using OpenFlags = io::OpenFlags;

// One byte per feature, each 0 or 1, in this order; bytes 11 and 12 are set
// by no feature name.
struct DatabaseOptions {
  uint8_t enable_views = 0;
  uint8_t enable_custom_types = 0;
  uint8_t enable_encryption = 0;
  uint8_t enable_index_method = 0;
  uint8_t enable_autovacuum = 0;
  uint8_t enable_vacuum = 0;
  uint8_t enable_attach = 0;
  uint8_t enable_generated_columns = 0;
  uint8_t enable_multiprocess_wal = 0;
  uint8_t enable_without_rowid = 0;
  uint8_t enable_mvcc_passive_checkpoint = 0;
  uint8_t reserved_11 = 0;
  uint8_t reserved_12 = 0;
  friend bool operator==(const DatabaseOptions&, const DatabaseOptions&) = default;
};
static_assert(sizeof(DatabaseOptions) == 13);

// A cipher name ("aes256gcm", ...) and the key in hexadecimal. The key text
// is wiped when the options go.
struct EncryptionOpts {
  std::string cipher;
  std::string hexkey;

  EncryptionOpts() = default;
  EncryptionOpts(std::string c, std::string k) : cipher(std::move(c)), hexkey(std::move(k)) {}
  EncryptionOpts(const EncryptionOpts&) = default;
  EncryptionOpts& operator=(const EncryptionOpts&) = default;
  ~EncryptionOpts();
};

// Empty, ":memory:..." or "file::memory:..." (13 bytes or more).
bool is_memory_path(std::string_view path);

// The allocator engine structures take their long-lived memory from. An
// embedder may supply any memory resource; it must be safe to call from
// several threads at once.
using DynAllocator = std::shared_ptr<std::pmr::memory_resource>;
// The process's global allocator behind a fresh handle.
DynAllocator default_allocator();

}  // namespace quarn_core
