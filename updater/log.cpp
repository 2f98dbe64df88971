/*
 * Formats error records as single lines and writes them to a replaceable output, falling back to
 * standard error. Formatting runs before the lock is taken; only choosing the output and writing
 * happen under the mutex, which setLogOutput also takes when it swaps the target.
 */
#include "updater/log.h"

#include <chrono>
#include <mutex>

namespace vx::updater {
namespace {

std::mutex logMutex;
Writer* logOutput = nullptr;

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Space, control bytes, bytes from 0x7f up, quote, equals and backslash force quoting; e.g.
    // "a=b" is quoted, "502" is not.
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::string formatLogRecord(SystemTime time, std::string_view message, std::span<const LogField> fields) {
  std::string line = formatRFC3339(time);
  line += " ERROR ";
  line += message;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += needsQuoting(field.value) ? quote(field.value) : field.value;
  }
  line += '\n';
  return line;
}

void logError(std::string_view message, std::initializer_list<LogField> fields) {
  const std::string line =
      formatLogRecord(std::chrono::system_clock::now(), message, std::span<const LogField>(fields.begin(), fields.size()));
  std::lock_guard lock(logMutex);
  Writer& out = logOutput ? *logOutput : standardError();
  (void)out.write(line);
}

Writer& setLogOutput(Writer& output) {
  std::lock_guard lock(logMutex);
  Writer& previous = logOutput ? *logOutput : standardError();
  logOutput = &output;
  return previous;
}

}  // namespace vx::updater
