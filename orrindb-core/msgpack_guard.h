#pragma once
// The structural pass every payload takes before any value is built. It walks
// the bytes without decoding them and refuses what does not fit: markers that
// are never used, lengths and counts that run past the end, and more than 255
// containers open at once. After it, a decoder never meets a length the
// payload cannot hold and never reserves room for more elements than there
// are bytes. The writer runs it over its own output too, so that it never
// stores what the reader would refuse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orrindb-core/orrindb_error.h"

namespace orrindb_core {

inline constexpr size_t kMaxOpenContainers = 255;

// Succeeds with the offset just past the root value (bytes after it are not
// examined), or fails with a format error.
Result<size_t> guard_msgpack_shape(std::span<const uint8_t> payload);

}  // namespace orrindb_core
