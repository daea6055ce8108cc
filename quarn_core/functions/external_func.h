#pragma once
// What the function catalogue knows of a function registered by an
// extension or the host: its name, argument count, kind and (for a scalar)
// whether it is deterministic. The extension interface owns the callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// A collation registered by the host: the sign of compare's result orders
// two texts.
struct ExternalCollation {
  std::string name;
  std::function<int(std::string_view, std::string_view)> compare;
};

}  // namespace quarn_core::functions
