#pragma once
// The store's runtime: a blocking, current-thread driver of the engine's
// asynchronous operations. It owns no thread and no reactor; when the
// database's back end needs stepping to finish its I/O, the wait steps it.
#include <memory>
#include <utility>

#include "quarn/src/block_on.h"
#include "quarn/src/future.h"
#include "quarn_core/io/io.h"

namespace orrindb_store {

class Runtime {
 public:
  Runtime() = default;
  // `io` is the database's back end; without one the no-reactor wait is used.
  explicit Runtime(std::shared_ptr<quarn_core::io::IO> io) : io_(std::move(io)) {}

  // Runs one operation to its end on the calling thread. Must not be called
  // from inside another operation.
  template <quarn::Future F>
  quarn::FutureOutput<F> block_on(F&& fut) const {
    if (io_) return quarn::block_on(*io_, std::forward<F>(fut));
    return quarn::block_on(std::forward<F>(fut));
  }

 private:
  std::shared_ptr<quarn_core::io::IO> io_;
};

}  // namespace orrindb_store
