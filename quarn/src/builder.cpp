/*
 * Gathers a database's options into one handle-layer config and opens the database by polling.
 * build moves the options into a handle and wraps it in a future; each poll first settles the
 * completion left by the last one, then calls open again, until open is done or something fails.
 * Both ends go through finish, which empties the future, so handle_ being null marks a future that
 * is over.
 */
#include "quarn/src/builder.h"

#include <cstring>
#include <utility>

#include "quarn/src/error_convert.h"
#include "quarn_core/io/io.h"
#include "quarn_sdk_kit/src/handle_api/database.h"

namespace quarn {

namespace handle = quarn_sdk_kit::handle_api;

const char* feature_word(Feature f) {
  switch (f) {
    case Feature::Encryption: return "encryption";
    case Feature::Attach: return "attach";
    case Feature::CustomTypes: return "custom_types";
    case Feature::IndexMethod: return "index_method";
    case Feature::Views: return "views";
    case Feature::Vacuum: return "vacuum";
    case Feature::GeneratedColumns: return "generated_columns";
    case Feature::MultiprocessWal: return "multiprocess_wal";
    case Feature::WithoutRowid: return "without_rowid";
    case Feature::MvccPassiveCheckpoint: return "mvcc_passive_checkpoint";
  }
  return "";
}

// The first pass measures so that the second fills one allocation. With attach and views on, len
// is 11 and on is 2, which reserves 12 characters for "attach,views".
std::optional<std::string> Builder::build_features_string() const {
  size_t len = 0;
  size_t on = 0;
  for (size_t i = 0; i < kFeatureCount; i++) {
    if (!features_[i]) continue;
    len += std::strlen(feature_word(static_cast<Feature>(i)));
    ++on;
  }
  // This return also keeps len + on - 1 below from wrapping around when both counts are 0.
  if (on == 0) return std::nullopt;
  std::string out;
  out.reserve(len + on - 1);
  for (size_t i = 0; i < kFeatureCount; i++) {
    if (!features_[i]) continue;
    if (!out.empty()) out += ',';
    out += feature_word(static_cast<Feature>(i));
  }
  return out;
}

BuildFuture Builder::build() {
  try {
    return build_inner();
  } catch (...) {
    // The future has no handle, only the error, so failures in setup reach the caller through poll
    // like the others.
    BuildFuture f(nullptr);
    f.raised_ = current_exception_error();
    return f;
  }
}

BuildFuture Builder::build_inner() {
  handle::QuarnDatabaseConfig config;
  config.path = std::move(path_);
  config.experimental_features = build_features_string();
  config.encryption = std::move(encryption_);
  config.vfs = std::move(vfs_);
  config.io = std::move(io_);
  // Every open step and every statement step reports pending I/O to the
  // caller instead of waiting itself.
  config.async_io = true;
  *this = Builder(std::string());
  return BuildFuture(handle::QuarnDatabase::create(std::move(config)));
}

BuildFuture::BuildFuture(std::shared_ptr<handle::QuarnDatabase> handle) : handle_(std::move(handle)) {}
BuildFuture::BuildFuture(BuildFuture&&) noexcept = default;
BuildFuture& BuildFuture::operator=(BuildFuture&&) noexcept = default;
BuildFuture::~BuildFuture() = default;

// r is taken by value, so the result does not depend on the members released here.
BuildFuture::Output BuildFuture::finish(Output r) {
  waiting_.reset();
  io_.reset();
  handle_.reset();
  return r;
}

Poll<BuildFuture::Output> BuildFuture::poll(const Waker& w) {
  // The exchange empties raised_, so the error is given once; a later poll finds no handle and
  // reports misuse.
  if (raised_) return finish(Err(*std::exchange(raised_, std::nullopt)));
  return no_throw([&] { return poll_inner(w); });
}

Poll<BuildFuture::Output> BuildFuture::poll_inner(const Waker& w) {
  if (!handle_) return Err(Error::misuse("build polled after it finished"));
  // Goes round again without returning whenever open reports a completion, so one that has already
  // finished costs no extra poll.
  for (;;) {
    if (waiting_) {
      auto done = waiting_->poll(w);
      if (!done) {
        // The waker now sits in the completion: a pass of the back end
        // that finishes it wakes this task; otherwise the back end's later
        // progress does.
        if (auto s = io_->step(); !s) return finish(Err(from_engine_error(std::move(s).error())));
        return std::nullopt;
      }
      if (!*done) return finish(Err(from_engine_error(std::move(*done).error())));
      waiting_.reset();
      io_.reset();
    }
    auto r = handle_->open();
    if (!r) return finish(Err(from_handle_error(std::move(r).error())));
    if (r->is_done()) {
      // The database gets the handle before finish resets handle_.
      Database db(std::move(handle_));
      return finish(std::move(db));
    }
    auto io = handle_->io();
    if (!io) return finish(Err(Error::general("IO must have been set on the first call to db open")));
    io_ = std::move(*io);
    waiting_ = std::move(r->completions().single);
  }
}

}  // namespace quarn
