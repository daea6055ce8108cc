#pragma once
// The PRAGMA names the engine knows, in their fixed listing order.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_parser::ast {

enum class PragmaName : uint8_t {
  ApplicationId,
  AutoVacuum,
  BusyTimeout,
  CacheSize,
  CacheSpill,
  Cipher,
  DataSyncRetry,
  DatabaseList,
  Encoding,
  FreelistCount,
  ForeignKeys,
  ForeignKeyList,
  ForeignKeyCheck,
  FullColumnNames,
  FunctionList,
  Fullfsync,
  IgnoreCheckConstraints,
  IntegrityCheck,
  JournalMode,
  LockingMode,
  QuickCheck,
  Hexkey,
  LegacyFileFormat,
  MaxPageCount,
  ModuleList,
  PageCount,
  PageSize,
  QueryOnly,
  SchemaVersion,
  ShortColumnNames,
  IAmADummy,
  RequireWhere,
  Synchronous,
  TempStore,
  IndexInfo,
  IndexXinfo,
  IndexList,
  TableList,
  TableInfo,
  TableXinfo,
  CaptureDataChangesConn,
  UnstableCaptureDataChangesConn,
  UserVersion,
  WalCheckpoint,
  MvccCheckpointThreshold,
  MvccGcThreshold,
  ListTypes,
  EmptyResultCallbacks,
  VdbeTrace,
};

inline constexpr size_t kPragmaNameCount = 49;

// Every PragmaName in declaration order.
const std::array<PragmaName, kPragmaNameCount>& all_pragma_names();

// The SQL name (lower case), e.g. "page_size".
std::string_view pragma_name_str(PragmaName p);
// The enumerator's own name, e.g. "PageSize".
std::string_view pragma_name_debug(PragmaName p);

// Looks a pragma name up, ignoring ASCII letter case (PRAGMA SYNCHRONOUS=FULL
// names the same pragma as synchronous); no trimming. Absent when unknown.
std::optional<PragmaName> pragma_name_from_str(std::string_view s);

}  // namespace quarn_parser::ast
