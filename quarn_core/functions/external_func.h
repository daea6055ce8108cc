#pragma once
// What the function catalogue knows of a function registered by an
// extension or the host: its name, argument count, kind and (for a scalar)
// whether it is deterministic. The extension interface owns the callbacks.
#include <cstdint>
#include <memory>
#include <string>

namespace quarn_ext::types {
struct ExtFunc;
}

namespace quarn_core::functions {

struct ExternalFunc {
  enum class Kind : uint8_t { Scalar, Aggregate };
  std::string name;
  int32_t narg = -1;  // negative: any number
  Kind kind = Kind::Scalar;
  bool deterministic = false;  // scalars only
  // Callbacks and context of the extension interface (quarn_ext/types.h),
  // shared by every copy of the record.
  std::shared_ptr<const quarn_ext::types::ExtFunc> impl;
};

}  // namespace quarn_core::functions
