#pragma once
// thread_slot<T>(): the calling thread's own T, made on first use. A cache
// kept per thread must survive its own destruction at the thread's exit:
// another thread-local destroyed later may still drop a block into it. Once
// the thread's T is destroyed this answers nullptr, and the caller frees
// what it would have kept. Tag tells apart two slots of one type.
namespace quarn_common {

template <class T, class Tag = T>
T* thread_slot() {
  thread_local bool gone = false;
  struct Holder {
    T value;
    ~Holder() { gone = true; }
  };
  if (gone) return nullptr;
  thread_local Holder holder;
  return &holder.value;
}

}  // namespace quarn_common
