/*
 * Tests pin the updater's public error vocabulary: the text publicMessage gives each code string,
 * and how codes are attached to wrapped errors and read back from them. The cases show several
 * rules. The outermost code on a chain wins, and an inner code stays visible through errorf and
 * joinErrors. A non-empty uncoded error reads as the internal-error code, and an empty Error reads
 * as no code. withErrorCode keeps an existing code, maps storage failures to the storage code, and
 * otherwise applies its own. A manual-update payload survives two layers of wrapping.
 */
#include "protocol/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

// The last two rows show that an unknown string and the empty string both fall back to the
// internal-error message.
TEST(PublicMessage, CoversEveryCode) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"SYSTEM_UPDATE_INVALID_VERSION", "Invalid update version"},
      {"SYSTEM_UPDATE_INVALID_BUNDLE", "Invalid update bundle"},
      {"SYSTEM_UPDATE_OPERATION_IN_PROGRESS", "Another update operation is already running"},
      {"SYSTEM_UPDATE_CHECK_FAILED", "Failed to check for updates"},
      {"SYSTEM_UPDATE_VERSION_CHANGED", "Available update version changed"},
      {"SYSTEM_UPDATE_VERSION_NOT_NEWER", "Update version is not newer than the installed version"},
      {"SYSTEM_UPDATE_DOWNLOAD_FAILED", "Failed to download the update"},
      {"SYSTEM_UPDATE_VERIFICATION_FAILED", "Update verification failed"},
      {"SYSTEM_UPDATE_LAYOUT_UNSUPPORTED", "Update requires an unsupported updater protocol or layout"},
      {"SYSTEM_UPDATE_STORAGE_FAILED", "Failed to store the update"},
      {"SYSTEM_UPDATE_INSTALLATION_FAILED", "Failed to install the update"},
      {"MANUAL_UPDATE_REQUIRED", "Manual update is required by the host security policy"},
      {"SYSTEM_UPDATE_INTERNAL_ERROR", "Internal updater error"},
      {"SOMETHING_ELSE", "Internal updater error"},
      {"", "Internal updater error"},
  };
  // Streaming the code names the failing row in the test output.
  for (const auto& [c, message] : table) EXPECT_EQ(publicMessage(c), message) << c;
}

TEST(CodedError, KeepsTheMessageAndTheFirstCodeWins) {
  const Error cause = Error::make("download returned HTTP 404");
  // codedError must keep the cause's message and its identity, so is() still finds the original
  // error underneath the code.
  const Error coded = codedError(code::checkFailed, cause);
  EXPECT_EQ(coded.message(), "download returned HTTP 404");
  EXPECT_TRUE(is(coded, cause));
  EXPECT_EQ(errorCodeOf(coded), "SYSTEM_UPDATE_CHECK_FAILED");

  // Two codes on one chain: the outer codedError sits above the inner one, so errorCodeOf reports
  // installationFailed.
  const Error outer = codedError(code::installationFailed, errorf("install: {}", coded));
  EXPECT_EQ(errorCodeOf(outer), "SYSTEM_UPDATE_INSTALLATION_FAILED");
  // Without the outer code, the inner code shows through the plain errorf wrapper.
  EXPECT_EQ(errorCodeOf(errorf("install: {}", coded)), "SYSTEM_UPDATE_CHECK_FAILED");
  // The plain member of the join carries no code, so the search goes on to the coded member.
  EXPECT_EQ(errorCodeOf(joinErrors({Error::make("plain"), coded})), "SYSTEM_UPDATE_CHECK_FAILED");
  // A real failure with no code reads as internal error, while an empty Error (no failure) reads
  // as the empty string.
  EXPECT_EQ(errorCodeOf(cause), "SYSTEM_UPDATE_INTERNAL_ERROR");
  EXPECT_EQ(errorCodeOf(Error()), "");
}

TEST(WithErrorCode, AttachesThePhaseCodeOnce) {
  const Error plain = Error::make("release bundle checksum mismatch");
  // An ENOSPC path error nested inside an errorf wrapper shows that the storage check looks
  // through wrappers.
  const Error full = errorf("write deploy.zip: {}", pathError("write", "/state/deploy.zip", ENOSPC));
  const Error readOnly = pathError("open", "/state/x", EROFS);
  const Error coded = codedError(code::versionChanged, Error::make("requested version is no longer latest"));
  const Error codedFull = codedError(code::downloadFailed, full);
  const struct {
    Error err;
    std::string want;
  } cases[] = {
      {plain, "SYSTEM_UPDATE_VERIFICATION_FAILED"},
      {full, "SYSTEM_UPDATE_STORAGE_FAILED"},
      {readOnly, "SYSTEM_UPDATE_STORAGE_FAILED"},
      {coded, "SYSTEM_UPDATE_VERSION_CHANGED"},
      {codedFull, "SYSTEM_UPDATE_DOWNLOAD_FAILED"},
  };
  for (const auto& c : cases) {
    // Every row gets the same phase code. Only the uncoded, non-storage error ends up with it;
    // storage errors become STORAGE_FAILED, and existing codes, even over a storage cause, win.
    const Error got = withErrorCode(code::verificationFailed, c.err);
    EXPECT_EQ(errorCodeOf(got), c.want) << c.err.message();
    // Attaching a code never changes the message text.
    EXPECT_EQ(got.message(), c.err.message());
  }
  // An empty Error stays empty, so withErrorCode never turns success into a failure.
  EXPECT_FALSE(withErrorCode(code::verificationFailed, Error()));
}

TEST(ManualUpdateError, CarriesTheRefusal) {
  const Error cause = Error::make("security preflight failed");
  // The payload sits under both a code and an errorf prefix, so the lookups below must walk two
  // layers.
  const Error err = errorf("apply: {}", codedError(code::manualUpdateRequired,
                                                   manualUpdateError(cause, "v2.0.0", "https://x/a.tar", "sudo upd")));
  const auto* refusal = as<ManualUpdatePayload>(err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->version, "v2.0.0");
  EXPECT_EQ(refusal->archiveURL, "https://x/a.tar");
  EXPECT_EQ(refusal->command, "sudo upd");
  // The version, URL and command live only in the payload; the text is the prefix plus the cause's
  // message.
  EXPECT_EQ(err.message(), "apply: security preflight failed");
  EXPECT_EQ(errorCodeOf(err), "MANUAL_UPDATE_REQUIRED");
  EXPECT_TRUE(is(err, cause));
}

}  // namespace
}  // namespace vx::protocol
