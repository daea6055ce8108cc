#pragma once
// Runs a function on a thread with a small stack, as a caller's thread inside
// a host process may have.
#include <pthread.h>

#include <functional>

namespace orrindb_cal::testing {

// The sanitizers give every frame redzones and keep each local in a slot of
// its own, which makes the parser's frames several times larger than in a
// normal build; there the same walk gets a proportionally larger stack.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackScale = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackScale = 6;
#else
inline constexpr size_t kStackScale = 1;
#endif
#else
inline constexpr size_t kStackScale = 1;
#endif

inline void run_on_small_stack(const std::function<void()>& fn, size_t stack_bytes = 256 * 1024 * kStackScale) {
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
