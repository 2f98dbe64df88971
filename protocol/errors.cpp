/*
 * Maps error codes to the public messages clients see, and attaches either a code or manual-update
 * details to an error as a payload. The original error stays in the chain, so its message and
 * errno remain reachable. withErrorCode leaves an error that already carries a code as it is, so a
 * code attached near the failure survives later calls further up.
 */
#include "protocol/errors.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace vx::protocol {
namespace {

// Searched in order by publicMessage. code::internalError must stay in this table, or the fallback
// call below recurses without end.
constexpr std::pair<std::string_view, std::string_view> publicMessages[] = {
    {code::invalidVersion, "Invalid update version"},
    {code::invalidBundle, "Invalid update bundle"},
    {code::operationInProgress, "Another update operation is already running"},
    {code::checkFailed, "Failed to check for updates"},
    {code::versionChanged, "Available update version changed"},
    {code::versionNotNewer, "Update version is not newer than the installed version"},
    {code::downloadFailed, "Failed to download the update"},
    {code::verificationFailed, "Update verification failed"},
    {code::layoutUnsupported, "Update requires an unsupported updater protocol or layout"},
    {code::storageFailed, "Failed to store the update"},
    {code::installationFailed, "Failed to install the update"},
    {code::manualUpdateRequired, "Manual update is required by the host security policy"},
    {code::internalError, "Internal updater error"},
};

}  // namespace

std::string_view publicMessage(std::string_view errorCode) {
  for (const auto& [c, message] : publicMessages) {
    if (c == errorCode) return message;
  }
  return publicMessage(code::internalError);
}

Error codedError(std::string_view errorCode, Error err) {
  // The message is copied first because the order in which the arguments are initialised is
  // unspecified, and `err` is moved into the chain.
  std::string text = err.message();
  return Error::withPayload(std::move(text), std::make_shared<CodedErrorPayload>(ErrorCode(errorCode)), std::move(err));
}

ErrorCode errorCodeOf(const Error& err) {
  // Success gives an empty code.
  if (!err) return {};
  if (const auto* coded = as<CodedErrorPayload>(err)) return coded->code;
  // A failure with no coded payload reports code::internalError.
  return ErrorCode(code::internalError);
}

Error withErrorCode(std::string_view errorCode, Error err) {
  if (!err || as<CodedErrorPayload>(err)) return err;
  // A full or read-only file system overrides the caller's code; for example,
  // withErrorCode(downloadFailed, a write error with ENOSPC) gives storageFailed.
  if (hasErrno(err, ENOSPC) || hasErrno(err, EROFS)) return codedError(code::storageFailed, std::move(err));
  return codedError(errorCode, std::move(err));
}

Error manualUpdateError(Error err, std::string version, std::string archiveURL, std::string command) {
  // Copied before `err` is moved, for the same reason as in codedError.
  std::string text = err.message();
  return Error::withPayload(
      std::move(text),
      std::make_shared<ManualUpdatePayload>(std::move(version), std::move(archiveURL), std::move(command)),
      std::move(err));
}

}  // namespace vx::protocol
