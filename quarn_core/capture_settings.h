#pragma once
// The change-capture setting of a connection, as PRAGMA
// capture_data_changes writes it: "<mode>" or "<mode>,<table>", mode one of
// off, id, before, after, full, the table "quarn_cdc" unless named.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core {

enum class CdcMode : uint8_t { Id, Before, After, Full };
enum class CdcVersion : uint8_t { V1 = 1, V2 };

// "v1", "v2".
std::string to_string(CdcVersion v);

struct CaptureDataChangesInfo {
  CdcMode mode = CdcMode::Id;
  std::string table = "quarn_cdc";
  CdcVersion version = CdcVersion::V2;

  // Nothing for "off". Blanks and letter case count.
  static Result<std::optional<CaptureDataChangesInfo>> parse(std::string_view value, CdcVersion version);
  friend bool operator==(const CaptureDataChangesInfo&, const CaptureDataChangesInfo&) = default;
};

}  // namespace quarn_core
