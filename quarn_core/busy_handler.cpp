/*
 * Decides whether a statement that found the database locked should wait, and until when.
 * BusyHandlerState::invoke dispatches on the form held by BusyHandler and either moves
 * wake_up_nanos forward or reports that it is time to give up.
 */
#include "quarn_core/busy_handler.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quarn_core {

namespace {

constexpr unsigned __int128 kMs = 1'000'000;
constexpr std::array<uint64_t, 12> kBusyDelays = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr std::array<uint64_t, 12> kBusyTotals = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};

}  // namespace

BusyHandler BusyHandler::timeout(uint64_t secs, uint32_t nanos) {
  if (secs == 0 && nanos == 0) return {None{}};
  return {Timeout{secs, nanos}};
}

bool BusyHandlerState::invoke(const BusyHandler& handler, unsigned __int128 now) {
  if (std::holds_alternative<BusyHandler::None>(handler.form)) return false;
  if (const auto* cb = std::get_if<BusyHandler::Callback>(&handler.form)) {
    // A callback form holding no function counts as the answer 0, so it gives up at once.
    const int answer = cb->f ? cb->f(static_cast<int32_t>(count)) : 0;
    ++count;
    if (answer == 0) return false;
    wake_up_nanos = now + kMs;
    return true;
  }
  const auto& t = std::get<BusyHandler::Timeout>(handler.form);
  const unsigned __int128 budget = static_cast<unsigned __int128>(t.secs) * 1'000'000'000 + t.nanos;
  // With a 10 ms timeout the waits are 1, 2, 5 and then 2 ms, the last cut from 10 to what is left
  // of the budget.
  const size_t i = static_cast<size_t>(std::min<uint64_t>(attempt, 11));
  const unsigned __int128 delay = kBusyDelays[i] * kMs;
  unsigned __int128 spent = kBusyTotals[i] * kMs;
  if (attempt >= 12) spent += static_cast<unsigned __int128>(attempt - 11) * 100 * kMs;
  if (spent >= budget) return false;
  const unsigned __int128 wait = std::min(delay, budget - spent);
  if (attempt != std::numeric_limits<uint64_t>::max()) ++attempt;
  ++count;
  wake_up_nanos = now + wait;
  return true;
}

}  // namespace quarn_core
