#pragma once
// Reads and writes taken at once: a back end that does them within the call
// anyway needs no completion to carry the outcome to a caller that can use
// it right away (a page-cache miss, a spilled page written over its frame),
// so such a caller asks here first.
#include <cstdint>
#include <optional>
#include <span>

#include "quarn_core/result.h"

namespace quarn_core::io {

class File;
enum class FileSyncType : uint8_t;

// Reads into `dst` from `pos` now: the bytes placed (fewer at the end of the
// file). nullopt when `file` is not, by its exact type, a back end known to
// read synchronously (a subclass may change what its reads do); the caller
// then goes through File::pread.
std::optional<Result<size_t>> pread_now(File& file, uint64_t pos, std::span<uint8_t> dst);
// Writes all of `src` at `pos` now: its length, or the error of the write.
// nullopt as for pread_now; the caller then goes through File::pwrite.
std::optional<Result<size_t>> pwrite_now(File& file, uint64_t pos, std::span<const uint8_t> src);
// Writes `parts` back to back from `pos` now, in one call where the system
// takes them all: the bytes written, or the error of the write. nullopt as
// for pread_now.
std::optional<Result<size_t>> pwritev_now(File& file, uint64_t pos, std::span<const std::span<const uint8_t>> parts);
// Makes what was written to `file` durable now, as File::sync would: its
// error, if any. nullopt as for pread_now.
std::optional<Result<void>> sync_now(File& file, FileSyncType sync_type);
// Whether pread_now, pwrite_now, pwritev_now and sync_now take `file` now.
bool takes_io_now(const File& file);

}  // namespace quarn_core::io
