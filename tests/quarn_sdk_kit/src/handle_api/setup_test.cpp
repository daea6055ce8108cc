/*
 * Follows log records from a C configuration to the host's callback. A first setup installs
 * host_logger though its level is refused, a second sets the info level, and a third asks for
 * more. Records written after that are collected in seen and compared at the end, so the order of
 * the setups decides what arrives.
 */
#include "quarn_sdk_kit/src/handle_api/setup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quarn_core/log.h"
#include "quarn_sdk_kit/src/capi/quarn.h"

namespace {

using namespace quarn_sdk_kit::handle_api;

struct Seen {
  std::string message, target, file;
  int32_t level;
  uint64_t line, timestamp;
};
std::mutex seen_mu;
std::vector<Seen> seen;

// Copies the strings into Seen, so the later checks do not depend on how long the record's
// pointers stay valid.
void host_logger(const quarn_log_t* log) {
  std::lock_guard g(seen_mu);
  seen.push_back({log->message, log->target, log->file, log->level, log->line, log->timestamp});
}

// The subscriber is installed once per process, so the whole life of the
// setup is one test.
TEST(QuarnSetup, InstallsOneSubscriberAndReplacesTheCallback) {
  EXPECT_EQ(QuarnSetupConfig::from_capi(nullptr).error().message(), "config pointer must be not null");
  const quarn_config_t bad_utf8{nullptr, "\xC3\x28"};
  EXPECT_EQ(QuarnSetupConfig::from_capi(&bad_utf8).error().kind(), QuarnError::Kind::Misuse);

  // A level in capitals is refused, yet its callback is installed.
  const quarn_config_t upper{host_logger, "INFO"};
  auto r = quarn_setup(*QuarnSetupConfig::from_capi(&upper));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Error);
  EXPECT_EQ(r.error().message(), "unknown log level");

  // A null callback leaves host_logger in place, which is why records still reach it below.
  const quarn_config_t info{nullptr, "info"};
  ASSERT_TRUE(quarn_setup(*QuarnSetupConfig::from_capi(&info)));
  // A later setup does not widen the filter.
  const quarn_config_t trace{nullptr, "trace"};
  ASSERT_TRUE(quarn_setup(*QuarnSetupConfig::from_capi(&trace)));

  // Holds the line of the QDEBUG call, so QWARN stands at line + 1. Keep these three lines
  // adjacent.
  const int line = __LINE__ + 1;
  QDEBUG("not delivered {}", 1);
  QWARN("page={} needs attention", 5);
  quarn_core::log::write(quarn_core::log::Level::Error, std::string("with\0nul", 8));
  quarn_core::log::write(quarn_core::log::Level::Error, "no source");
  std::lock_guard g(seen_mu);
  // Two of the four records arrive: the info level drops the debug one, and a message with a NUL
  // inside is not delivered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "page=5 needs attention");
  EXPECT_EQ(seen[0].level, 2);
  EXPECT_EQ(seen[0].line, static_cast<uint64_t>(line + 1));
  EXPECT_TRUE(seen[0].file.ends_with("setup_test.cpp")) << seen[0].file;
  EXPECT_EQ(seen[0].target, "quarn_sdk_kit::handle_api::setup_test");
  EXPECT_GT(seen[0].timestamp, 1700000000u);
  EXPECT_EQ(seen[1].message, "no source");
  EXPECT_EQ(seen[1].level, 1);
  EXPECT_EQ(seen[1].file, "");
  EXPECT_EQ(seen[1].line, 0u);
}

}  // namespace
