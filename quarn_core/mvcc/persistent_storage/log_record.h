#pragma once
// One committing transaction's operations on their way into a frame. The
// buffer starts with room for the log header and the frame header, so the
// whole first write is laid out in place without copying the operations.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn_core/mvcc/persistent_storage/log_frame.h"

namespace quarn_core::mvcc::persistent_storage {

struct LogRecord {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kLogRecordPrefix);
  uint32_t op_count = 0;
  uint64_t tx_timestamp = 0;
  // Fields 12 to 14 of the portable payload (portable_logical.h).
  std::vector<uint8_t> portable_changes;
  // The connection asks for portable changes: the log must be at version 3.
  bool portable_changes_enabled = false;
  // The frame must carry an extension section even when it is empty.
  bool portable_changes_required = false;
  // Holds the header operation (at most one per record).
  bool has_header = false;

  // An empty record whose buffer has `room` bytes past the prefix, in one
  // allocation, or in the thread's spare block when it is large enough.
  static LogRecord with_room(size_t room);
  // Offers the block of a record the log finished writing as the thread's
  // spare: its next record is built in it instead of a new allocation.
  static void give_back(std::vector<uint8_t> block);
  LogRecord() = default;

 private:
  struct Unsized {};
  explicit LogRecord(Unsized) : buf() {}

 public:
  // Whether the frame is an "MVEX" one.
  bool needs_extension() const { return portable_changes_required || !portable_changes.empty(); }
  // Whether the log must be at version 3 before this record goes in.
  bool needs_version_3() const { return needs_extension() || portable_changes_enabled; }
};

}  // namespace quarn_core::mvcc::persistent_storage
