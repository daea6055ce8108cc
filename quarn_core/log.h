#pragma once
// The engine's logging facade. Messages are formatted only when their level
// is enabled; output goes to spdlog, and a subscriber (tests, the C
// interface's host callback) can receive every enabled event as well.
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/core.h>

namespace quarn_core::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Off };

// The lowest enabled level; from QUARN_LOG (trace|debug|info|warn|error|off)
// at first use, "warn" when unset.
Level level();
void set_level(Level l);
inline bool enabled(Level l) { return l >= level() && l != Level::Off; }

using Subscriber = std::function<void(Level, std::string_view)>;
// Installs (or with an empty function removes) the subscriber; returns the previous one.
Subscriber set_subscriber(Subscriber s);

void write(Level l, std::string_view message);

}  // namespace quarn_core::log

#define QLOG_AT(lvl, ...)                                                               \
  do {                                                                                  \
    if (::quarn_core::log::enabled(lvl)) ::quarn_core::log::write(lvl, fmt::format(__VA_ARGS__)); \
  } while (0)
#define QTRACE(...) QLOG_AT(::quarn_core::log::Level::Trace, __VA_ARGS__)
#define QDEBUG(...) QLOG_AT(::quarn_core::log::Level::Debug, __VA_ARGS__)
#define QINFO(...) QLOG_AT(::quarn_core::log::Level::Info, __VA_ARGS__)
#define QWARN(...) QLOG_AT(::quarn_core::log::Level::Warn, __VA_ARGS__)
#define QERROR(...) QLOG_AT(::quarn_core::log::Level::Error, __VA_ARGS__)
