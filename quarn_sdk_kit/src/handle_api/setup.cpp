/*
 * Carries engine log events to one host callback held for the whole process. from_capi turns the C
 * record into a config whose logger wraps the C function pointer; quarn_setup stores that logger
 * and, once, hooks on_event into the engine's log. An event then takes the shared lock and runs
 * whichever callback is current, so replacing the callback needs no new subscription.
 */
#include "quarn_sdk_kit/src/handle_api/setup.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "quarn_core/log.h"
#include "quarn_sdk_kit/src/capi/quarn.h"

namespace quarn_sdk_kit::handle_api {

namespace {

namespace log = quarn_core::log;

struct HostLogger {
  std::shared_mutex mu;
  std::optional<QuarnLogger> callback;
};
HostLogger& host_logger() {
  static HostLogger* l = new HostLogger();  // lives for the process: events may come at exit
  return *l;
}
std::once_flag& setup_once() {
  static std::once_flag f;
  return f;
}

const char* level_name(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return "INFO";
    case log::Level::Warn: return "WARN";
    default: return "ERROR";
  }
}

// Matches lower case only: "INFO" gives nullopt, although level_name writes levels that way.
std::optional<log::Level> parse_level(std::string_view s) {
  if (s == "error") return log::Level::Error;
  if (s == "warn") return log::Level::Warn;
  if (s == "info") return log::Level::Info;
  if (s == "debug") return log::Level::Debug;
  if (s == "trace") return log::Level::Trace;
  return std::nullopt;
}

// The subscriber installed once: every event that passes the level filter
// goes to whatever host callback is current.
void on_event(const log::Event& e) {
  const std::string target = e.target();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  QuarnLog record{e.message, target, e.file ? std::string_view(e.file) : std::string_view(), level_name(e.level),
                  secs > 0 ? static_cast<uint64_t>(secs) : 0, e.line};
  auto& h = host_logger();
  std::shared_lock g(h.mu);
  // Runs under the shared lock, so several threads may be in the callback at once, and it must not
  // call quarn_setup with a logger: that would wait for the exclusive lock against its own thread.
  if (h.callback && *h.callback) (*h.callback)(record);
}

void install_subscriber(std::optional<log::Level> level) {
  // Without a level the filter stays the one the environment chose
  // (QUARN_LOG).
  if (level) log::set_level(*level);
  log::set_event_subscriber(on_event);
}

int32_t c_level(std::string_view level) {
  if (level == "INFO") return 3;
  if (level == "WARN") return 2;
  if (level == "DEBUG") return 4;
  if (level == "TRACE") return 5;
  return 1;
}

}  // namespace

QResult<QuarnSetupConfig> QuarnSetupConfig::from_capi(const ::quarn_config_t* config) {
  if (!config) return QErr(QuarnError::misuse("config pointer must be not null"));
  QuarnSetupConfig out;
  if (config->log_level) out.log_level = std::string(QTRY_Q(utf8_from_c_str(config->log_level)));
  if (auto* fn = config->logger) {
    out.logger = [fn](const QuarnLog& l) {
      // Copied because a string_view need not end in NUL; the pointers in the record are good only
      // until fn returns.
      std::string message(l.message), target(l.target), file(l.file);
      // A text with a NUL byte cannot reach the host as a C string.
      if (message.find('\0') != std::string::npos || target.find('\0') != std::string::npos ||
          file.find('\0') != std::string::npos)
        return;
      const quarn_log_t record{message.c_str(), target.c_str(), file.c_str(), l.timestamp, l.line, c_level(l.level)};
      fn(&record);
    };
  }
  return out;
}

QResult<void> quarn_setup(QuarnSetupConfig config) {
  if (config.logger) {
    auto& h = host_logger();
    std::unique_lock g(h.mu);
    h.callback = std::move(config.logger);
  }
  std::optional<log::Level> level;
  if (config.log_level) {
    level = parse_level(*config.log_level);
    if (!level) return QErr(QuarnError::error("unknown log level"));
  }
  // The first call to get here settles the filter: after a setup with "info", one with "debug"
  // succeeds and changes nothing. A refused level returns earlier and leaves the flag unused, so a
  // later setup can still install.
  std::call_once(setup_once(), [&] { install_subscriber(level); });
  return {};
}

}  // namespace quarn_sdk_kit::handle_api
