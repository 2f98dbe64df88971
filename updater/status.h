// The operation status: the body of GET /v1/status and the content of
// status.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "protocol/documents.h"

namespace vx::updater {

namespace state {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

// Stages of an operation as the status names them.
namespace message {
inline constexpr std::string_view started = "SYSTEM_UPDATE_STARTED";
inline constexpr std::string_view checkingMetadata = "SYSTEM_UPDATE_CHECKING_METADATA";
inline constexpr std::string_view verifyingOfflineBundle = "SYSTEM_UPDATE_VERIFYING_OFFLINE_BUNDLE";
inline constexpr std::string_view downloadingBundle = "SYSTEM_UPDATE_DOWNLOADING_BUNDLE";
inline constexpr std::string_view extractingRelease = "SYSTEM_UPDATE_EXTRACTING_RELEASE";
inline constexpr std::string_view runningPreflight = "SYSTEM_UPDATE_RUNNING_PREFLIGHT";
inline constexpr std::string_view importingImages = "SYSTEM_UPDATE_IMPORTING_IMAGES";
inline constexpr std::string_view downloadingImages = "SYSTEM_UPDATE_DOWNLOADING_IMAGES";
inline constexpr std::string_view applyingServices = "SYSTEM_UPDATE_APPLYING_SERVICES";
inline constexpr std::string_view checkingHealth = "SYSTEM_UPDATE_CHECKING_HEALTH";
inline constexpr std::string_view activatingRelease = "SYSTEM_UPDATE_ACTIVATING_RELEASE";
inline constexpr std::string_view completed = "SYSTEM_UPDATE_COMPLETED";
inline constexpr std::string_view failed = "SYSTEM_UPDATE_FAILED";
}  // namespace message

inline constexpr std::string_view securityPolicyDenied = "SECURITY_POLICY_DENIED";

struct Status {
  std::string state{state::idle};
  std::string mode;
  std::string operationID;
  std::string currentVersion;
  std::string availableVersion;
  bool updateAvailable = false;
  int64_t progress = 0;
  std::string messageCode;
  std::string message;
  std::string errorCode;
  std::string error;
  std::string reason;
  std::string archiveURL;
  std::string manualCommand;
  std::optional<SystemTime> startedAt;
  std::optional<SystemTime> finishedAt;
  std::optional<protocol::Metadata> latest;
  protocol::Components components;

  bool operator==(const Status&) const = default;
};

// Keys in table order; empty optional fields left out.
json::Value toJson(const Status& status);

// status.json: indented by two spaces, with a final newline.
std::string encodeStatusFile(const Status& status);

// Decodes a status document over `status`, ignoring unknown keys; on an error
// `status` is left as it was.
Error decodeStatus(std::string_view data, Status& status);

}  // namespace vx::updater
