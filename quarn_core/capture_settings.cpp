#include "quarn_core/capture_settings.h"

#include "quarn_core/tolve_error.h"

namespace quarn_core {

std::string to_string(CdcVersion v) { return v == CdcVersion::V1 ? "v1" : "v2"; }

Result<std::optional<CaptureDataChangesInfo>> CaptureDataChangesInfo::parse(std::string_view value,
                                                                            CdcVersion version) {
  const size_t comma = value.find(',');
  // Without a comma the whole value is the mode and the default table name stays. "full,log" gives
  // Full and "log"; only the first comma splits, so "id,a,b" names the table "a,b".
  const std::string_view mode = value.substr(0, comma);
  CaptureDataChangesInfo info;
  info.version = version;
  if (comma != std::string_view::npos) info.table = std::string(value.substr(comma + 1));
  // A table name after "off" is accepted and dropped.
  if (mode == "off") return std::optional<CaptureDataChangesInfo>();
  if (mode == "id") info.mode = CdcMode::Id;
  else if (mode == "before") info.mode = CdcMode::Before;
  else if (mode == "after") info.mode = CdcMode::After;
  else if (mode == "full") info.mode = CdcMode::Full;
  else {
    return Err(TolveError::invalid_argument(
        "unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter where mode is one of "
        "off|id|before|after|full"));
  }
  return std::optional<CaptureDataChangesInfo>(std::move(info));
}

}  // namespace quarn_core
