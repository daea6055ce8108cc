#include "quarn_core/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quarn_core::log {
namespace {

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

std::atomic<Level>& current() {
  static std::atomic<Level> l{level_from_env()};
  return l;
}

std::mutex& sub_mutex() {
  static std::mutex m;
  return m;
}
Subscriber& subscriber() {
  static Subscriber s;
  return s;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = spdlog::stderr_color_mt("quarn");
    lg->set_level(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

}  // namespace

Level level() { return current().load(std::memory_order_relaxed); }
void set_level(Level l) { current().store(l, std::memory_order_relaxed); }

Subscriber set_subscriber(Subscriber s) {
  std::lock_guard g(sub_mutex());
  std::swap(subscriber(), s);
  return s;
}

void write(Level l, std::string_view message) {
  {
    std::lock_guard g(sub_mutex());
    if (subscriber()) {
      subscriber()(l, message);
      return;
    }
  }
  logger().log(static_cast<spdlog::level::level_enum>(l), "{}", message);
}

}  // namespace quarn_core::log
