// The built kelvane as a process: its command line, its configuration
// messages, and its API on the Unix socket against a local HTTPS feed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "release/openssl_signer.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/run_program.h"
#include "tests/testkit/temp_dir.h"
#include "tests/updater/kelvane_process.h"
#include "updater/config_test_cases.h"

namespace vx::updatertest {
namespace {

using updater::testing::badConfigCases;
using updater::testing::ConfigCase;
using updater::testing::configText;

// start() sets each of these to an empty value, so proxy settings inherited from the test's
// environment cannot affect kelvane's requests to the local feed.
const std::vector<std::string> noProxy = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy",
                                          "NO_PROXY"};

// Counts the entries of /proc/<pid>/fd, which works only on Linux. The tests compare counts taken
// before and after requests to see whether connections or files stay open.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// "<time> ERROR <message> error=<quoted>\n" with a valid time.
void expectOneRecord(const std::string& log, const std::string& message, const std::string& error) {
  // The record's time runs up to the first space. Everything after it must match one whole line
  // exactly, so any extra output fails the check.
  const size_t space = log.find(' ');
  ASSERT_NE(space, std::string::npos) << log;
  EXPECT_TRUE(parseRFC3339(log.substr(0, space))) << log;
  EXPECT_EQ(log.substr(space + 1), "ERROR " + message + " error=" + quote(error) + "\n");
}

TEST(KelvaneCommandLine, PrintsItsVersionWithoutAConfiguration) {
  // Both dash styles must work. The missing configuration shows that printing the version never
  // reads one.
  for (const char* flag : {"--version", "-version"}) {
    testkit::ProgramResult r = testkit::runProgram(
        {.program = kelvaneProgram, .args = {flag}, .env = {"KELVANE_CONFIG=/nonexistent/config.json"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "kelvane " KELVANE_VERSION " (protocol 3)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(KelvaneCommandLine, ExplainsItsUsage) {
  // The usage text goes to standard error. `-h` exits 0, while an unknown flag exits 2, and its
  // message shows the flag with a single dash.
  const std::string usage = "Usage of kelvane:\n  -version\n    \tprint kelvane version\n";
  testkit::ProgramResult help = testkit::runProgram({.program = kelvaneProgram, .args = {"-h"}});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, usage);
  testkit::ProgramResult bad = testkit::runProgram({.program = kelvaneProgram, .args = {"--verbose"}});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -verbose\n" + usage);
  EXPECT_EQ(bad.out, "");
}

// Every bad configuration must stop kelvane with exit 1 and exactly one error record. Two added
// cases depend on the path rather than the content.
TEST(KelvaneConfiguration, RefusesEveryBadConfiguration) {
  testkit::TempDir dir;
  std::vector<ConfigCase> cases = badConfigCases();
  cases.push_back({"relative config path", {}, "KELVANE_CONFIG must be an absolute path"});
  cases.push_back(
      {"missing config", {}, "open updater config: open " + dir.join("absent.json") + ": no such file or directory"});
  for (const ConfigCase& c : cases) {
    std::string path = dir.join("config.json");
    // A relative path is refused before any file is opened, and the missing case points to a file
    // that is never written.
    if (c.name == "relative config path") path = "config.json";
    if (c.name == "missing config") path = dir.join("absent.json");
    // Cases without text keep whatever config.json an earlier case left, but their path never
    // points to it. The text callback receives the intended install root.
    if (c.text) dir.write("config.json", c.text(dir.join("root")));
    testkit::ProgramResult r = testkit::runProgram({.program = kelvaneProgram, .env = {"KELVANE_CONFIG=" + path}});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    expectOneRecord(r.err, "failed to load updater config", c.want);
    // Nothing is created before the configuration is accepted.
    EXPECT_FALSE(std::filesystem::exists(dir.join("root"))) << c.name;
  }
}

// A configured service in a temporary directory, its feed, and the process.
class KelvaneTest : public ::testing::Test {
 protected:
  // The socket is expected below dir/run.
  std::string socket() const { return dir.join("run/updater.sock"); }
  std::string inbox(const std::string& version) const {
    // Where a stored offline bundle for `version` is expected to appear.
    return dir.join("state/inbox/vexidor-" + version + "-offline.tar");
  }

  void writeConfig(const updater::testing::Edit& edit = {}) {
    // The test points the configuration at its own key, feed and lock file, and caps bundles at 1
    // << 20 = 1048576 bytes. `edit` runs last, so it can override any of these.
    dir.write("config.json", configText(dir.path(), [&](json::Object& cfg) {
                cfg["public_key_path"] = signer.publicKeyPath();
                cfg["latest_url"] = feed.url("/stable/metadata.json");
                cfg["max_bundle_size"] = 1 << 20;
                cfg["operation_lock_path"] = dir.join("operation.lock");
                if (edit) edit(cfg);
              }));
  }

  // Starts the service; false when it does not come up.
  bool start() {
    // A config that a test wrote beforehand is kept; otherwise the default is written.
    if (!std::filesystem::exists(dir.join("config.json"))) writeConfig();
    // SSL_CERT_FILE names the test feed's CA file, so kelvane's TLS check can accept the local
    // HTTPS server.
    std::vector<std::string> env = {"KELVANE_CONFIG=" + dir.join("config.json"), "SSL_CERT_FILE=" + feed.caFile()};
    for (const std::string& name : noProxy) env.push_back(name + "=");
    // Assigning a new process destroys any earlier one, which kills it if it still runs.
    process = std::make_unique<KelvaneProcess>(env, dir.join("kelvane.log"));
    return process->waitForSocket(socket());
  }

  void installRelease(const std::string& version) {
    // The release.json together with the opt/current link makes `version` the installed version
    // for the service.
    dir.write("opt/releases/" + version + "/release.json",
              R"({"schema_version":1,"product":"vexidor","version":")" + version + R"(","components":{}})");
    std::filesystem::create_directories(dir.join("opt"));
    std::filesystem::create_symlink(dir.join("opt/releases/" + version), dir.join("opt/current"));
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // A transport error fails the test and returns status 0 with an empty body. Every answer must be
  // labelled JSON.
  Answer call(const std::string& method, const std::string& path, std::string body = {}) {
    Result<http::Response> r = request(socket(), method, path, std::move(body));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_EQ(r->header("Content-Type"), "application/json") << method << " " << path;
    return {r->status, r->body};
  }

  // An unparsable body fails the test and gives an empty object, so later field checks fail
  // instead of crashing.
  json::Object statusObject() {
    Answer a = call("GET", "/v1/status");
    Result<json::Value> v = json::parse(a.body);
    EXPECT_TRUE(v && v->is_object()) << a.body;
    return v && v->is_object() ? v->as_object() : json::Object();
  }

  // Waits for the background operation to end and returns the status.
  json::Object settledStatus() {
    // Polls up to 2000 times at 5 ms intervals, so about 10 seconds plus request time, until the
    // state is no longer "running".
    for (int i = 0; i < 2000; ++i) {
      json::Object s = statusObject();
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the operation did not end";
    return {};
  }

  testkit::TempDir dir;
  release::testing::OpensslSigner signer{dir};
  testkit::HttpServer feed{{.tls = true}};
  std::unique_ptr<KelvaneProcess> process;
};

// Each error body ends in a newline, as the service sends it.
const std::string invalidVersion = R"({"code":"SYSTEM_UPDATE_INVALID_VERSION","message":"Invalid update version"})" "\n";
const std::string invalidBundle = R"({"code":"SYSTEM_UPDATE_INVALID_BUNDLE","message":"Invalid update bundle"})" "\n";
const std::string inProgress =
    R"({"code":"SYSTEM_UPDATE_OPERATION_IN_PROGRESS","message":"Another update operation is already running"})" "\n";
const std::string notNewer =
    R"({"code":"SYSTEM_UPDATE_VERSION_NOT_NEWER","message":"Update version is not newer than the installed version"})"
    "\n";
const std::string checkFailed =
    R"({"code":"SYSTEM_UPDATE_CHECK_FAILED","message":"Failed to check for updates"})" "\n";

TEST_F(KelvaneTest, ServesAFreshStatusAndStopsOnSigterm) {
  ASSERT_TRUE(start());
  Answer a = call("GET", "/v1/status");
  EXPECT_EQ(a.status, 200);
  // Exact bytes of a fresh status: idle, with no update and zero progress.
  EXPECT_EQ(a.body, "{\"state\":\"idle\",\"update_available\":false,\"progress\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  // Only the permission bits are compared; the socket must be 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An idle keep-alive client does not hold the shutdown up.
  UniqueFd idle = connectUnix(socket());
  EXPECT_EQ(process->stop(SIGTERM), 0);
  EXPECT_EQ(process->log(), "");
  // A clean stop leaves an empty log and removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(KelvaneTest, AnswersUnknownPathsAndMethodsInPlainText) {
  ASSERT_TRUE(start());
  // request is used directly because call() would require a JSON content type on these plain-text
  // answers.
  Result<http::Response> missing = request(socket(), "GET", "/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  Result<http::Response> wrong = request(socket(), "POST", "/v1/status");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // A wrong method gets 405 and an Allow header naming the one accepted method.
  EXPECT_EQ(wrong->header("Allow"), "GET");
}

TEST_F(KelvaneTest, ReplacesAStaleSocket) {
  std::filesystem::create_directories(dir.join("run"));
  {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // bind creates the socket file. The descriptor closes at the end of the scope and leaves a
    // socket file with no listener, which kelvane must replace.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(start());
  EXPECT_EQ(call("GET", "/v1/status").status, 200);
}

TEST_F(KelvaneTest, RefusesARegularFileAtTheSocketPath) {
  dir.write("run/updater.sock", "not a socket");
  writeConfig();
  // runProgram is used instead of start(), because no socket will ever appear and the program must
  // exit by itself.
  testkit::ProgramResult r = testkit::runProgram(
      {.program = kelvaneProgram, .env = {"KELVANE_CONFIG=" + dir.join("config.json")}});
  EXPECT_EQ(r.exitCode, 1);
  expectOneRecord(r.err, "updater stopped", "socket path already exists and is not a socket");
  // The regular file must be left untouched.
  EXPECT_EQ(testkit::readFile(dir.join("run/updater.sock")), "not a socket");
}

TEST_F(KelvaneTest, ReportsAnOperationInterruptedByARestart) {
  // A saved status that claims an operation was running, as if the process had died in the middle
  // of it.
  dir.write("state/status.json", R"({"state":"running","mode":"online","operation_id":"7","progress":40})");
  ASSERT_TRUE(start());
  json::Object s = statusObject();
  EXPECT_EQ(s["state"], "failed");
  // The failed state keeps the progress reached before the restart.
  EXPECT_EQ(s["progress"], 40);
  EXPECT_EQ(s["message"], "Update was interrupted by updater restart");
  EXPECT_EQ(s["error_code"], "SYSTEM_UPDATE_INSTALLATION_FAILED");
}

TEST_F(KelvaneTest, StoresUploadedBundles) {
  installRelease("v1.2.0");
  ASSERT_TRUE(start());
  ASSERT_EQ(call("GET", "/v1/status").status, 200);
  // The baseline is taken after one completed request, so descriptors that the server has already
  // opened are not counted as leaks.
  const size_t descriptors = openDescriptors(process->pid());
  const struct {
    std::string request;
    // Starts with the three-digit code and a space. The rest is the exact body expected after the
    // headers.
    std::string want;  // the whole answer after the status line's code
  } cases[] = {
      {"PUT /v1/offline-bundles/1.3.0 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "400 " + invalidVersion},
      {"PUT /v1/offline-bundles/v1.2.0 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "409 " + notNewer},
      {"PUT /v1/offline-bundles/v1.3.0 HTTP/1.1\r\nConnection: close\r\n\r\n", "413 " + invalidBundle},
      {"PUT /v1/offline-bundles/v1.3.0 HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "413 " + invalidBundle},
      {"PUT /v1/offline-bundles/v1.3.0 HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "413 " + invalidBundle},
      {"PUT /v1/offline-bundles/v1.3.0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "413 " + invalidBundle},
      // The client hangs up after 10 of 100 bytes.
      {"PUT /v1/offline-bundles/v1.3.0 HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", ""},
  };
  for (const auto& c : cases) {
    UniqueFd fd = connectUnix(socket());
    sendAll(fd.get(), c.request);
    if (c.want.empty()) {
      ::shutdown(fd.get(), SHUT_WR);
      EXPECT_EQ(readAll(fd.get()).substr(0, 12), "HTTP/1.1 400");
      continue;
    }
    const std::string out = readAll(fd.get());
    // "HTTP/1.1 " is 9 characters, so out.substr(9, 4) is the code and its space, e.g. "413 ".
    EXPECT_EQ(out.substr(9, 4), c.want.substr(0, 4)) << c.request;
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.want.substr(4))) << out;
  }
  // None of the refused or broken uploads may leave a file in the inbox.
  EXPECT_TRUE(std::filesystem::is_empty(dir.join("state/inbox")));
  // Every connection and temporary file of those requests is closed.
  for (int i = 0; i < 2000 && openDescriptors(process->pid()) > descriptors; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(openDescriptors(process->pid()), descriptors);

  // Bytes beyond the declared length are not part of the bundle.
  {
    UniqueFd fd = connectUnix(socket());
    // Only "hello" is the body. " and more" is read as a second, malformed request.
    sendAll(fd.get(), "PUT /v1/offline-bundles/v1.4.0 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello and more");
    ::shutdown(fd.get(), SHUT_WR);
    const std::string out = readAll(fd.get());
    EXPECT_TRUE(out.starts_with("HTTP/1.1 201 Created\r\n")) << out;
    // The created answer must be followed directly by a 400 for the trailing bytes.
    EXPECT_NE(out.find("{\"size\":5,\"version\":\"v1.4.0\"}\nHTTP/1.1 400 Bad Request"), std::string::npos) << out;
    EXPECT_EQ(testkit::readFile(inbox("v1.4.0")), "hello");
  }

  Answer stored = call("PUT", "/v1/offline-bundles/v1.3.0", "first");
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(stored.body, "{\"size\":5,\"version\":\"v1.3.0\"}\n");
  EXPECT_EQ(testkit::readFile(inbox("v1.3.0")), "first");
  // A later upload of the same version replaces the stored file.
  EXPECT_EQ(call("PUT", "/v1/offline-bundles/v1.3.0", "second upload").status, 201);
  EXPECT_EQ(testkit::readFile(inbox("v1.3.0")), "second upload");
  struct stat st {};
  ASSERT_EQ(::stat(inbox("v1.3.0").c_str(), &st), 0);
  // The stored bundle's permission bits must be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KelvaneTest, RefusesAConcurrentUploadOfTheSameVersion) {
  ASSERT_TRUE(start());
  // 200000 bytes is well below the 1048576-byte cap, so only the second upload's timing can get it
  // refused.
  const std::string body(200000, 'a');
  UniqueFd first = connectUnix(socket());
  // Sending only the first 1000 bytes keeps the first upload open.
  sendAll(first.get(), "PUT /v1/offline-bundles/v2.0.0 HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 1000));
  // The first upload has its temporary file once the file exists.
  for (int i = 0; i < 2000 && !std::filesystem::exists(inbox("v2.0.0") + ".upload"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A second upload of the same version while the first is still open must get 409.
  Answer second = call("PUT", "/v1/offline-bundles/v2.0.0", "intruder");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, inProgress);
  sendAll(first.get(), body.substr(1000));
  ::shutdown(first.get(), SHUT_WR);
  const std::string out = readAll(first.get());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 201")) << out;
  // The first upload still completes with all of its bytes.
  EXPECT_EQ(testkit::readFile(inbox("v2.0.0")), body);
}

TEST_F(KelvaneTest, StartsOperationsOneAtATime) {
  installRelease("v1.2.0");
  ASSERT_TRUE(start());
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string want;
  } refused[] = {
      {"/v1/apply/online", R"({"version":"1.3.0"})", 400, invalidVersion},
      {"/v1/apply/offline", "", 400, invalidVersion},
      {"/v1/apply/offline", R"({"version":"v1.2.0"})", 409, notNewer},
      {"/v1/apply/online", R"({"version":"v1.1.0"})", 409, notNewer},
  };
  for (const auto& c : refused) {
    Answer a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.want) << c.path << " " << c.body;
  }
  {
    // The installer holds the operation lock.
    UniqueFd installer(::open(dir.join("operation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(installer.get(), LOCK_EX | LOCK_NB), 0);
    Answer a = call("POST", "/v1/apply/online");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, inProgress);
  }

  // Accepted; the operation has no installation to run yet and fails.
  Answer accepted = call("POST", "/v1/apply/online");
  EXPECT_EQ(accepted.status, 202);
  Result<json::Value> id = json::parse(accepted.body);
  ASSERT_TRUE(id && id->is_object() && id->as_object().contains("operation_id")) << accepted.body;
  json::Object s = settledStatus();
  // The settled status must carry the operation_id from the accepted answer.
  EXPECT_EQ(s["operation_id"], id->as_object()["operation_id"]);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["mode"], "online");
  EXPECT_EQ(s["error_code"], "SYSTEM_UPDATE_INTERNAL_ERROR");
  EXPECT_EQ(s["error"], "Internal updater error");
  EXPECT_EQ(s["message"], "Update failed");
  EXPECT_TRUE(s.contains("started_at") && s.contains("finished_at"));

  // A new operation may follow a failed one.
  Answer again = call("POST", "/v1/apply/offline", R"({"version":"v1.3.0"})");
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(settledStatus()["mode"], "offline");
  // The failed operation must have written an error record naming its operation_id.
  EXPECT_NE(process->log().find(" ERROR product update failed operation_id="), std::string::npos) << process->log();
}

TEST_F(KelvaneTest, ChecksTheFeed) {
  installRelease("v1.2.0");
  // A 64-character hex value used for both the digest and the ref.
  const std::string c(64, 'c');
  const std::string metadata =
      R"({"schema_version":1,"product":"vexidor","layout_version":1,"min_updater_version":3,"channel":"stable",)"
      R"("version":"v1.3.0","published_at":"2026-12-01T10:00:00Z","source_commit":"abc","metadata_url":"",)"
      R"("bundle":{"url":"https://updates.example/d.zip","sha256":")" + std::string(64, 'b') +
      R"(","size":10},"components":{"api":{"version":"v1.3.0","image":"r/api","digest":"sha256:)" + c +
      R"(","ref":"r/api@sha256:)" + c + R"("}}})";
  // The signature is made over exactly the served bytes and is served at the ".sig" path.
  const std::string signature = signer.sign(dir.write("metadata.json", metadata));
  feed.handle("GET", "/stable/metadata.json", testkit::HttpReply::text(200, metadata));
  feed.handle("GET", "/stable/metadata.json.sig", testkit::HttpReply::text(200, signature));
  ASSERT_TRUE(start());

  Answer ok = call("POST", "/v1/check");
  ASSERT_EQ(ok.status, 200) << ok.body << process->log();
  Result<json::Value> body = json::parse(ok.body);
  ASSERT_TRUE(body);
  json::Object& s = body->as_object();
  EXPECT_EQ(s["current_version"], "v1.2.0");
  EXPECT_EQ(s["available_version"], "v1.3.0");
  EXPECT_EQ(s["update_available"], true);
  ASSERT_TRUE(s.contains("latest"));
  // The metadata must come back unchanged as "latest", and encoding it must reproduce the exact
  // bytes served.
  EXPECT_EQ(json::encode(s["latest"]), metadata);
  // After a successful check, the status answers with the same body.
  EXPECT_EQ(call("GET", "/v1/status").body, ok.body);

  const std::string port = std::to_string(feed.port());
  const struct {
    std::string name;
    testkit::HttpReply metadataReply;
  } failures[] = {
      {"missing", testkit::HttpReply::text(404, "not here")},
      {"too large", testkit::HttpReply{.generatedSize = 2097153}},
      {"bad signature", testkit::HttpReply::text(200, metadata + " ")},
      {"another host", testkit::HttpReply::redirect(302, "https://localhost:" + port + "/stable/metadata.json")},
      {"plain http", testkit::HttpReply::redirect(302, "http://127.0.0.1:" + port + "/stable/metadata.json")},
  };
  for (const auto& f : failures) {
    // Only the metadata route is re-registered. Its signature stays the one made for the original
    // metadata.
    feed.handle("GET", "/stable/metadata.json", f.metadataReply);
    Answer a = call("POST", "/v1/check");
    EXPECT_EQ(a.status, 502) << f.name;
    EXPECT_EQ(a.body, checkFailed) << f.name;
  }
  // A failed check leaves the last good result.
  EXPECT_EQ(call("GET", "/v1/status").body, ok.body);
}

}  // namespace
}  // namespace vx::updatertest
