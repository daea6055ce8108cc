#pragma once
// Builder: the options of one database, and the asynchronous build that
// opens it. The handle layer chooses the back end and file and runs the
// engine's resumable open; build polls that open, waiting on each I/O
// completion it reports, and steps the back end itself, so that an
// executor without a reactor drives it to its end.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn/src/database.h"
#include "quarn/src/error.h"
#include "quarn/src/future.h"
#include "quarn_core/database_options.h"

namespace quarn_core::io {
class IO;
}
namespace quarn_sdk_kit::handle_api {
class QuarnDatabase;
}

namespace quarn {

// The experimental engine features a database may switch on, in the order
// their words appear in the features string.
enum class Feature : uint8_t {
  Encryption,
  Attach,
  CustomTypes,
  IndexMethod,
  Views,
  Vacuum,
  GeneratedColumns,
  MultiprocessWal,
  WithoutRowid,
  MvccPassiveCheckpoint,
};
inline constexpr size_t kFeatureCount = 10;
// "encryption", "attach", ... as the handle layer names them.
const char* feature_word(Feature f);

class BuildFuture;

class Builder {
 public:
  explicit Builder(std::string path) : path_(std::move(path)) {}

  Builder& set_vfs(std::string name) {
    vfs_ = std::move(name);
    return *this;
  }
  Builder& set_encryption(quarn_core::EncryptionOpts opts) {
    encryption_ = std::move(opts);
    return *this;
  }
  Builder& set_io(std::shared_ptr<quarn_core::io::IO> io) {
    io_ = std::move(io);
    return *this;
  }
  Builder& set_feature(Feature f, bool on) {
    features_[static_cast<size_t>(f)] = on;
    return *this;
  }

  // The words of the features that are on, in the fixed order, joined by
  // single commas; absent (not empty) when none is on.
  std::optional<std::string> build_features_string() const;

  // Opens the database; consumes the builder (it is left empty).
  BuildFuture build();

  const std::string& path() const { return path_; }

 private:
  BuildFuture build_inner();
  std::string path_;
  std::optional<std::string> vfs_;
  std::optional<quarn_core::EncryptionOpts> encryption_;
  std::shared_ptr<quarn_core::io::IO> io_;
  std::array<bool, kFeatureCount> features_{};
};

// The open in progress: open, wait for its completion (stepping the back
// end once per poll while it is unfinished), open again, until done. The
// handle is released on failure; nothing is left open.
class BuildFuture {
 public:
  using Output = Result<Database>;
  explicit BuildFuture(std::shared_ptr<quarn_sdk_kit::handle_api::QuarnDatabase> handle);
  BuildFuture(BuildFuture&&) noexcept;
  BuildFuture& operator=(BuildFuture&&) noexcept;
  ~BuildFuture();

  Poll<Output> poll(const Waker& w);

 private:
  friend class Builder;
  Poll<Output> poll_inner(const Waker& w);
  Output finish(Output r);

  std::shared_ptr<quarn_sdk_kit::handle_api::QuarnDatabase> handle_;
  std::shared_ptr<quarn_core::io::IO> io_;
  std::optional<quarn_core::io::Completion> waiting_;
  // An exception raised while the build was set up, given by the first
  // poll.
  std::optional<Error> raised_;
};

}  // namespace quarn
