#pragma once
// Process-wide setup of the handle layer: the host's log callback and the
// level filter. The first successful setup installs one subscriber over the
// engine's logging facade; later setups can only replace the callback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

struct quarn_config_t;

namespace quarn_sdk_kit::handle_api {

// One log event as the host callback receives it; texts are borrowed for the
// call.
struct QuarnLog {
  std::string_view message;
  std::string_view target;
  std::string_view file;
  std::string_view level;  // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  uint64_t timestamp = 0;  // seconds since the Unix epoch
  uint64_t line = 0;       // 0 when the event carries none
};

using QuarnLogger = std::function<void(const QuarnLog&)>;

struct QuarnSetupConfig {
  std::optional<std::string> log_level;
  std::optional<QuarnLogger> logger;

  // Reads the C record: Misuse for a null record or a level that is not UTF-8.
  static QResult<QuarnSetupConfig> from_capi(const ::quarn_config_t* config);
};

// Installs the callback (on every call that carries one), then checks the
// level ("error", "warn", "info", "debug", "trace"; Error "unknown log
// level" otherwise) and installs the subscriber once per process.
QResult<void> quarn_setup(QuarnSetupConfig config);

}  // namespace quarn_sdk_kit::handle_api
