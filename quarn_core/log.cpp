/*
 * Routes log messages to one receiver: the plain subscriber if installed, else the event
 * subscriber, else standard error when the environment asked for it. The level is an atomic byte
 * filled from QUARN_LOG at its first read, while both subscribers sit behind one mutex. Level
 * filtering happens in the callers, since the write functions pass on what they are given.
 */
#include "quarn_core/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quarn_core::log {
namespace {

// Matching is exact and in lower case; other text gives Warn, though any set value still turns on
// standard error output.
Level level_from_env() {
  const char* v = std::getenv("QUARN_LOG");
  if (!v) return Level::Warn;
  std::string s(v);
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  return Level::Warn;
}

// Without a subscriber, messages reach standard error only when the host
// asked for them by setting QUARN_LOG: an embedded library has no business
// writing to its host's stderr otherwise.
bool stderr_requested() {
  static const bool requested = std::getenv("QUARN_LOG") != nullptr;
  return requested;
}

}  // namespace

namespace detail {

constinit std::atomic<uint8_t> current_level{kUnreadLevel};

// Racing first reads agree: both read the same environment, and a level set
// meanwhile is kept.
[[gnu::noinline]] Level read_level() {
  uint8_t expected = kUnreadLevel;
  const auto fresh = static_cast<uint8_t>(level_from_env());
  if (current_level.compare_exchange_strong(expected, fresh, std::memory_order_relaxed)) return static_cast<Level>(fresh);
  // A failed exchange has loaded the level stored meanwhile into `expected`, so that one is
  // returned.
  return static_cast<Level>(expected);
}

}  // namespace detail

namespace {

std::mutex& sub_mutex() {
  static std::mutex m;
  return m;
}
Subscriber& subscriber() {
  static Subscriber s;
  return s;
}
std::shared_ptr<const EventSubscriber>& event_subscriber() {
  static std::shared_ptr<const EventSubscriber> s;
  return s;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = spdlog::stderr_color_mt("quarn");
    // spdlog's own default level would drop trace and debug messages that the facade had already
    // let through.
    lg->set_level(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

}  // namespace

void set_level(Level l) { detail::current_level.store(static_cast<uint8_t>(l), std::memory_order_relaxed); }

Subscriber set_subscriber(Subscriber s) {
  std::lock_guard g(sub_mutex());
  std::swap(subscriber(), s);
  return s;
}

EventSubscriber set_event_subscriber(EventSubscriber s) {
  // Declared before the lock guard, so the mutex is released before this reference to the old
  // subscriber is dropped.
  std::shared_ptr<const EventSubscriber> next;
  if (s) next = std::make_shared<const EventSubscriber>(std::move(s));
  std::lock_guard g(sub_mutex());
  std::swap(event_subscriber(), next);
  return next ? *next : EventSubscriber();
}

void write(Level l, std::string_view message) { write_at(l, message, nullptr, 0); }

void write_at(Level l, std::string_view message, const char* file, uint32_t line) {
  std::shared_ptr<const EventSubscriber> events;
  {
    std::lock_guard g(sub_mutex());
    if (subscriber()) {
      // Runs with the mutex held, so a plain subscriber must not log or install subscribers
      // itself.
      subscriber()(l, message);
      return;
    }
    // The copied pointer keeps the subscriber alive during the call even if another thread
    // replaces it.
    events = event_subscriber();
  }
  if (events) {
    (*events)(Event{l, message, file, line});
    return;
  }
  if (!stderr_requested()) return;
  // The cast relies on Trace to Error having the same numbers as spdlog's levels.
  logger().log(static_cast<spdlog::level::level_enum>(l), "{}", message);
}

std::string Event::target() const {
  if (!file) return "quarn";
  std::string_view path(file);
  // Components from the first one that names a folder of this system.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // With no matching folder only the file name counts: "tool/main.cc" gives "main". An empty path
  // still yields one part, so this does not underflow.
  size_t first = parts.size() - 1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (c.starts_with("quarn") || c.starts_with("orrindb") || c == "tessor") {
      first = i;
      break;
    }
  }
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    std::string_view c = parts[i];
    if (i + 1 == parts.size()) {
      if (auto dot = c.rfind('.'); dot != std::string_view::npos && dot > 0) c = c.substr(0, dot);
    } else if (c == "src" || c.empty()) {
      continue;
    }
    if (!out.empty()) out += "::";
    for (char ch : c) out += ch == '-' ? '_' : ch;
  }
  return out;
}

}  // namespace quarn_core::log
