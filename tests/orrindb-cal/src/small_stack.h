#pragma once
// Runs a function on a thread with a small stack, as a caller's thread inside
// a host process may have.
#include <pthread.h>

#include <functional>

namespace orrindb_cal::testing {

inline void run_on_small_stack(const std::function<void()>& fn, size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace orrindb_cal::testing
