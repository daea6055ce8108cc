#include "quarn_core/database_options.h"

#include <openssl/crypto.h>

namespace quarn_core {

EncryptionOpts::~EncryptionOpts() {
  if (!hexkey.empty()) OPENSSL_cleanse(hexkey.data(), hexkey.size());
}

bool is_memory_path(std::string_view path) {
  return path.empty() || path.starts_with(":memory:") || (path.size() >= 13 && path.starts_with("file::memory:"));
}

DynAllocator default_allocator() {
  // The global resource lives for the whole process: the handle only shares it.
  return DynAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource());
}

}  // namespace quarn_core
