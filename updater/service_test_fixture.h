// A service in a temporary directory with a fresh release key, for the
// tests of the service core, its handlers and the feed check.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/io.h"
#include "core/json.h"
#include "release/openssl_signer.h"
#include "tests/testkit/temp_dir.h"
#include "updater/config.h"
#include "updater/config_test_cases.h"
#include "updater/log.h"
#include "updater/service.h"

namespace vx::updater::testing {

// Each test gets a temporary directory and a signer whose public key the config points at. Its
// hooks record exit codes instead of exiting, and the log goes to an in-memory writer until
// TearDown.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setLogOutput returns the writer it replaces; it is kept so TearDown can restore it.
    previousLog_ = &setLogOutput(log_);
    hooks.exitDelay = std::chrono::milliseconds(0);
    // Exits can be requested from the operation's thread, so exitMu_ guards the recorded list, and
    // exits() copies it under the same lock.
    hooks.exitProcess = [this](int code) {
      std::lock_guard lock(exitMu_);
      exits_.push_back(code);
    };
  }
  void TearDown() override { setLogOutput(*previousLog_); }

  // The configuration as a file would hold it; tests edit it before make().
  json::Object configJson() const {
    json::Object cfg = baseConfig(dir.path());
    cfg["public_key_path"] = signer.publicKeyPath();
    cfg["max_bundle_size"] = 1000;
    cfg["operation_lock_path"] = dir.join("operation.lock");
    return cfg;
  }

  // The edited JSON goes through the same decoding and validation path as a real config file. A
  // failure at either step is recorded as a test failure.
  Config config(const Edit& edit = {}) const {
    json::Object cfg = configJson();
    if (edit) edit(cfg);
    Result<ConfigFile> file = decodeConfig(json::encode(cfg));
    EXPECT_TRUE(file) << file.error().message();
    Result<Config> validated = validate(*file);
    EXPECT_TRUE(validated) << validated.error().message();
    return *validated;
  }

  // Returns null when creation fails, after recording the failure.
  std::unique_ptr<Service> make(const Edit& edit = {}) {
    Result<std::unique_ptr<Service>> service = Service::create(config(edit), hooks);
    EXPECT_TRUE(service) << service.error().message();
    return service ? std::move(*service) : nullptr;
  }

  // A release directory of `version` with its release.json.
  void writeRelease(const std::string& version, const std::string& product = "vexidor") {
    dir.write("opt/releases/" + version + "/release.json",
              R"({"schema_version":1,"product":")" + product + R"(","version":")" + version +
                  R"(","components":{"api":{"version":")" + version +
                  R"(","image":"r/api","digest":"sha256:)" + std::string(64, 'a') + R"(","ref":"r/api@sha256:)" +
                  std::string(64, 'a') + R"("}},"extra":true})");
  }

  // Makes a release of `version` the active one.
  void installRelease(const std::string& version, const std::string& product = "vexidor") {
    writeRelease(version, product);
    // Removing the old link first lets create_symlink succeed when a release is already active.
    std::filesystem::remove(dir.join("opt/current"));
    std::filesystem::create_symlink(dir.join("opt/releases/" + version), dir.join("opt/current"));
  }

  std::string statusFile() const { return testkit::readFile(dir.join("state/status.json")); }
  std::string logText() const { return log_.str(); }
  std::vector<int> exits() {
    std::lock_guard lock(exitMu_);
    return exits_;
  }

  testkit::TempDir dir;
  release::testing::OpensslSigner signer{dir};
  ServiceHooks hooks;

 private:
  StringWriter log_;
  Writer* previousLog_ = nullptr;
  std::mutex exitMu_;
  std::vector<int> exits_;
};

// The log records without their leading time stamps.
inline std::vector<std::string> logRecords(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // Drops everything up to and including the first space, which is the time stamp. A line with
    // no space stays whole, because npos + 1 wraps to 0.
    out.push_back(line.substr(line.find(' ') + 1));
    pos = end + 1;
  }
  return out;
}

}  // namespace vx::updater::testing
