#include "quarn_core/pragma_registry.h"

#include <array>

namespace quarn_core::pragma {

namespace {

using P = quarn_parser::ast::PragmaName;
using namespace std::string_view_literals;

struct Row {
  P name;
  uint8_t flags;
  std::span<const std::string_view> columns;
};

// Takes the array by reference so that the span points at the constant itself; a by-value
// parameter would be gone when the span is read.
template <size_t N>
constexpr std::span<const std::string_view> cols(const std::array<std::string_view, N>& a) {
  return a;
}

// The sv suffix makes std::array deduce string_view elements, which cols requires; a plain literal
// would give const char*. The order within an array is the column order of the table declaration.
constexpr std::array kApplicationId{"application_id"sv};
constexpr std::array kAutoVacuum{"auto_vacuum"sv};
constexpr std::array kBusyTimeout{"busy_timeout"sv};
constexpr std::array kCacheSize{"cache_size"sv};
constexpr std::array kCacheSpill{"cache_spill"sv};
constexpr std::array kCipher{"cipher"sv};
constexpr std::array kDataSyncRetry{"data_sync_retry"sv};
constexpr std::array kDatabaseList{"seq"sv, "name"sv, "file"sv};
constexpr std::array kEncoding{"encoding"sv};
constexpr std::array kFreelistCount{"freelist_count"sv};
constexpr std::array kForeignKeys{"foreign_keys"sv};
constexpr std::array kForeignKeyList{"id"sv, "seq"sv, "table"sv, "from"sv, "to"sv, "on_update"sv, "on_delete"sv,
                                     "match"sv};
constexpr std::array kForeignKeyCheck{"table"sv, "rowid"sv, "parent"sv, "fkid"sv};
constexpr std::array kFunctionList{"name"sv, "builtin"sv, "type"sv, "enc"sv, "narg"sv, "flags"sv};
constexpr std::array kFullfsync{"fullfsync"sv};
constexpr std::array kIgnoreCheck{"ignore_check_constraints"sv};
// Serves both IntegrityCheck and QuickCheck, so a change here alters the columns of both.
constexpr std::array kMessage{"message"sv};
constexpr std::array kJournalMode{"journal_mode"sv};
constexpr std::array kLockingMode{"locking_mode"sv};
constexpr std::array kHexkey{"hexkey"sv};
constexpr std::array kMaxPageCount{"max_page_count"sv};
constexpr std::array kModuleList{"module_list"sv};
constexpr std::array kPageCount{"page_count"sv};
constexpr std::array kPageSize{"page_size"sv};
constexpr std::array kQueryOnly{"query_only"sv};
constexpr std::array kSchemaVersion{"schema_version"sv};
constexpr std::array kRequireWhere{"require_where"sv};
constexpr std::array kSynchronous{"synchronous"sv};
constexpr std::array kTempStore{"temp_store"sv};
constexpr std::array kIndexInfo{"seqno"sv, "cid"sv, "name"sv};
constexpr std::array kIndexXinfo{"seqno"sv, "cid"sv, "name"sv, "desc"sv, "coll"sv, "key"sv};
constexpr std::array kIndexList{"seq"sv, "name"sv, "unique"sv, "origin"sv, "partial"sv};
constexpr std::array kTableList{"schema"sv, "name"sv, "type"sv, "ncol"sv, "wr"sv, "strict"sv};
constexpr std::array kTableInfo{"cid"sv, "name"sv, "type"sv, "notnull"sv, "dflt_value"sv, "pk"sv};
// The same six columns as kTableInfo, in the same positions, then hidden.
constexpr std::array kTableXinfo{"cid"sv, "name"sv, "type"sv, "notnull"sv, "dflt_value"sv, "pk"sv, "hidden"sv};
constexpr std::array kCapture{"mode"sv, "table"sv, "version"sv};
constexpr std::array kUserVersion{"user_version"sv};
constexpr std::array kWalCheckpoint{"busy"sv, "log"sv, "checkpointed"sv};
constexpr std::array kMvccCheckpoint{"mvcc_checkpoint_threshold"sv};
constexpr std::array kMvccGc{"mvcc_gc_threshold"sv};
constexpr std::array kListTypes{"type"sv, "parent"sv, "encode"sv, "decode"sv, "default"sv, "operators"sv};
constexpr std::array kVdbeTrace{"vdbe_trace"sv};

// The refused names have no row.
constexpr std::array<Row, 45> kRegistry{{
    {P::ApplicationId, 0x14, cols(kApplicationId)},
    {P::AutoVacuum, 0x14, cols(kAutoVacuum)},
    {P::BusyTimeout, 0x14, cols(kBusyTimeout)},
    {P::CacheSize, 0x95, cols(kCacheSize)},
    {P::CacheSpill, 0x14, cols(kCacheSpill)},
    {P::Cipher, 0x94, cols(kCipher)},
    {P::DataSyncRetry, 0x14, cols(kDataSyncRetry)},
    {P::DatabaseList, 0x10, cols(kDatabaseList)},
    {P::Encoding, 0x14, cols(kEncoding)},
    {P::FreelistCount, 0x10, cols(kFreelistCount)},
    {P::ForeignKeys, 0x14, cols(kForeignKeys)},
    {P::ForeignKeyList, 0x61, cols(kForeignKeyList)},
    {P::ForeignKeyCheck, 0x71, cols(kForeignKeyCheck)},
    {P::FunctionList, 0x10, cols(kFunctionList)},
    {P::Fullfsync, 0x14, cols(kFullfsync)},
    {P::IgnoreCheckConstraints, 0x14, cols(kIgnoreCheck)},
    {P::IntegrityCheck, 0x19, cols(kMessage)},
    {P::JournalMode, 0x91, cols(kJournalMode)},
    {P::LockingMode, 0x10, cols(kLockingMode)},
    {P::QuickCheck, 0x19, cols(kMessage)},
    {P::Hexkey, 0x94, cols(kHexkey)},
    {P::MaxPageCount, 0x95, cols(kMaxPageCount)},
    {P::ModuleList, 0x91, cols(kModuleList)},
    {P::PageCount, 0x91, cols(kPageCount)},
    {P::PageSize, 0x94, cols(kPageSize)},
    {P::QueryOnly, 0x14, cols(kQueryOnly)},
    {P::SchemaVersion, 0x14, cols(kSchemaVersion)},
    {P::IAmADummy, 0x14, cols(kRequireWhere)},
    {P::RequireWhere, 0x14, cols(kRequireWhere)},
    {P::Synchronous, 0x14, cols(kSynchronous)},
    {P::TempStore, 0x14, cols(kTempStore)},
    {P::IndexInfo, 0x61, cols(kIndexInfo)},
    {P::IndexXinfo, 0x61, cols(kIndexXinfo)},
    {P::IndexList, 0x61, cols(kIndexList)},
    {P::TableList, 0x31, cols(kTableList)},
    {P::TableInfo, 0x61, cols(kTableInfo)},
    {P::TableXinfo, 0x61, cols(kTableXinfo)},
    {P::CaptureDataChangesConn, 0x91, cols(kCapture)},
    {P::UnstableCaptureDataChangesConn, 0x91, cols(kCapture)},
    {P::UserVersion, 0x14, cols(kUserVersion)},
    {P::WalCheckpoint, 0x01, cols(kWalCheckpoint)},
    {P::MvccCheckpointThreshold, 0x14, cols(kMvccCheckpoint)},
    {P::MvccGcThreshold, 0x14, cols(kMvccGc)},
    {P::ListTypes, 0x10, cols(kListTypes)},
    {P::VdbeTrace, 0x14, cols(kVdbeTrace)},
}};

}  // namespace

std::optional<PragmaRegistryEntry> pragma_for(P name) {
  // The first row with the name wins, so a duplicate further down would not be reached.
  for (const Row& r : kRegistry) {
    if (r.name == name) return PragmaRegistryEntry{r.flags, r.columns};
  }
  return std::nullopt;
}

std::optional<std::pair<PragmaVirtualTable, std::string>> PragmaVirtualTable::function(P name) {
  const auto entry = pragma_for(name);
  // Either bit is enough: TableInfo (0x61) lacks kResult but takes an argument and passes, while
  // WalCheckpoint (0x01) has neither and gives nothing although it has a row.
  if (!entry || !(entry->flags & (flags::kResult | flags::kTakesArgument))) return std::nullopt;
  PragmaVirtualTable t;
  t.pragma_name = std::string(quarn_parser::ast::pragma_name_str(name));
  t.visible_column_count = entry->columns.size();
  t.has_pragma_arg = (entry->flags & flags::kTakesArgument) != 0;
  const bool schema = (entry->flags & (flags::kSchemaOptional | flags::kSchemaOnly)) != 0;
  // The number of hidden columns: 0 for DatabaseList (0x10), 1 for CacheSize (0x95, the schema
  // alone), 2 for ForeignKeyCheck (0x71, argument and schema).
  t.max_arg_count = (t.has_pragma_arg ? 1 : 0) + (schema ? 1 : 0);
  std::string sql = "CREATE TABLE x (";
  for (size_t i = 0; i < entry->columns.size(); ++i) {
    // Quoted because some names, such as table and from, are SQL keywords. No name in the arrays
    // holds a double quote, so none needs escaping.
    sql += i ? ", \"" : "\"";
    sql += entry->columns[i];
    sql += '"';
  }
  // The argument goes before the schema, as has_pragma_arg describes the first hidden column.
  // IndexInfo ends up as CREATE TABLE x ("seqno", "cid", "name", arg HIDDEN, schema HIDDEN).
  if (t.has_pragma_arg) sql += ", arg HIDDEN";
  if (schema) sql += ", schema HIDDEN";
  sql += ")";
  return std::pair(std::move(t), std::move(sql));
}

}  // namespace quarn_core::pragma
