#pragma once
// SyncBusyGate: a flag an embedder may share between connections; while it
// is set, preparing and stepping on them answer "database is locked"
// without touching the engine. The handle layer only reads it.
#include <atomic>
#include <memory>

namespace quarn_sdk_kit::handle_api {

class SyncBusyGate {
 public:
  bool is_set() const { return busy_.load(std::memory_order_acquire); }
  void set(bool busy) { busy_.store(busy, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

using SyncBusyGateRef = std::shared_ptr<SyncBusyGate>;

}  // namespace quarn_sdk_kit::handle_api
