/*
 * Unit tests for Config. They cover defaults, flag parsing followed by validation, every
 * validation error message, Docker host normalisation, and the override list helpers. Tests that
 * touch PRODUCT_UPDATE_OFFLINE_IMAGES set or clear it first, because defaultConfig reads it.
 */
#include "product/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/io.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

using namespace std::chrono_literals;

// Parses `args` into a fresh default configuration and validates it.
struct Parsed {
  Config config;
  Error parseErr;
  Error validateErr;
};

// validate runs only when flag parsing succeeded, so validateErr stays empty after a parse error.
Parsed parse(std::vector<std::string> args) {
  Parsed out{.config = defaultConfig()};
  StringWriter messages;
  FlagSet flags("installer", messages);
  out.config.configureFlags(flags);
  out.parseErr = flags.parse(args);
  if (!out.parseErr) out.validateErr = out.config.validate();
  return out;
}

TEST(Config, Defaults) {
  ::unsetenv("PRODUCT_UPDATE_OFFLINE_IMAGES");
  testkit::TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is switched to the temporary directory so that defaultConfig's getcwd
  // picks it up. It is restored before any assertion can end the test early.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Parsed p = parse({});
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(p.validateErr) << p.validateErr.message();
  char real[4096];
  // Root is compared with the resolved path, because validate stores the form existingDirectory
  // returns rather than the raw getcwd text.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(p.config.root, real);
  EXPECT_EQ(p.config.timeout, 5min);
  EXPECT_EQ(p.config.dockerHost, "auto");
  EXPECT_EQ(p.config.rudoVOSource, "auto");
  EXPECT_EQ(p.config.offlineImages, "");
  EXPECT_FALSE(p.config.noPull || p.config.devSkipUpdater || p.config.installDocker ||
               p.config.installSecurityPolicy || p.config.purge);
  EXPECT_EQ(p.config.osReleasePath, "/etc/os-release");
}

TEST(Config, OptionsWriteTheirFields) {
  testkit::TempDir dir;
  std::string dump = dir.join("dump");
  testkit::TempDir other;
  // Writing a file under "dump" creates that directory, since --rudovo-dump-dir must name an
  // existing directory.
  dir.write("dump/.keep", "");
  // The options also accept a single-dash spelling ("-dev-skip-updater"), and --set keeps
  // duplicates and values containing '=' in the given order.
  Parsed p = parse({"--root", other.path(), "--timeout=300s", "--docker-host", "/run/docker.sock", "-dev-skip-updater",
                    "--install-docker", "--rudovo-source", "file", "--rudovo-dump-dir", dump, "--set", "A=b=c",
                    "--set", "B=", "--set", "A=2"});
  ASSERT_FALSE(p.parseErr) << p.parseErr.message();
  ASSERT_FALSE(p.validateErr) << p.validateErr.message();
  EXPECT_EQ(p.config.timeout, 300s);
  EXPECT_EQ(p.config.dockerHost, "unix:///run/docker.sock");
  EXPECT_TRUE(p.config.devSkipUpdater);
  EXPECT_TRUE(p.config.installDocker);
  EXPECT_EQ(p.config.rudoVOSource, "file");
  EXPECT_EQ(p.config.rudoVODumpDir, dump);
  EXPECT_EQ(p.config.environmentSets, (std::vector<std::string>{"A=b=c", "B=", "A=2"}));
}

TEST(Config, OfflineImagesFromEnvironment) {
  testkit::TempDir dir;
  ::setenv("PRODUCT_UPDATE_OFFLINE_IMAGES", "/srv/images", 1);
  Parsed fromEnv = parse({"--root", dir.path()});
  Parsed fromFlag = parse({"--root", dir.path(), "--offline-images", "/srv/other"});
  Parsed withNoPull = parse({"--root", dir.path(), "--no-pull"});
  ::unsetenv("PRODUCT_UPDATE_OFFLINE_IMAGES");
  EXPECT_EQ(fromEnv.config.offlineImages, "/srv/images");
  EXPECT_EQ(fromFlag.config.offlineImages, "/srv/other");
  // The environment default alone is enough to trigger the --no-pull conflict.
  EXPECT_EQ(withNoPull.validateErr.message(), "--no-pull and --offline-images cannot be used together");
}

TEST(Config, ValidationFailures) {
  ::unsetenv("PRODUCT_UPDATE_OFFLINE_IMAGES");
  testkit::TempDir dir;
  std::string file = dir.write("file", "x");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--timeout", "0s"}, "timeout must be positive"},
      {{"--timeout", "-1m"}, "timeout must be positive"},
      {{"--no-pull", "--offline-images", "/srv/images"}, "--no-pull and --offline-images cannot be used together"},
      {{"--rudovo-source", "AUTO"}, "rudovo source must be auto, empty, file, or remote"},
      {{"--rudovo-source", " file"}, "rudovo source must be auto, empty, file, or remote"},
      {{"--rudovo-dump-dir", file}, "RudoVO dump directory is not a directory: " + file},
      {{"--set", "FOO"}, "invalid --set value: FOO"},
      {{"--set", "1A=x"}, "invalid --set value: 1A=x"},
      {{"--set", "OK=1", "--set", "=x"}, "invalid --set value: =x"},
      {{"--docker-host", "tcp://127.0.0.1:2375"},
       "--docker-host must be auto or a local unix:///path/to/docker.sock endpoint"},
  };
  for (const auto& c : cases) {
    // Each case is prefixed with a valid root, so the failure comes from the option under test.
    // The parse must succeed, so every expected message comes from validate.
    std::vector<std::string> args{"--root", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parsed p = parse(args);
    ASSERT_FALSE(p.parseErr) << p.parseErr.message();
    EXPECT_EQ(p.validateErr.message(), c.want) << c.args[0];
  }
  // A regular file passed as root fails the directory check before any other field is looked at.
  Parsed noRoot = parse({"--root", file});
  EXPECT_EQ(noRoot.validateErr.message(), "install root is not a directory: " + file);
}

TEST(Config, NormalizeDockerHost) {
  const struct {
    std::string in, want;
  } ok[] = {
      {"", "auto"},
      {"  auto ", "auto"},
      {"/var/run/docker.sock", "unix:///var/run/docker.sock"},
      {"  unix:///var/run//docker.sock  ", "unix:///var/run/docker.sock"},
      {"unix:///var/run/./docker.sock", "unix:///var/run/docker.sock"},
      {"/run/docker.sock", "unix:///run/docker.sock"},
      {"unix:///run/a%20b.sock", "unix:///run/a b.sock"},
  };
  for (const auto& c : ok) {
    auto got = normalizeDockerHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const std::string local = "--docker-host must be auto or a local unix:///path/to/docker.sock endpoint";
  const std::string path = "--docker-host must contain an absolute Unix socket path";
  const struct {
    std::string in, want;
  } bad[] = {
      {"unix://localhost/x.sock", local},
      {"unix://user@/x.sock", local},
      {"tcp://127.0.0.1:2375", local},
      {"UNIX-x:///x.sock", local},
      {"unix:///x.sock?timeout=1", local},
      {"unix:///x.sock#frag", local},
      {"unix:relative.sock", local},
      {"docker.sock", local},
      {"unix:///", path},
      {"unix:", path},
      {"unix:///..", path},
      {"unix:///a%00b", path},
      {"unix:///a%zz", R"(invalid --docker-host: parse "unix:///a%zz": invalid URL escape "%zz")"},
      {":x", R"(invalid --docker-host: parse ":x": missing protocol scheme)"},
      {"unix:///a\tb", R"(invalid --docker-host: parse "unix:///a\tb": net/url: invalid control character in URL)"},
  };
  for (const auto& c : bad) {
    auto got = normalizeDockerHost(c.in);
    // Streaming *got is safe only because ASSERT_FALSE evaluates it solely when the result
    // unexpectedly succeeded.
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(Config, EnvironmentOverrides) {
  Config config;
  // "NOEQ" has no '=' and the two "A" entries check that only the first is rewritten.
  config.environmentSets = {"A=1", "NOEQ", "B=2", "A=3"};
  EXPECT_TRUE(config.hasEnvironmentOverride("A"));
  EXPECT_FALSE(config.hasEnvironmentOverride("NOEQ"));
  EXPECT_FALSE(config.hasEnvironmentOverride("C"));
  config.setEnvironmentOverride("A", "x=y");
  config.setEnvironmentOverride("C", "");
  EXPECT_EQ(config.environmentSets, (std::vector<std::string>{"A=x=y", "NOEQ", "B=2", "A=3", "C="}));
}

TEST(Config, CurrentDockerHost) {
  Config config;
  config.dockerHost = "";
  EXPECT_EQ(config.currentDockerHost(), "auto");
  config.dockerHost = "unix:///run/docker.sock";
  EXPECT_EQ(config.currentDockerHost(), "unix:///run/docker.sock");
  // Once set, the callback wins over the stored dockerHost.
  config.selectedDockerHost = [] { return std::string("unix:///var/run/docker.sock"); };
  EXPECT_EQ(config.currentDockerHost(), "unix:///var/run/docker.sock");
}

}  // namespace
}  // namespace vx::product
