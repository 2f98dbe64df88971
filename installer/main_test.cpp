/*
 * Calls the installer's main function end to end with standard output and error sent to files, and
 * checks exit status and both outputs: protocol and version flags, utility commands, option
 * validation, run failures, lock contention and dry runs. oneStepProduct supplies a product whose
 * only step prints one line, so the expected output shows the runner's framing around it.
 */
#include "installer/main.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/testkit/temp_dir.h"

namespace vx::installer {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls main with standard output and error sent to files.
Outcome callMain(const Product& product, std::vector<std::string> args) {
  testkit::TempDir dir;
  const std::string outPath = dir.join("out");
  const std::string errPath = dir.join("err");
  UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd savedOut(::dup(1));
  UniqueFd savedErr(::dup(2));
  ::dup2(out.get(), 1);
  ::dup2(err.get(), 2);
  args.insert(args.begin(), "/opt/vexidor/vexidor-installer");
  const int status = main(product, args);
  ::dup2(savedOut.get(), 1);
  ::dup2(savedErr.get(), 2);
  return {status, testkit::readFile(outPath), testkit::readFile(errPath)};
}

// Protocol 1 by default; callers pass 0 or 3 to test the mapping and the range check.
Product oneStepProduct(int protocol = 1) {
  Product product;
  product.name = "P";
  product.version = "v9.9.9";
  product.protocolVersion = protocol;
  product.buildSteps = [](const Operation&) {
    return Result<StepList>(StepList{{"a", "Шаг", "Описание", [](const Context&, Writer& out) {
                                        return out.write("сделано\n");
                                      }}});
  };
  return product;
}

TEST(Main, VersionsAndProtocolErrors) {
  struct Case {
    const char* name;
    int protocol;
    std::vector<std::string> args;
    Outcome want;
  };
  const std::string badProtocol = "Ошибка: installer protocol version must be between 1 and 2\n";
  // Protocol 0 announces 2, --version beats --protocol-version, and protocol 3 fails with status 2
  // unless a utility command handles the line first, which then reports its own usage error.
  const Case cases[] = {
      {"protocol 0 means 2", 0, {"--protocol-version"}, {0, "2\n", ""}},
      {"version wins", 1, {"--protocol-version", "--version"}, {0, "v9.9.9\n", ""}},
      {"protocol 3 fails even --version", 3, {"--version"}, {2, "", badProtocol}},
      {"utility command still works",
       3,
       {"verify-offline-signature", "--key", "k"},
       {2, "", "verify offline signature: --key, --input and --signature are required\n"}},
  };
  for (const Case& c : cases) {
    Outcome got = callMain(oneStepProduct(c.protocol), c.args);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.out, c.want.out) << c.name;
    EXPECT_EQ(got.err, c.want.err) << c.name;
  }
}

TEST(Main, ValidationAndRun) {
  testkit::TempDir dir;
  const std::string lockPath = dir.join("installer.lock");
  Product product = oneStepProduct();
  product.lockPath = lockPath;
  Product invalid = product;
  invalid.validateOptions = [] { return Error::make("timeout must be positive"); };
  Product failing = product;
  failing.buildSteps = [](const Operation&) { return Result<StepList>(fail(Error::make("boom"))); };

  // A text-mode health run prints the numbered step title and then the step's own output, with
  // nothing on standard error.
  Outcome ok = callMain(product, {"--yes", "--no-tui", "--operation", "health"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "[1] Шаг\nсделано\n");
  EXPECT_EQ(ok.err, "");

  Outcome bad = callMain(invalid, {"--yes"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "Ошибка: timeout must be positive\n");

  // A failing step builder makes the run fail with status 1, its error wrapped with the builder's
  // prefix.
  Outcome broken = callMain(failing, {"--yes", "--no-tui"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Ошибка: build product install steps: boom\n");
}

TEST(Main, LockIsTakenExceptForDryRuns) {
  testkit::TempDir dir;
  Product product = oneStepProduct();
  product.lockPath = dir.join("installer.lock");
  // The test process holds the lock through its own open file, so main's separate open conflicts
  // with it.
  UniqueFd held(::open(product.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  Outcome locked = callMain(product, {"--yes", "--no-tui"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err,
            "Ошибка: UPDATE_OPERATION_IN_PROGRESS: another installer or updater operation is running\n");
  EXPECT_EQ(locked.out, "");

  // A dry run skips the lock and succeeds while it is held, printing the plan header and the step
  // with its description.
  Outcome dry = callMain(product, {"--dry-run", "--operation", "uninstall"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, "P v9.9.9 — операция uninstall\n1. Шаг — Описание\n");
}

}  // namespace
}  // namespace vx::installer
