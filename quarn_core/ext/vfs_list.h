#pragma once
// The process-wide list of file systems extensions have registered. It never
// shrinks; the first registration of a name is kept.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/ext/vfs_mod.h"

namespace quarn_core::ext {

using VfsModRef = std::shared_ptr<VfsMod>;

// Appends (name, module) unless the name is taken; then `module` is dropped.
void add_vfs_module(std::string name, VfsModRef module);
// The module registered under `name`, or null.
VfsModRef find_vfs_module(std::string_view name);

// The file systems an API record offers as built-ins (none without a
// record), each under a copy of its name; a name that is not UTF-8 fails
// with "unable to register vfs extension".
Result<std::vector<std::pair<std::string, VfsModRef>>> add_builtin_vfs_extensions(const ffi::ExtensionApi* api);

}  // namespace quarn_core::ext
