/*
 * Gives the time for a pass: now_ms prefers the instant pinned in the environment and otherwise
 * reads the system clock. A pin that can't be parsed is an error and doesn't fall back to the
 * clock, so a mistyped replay time is noticed.
 */
#include "orrindb-tessor/src/clock.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "orrindb-text/utf8.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_tessor {

std::optional<int64_t> parse_now_ms(std::string_view value) {
  std::string_view s = tessor::trim_white_space(value);
  // One optional sign, then at least one digit and nothing else. from_chars
  // reads a "-" but no "+", so a plus is taken off first.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // After a plus no minus is accepted: "+-5" leaves "-5" as the digits and is refused, as is a
  // sign alone.
  const std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches values that don't fit, such as 9223372036854775808.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::expected<int64_t, std::string> now_ms() {
  const char* raw = std::getenv("TESSOR_NOW_MS");
  if (raw == nullptr) return wall_clock_ms();
  const std::string_view value(raw);
  if (!orrindb_text::is_valid_utf8(value)) return wall_clock_ms();
  // Tests presence, not value, so a pin of 0 is honoured.
  if (auto pinned = parse_now_ms(value)) return *pinned;
  return std::unexpected(
      fmt::format("TESSOR_NOW_MS is set but not epoch milliseconds: {}", tessor::quoted_form(value)));
}

}  // namespace orrindb_tessor
