/*
 * Tests the HTTP handlers against a service from the ServiceTest fixture. Its apply hooks record
 * their mode and version and then block on a latch, so a started operation stays running until the
 * test releases it. Upload tests feed bodies through FakeBody, which can run a callback halfway
 * through its copy, so a second request arrives while the first holds its lock. Each test checks
 * status and exact JSON body and, where it matters, the last log record.
 */
#include "updater/handlers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <latch>

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "updater/service_test_fixture.h"

namespace vx::updater {
namespace {

using testing::logRecords;

// A body that delivers `data` and then ends, as a client that sent only that.
class FakeBody final : public BodyStream {
 public:
  explicit FakeBody(std::string data, std::function<void()> midway = {})
      : data_(std::move(data)), midway_(std::move(midway)) {}
  Result<uint64_t> copyTo(int fd, uint64_t limit) override {
    // Copies min(limit, data size): data "12345" with limit 10 writes 5 bytes and returns 5, a
    // short body.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, data_.size()));
    const size_t half = n / 2;
    if (::write(fd, data_.data(), half) != static_cast<ssize_t>(half)) return fail(Error::make("write"));
    // midway runs after half the bytes are written, while the handler still holds the temporary
    // file's lock.
    if (midway_) midway_();
    if (::write(fd, data_.data() + half, n - half) != static_cast<ssize_t>(n - half)) return fail(Error::make("write"));
    return n;
  }

 private:
  std::string data_;
  std::function<void()> midway_;
};

struct Answer {
  int status;
  std::string body;
};

Answer answer(const HttpResponse& r) {
  // Every answer must be JSON; answer keeps status and body for comparison.
  EXPECT_EQ(r.contentType, "application/json");
  return {r.status, r.body};
}

// Exact public bodies per code, trailing newline included.
const std::string invalidVersion =
    R"({"code":"SYSTEM_UPDATE_INVALID_VERSION","message":"Invalid update version"})" "\n";
const std::string inProgress =
    R"({"code":"SYSTEM_UPDATE_OPERATION_IN_PROGRESS","message":"Another update operation is already running"})" "\n";
const std::string notNewer =
    R"({"code":"SYSTEM_UPDATE_VERSION_NOT_NEWER","message":"Update version is not newer than the installed version"})"
    "\n";
const std::string invalidBundle = R"({"code":"SYSTEM_UPDATE_INVALID_BUNDLE","message":"Invalid update bundle"})" "\n";

class HandlersTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Operations wait for the test, so that "running" can be observed.
    hooks.applyOnline = [this](const Context&, int, const std::string& version) {
      started_.push_back("online " + version);
      // Blocks until the test or TearDown counts release_ down, and the operation then ends with
      // an error.
      release_.wait();
      return Error::make("not installed");
    };
    hooks.applyOffline = [this](const Context&, int, const std::string& version) {
      started_.push_back("offline " + version);
      release_.wait();
      return Error::make("not installed");
    };
  }
  void TearDown() override {
    release_.count_down();
    // Releases any blocked hook and waits for it, so no operation outlives the fixture.
    if (service) service->waitForOperation();
    ServiceTest::TearDown();
  }

  static HttpRequest post(std::optional<std::string> body) {
    HttpRequest r;
    r.method = "POST";
    // Without a body, contentLength stays unset, which the online handler takes as no requested
    // version.
    if (body) {
      r.contentLength = body->size();
      r.body = *body;
    }
    return r;
  }

  // body is borrowed and must outlive the request.
  HttpRequest put(const std::string& version, std::optional<uint64_t> length, FakeBody* body) {
    HttpRequest r;
    r.method = "PUT";
    r.param = version;
    r.contentLength = length;
    r.stream = body;
    return r;
  }

  std::string inbox(const std::string& name) const { return dir.join("state/inbox/" + name); }

  std::unique_ptr<Service> service;
  std::vector<std::string> started_;
  std::latch release_{1};
};

TEST_F(HandlersTest, AnswersTheStatus) {
  service = make();
  HttpResponse r = handleStatus(*service);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"state\":\"idle\",\"update_available\":false,\"progress\":0}\n");
}

TEST_F(HandlersTest, StartsOnlineUpdates) {
  installRelease("v1.2.0");
  service = make();
  HttpResponse r = handleApplyOnline(*service, post(std::nullopt));
  ASSERT_EQ(r.status, 202) << r.body;
  const Status s = service->status();
  EXPECT_EQ(r.body, "{\"operation_id\":\"" + s.operationID + "\"}\n");
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.mode, "online");
  EXPECT_EQ(s.messageCode, "SYSTEM_UPDATE_STARTED");
  EXPECT_EQ(s.message, "Update started");
  // Progress starts at 1 once the operation is running.
  EXPECT_EQ(s.progress, 1);

  // While it runs, every other start is refused.
  EXPECT_EQ(answer(handleApplyOnline(*service, post(R"({"version":"v1.3.0"})"))).body, inProgress);
  // Further starts in either mode are refused while the hook waits.
  EXPECT_EQ(handleApplyOnline(*service, post(R"({"version":"v1.3.0"})")).status, 409);
  EXPECT_EQ(handleApplyOffline(*service, post(R"({"version":"v1.3.0"})")).status, 409);
  release_.count_down();
  service->waitForOperation();
  // Only the first start reached its hook, with the empty version of a body-less request.
  EXPECT_EQ(started_, std::vector<std::string>{"online "});
}

TEST_F(HandlersTest, ChecksOnlineRequests) {
  installRelease("v1.2.0");
  service = make();
  const struct {
    std::string body;
    int status;
    std::string want;
    std::string logged;
  } cases[] = {
      {R"({"version":"1.3.0"})", 400, invalidVersion,
       "status=400 code=SYSTEM_UPDATE_INVALID_VERSION error=\"version must use vMAJOR.MINOR.PATCH format\""},
      {R"({"version":"v1.03.0"})", 400, invalidVersion,
       "status=400 code=SYSTEM_UPDATE_INVALID_VERSION error=\"version must use vMAJOR.MINOR.PATCH format\""},
      {"{\"version\":", 400, invalidVersion,
       "status=400 code=SYSTEM_UPDATE_INVALID_VERSION error=\"invalid request\""},
      {R"({"version":7})", 400, invalidVersion,
       "status=400 code=SYSTEM_UPDATE_INVALID_VERSION error=\"invalid request\""},
      {R"({"version":"v1.2.0"})", 409, notNewer,
       "status=409 code=SYSTEM_UPDATE_VERSION_NOT_NEWER error=\"version v1.2.0 is not newer than installed version\""},
  };
  // A leading v is required and leading zeros are refused. Truncated JSON and a non-string version
  // fail decoding and are logged as "invalid request". The installed version itself is not newer.
  // Each code keeps the same public body.
  for (const auto& c : cases) {
    HttpResponse r = handleApplyOnline(*service, post(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(logRecords(logText()).back(), "ERROR kelvane request failed " + c.logged) << c.body;
  }
  // None of the refused requests started an operation.
  EXPECT_EQ(service->status().state, "idle");
}

TEST_F(HandlersTest, StartsARequestedVersionIgnoringOtherKeys) {
  service = make();
  // The extra key and the text after the object are ignored.
  HttpResponse r = handleApplyOnline(*service, post(R"({"version":"v1.3.0","force":true} trailing)"));
  EXPECT_EQ(r.status, 202) << r.body;
  release_.count_down();
  service->waitForOperation();
  EXPECT_EQ(started_, std::vector<std::string>{"online v1.3.0"});
}

TEST_F(HandlersTest, ChecksOfflineRequests) {
  installRelease("v1.2.0");
  service = make();
  const struct {
    std::optional<std::string> body;
    int status;
    std::string want;
  } cases[] = {
      {std::nullopt, 400, invalidVersion},
      {"{}", 400, invalidVersion},
      {R"({"version":"v1.3"})", 400, invalidVersion},
      {"[]", 400, invalidVersion},
      {R"({"version":"v1.1.0"})", 409, notNewer},
  };
  // No body, an object without version, a two-part version and an array all get 400; a version
  // older than the installed one gets 409.
  for (const auto& c : cases) {
    HttpResponse r = handleApplyOffline(*service, post(c.body));
    EXPECT_EQ(r.status, c.status) << c.body.value_or("(none)");
    EXPECT_EQ(r.body, c.want) << c.body.value_or("(none)");
  }
  HttpResponse r = handleApplyOffline(*service, post(R"({"version":"v1.3.0"})"));
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(service->status().mode, "offline");
  release_.count_down();
  service->waitForOperation();
  EXPECT_EQ(started_, std::vector<std::string>{"offline v1.3.0"});
}

TEST_F(HandlersTest, RefusesApplyWhileTheInstallerHoldsTheLock) {
  service = make();
  // Another open file description holding flock on operation.lock, as an installer would, makes
  // start refuse.
  UniqueFd installer(::open(dir.join("operation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(installer.get(), LOCK_EX | LOCK_NB), 0);
  HttpResponse r = handleApplyOffline(*service, post(R"({"version":"v1.3.0"})"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, inProgress);
  EXPECT_EQ(logRecords(logText()).back(),
            "ERROR kelvane request failed status=409 code=SYSTEM_UPDATE_OPERATION_IN_PROGRESS "
            "error=\"another installer or updater operation is running\"");
}

TEST_F(HandlersTest, StoresUploadedBundles) {
  service = make();
  FakeBody first("first bundle");
  // 12 is the length of "first bundle"; the stored name comes from the fixture's bundle name
  // pattern with the version substituted.
  HttpRequest r1 = put("v1.3.0", 12, &first);
  HttpResponse stored = handleUpload(*service, r1);
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(stored.body, "{\"size\":12,\"version\":\"v1.3.0\"}\n");
  EXPECT_EQ(testkit::readFile(inbox("vexidor-v1.3.0-offline.tar")), "first bundle");

  // A second upload of the same version replaces the first.
  FakeBody second("second");
  HttpRequest r2 = put("v1.3.0", 6, &second);
  EXPECT_EQ(handleUpload(*service, r2).status, 201);
  EXPECT_EQ(testkit::readFile(inbox("vexidor-v1.3.0-offline.tar")), "second");
  // The temporary .upload file is gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(inbox("vexidor-v1.3.0-offline.tar.upload")));
}

TEST_F(HandlersTest, RefusesBadUploads) {
  installRelease("v1.2.0");
  service = make();
  const struct {
    std::string version;
    std::optional<uint64_t> length;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"1.3.0", 5, "12345", 400, invalidVersion},
      {"v1.2.0", 5, "12345", 409, notNewer},
      {"v1.3.0", std::nullopt, "12345", 413, invalidBundle},
      {"v1.3.0", 0, "", 413, invalidBundle},
      {"v1.3.0", 1001, std::string(1001, 'x'), 413, invalidBundle},
      // The client stops before its declared length.
      {"v1.3.0", 10, "12345", 400, invalidBundle},
  };
  // Versions are checked before the size, and a bad size is caught before any file is opened.
  for (const auto& c : cases) {
    FakeBody body(c.body);
    HttpRequest r = put(c.version, c.length, &body);
    HttpResponse got = handleUpload(*service, r);
    EXPECT_EQ(got.status, c.status) << c.version << " " << c.length.value_or(0);
    EXPECT_EQ(got.body, c.want) << c.version << " " << c.length.value_or(0);
  }
  // No refused upload leaves a temporary or final file in the inbox.
  EXPECT_TRUE(std::filesystem::is_empty(dir.join("state/inbox")));
  EXPECT_EQ(logRecords(logText()).back(),
            "ERROR kelvane request failed status=400 code=SYSTEM_UPDATE_INVALID_BUNDLE "
            "error=\"offline bundle upload is incomplete: received 5 of 10 bytes\"");

  // The largest allowed size is accepted.
  FakeBody largest(std::string(1000, 'x'));
  // 1000 bytes pass where 1001 was refused, which matches the fixture's size limit.
  HttpRequest r = put("v1.3.0", 1000, &largest);
  EXPECT_EQ(handleUpload(*service, r).status, 201);
}

TEST_F(HandlersTest, RefusesUploadsWhileAnOperationRuns) {
  service = make();
  // The online hook blocks on the latch, so the service reports running.
  ASSERT_EQ(handleApplyOnline(*service, post(std::nullopt)).status, 202);
  FakeBody body("bundle");
  HttpRequest r = put("v1.3.0", 6, &body);
  HttpResponse got = handleUpload(*service, r);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, inProgress);
}

TEST_F(HandlersTest, RefusesASecondUploadOfTheSameVersionWhileOneRuns) {
  service = make();
  HttpResponse inner;
  // The second upload arrives while the first is halfway through its body.
  FakeBody second("intruder");
  // During the first body's copy, the second upload of the same version finds the temporary file
  // locked and gets 409; the first then finishes.
  FakeBody first("complete bundle", [&] {
    HttpRequest r = put("v1.3.0", 8, &second);
    inner = handleUpload(*service, r);
  });
  HttpRequest r = put("v1.3.0", 15, &first);
  HttpResponse outer = handleUpload(*service, r);
  EXPECT_EQ(inner.status, 409);
  EXPECT_EQ(inner.body, inProgress);
  EXPECT_EQ(outer.status, 201);
  // The file holds only the first body's 15 bytes, untouched by the refused second upload.
  EXPECT_EQ(testkit::readFile(inbox("vexidor-v1.3.0-offline.tar")), "complete bundle");

  // Another version is independent.
  FakeBody other("other");
  // An upload of v1.4.0 during one of v1.3.0 uses another temporary path and so another lock, and
  // both succeed.
  FakeBody outerOther("outer bundle", [&] {
    HttpRequest r2 = put("v1.4.0", 5, &other);
    inner = handleUpload(*service, r2);
  });
  HttpRequest r3 = put("v1.3.0", 12, &outerOther);
  EXPECT_EQ(handleUpload(*service, r3).status, 201);
  EXPECT_EQ(inner.status, 201);
}

TEST_F(HandlersTest, ReplacesAStaleTemporaryFile) {
  service = make();
  // The leftover is longer than the new body, so without truncation its tail would remain after
  // "bundle".
  dir.write("state/inbox/vexidor-v1.3.0-offline.tar.upload", "leftover of a crashed upload, longer than the body");
  FakeBody body("bundle");
  HttpRequest r = put("v1.3.0", 6, &body);
  EXPECT_EQ(handleUpload(*service, r).status, 201);
  EXPECT_EQ(testkit::readFile(inbox("vexidor-v1.3.0-offline.tar")), "bundle");
}

TEST_F(HandlersTest, AnswersErrorsWithTheirPublicMessage) {
  const struct {
    Error err;
    std::string want;
  } cases[] = {
      {Error::make("boom"), R"({"code":"SYSTEM_UPDATE_INTERNAL_ERROR","message":"Internal updater error"})" "\n"},
      {protocol::codedError("SYSTEM_UPDATE_FUTURE", Error::make("x")),
       R"({"code":"SYSTEM_UPDATE_FUTURE","message":"Internal updater error"})" "\n"},
      {protocol::codedError(protocol::code::checkFailed, Error::make("<a&b>")),
       R"({"code":"SYSTEM_UPDATE_CHECK_FAILED","message":"Failed to check for updates"})" "\n"},
  };
  // An uncoded error gets the internal code, and an unknown code is kept with the internal
  // message. The error's own text, here <a&b>, reaches only the log.
  for (const auto& c : cases) {
    HttpResponse r = errorResponse(502, c.err);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(logRecords(logText()).back(),
            "ERROR kelvane request failed status=502 code=SYSTEM_UPDATE_CHECK_FAILED error=<a&b>");
}

}  // namespace
}  // namespace vx::updater
