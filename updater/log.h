// Log records of the update service: one line each on standard error, all at
// level ERROR: "<RFC 3339 time> ERROR <message> key=value ...".
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/text.h"

namespace vx::updater {

struct LogField {
  std::string_view key;
  std::string value;
};

void logError(std::string_view message, std::initializer_list<LogField> fields = {});

// One record as a line. Values that are empty or hold white space, quotes,
// "=" or anything outside printable ASCII are quoted, so that every line
// splits back into its fields.
std::string formatLogRecord(SystemTime time, std::string_view message, std::span<const LogField> fields);

// Sends records to `output` instead of standard error; returns the previous one.
Writer& setLogOutput(Writer& output);

}  // namespace vx::updater
