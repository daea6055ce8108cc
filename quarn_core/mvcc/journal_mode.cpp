#include "quarn_core/mvcc/journal_mode.h"

#include <fmt/format.h>

#include <array>


namespace quarn_core::mvcc {

namespace {

struct Name {
  std::string_view text;
  JournalMode mode;
};

constexpr std::array kNames{
    Name{"delete", JournalMode::Delete}, Name{"truncate", JournalMode::Truncate},
    Name{"persist", JournalMode::Persist}, Name{"memory", JournalMode::Memory},
    Name{"wal", JournalMode::Wal},         Name{"mvcc", JournalMode::Mvcc},
    Name{"experimental_mvcc", JournalMode::Mvcc}, Name{"off", JournalMode::Off},
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z compare as they are, whatever the locale, so "WAL" matches "wal".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<JournalMode> parse_journal_mode(std::string_view name) {
  for (const Name& n : kNames) {
    if (ascii_iequals(n.text, name)) return n.mode;
  }
  return std::nullopt;
}

const char* journal_mode_name(JournalMode m) {
  switch (m) {
    case JournalMode::Delete: return "delete";
    case JournalMode::Truncate: return "truncate";
    case JournalMode::Persist: return "persist";
    case JournalMode::Memory: return "memory";
    case JournalMode::Wal: return "wal";
    case JournalMode::Mvcc: return "mvcc";
    case JournalMode::Off: return "off";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "off";
}

Result<JournalMode> journal_mode_from_read_version(uint8_t read_version) {
  switch (read_version) {
    case 1: return JournalMode::Delete;
    case 2: return JournalMode::Wal;
    case 255: return JournalMode::Mvcc;
    default: return Err(TolveError::corrupt(fmt::format("Invalid read_version: {}", read_version)));
  }
}

std::optional<uint8_t> journal_mode_version(JournalMode m) {
  if (m == JournalMode::Wal) return 2;
  if (m == JournalMode::Mvcc) return 255;
  return std::nullopt;
}

}  // namespace quarn_core::mvcc
