#pragma once
// The journal modes a PRAGMA can name and the header bytes that record the
// mode a database file is in. Only two modes are ever written: the
// write-ahead log (read and write versions 2) and the multi-version mode
// (255); 1 is a rollback-journal file as other tools leave it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::mvcc {

enum class JournalMode : uint8_t { Delete = 0, Truncate = 1, Persist = 2, Memory = 3, Wal = 4, Mvcc = 5, Off = 6 };

// ASCII case ignored; "experimental_mvcc" names Mvcc too. Any other text is
// no mode.
std::optional<JournalMode> parse_journal_mode(std::string_view name);
// "delete", "truncate", "persist", "memory", "wal", "mvcc", "off".
const char* journal_mode_name(JournalMode m);
// The mode header byte 19 records: 1 Delete, 2 Wal, 255 Mvcc; any other
// value is Corrupt "Invalid read_version: {}".
Result<JournalMode> journal_mode_from_read_version(uint8_t read_version);
// The byte written into header bytes 18 and 19 for Wal (2) and Mvcc (255);
// none for the modes that are never written.
std::optional<uint8_t> journal_mode_version(JournalMode m);

}  // namespace quarn_core::mvcc
