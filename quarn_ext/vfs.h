#pragma once
// The C record of a file system an extension offers (64-bit little-endian
// layout, as the other records of types.h).
#include <cstddef>
#include <cstdint>

#include "quarn_ext/types.h"

namespace quarn_ext::types {

// Called by the file system exactly once for every operation it accepted:
// bytes transferred for reads and writes, 0 for sync and truncate, a
// negative error number on failure.
using VfsCompletionCallback = void (*)(int32_t result, void* context);

// A file system an extension offers; it must stay valid for the life of the
// process once registered.
struct VfsImpl {
  const char* name;
  void* vfs;  // the file system's own context, handed to run_once
  void* (*open)(const VfsImpl* vfs, const char* path, int32_t flags, bool direct);  // null: not opened
  ResultCode (*remove)(const VfsImpl* vfs, const char* path);
  ResultCode (*close)(void* file);
  ResultCode (*read)(void* file, uint8_t* buf, uint64_t len, uint64_t offset, VfsCompletionCallback cb, void* ctx);
  ResultCode (*write)(void* file, const uint8_t* buf, uint64_t len, uint64_t offset, VfsCompletionCallback cb,
                      void* ctx);
  ResultCode (*sync)(void* file, VfsCompletionCallback cb, void* ctx);
  ResultCode (*lock)(void* file, bool exclusive);
  ResultCode (*unlock)(void* file);
  int64_t (*size)(void* file);  // negative: failure
  ResultCode (*run_once)(void* vfs);
  void* reserved;  // never called by the engine
  int64_t (*gen_random_number)();
  ResultCode (*truncate)(void* file, uint64_t len, VfsCompletionCallback cb, void* ctx);
};

static_assert(sizeof(VfsImpl) == 120 && offsetof(VfsImpl, vfs) == 8 && offsetof(VfsImpl, open) == 16 &&
              offsetof(VfsImpl, remove) == 24 && offsetof(VfsImpl, close) == 32 && offsetof(VfsImpl, read) == 40 &&
              offsetof(VfsImpl, write) == 48 && offsetof(VfsImpl, sync) == 56 && offsetof(VfsImpl, lock) == 64 &&
              offsetof(VfsImpl, unlock) == 72 && offsetof(VfsImpl, size) == 80 && offsetof(VfsImpl, run_once) == 88 &&
              offsetof(VfsImpl, reserved) == 96 && offsetof(VfsImpl, gen_random_number) == 104 &&
              offsetof(VfsImpl, truncate) == 112);

}  // namespace quarn_ext::types
