// Managed installs end to end: the built installers install, update, resume
// and roll back a product host whose fixed paths live in a private mount
// namespace, against a fake docker and systemctl, real HTTP services on
// 127.0.0.1 and the real update service, which the fake systemctl starts
// from the installed files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "protocol/digest.h"
#include "steps/updater/bootstrap.h"
#include "tests/managed/sandbox.h"
#include "tests/testkit/fake_bin.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/temp_dir.h"

// The test's own environment, from which Process builds each child's environment.
extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string kInstaller = VX_BIN_DIR "/vexidor-installer";          // v1.2.6
const std::string kNextInstaller = VX_TESTS_DIR "/vexidor-installer-next";  // v1.3.0
// Copied into every delivery as bin/vexidor-updater, so the same binary serves both versions and
// only its installed path tells them apart.
const std::string kKelvane = VX_BIN_DIR "/kelvane";
// docker() puts --host and this socket before the arguments of every fake docker rule.
const std::string kSocket = "unix:///var/run/docker.sock";
const std::string kJournal = "/var/lib/vexidor-installer/operation.json";
const std::string kUpdaterSocket = "/run/vexidor-updater/updater.sock";
// Written by the restart script; serviceRunsFrom and ~Host read it to find the service's pid.
const std::string kPidFile = "/run/managed-test-kelvane.pid";
const std::string kInProgress =
    "Ошибка: UPDATE_OPERATION_IN_PROGRESS: another installer or updater operation is running\n";

// The steps of an update, in plan order.
const std::vector<std::string> kUpdateSteps = {
    "stage-managed-release", "require-linux",  "require-architecture", "require-commands",
    "check-docker",          "prepare-environment", "validate-compose", "acquire-images",
    "apply-services",        "health",         "activate-managed-release"};

// RFC 8032's first test key: the service only needs a valid Ed25519 key.
const char* const kPublicKey =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

// The update service's configuration as a release ships it.
std::string updaterConfig(const std::string& version) {
  // manual_update_command ends with the version, so each delivery's config differs and tests can
  // tell which one was installed.
  return R"({
  "product_id": "vexidor",
  "socket_path": "/run/vexidor-updater/updater.sock",
  "state_dir": "/var/lib/vexidor-updater",
  "install_root": "/opt/vexidor",
  "config_dir": "/etc/vexidor",
  "public_key_path": "/etc/vexidor-updater/release-public-key.pem",
  "latest_url": "https://updates.example.invalid/vexidor/stable/metadata.json",
  "offline_bundle_name": "vexidor-{version}-offline.tar",
  "deploy_archive_name": "vexidor-{version}-deploy.zip",
  "operation_lock_path": "/run/vexidor-installer.lock",
  "manual_update_command": "sudo ./vexidor-installer --operation update # )" +
         version + R"(",
  "managed_environment": {"VEXIDOR_MANAGED_INSTALL": "1"},
  "installer": {
    "path": "bin/vexidor-installer",
    "protocol_version": 1,
    "apply_args": ["--operation", "apply", "--yes", "--no-tui"]
  }
}
)";
}

// Kills the service whose pid the fake systemctl recorded, then restarts it
// from the installed unit's command line.
const char* const kRestartScript =
    "#!/bin/sh\n"
    "pidfile=/run/managed-test-kelvane.pid\n"
    "if [ -s \"$pidfile\" ]; then kill -KILL \"$(cat \"$pidfile\")\" 2>/dev/null; fi\n"
    "KELVANE_CONFIG=/etc/vexidor-updater/config-v2.json /opt/vexidor/updater/current/vexidor-updater "
    ">>/run/managed-test-kelvane.log 2>&1 &\n"
    "echo $! > \"$pidfile.tmp\" && mv \"$pidfile.tmp\" \"$pidfile\"\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, which callers read as no pid or no
  // journal.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path or one that is not a symlink gives
  // an empty string.
  return fs::read_symlink(path, ec).string();
}

void setValue(const std::string& path, const std::string& key, const std::string& value) {
  const std::string text = readText(path);
  // Rewrites every KEY= line at the start of the text or after a newline and keeps all other
  // lines; for example, SERVER_PORT=1 becomes SERVER_PORT=41234 when the api server listens on
  // 41234.
  writeText(path, std::regex_replace(text, std::regex("(^|\n)" + key + "=[^\n]*"), "$1" + key + "=" + value));
}

// Polls `done` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& done) {
  // Checks every 20ms for up to 90s, then once more after the limit, so a condition that turned
  // true at the very end still counts.
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// An installer run as its own process, with both output streams in files.
class Process {
 public:
  // The out and err files are named by a counter shared by every Process (out-0 and out-0.err,
  // then out-1), so runs in one work directory never share files.
  Process(const std::string& dir, std::vector<std::string> argv, const std::vector<std::string>& env, int fd3 = -1)
      : outPath_(dir + "/out-" + std::to_string(counter()++)), errPath_(outPath_ + ".err") {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Lock, digest, managed-mode and Docker host variables from the outer environment are
      // dropped, so only the env passed in can set them.
      bool dropped = name == "PRODUCT_INSTALLER_LOCK_FD" || name == "PRODUCT_UPDATE_RELEASE_DIGEST" ||
                     name == "VEXIDOR_MANAGED_INSTALL" || name == "DOCKER_HOST";
      // A name that env redefines is also dropped, so env entries replace inherited ones instead
      // of appearing twice.
      for (const auto& added : env) dropped = dropped || added.substr(0, added.find('=')) == name;
      if (!dropped) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    // args and envp point into the by-value argv and into entries, which both outlive posix_spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is the null device, so nothing waits for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // adddup2 makes fd3 the child's descriptor 3 without close-on-exec, so a lock opened with
    // O_CLOEXEC still reaches the installer.
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << argv[0];
  }
  // A child still running when the object dies is killed and reaped, so no test leaves it behind.
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  Result wait() {
    Result r;
    int status = 0;
    // waitpid is retried only on EINTR; clearing pid_ afterwards keeps a second wait or the
    // destructor from waiting again.
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A run ended by SIGKILL reports 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readText(outPath_);
    r.err = readText(errPath_);
    return r;
  }
  // Only sends the signal; wait() must follow to reap the child and collect its output.
  void kill() const { ::kill(pid_, SIGKILL); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// How the product's HTTP endpoints answer.
enum class Health { healthy, hanging, failing };

// The test's host: two deliveries, the fakes, the product's HTTP services
// and the update service the fakes start.
struct Host {
  testkit::TempDir work;
  testkit::FakeBin fakes{work};
  // rudoVO answers readiness according to health, api answers liveness and web answers its root
  // page; makeDelivery writes their ports into each delivery's env examples.
  testkit::HttpServer rudoVO, api, web;
  // Read by the readiness handler and set by tests between and during runs, hence atomic.
  std::atomic<Health> health{Health::healthy};
  // Consulted only in failing mode, where readiness answers 200 once it returns true.
  std::function<bool()> recovered = [] { return false; };
  // Becomes true after start has added the catch-all rules once.
  bool rulesComplete = false;
  std::string current = work.join("delivery-v1.2.6");
  std::string next = work.join("delivery-v1.3.0");

  Host() {
    rudoVO.handle("GET", "/api/v1/readiness", [this](const testkit::HttpRequest&) {
      switch (health.load()) {
        case Health::healthy:
          return testkit::HttpReply::text(200, "ready");
        case Health::hanging:
          // A reply that never comes keeps the health step in progress, so a run stays there until
          // it is killed.
          return testkit::HttpReply{.hang = true};
        case Health::failing:
          return testkit::HttpReply::text(recovered() ? 200 : 503, "");
      }
      return testkit::HttpReply::text(500, "");
    });
    api.handle("GET", "/api/v1/liveness", testkit::HttpReply::text(200, "ok"));
    web.handle("GET", "/", testkit::HttpReply::text(200, "<!doctype html>"));
    makeDelivery(current, "v1.2.6", kInstaller);
    makeDelivery(next, "v1.3.0", kNextInstaller);

    fakes.add("docker").add("systemctl").add("systemd-run");
    docker({"info", "--format", "{{.ServerVersion}}"}, "27.3.1\n");
    docker({"version", "--format", "{{.Server.Version}}"}, "27.3.1\n");
    docker({"compose", "version", "--short"}, "2.29.7\n");
    // The trailing "*" matches the script given to sh -ec, just as the ten placeholders in
    // compose() match the options before the action.
    compose({"exec", "-T", "vuln-postgres", "sh", "-ec", "*"}, "");
    // Compose reports rudoVO's port as the product port, so readiness probes reach the test
    // server.
    compose({"port", "vuln-api", "8081"}, "0.0.0.0:" + std::to_string(rudoVO.port()) + "\n");
    const std::string script = work.write("restart-kelvane.sh", kRestartScript, 0755);
    // Each restart of the update service runs the script. It kills the pid it recorded, starts the
    // installed binary in the background and writes the new pid through a .tmp file and mv, so
    // readers never see a partial pid.
    fakes.rule({.program = "systemctl",
                .args = std::vector<std::string>{"restart", "vexidor-updater.service"},
                .spawn = {"/bin/sh", script}});
  }

  ~Host() {
    // The update service and everything our fakes left behind, by pid.
    const std::string pid = readText(kPidFile);
    // Kills the update service first; its pid file outlives the fakes that started it.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    // As the subreaper, this process is the parent of whatever they started.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readText(entry.path().string() + "/stat");
      // In /proc/<pid>/stat the command name is in parentheses and may itself hold spaces or ')',
      // so fields are read after the last ')'. For "123 (sh) S 456 ...", end + 2 starts at "S",
      // giving state S and parent 456.
      const size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      std::istringstream fields(stat.substr(end + 2));
      std::string state;
      long parent = 0;
      fields >> state >> parent;
      // Zombies are skipped, since they are already dead and only need reaping below.
      if (parent == ::getpid() && state != "Z") ::kill(std::stoi(name), SIGKILL);
    }
    // Reaps exited children one per poll and stops as soon as waitpid finds none ready or no child
    // at all.
    eventually([] {
      int status = 0;
      return ::waitpid(-1, &status, WNOHANG) <= 0;
    });
  }

  void makeDelivery(const std::string& root, const std::string& version, const std::string& installer) {
    fs::copy(VX_SOURCE_DIR "/examples/delivery", root, fs::copy_options::recursive);
    // Every v1.2.6 in release.json becomes the delivery's version, so the two deliveries have
    // different release.json files and therefore different identities.
    writeText(root + "/release.json", std::regex_replace(readText(root + "/release.json"),
                                                         std::regex("v1\\.2\\.6"), version));
    setValue(root + "/config/server.env.example", "SERVER_PORT", std::to_string(api.port()));
    setValue(root + "/config/client.env.example", "VEXIDOR_CLIENT_HTTP_PORT", std::to_string(web.port()));
    setValue(root + "/config/rudovo.env.example", "VULN_API_PORT", std::to_string(rudoVO.port()));
    writeText(root + "/updater/config.json", updaterConfig(version));
    writeText(root + "/updater/release-public-key.pem", kPublicKey);
    fs::create_directories(root + "/bin");
    fs::copy_file(installer, root + "/bin/vexidor-installer");
    // Both installer names get the same binary.
    fs::copy_file(installer, root + "/bin/vexidor-installer-v2");
    fs::copy_file(kKelvane, root + "/bin/vexidor-updater");
  }

  // fromCall is handed to the rule unchanged; EarlyFailureTriggersNoRollback uses it to let the
  // install's Compose checks pass and fail the update's.
  void docker(std::vector<std::string> args, std::string out, int exit = 0, int fromCall = 0) {
    args.insert(args.begin(), {"--host", kSocket});
    fakes.rule({.program = "docker", .args = args, .fromCall = fromCall, .stdoutText = std::move(out),
                .exitCode = exit});
  }
  void compose(const std::vector<std::string>& action, std::string out, int exit = 0, int fromCall = 0) {
    std::vector<std::string> args{"compose"};
    // Ten "*" entries match whatever ten arguments come before the action.
    args.insert(args.end(), 10, "*");
    args.insert(args.end(), action.begin(), action.end());
    docker(args, std::move(out), exit, fromCall);
  }

  std::vector<std::string> options(const std::string& root, const std::string& operation) const {
    std::vector<std::string> out = {"--operation", operation, "--yes",    "--no-tui",
                                    "--no-pull",   "--root",  root,       "--timeout", "3s"};
    // Only install gets a --set for SERVER_PUBLIC_HOST; the other operations get the same fixed
    // options with a 3s timeout.
    if (operation == "install") out.insert(out.end(), {"--set", "SERVER_PUBLIC_HOST=10.0.0.5"});
    return out;
  }

  std::unique_ptr<Process> start(const std::string& root, const std::string& operation,
                                 std::vector<std::string> env = {}, int fd3 = -1) {
    if (!rulesComplete) {
      // Every other command succeeds silently.
      fakes.rule({.program = "docker", .args = std::vector<std::string>{}, .prefix = true});
      fakes.rule({.program = "systemctl", .args = std::vector<std::string>{}, .prefix = true});
      rulesComplete = true;
    }
    std::vector<std::string> argv{root + "/bin/vexidor-installer"};
    for (const auto& o : options(root, operation)) argv.push_back(o);
    env.push_back("PATH=" + fakes.pathEnv());
    // PATH leads to the fakes, and LANG fixes the locale the installer runs with.
    env.push_back("LANG=C.UTF-8");
    return std::make_unique<Process>(work.path(), argv, env, fd3);
  }
  Result run(const std::string& root, const std::string& operation, std::vector<std::string> env = {},
             int fd3 = -1) {
    // The Process is destroyed right after wait, with nothing left to kill.
    return start(root, operation, std::move(env), fd3)->wait();
  }

  // The update service answers and runs from `binary`.
  bool serviceRunsFrom(const std::string& binary) const {
    // The pid file must name a process whose /proc/<pid>/exe is binary, and the status socket must
    // answer 2xx within 1s; both are retried by eventually for up to 90s.
    return eventually([&] {
      const std::string pid = readText(kPidFile);
      return !pid.empty() && readLink("/proc/" + std::to_string(std::stoi(pid)) + "/exe") == binary &&
             steps::updater::waitForStatus(Context::background(), kUpdaterSocket, 1s, 10ms).ok();
    });
  }

  std::vector<std::string> callLines(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& call : fakes.calls()) {
      // Keeps the order in which fakes.calls() lists them, which the tests compare against.
      if (call.program == program) out.push_back(call.line());
    }
    return out;
  }

  void install() {
    Result r = run(current, "install");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Install starts the updater from its protocol-3 release directory.
    ASSERT_TRUE(serviceRunsFrom("/opt/vexidor/updater/releases/protocol-3/vexidor-updater"));
  }
};

std::string identityOf(const std::string& root, const std::string& version) {
  // For example "v1.3.0:<hex digest of release.json>:", with nothing after the last colon.
  return version + ":" + protocol::fileSHA256(root + "/release.json").value() + ":";
}

// The journal's documented file form.
std::string journalText(const std::string& identity, const std::string& state, const std::string& currentStep,
                        const std::vector<std::string>& completed, int attempts, const std::string& updatedAt) {
  // Builds the exact text the tests compare byte for byte, key order and indentation included;
  // current_step and completed_steps are left out when empty, as in a completed journal.
  std::string text = "{\n  \"schema_version\": 1,\n  \"product\": \"Vexidor\",\n  \"version\": \"v1.3.0\",\n"
                     "  \"operation\": \"update\",\n  \"identity\": \"" +
                     identity + "\",\n  \"previous_release\": \"/opt/vexidor/releases/v1.2.6\",\n  \"state\": \"" +
                     state + "\",\n";
  if (!currentStep.empty()) text += "  \"current_step\": \"" + currentStep + "\",\n";
  if (!completed.empty()) {
    text += "  \"completed_steps\": [\n";
    for (size_t i = 0; i < completed.size(); ++i) {
      text += "    \"" + completed[i] + "\"" + (i + 1 < completed.size() ? ",\n" : "\n");
    }
    text += "  ],\n";
  }
  return text + "  \"attempts\": " + std::to_string(attempts) + ",\n  \"updated_at\": \"" + updatedAt + "\"\n}\n";
}

// The journal on disk with its time stamp checked and taken over.
std::string journalOnDisk(std::string* updatedAt) {
  const std::string text = readText(kJournal);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("\"updated_at\": \"([^\"]*)\""))) << text;
  *updatedAt = m.size() > 1 ? m[1].str() : "";
  // A UTC time in seconds with an optional fraction whose last digit is not 0.
  EXPECT_TRUE(std::regex_match(*updatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")))
      << *updatedAt;
  return text;
}

std::vector<std::string> stepsBefore(const std::string& id) {
  std::vector<std::string> out;
  // stepsBefore("health") gives the first nine steps, stage-managed-release through
  // apply-services; an unknown id gives all eleven.
  for (const auto& step : kUpdateSteps) {
    if (step == id) break;
    out.push_back(step);
  }
  return out;
}

TEST(ManagedInstall, RegistersTheUpdateService) {
  // Everything below writes to /opt, /etc and /run, so the body runs only when the sandbox is
  // entered.
  if (!managedtest::enterSandbox()) return;
  Host host;
  ASSERT_NO_FATAL_FAILURE(host.install());
  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.2.6");
  EXPECT_EQ(readLink("/opt/vexidor/updater/current"), "/opt/vexidor/updater/releases/protocol-3");
  const std::string release = "/opt/vexidor/releases/v1.2.6";
  for (const char* name : {"server.env", "client.env", "rudovo.env"}) {
    EXPECT_EQ(readLink(release + "/config/" + name), std::string("/etc/vexidor/") + name);
    struct stat st {};
    ASSERT_EQ(::stat((std::string("/etc/vexidor/") + name).c_str(), &st), 0) << name;
    // The live env files under /etc must be readable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  for (const char* name : {"vexidor-installer", "vexidor-installer-v2", "vexidor-updater"}) {
    EXPECT_TRUE(pathExists(release + "/bin/" + name)) << name;
  }
  EXPECT_EQ(readText("/etc/vexidor-updater/config-v2.json"), updaterConfig("v1.2.6"));
  EXPECT_EQ(readText("/etc/vexidor-updater/release-public-key.pem"), kPublicKey);
  EXPECT_EQ(readText("/etc/systemd/system/vexidor-updater.service"),
            readText(host.current + "/updater/vexidor-updater.service"));
  // Install makes exactly these three systemctl calls, in this order.
  EXPECT_EQ(host.callLines("systemctl"),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable vexidor-updater.service",
                                      "systemctl restart vexidor-updater.service"}));
  // An install keeps no journal.
  EXPECT_FALSE(pathExists(kJournal));
}

TEST(ManagedUpdate, InterruptedUpdateResumesAndActivates) {
  if (!managedtest::enterSandbox()) return;
  Host host;
  ASSERT_NO_FATAL_FAILURE(host.install());
  const std::string identity = identityOf(host.next, "v1.3.0");

  // The update stops in its health check, holding the operation lock.
  host.health = Health::hanging;
  const size_t probes = host.rudoVO.requests().size();
  std::unique_ptr<Process> first = host.start(host.next, "update");
  // A new readiness request means the health step has begun while the first run holds the lock.
  ASSERT_TRUE(eventually([&] { return host.rudoVO.requests().size() > probes; }));

  // A second run started meanwhile is refused at the lock and prints nothing to stdout.
  Result second = host.run(host.next, "update");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, kInProgress);
  EXPECT_EQ(second.out, "");

  std::string stamp;
  std::string text = journalOnDisk(&stamp);
  // One attempt so far, stopped in health, with the nine earlier steps recorded as complete.
  EXPECT_EQ(text, journalText(identity, "running", "health", stepsBefore("health"), 1, stamp));

  first->kill();
  Result killed = first->wait();
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  // A run killed in health leaves the current link on the old release.
  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.2.6");

  // Leftovers of replacements cut short never block the next attempt.
  writeText("/opt/vexidor/current.new", "stray");
  ASSERT_EQ(::symlink("/nowhere", "/opt/vexidor/updater/current.new"), 0);
  writeText("/etc/vexidor-updater/config-v2.json.new", "stray");
  fs::create_directories("/opt/vexidor/updater/releases/v1.3.0");
  writeText("/opt/vexidor/updater/releases/v1.3.0/vexidor-updater.new", "stray");

  host.health = Health::healthy;
  const size_t restartsBefore = host.callLines("systemctl").size();
  // The resumed run skips every step the journal lists as complete and runs health again.
  Result resumed = host.run(host.next, "update");
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(resumed.err, "");
  std::string skipped;
  // One skip line per step before health, nine in all.
  for (const auto& id : stepsBefore("health")) skipped += "Стадия " + id + " уже завершена, пропускаем\n";
  {
    std::string onlySkips;
    std::istringstream lines(resumed.out);
    for (std::string line; std::getline(lines, line);) {
      // Only stage lines are compared, so other output of the run does not matter.
      if (line.starts_with("Стадия ")) onlySkips += line + "\n";
    }
    EXPECT_EQ(onlySkips, skipped);
  }
  EXPECT_THAT(resumed.out, HasSubstr("Все HTTP-сервисы готовы\n"));

  text = journalOnDisk(&stamp);
  // The second attempt completes: all eleven steps are done and current_step is gone.
  EXPECT_EQ(text, journalText(identity, "completed", "", kUpdateSteps, 2, stamp));

  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.3.0");
  EXPECT_EQ(readLink("/opt/vexidor/updater/current"), "/opt/vexidor/updater/releases/v1.3.0");
  EXPECT_EQ(readText("/opt/vexidor/updater/releases/v1.3.0/vexidor-updater"), readText(kKelvane));
  EXPECT_EQ(readText("/etc/vexidor-updater/config-v2.json"), updaterConfig("v1.3.0"));
  for (const char* stray : {"/opt/vexidor/current.new", "/opt/vexidor/updater/current.new",
                            "/etc/vexidor-updater/config-v2.json.new",
                            "/opt/vexidor/updater/releases/v1.3.0/vexidor-updater.new"}) {
    EXPECT_FALSE(pathExists(stray)) << stray;
  }
  // The previous release stays.
  EXPECT_TRUE(pathExists("/opt/vexidor/releases/v1.2.6/release.json"));
  const std::vector<std::string> systemctl = host.callLines("systemctl");
  // Only the systemctl calls of the resumed run: daemon-reload, enable, then restart.
  EXPECT_EQ(std::vector<std::string>(systemctl.begin() + static_cast<long>(restartsBefore), systemctl.end()),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable vexidor-updater.service",
                                      "systemctl restart vexidor-updater.service"}));
  EXPECT_TRUE(host.serviceRunsFrom("/opt/vexidor/updater/releases/v1.3.0/vexidor-updater"));

  // The same update again is a finished operation: nothing runs.
  const std::string before = readText(kJournal);
  // The journal already shows this identity as completed, so the run exits 0 and leaves the
  // journal byte for byte as it was.
  Result again = host.run(host.next, "update");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readText(kJournal), before);
}

TEST(ManagedUpdate, UnderTheServiceLockNoRestart) {
  if (!managedtest::enterSandbox()) return;
  Host host;
  ASSERT_NO_FATAL_FAILURE(host.install());
  // The update service hands its locked descriptor down.
  UniqueFd lock(::open("/run/vexidor-installer.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const size_t systemctlBefore = host.callLines("systemctl").size();
  // The lock opened with O_CLOEXEC still reaches the installer as descriptor 3.
  Result r = host.run(host.next, "update", {"PRODUCT_INSTALLER_LOCK_FD=3"}, lock.get());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nUpdater будет перезапущен systemd после завершения автоматической операции\n"));
  // Under the service's lock the update makes no systemctl call at all.
  EXPECT_EQ(host.callLines("systemctl").size(), systemctlBefore);
  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.3.0");
  EXPECT_EQ(readLink("/opt/vexidor/updater/current"), "/opt/vexidor/updater/releases/v1.3.0");
  EXPECT_EQ(readText("/etc/vexidor-updater/config-v2.json"), updaterConfig("v1.3.0"));
  // The unit stays that of the install until the service replaces it.
  EXPECT_TRUE(host.serviceRunsFrom("/opt/vexidor/updater/releases/protocol-3/vexidor-updater"));
}

TEST(ManagedUpdate, HealthFailureRestartsThePreviousRelease) {
  if (!managedtest::enterSandbox()) return;
  Host host;
  ASSERT_NO_FATAL_FAILURE(host.install());
  // The product answers again once the previous release was started anew.
  host.recovered = [&host] {
    for (const auto& call : host.fakes.calls()) {
      // The product counts as recovered once the database and API services of a release were
      // brought up again.
      if (call.line().ends_with(" up -d vuln-postgres vuln-api")) return true;
    }
    return false;
  };
  host.health = Health::failing;
  Result r = host.run(host.next, "update");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, StartsWith("Ошибка: run step \"health\": "));
  EXPECT_THAT(r.err, Not(HasSubstr("operation recovery failed")));

  std::vector<std::string> restarts;
  for (const auto& call : host.fakes.calls()) {
    const std::string line = call.line();
    if (line.ends_with(" up -d vuln-postgres vuln-api") || line.ends_with(" up -d")) {
      // Each up -d call is recorded as its directory plus the call's tail from " up -d", e.g.
      // "/opt/vexidor/releases/v1.2.6: up -d".
      restarts.push_back(call.cwd + ":" + line.substr(line.rfind(" up -d")));
    }
  }
  // Both restarts run in the previous release's directory: the two services first, then the whole
  // stack.
  EXPECT_EQ(restarts, (std::vector<std::string>{"/opt/vexidor/releases/v1.2.6: up -d vuln-postgres vuln-api",
                                                "/opt/vexidor/releases/v1.2.6: up -d"}));
  // A rolled-back update leaves no journal behind.
  EXPECT_FALSE(pathExists(kJournal));
  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.2.6");
  EXPECT_EQ(readLink("/opt/vexidor/updater/current"), "/opt/vexidor/updater/releases/protocol-3");
}

TEST(ManagedUpdate, EarlyFailureTriggersNoRollback) {
  if (!managedtest::enterSandbox()) return;
  Host host;
  // Both Compose checks of the install pass; the update's first one fails.
  host.compose({"config", "--quiet"}, "", 1, 3);
  ASSERT_NO_FATAL_FAILURE(host.install());
  Result r = host.run(host.next, "update");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, StartsWith("Ошибка: run step \"validate-compose\": validate main Compose stack: "));
  for (const auto& call : host.fakes.calls()) {
    // No call brings services up again, so a failure before apply-services leaves the running
    // release alone.
    EXPECT_THAT(call.line(), Not(HasSubstr(" up -d vuln-postgres vuln-api"))) << call.cwd;
  }
  std::string stamp;
  const std::string text = journalOnDisk(&stamp);
  // The failed journal keeps validate-compose as its current step, with only the steps before it
  // complete.
  EXPECT_EQ(text, journalText(identityOf(host.next, "v1.3.0"), "failed", "validate-compose",
                              stepsBefore("validate-compose"), 1, stamp));
  EXPECT_EQ(readLink("/opt/vexidor/current"), "/opt/vexidor/releases/v1.2.6");
  EXPECT_EQ(readLink("/opt/vexidor/updater/current"), "/opt/vexidor/updater/releases/protocol-3");
}

TEST(ManagedUpdate, UnusableJournalOrLock) {
  if (!managedtest::enterSandbox()) return;
  Host host;
  // No install runs here: identityOf reads the delivery only, and every case must fail or finish
  // before any fake runs.
  const std::string identity = identityOf(host.next, "v1.3.0");
  auto journal = [&](const std::string& id, const std::string& state, int schema) {
    return "{\"schema_version\": " + std::to_string(schema) + ", \"product\": \"Vexidor\", \"version\": \"v1.3.0\", " +
           "\"operation\": \"update\", \"identity\": \"" + id + "\", \"state\": \"" + state +
           "\", \"attempts\": 1, \"updated_at\": \"2026-12-15T07:00:00Z\", \"extra\": true}\n";
  };
  struct Case {
    std::string journal;  // none when empty
    bool lockIsDirectory;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"{\"schema_version\": 1,", false, 1, "Ошибка: decode operation journal: json: unexpected end of JSON input\n"},
      {journal(identity, "running", 2), false, 1, "Ошибка: operation journal is invalid\n"},
      {journal("", "running", 1), false, 1, "Ошибка: operation journal is invalid\n"},
      {journal("v1.2.9:other:", "failed", 1), false, 1,
       "Ошибка: incomplete operation journal belongs to a different release\n"},
      {"", true, 1,
       "Ошибка: open installer operation lock: open /run/vexidor-installer.lock: is a directory\n"},
      // A lock file's content means nothing; a finished identical update is a no-op.
      {journal(identity, "completed", 1), false, 0, ""},
  };
  for (const Case& c : cases) {
    // Each case starts afresh: the lock is either a directory or a file with content.
    fs::remove_all(kJournal);
    fs::remove_all("/run/vexidor-installer.lock");
    if (c.lockIsDirectory) {
      fs::create_directories("/run/vexidor-installer.lock");
    } else {
      writeText("/run/vexidor-installer.lock", "garbage that is never read");
    }
    if (!c.journal.empty()) writeText(kJournal, c.journal);
    Result r = host.run(host.next, "update");
    EXPECT_EQ(r.status, c.status) << c.journal << r.out;
    EXPECT_EQ(r.err, c.err) << c.journal;
    // The journal stays exactly as written; where none was written, readText gives an empty
    // string.
    EXPECT_EQ(readText(kJournal), c.journal);
    // No fake command runs, so each of these checks comes before the first step.
    EXPECT_TRUE(host.fakes.calls().empty()) << c.journal;
  }
}

}  // namespace
}  // namespace vx
