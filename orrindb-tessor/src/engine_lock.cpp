#include "orrindb-tessor/src/engine_lock.h"

#include <filesystem>
#include <map>

#include "orrindb-store/src/store.h"

namespace orrindb_tessor {

std::shared_ptr<std::mutex> engine_lock_for_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  const std::string key = ec ? path : canonical.string();
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> guard(registry_mutex);
  // Entries of memories no one holds any more go, so the map stays small.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = registry[key];
  std::shared_ptr<std::mutex> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

std::shared_ptr<std::mutex> engine_lock(const orrindb_cal::OrrinDbFacade& facade) {
  // The store knows its file only through its media directory beside it,
  // "<path>.blobs".
  auto dir = facade.with_store("engine_lock", [](orrindb_store::OrrinDB& s) -> orrindb_core::Result<std::string> {
    return s.blob_dir();
  });
  std::string path = dir ? *dir : std::string();
  constexpr std::string_view kSuffix = ".blobs";
  if (path.ends_with(kSuffix)) path.resize(path.size() - kSuffix.size());
  return engine_lock_for_path(path);
}

}  // namespace orrindb_tessor
