/*
 * Compares the current frame address with the thread's stack bounds, which are read once per
 * thread and then cached.
 */
#include "quarn_common/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace quarn_common {

namespace {

struct StackBounds {
  uintptr_t low = 0;  // 0: unknown
  size_t reserve = 0;
};

StackBounds read_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    // A 1 MiB stack reserves 256 KiB; an 8 MiB one is capped at 512 KiB.
    b.reserve = std::clamp<size_t>(size / 4, 64 << 10, 512 << 10);
  }
  pthread_attr_destroy(&attr);
  return b;
}

}  // namespace

bool stack_nearly_exhausted() {
  thread_local const StackBounds bounds = read_bounds();
  if (bounds.low == 0) return false;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The stack grows downwards, so an address close to low means little room is left.
  return here < bounds.low + bounds.reserve;
}

}  // namespace quarn_common
