#pragma once
// Errors from the layers below, as the interface reports them: a handle
// error of kind k becomes variant k + 3 with the same message (for I/O
// errors the same kind and context); an engine error goes through the
// handle layer's conversion first.
#include "quarn/src/error.h"

namespace quarn_core {
class TolveError;
}
namespace quarn_sdk_kit::handle_api {
class QuarnError;
}

namespace quarn {

Error from_handle_error(quarn_sdk_kit::handle_api::QuarnError e);
Error from_engine_error(quarn_core::TolveError e);

}  // namespace quarn
