/*
 * Converts the updater Status to and from JSON. toJson writes keys in a fixed order and leaves out
 * empty strings and unset optionals, and encodeStatusFile formats that output for status.json.
 * decodeStatus reads a document into a copy and commits it only if every field and nested document
 * decodes. state, update_available and progress are always written, so a default Status encodes to
 * exactly those three keys.
 */
#include "updater/status.h"

#include "protocol/documents_json.h"

namespace vx::updater {

json::Value toJson(const Status& s) {
  json::Object o;
  // Empty strings are left out, so an empty field and an absent one encode the same way.
  const auto text = [&o](std::string_view key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  o["state"] = s.state;
  text("mode", s.mode);
  text("operation_id", s.operationID);
  text("current_version", s.currentVersion);
  text("available_version", s.availableVersion);
  o["update_available"] = s.updateAvailable;
  o["progress"] = s.progress;
  text("message_code", s.messageCode);
  text("message", s.message);
  text("error_code", s.errorCode);
  text("error", s.error);
  text("reason", s.reason);
  text("archive_url", s.archiveURL);
  text("command", s.manualCommand);
  if (s.startedAt) o["started_at"] = formatRFC3339(*s.startedAt);
  if (s.finishedAt) o["finished_at"] = formatRFC3339(*s.finishedAt);
  if (s.latest) o["latest"] = protocol::toJson(*s.latest);
  if (!s.components.empty()) o["components"] = protocol::toJson(s.components);
  return o;
}

std::string encodeStatusFile(const Status& status) {
  return json::encode(toJson(status), {.indent = "  ", .escapeHTML = true, .trailingNewline = true});
}

Error decodeStatus(std::string_view data, Status& status) {
  Result<json::Value> value = json::parse(data);
  if (!value) return value.error();
  // Working on a copy keeps the caller's Status untouched when any later step returns an error.
  Status next = status;
  json::ObjectReader r(*value);
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  const json::Value* latest = nullptr;
  const json::Value* components = nullptr;
  // A key absent from the document leaves its field at the value it had on entry.
  r.string("state", next.state)
      .string("mode", next.mode)
      .string("operation_id", next.operationID)
      .string("current_version", next.currentVersion)
      .string("available_version", next.availableVersion)
      .boolean("update_available", next.updateAvailable)
      .integer("progress", next.progress)
      .string("message_code", next.messageCode)
      .string("message", next.message)
      .string("error_code", next.errorCode)
      .string("error", next.error)
      .string("reason", next.reason)
      .string("archive_url", next.archiveURL)
      .string("command", next.manualCommand)
      .string("started_at", startedAt)
      .string("finished_at", finishedAt)
      .raw("latest", latest)
      .raw("components", components);
  if (r.error()) return r.error();
  // Both times are read as text first and parsed afterwards; if either fails to parse, the whole
  // decode fails.
  for (auto [text, target] : {std::pair{&startedAt, &next.startedAt}, std::pair{&finishedAt, &next.finishedAt}}) {
    if (!*text) continue;
    Result<SystemTime> t = parseRFC3339(**text);
    if (!t) return t.error();
    *target = *t;
  }
  // A null latest or components is treated like an absent key, so the current value stays.
  if (latest && !latest->is_null()) {
    Result<protocol::Metadata> metadata = protocol::decodeMetadata(*latest, protocol::UnknownKeys::ignore);
    if (!metadata) return metadata.error();
    next.latest = std::move(*metadata);
  }
  if (components && !components->is_null()) {
    Result<protocol::Components> decoded = protocol::decodeComponents(*components, protocol::UnknownKeys::ignore);
    if (!decoded) return decoded.error();
    next.components = std::move(*decoded);
  }
  status = std::move(next);
  return {};
}

}  // namespace vx::updater
