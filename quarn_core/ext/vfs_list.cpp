/*
 * Keeps named file system modules in one mutex-guarded list that registration and lookup share.
 * Names are compared byte for byte in a linear scan. Collecting the built-ins of an API record is
 * separate: it wraps them in modules and returns them without touching the list.
 */
#include "quarn_core/ext/vfs_list.h"

#include <mutex>

namespace quarn_core::ext {

namespace {

struct VfsList {
  std::mutex mu;
  std::vector<std::pair<std::string, VfsModRef>> entries;
};

VfsList& vfs_list() {
  static VfsList* list = new VfsList();  // lives for the process, as the records do
  return *list;
}

}  // namespace

void add_vfs_module(std::string name, VfsModRef module) {
  auto& l = vfs_list();
  std::lock_guard g(l.mu);
  for (const auto& [n, _] : l.entries)
    if (n == name) return;
  l.entries.emplace_back(std::move(name), std::move(module));
}

VfsModRef find_vfs_module(std::string_view name) {
  auto& l = vfs_list();
  std::lock_guard g(l.mu);
  // The returned reference shares ownership, so the module can be used after the lock is released.
  for (const auto& [n, m] : l.entries)
    if (n == name) return m;
  return nullptr;
}

Result<std::vector<std::pair<std::string, VfsModRef>>> add_builtin_vfs_extensions(const ffi::ExtensionApi* api) {
  std::vector<std::pair<std::string, VfsModRef>> out;
  // A null record, a null array or a count of zero or less gives an empty result, not an error.
  const int32_t count = api && api->builtin_vfs ? api->builtin_vfs_count : 0;
  for (int32_t i = 0; i < count; ++i) {
    const ffi::VfsImpl* vfs = api->builtin_vfs[i];
    if (!vfs) continue;
    // The record keeps its name: it stays valid as long as the record.
    std::string_view name = vfs->name ? std::string_view(vfs->name) : std::string_view();
    // One bad name fails the whole call and discards the modules gathered so far, while null
    // entries are skipped.
    if (!vfs->name || !ffi::is_valid_utf8(name)) return Err(extension_error("unable to register vfs extension"));
    out.emplace_back(std::string(name), std::make_shared<VfsMod>(vfs));
  }
  return out;
}

}  // namespace quarn_core::ext
