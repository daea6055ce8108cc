#pragma once
// What a statement does when its program meets a locked database. The
// engine never sleeps: the handler only moves the statement's wake-up
// instant forward on the I/O back end's monotonic clock, and the statement
// reports I/O pending until the clock has passed it, so a synchronous
// caller keeps stepping and an asynchronous one is woken.
//
// The timeout form waits on a fixed schedule of delays and gives up when
// the nominal sum of the delays reaches the timeout (the measured time may
// run over by the lateness of each wake-up).
#include <cstdint>
#include <functional>
#include <variant>

namespace quarn_core {

struct BusyHandler {
  struct None {};
  struct Timeout {
    uint64_t secs = 0;
    uint32_t nanos = 0;
  };
  // Called with the number of earlier calls in this busy episode; nonzero
  // retries after 1 ms, zero gives up.
  struct Callback {
    std::function<int(int32_t)> f;
  };
  std::variant<None, Timeout, Callback> form;

  // A zero duration waits not at all.
  static BusyHandler timeout(uint64_t secs, uint32_t nanos);
  static BusyHandler callback(std::function<int(int32_t)> f) { return {Callback{std::move(f)}}; }
};

// One statement's busy episode: from its first busy step until it completes
// or is reset.
struct BusyHandlerState {
  unsigned __int128 wake_up_nanos = 0;  // monotonic; do not run before
  uint64_t attempt = 0;                 // timed waits granted
  uint32_t count = 0;                   // handler invocations

  static BusyHandlerState started_at(unsigned __int128 now) { return {now, 0, 0}; }
  // True: wait until wake_up_nanos, then try again. False: report busy.
  bool invoke(const BusyHandler& handler, unsigned __int128 now);
};

}  // namespace quarn_core
