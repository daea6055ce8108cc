#include "quarn_core/mvcc/persistent_storage/log_record.h"

#include <utility>

namespace quarn_core::mvcc::persistent_storage {

namespace {

// A large transaction's block is not kept for the small ones after it.
constexpr size_t kSpareBlockMax = 64 * 1024;

thread_local std::vector<uint8_t> t_spare;

}  // namespace

LogRecord LogRecord::with_room(size_t room) {
  LogRecord r(Unsized{});
  const size_t want = kLogRecordPrefix + room;
  if (t_spare.capacity() >= want) {
    r.buf = std::move(t_spare);
    t_spare = {};
    r.buf.clear();
  } else {
    r.buf.reserve(want);
  }
  r.buf.resize(kLogRecordPrefix);
  return r;
}

void LogRecord::give_back(std::vector<uint8_t> block) {
  if (block.capacity() > kSpareBlockMax || block.capacity() <= t_spare.capacity()) return;
  t_spare = std::move(block);
}

}  // namespace quarn_core::mvcc::persistent_storage
