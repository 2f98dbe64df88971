// Coded errors of the update service: the machine-readable code a failure
// carries and the public message a client sees instead of the internal text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::protocol {

using ErrorCode = std::string;

namespace code {
inline constexpr std::string_view invalidVersion = "SYSTEM_UPDATE_INVALID_VERSION";
inline constexpr std::string_view invalidBundle = "SYSTEM_UPDATE_INVALID_BUNDLE";
inline constexpr std::string_view operationInProgress = "SYSTEM_UPDATE_OPERATION_IN_PROGRESS";
inline constexpr std::string_view checkFailed = "SYSTEM_UPDATE_CHECK_FAILED";
inline constexpr std::string_view versionChanged = "SYSTEM_UPDATE_VERSION_CHANGED";
inline constexpr std::string_view versionNotNewer = "SYSTEM_UPDATE_VERSION_NOT_NEWER";
inline constexpr std::string_view downloadFailed = "SYSTEM_UPDATE_DOWNLOAD_FAILED";
inline constexpr std::string_view verificationFailed = "SYSTEM_UPDATE_VERIFICATION_FAILED";
inline constexpr std::string_view layoutUnsupported = "SYSTEM_UPDATE_LAYOUT_UNSUPPORTED";
inline constexpr std::string_view storageFailed = "SYSTEM_UPDATE_STORAGE_FAILED";
inline constexpr std::string_view installationFailed = "SYSTEM_UPDATE_INSTALLATION_FAILED";
inline constexpr std::string_view manualUpdateRequired = "MANUAL_UPDATE_REQUIRED";
inline constexpr std::string_view internalError = "SYSTEM_UPDATE_INTERNAL_ERROR";
}  // namespace code

// The public message of a code; a code not in the table gets the one of
// code::internalError.
std::string_view publicMessage(std::string_view errorCode);

// Payload of a coded error.
struct CodedErrorPayload final : ErrorPayload {
  explicit CodedErrorPayload(ErrorCode c) : code(std::move(c)) {}
  ErrorCode code;
};

// `err` carrying `errorCode`: same message, and `err` stays in the chain.
Error codedError(std::string_view errorCode, Error err);

// The code of the first coded error met walking the chain from the outside
// in, or code::internalError when none carries one. Empty for success.
ErrorCode errorCodeOf(const Error& err);

// Attaches `errorCode` unless the chain already carries a code (the first
// code attached wins); an uncoded failure caused by a full or read-only file
// system gets code::storageFailed instead. Success stays success.
Error withErrorCode(std::string_view errorCode, Error err);

// Payload of a refusal by the host security policy: the update must be done
// by hand.
struct ManualUpdatePayload final : ErrorPayload {
  ManualUpdatePayload(std::string v, std::string url, std::string cmd)
      : version(std::move(v)), archiveURL(std::move(url)), command(std::move(cmd)) {}
  std::string version;     // the refused release
  std::string archiveURL;  // where its archive can be fetched by hand
  std::string command;     // the operator's manual update command
};

// `err` marked as a manual-update refusal: same message, `err` stays in the
// chain. Find it with vx::as<ManualUpdatePayload>().
Error manualUpdateError(Error err, std::string version, std::string archiveURL, std::string command);

}  // namespace vx::protocol
