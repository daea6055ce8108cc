#include "quarn_parser/src/ast/pragma_name.h"

#include "quarn_common/ascii_case.h"

namespace quarn_parser::ast {

namespace {

// Both views point at string literals, so the text returned by the functions below stays valid for
// the whole program.
struct PragmaEntry {
  std::string_view sql;
  std::string_view debug;
};

constexpr PragmaEntry kPragmas[kPragmaNameCount] = {
    {"application_id", "ApplicationId"},
    {"auto_vacuum", "AutoVacuum"},
    {"busy_timeout", "BusyTimeout"},
    {"cache_size", "CacheSize"},
    {"cache_spill", "CacheSpill"},
    {"cipher", "Cipher"},
    {"data_sync_retry", "DataSyncRetry"},
    {"database_list", "DatabaseList"},
    {"encoding", "Encoding"},
    {"freelist_count", "FreelistCount"},
    {"foreign_keys", "ForeignKeys"},
    {"foreign_key_list", "ForeignKeyList"},
    {"foreign_key_check", "ForeignKeyCheck"},
    {"full_column_names", "FullColumnNames"},
    {"function_list", "FunctionList"},
    {"fullfsync", "Fullfsync"},
    {"ignore_check_constraints", "IgnoreCheckConstraints"},
    {"integrity_check", "IntegrityCheck"},
    {"journal_mode", "JournalMode"},
    {"locking_mode", "LockingMode"},
    {"quick_check", "QuickCheck"},
    {"hexkey", "Hexkey"},
    {"legacy_file_format", "LegacyFileFormat"},
    {"max_page_count", "MaxPageCount"},
    {"module_list", "ModuleList"},
    {"page_count", "PageCount"},
    {"page_size", "PageSize"},
    {"query_only", "QueryOnly"},
    {"schema_version", "SchemaVersion"},
    {"short_column_names", "ShortColumnNames"},
    {"i_am_a_dummy", "IAmADummy"},
    {"require_where", "RequireWhere"},
    {"synchronous", "Synchronous"},
    {"temp_store", "TempStore"},
    {"index_info", "IndexInfo"},
    {"index_xinfo", "IndexXinfo"},
    {"index_list", "IndexList"},
    {"table_list", "TableList"},
    {"table_info", "TableInfo"},
    {"table_xinfo", "TableXinfo"},
    {"capture_data_changes_conn", "CaptureDataChangesConn"},
    {"unstable_capture_data_changes_conn", "UnstableCaptureDataChangesConn"},
    {"user_version", "UserVersion"},
    {"wal_checkpoint", "WalCheckpoint"},
    {"mvcc_checkpoint_threshold", "MvccCheckpointThreshold"},
    {"mvcc_gc_threshold", "MvccGcThreshold"},
    {"list_types", "ListTypes"},
    {"empty_result_callbacks", "EmptyResultCallbacks"},
    {"vdbe_trace", "VdbeTrace"},
};

// Casting 0 to 48 yields every enumerator only because none has an explicit value; a gap in the
// enum would break this.
constexpr std::array<PragmaName, kPragmaNameCount> make_all() {
  std::array<PragmaName, kPragmaNameCount> out{};
  for (size_t i = 0; i < kPragmaNameCount; ++i) out[i] = static_cast<PragmaName>(i);
  return out;
}

constexpr std::array<PragmaName, kPragmaNameCount> kAll = make_all();

}  // namespace

const std::array<PragmaName, kPragmaNameCount>& all_pragma_names() { return kAll; }

std::string_view pragma_name_str(PragmaName p) {
  auto i = static_cast<size_t>(p);
  // A value cast from outside the enum, such as 200, yields "?" instead of reading past the table.
  return i < kPragmaNameCount ? kPragmas[i].sql : std::string_view("?");
}

std::string_view pragma_name_debug(PragmaName p) {
  auto i = static_cast<size_t>(p);
  return i < kPragmaNameCount ? kPragmas[i].debug : std::string_view("?");
}

std::optional<PragmaName> pragma_name_from_str(std::string_view s) {
  // SQL treats identifiers without regard to ASCII case; an exact-case match
  // would silently drop PRAGMA SYNCHRONOUS=FULL and its kind.
  for (size_t i = 0; i < kPragmaNameCount; ++i) {
    // Empty input has length 0, which no row has, so it ends in nullopt.
    if (kPragmas[i].sql.size() == s.size() && quarn_common::eq_ignore_ascii_case(kPragmas[i].sql, s))
      return static_cast<PragmaName>(i);
  }
  return std::nullopt;
}

}  // namespace quarn_parser::ast
