#pragma once
// Reads taken at once: a back end that reads within the call anyway needs no
// completion to carry the outcome to a caller that can use it right away (a
// page-cache miss), so such a caller asks here first.
#include <cstdint>
#include <optional>
#include <span>

#include "quarn_core/result.h"

namespace quarn_core::io {

class File;

// Reads into `dst` from `pos` now: the bytes placed (fewer at the end of the
// file). nullopt when `file` is not, by its exact type, a back end known to
// read synchronously (a subclass may change what its reads do); the caller
// then goes through File::pread.
std::optional<Result<size_t>> pread_now(File& file, uint64_t pos, std::span<uint8_t> dst);

}  // namespace quarn_core::io
