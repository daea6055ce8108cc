#pragma once
// The engine's logging facade. Messages are formatted only when their level
// is enabled; a subscriber takes the events: a plain one (tests capturing
// messages) or an event subscriber (the C interface's host callback), which
// also sees where each event was logged. Without one, messages go to
// standard error only when QUARN_LOG is set, and are dropped otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/core.h>

namespace quarn_core::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Off };

namespace detail {
// Every log site asks for the level, logging or not: a byte that needs no
// dynamic initialisation makes that one load and a compare, in line. It is
// kUnreadLevel until the first ask reads the environment (a message logged
// during static initialisation included).
inline constexpr uint8_t kUnreadLevel = 0xff;
extern constinit std::atomic<uint8_t> current_level;
Level read_level();
}  // namespace detail

// The lowest enabled level; from QUARN_LOG (trace|debug|info|warn|error|off)
// at first use, "warn" when unset.
inline Level level() {
  const uint8_t cur = detail::current_level.load(std::memory_order_relaxed);
  if (cur == detail::kUnreadLevel) [[unlikely]]
    return detail::read_level();
  return static_cast<Level>(cur);
}
void set_level(Level l);
inline bool enabled(Level l) { return l >= level() && l != Level::Off; }

using Subscriber = std::function<void(Level, std::string_view)>;
// Installs (or with an empty function removes) the subscriber; returns the previous one.
Subscriber set_subscriber(Subscriber s);

void write(Level l, std::string_view message);

// One event with its source position (file null and line 0 when unknown).
struct Event {
  Level level;
  std::string_view message;
  const char* file = nullptr;
  uint32_t line = 0;
  // The module path of the logging code, from its file: the path from the
  // first component naming one of the system's folders, without "src"
  // components and the extension, joined by "::"
  // ("quarn_core/storage/pager.cpp" gives "quarn_core::storage::pager");
  // "quarn" when the file is unknown.
  std::string target() const;
};
using EventSubscriber = std::function<void(const Event&)>;
// Installs (or with an empty function removes) the event subscriber; it is
// called outside the facade's lock, so it may log itself. A plain subscriber
// takes precedence while one is installed.
EventSubscriber set_event_subscriber(EventSubscriber s);
void write_at(Level l, std::string_view message, const char* file, uint32_t line);

}  // namespace quarn_core::log

#define QLOG_AT(lvl, ...)                                                               \
  do {                                                                                  \
    if (::quarn_core::log::enabled(lvl))                                                \
      ::quarn_core::log::write_at(lvl, fmt::format(__VA_ARGS__), __FILE__, __LINE__);   \
  } while (0)
#define QTRACE(...) QLOG_AT(::quarn_core::log::Level::Trace, __VA_ARGS__)
#define QDEBUG(...) QLOG_AT(::quarn_core::log::Level::Debug, __VA_ARGS__)
#define QINFO(...) QLOG_AT(::quarn_core::log::Level::Info, __VA_ARGS__)
#define QWARN(...) QLOG_AT(::quarn_core::log::Level::Warn, __VA_ARGS__)
#define QERROR(...) QLOG_AT(::quarn_core::log::Level::Error, __VA_ARGS__)
