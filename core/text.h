// Text forms our messages use: quoted strings, lists, durations, timestamps.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vx {

// A double-quoted string with \" \\ \a \b \f \n \r \t \v escapes, \xNN for
// invalid UTF-8 bytes and \u/\U for control and non-printable characters.
std::string quote(std::string_view s);

// "[a b c]": the items separated by single spaces inside square brackets.
std::string formatList(std::span<const std::string> items);

// Joins items with a separator.
std::string join(std::span<const std::string> items, std::string_view separator);

// White space as our configuration formats understand it (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// Durations written as a sequence of decimal numbers with unit suffixes:
// "300s", "1h30m", "500ms", "1.5h", "-2m"; units ns, us, µs, ms, s, m, h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// The inverse: "5m0s", "1m30s", "500ms", "2h0m0s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

using SystemTime = std::chrono::system_clock::time_point;
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// "2026-12-15T07:05:00.12Z", "2026-12-15T07:05:00Z".
std::string formatRFC3339(SystemTime t);
// Parses the form above, also with a numeric zone offset.
Result<SystemTime> parseRFC3339(std::string_view s);

}  // namespace vx
