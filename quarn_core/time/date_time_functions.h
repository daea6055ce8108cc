#pragma once
// The SQL date/time functions: date, time, datetime, julianday, unixepoch,
// strftime and timediff. Every failure gives NULL.
#include <span>
#include <string_view>

#include "quarn_core/value.h"

namespace quarn_core::time {

// name: "date", "time", "datetime", "julianday" or "unixepoch"; args: the
// time value and then modifiers. No argument at all means now.
Value exec_datetime_general(std::span<const ValueRef> args, std::string_view name);
// args: the format, the time value, then modifiers.
Value exec_strftime(std::span<const ValueRef> args);
Value exec_timediff(const ValueRef& a, const ValueRef& b);

}  // namespace quarn_core::time
