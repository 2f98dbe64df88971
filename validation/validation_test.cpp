/*
 * Table-driven tests fix the exact results and messages of the three checks. The directory check
 * is tested with real files, a symlink and a temporary change of working directory.
 */
#include "validation/validation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx::validation {
namespace {

TEST(EnvironmentName, FollowsTheShellRule) {
  for (std::string_view name : {"A", "_", "PATH", "db_Port_2", "_1"}) EXPECT_FALSE(environmentName(name)) << name;
  // The empty name is rejected too, and a trailing newline shows escaped inside the quoted name.
  const struct {
    std::string_view name;
    std::string_view want;
  } bad[] = {
      {"", "environment variable name \"\" is invalid"},
      {"1A", "environment variable name \"1A\" is invalid"},
      {"A-B", "environment variable name \"A-B\" is invalid"},
      {"A B", "environment variable name \"A B\" is invalid"},
      {"A=1", "environment variable name \"A=1\" is invalid"},
      {"Ä", "environment variable name \"Ä\" is invalid"},
      {"A\n", "environment variable name \"A\\n\" is invalid"},
  };
  for (const auto& c : bad) EXPECT_EQ(environmentName(c.name).message(), c.want);
}

TEST(Port, AcceptsDecimalNumbersInRange) {
  // Signs, leading zeros and surrounding white space are accepted, so "0080" gives 80 and "
  // 8443\n" gives 8443.
  const struct {
    std::string_view text;
    int want;
  } cases[] = {{"1", 1}, {"65535", 65535}, {" 8443\n", 8443}, {"+80", 80}, {"0080", 80}};
  for (const auto& c : cases) {
    auto got = port(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want);
  }
  // Every rejection shares one message, including text too large for any integer type.
  for (std::string_view text : {"", " ", "0", "65536", "-1", "-0", "8 0", "80a", "0x50", "1e3", "+", "99999999999999999999"}) {
    auto got = port(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), "port must be a number from 1 to 65535");
  }
}

TEST(ExistingDirectory, ReturnsTheCleanAbsolutePath) {
  testkit::TempDir dir;
  dir.write("root/sub/file", "x");
  ASSERT_EQ(::symlink(dir.join("root").c_str(), dir.join("link").c_str()), 0);

  // Doubled slashes, "." parts and the trailing slash are dropped, so dir + "//root/./sub/" gives
  // dir/root/sub.
  auto got = existingDirectory("install root", dir.path() + "//root/./sub/");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir.join("root/sub"));

  // The link name is kept in the result, not replaced by its target.
  got = existingDirectory("install root", dir.join("link"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir.join("link"));

  // The working directory is restored before the assertions, since a failing ASSERT returns early
  // and would leave it changed for later tests.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.join("root").c_str()), 0);
  got = existingDirectory("", "sub/../sub");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir.join("root/sub"));
}

TEST(ExistingDirectory, NamesTheLabelInFailures) {
  testkit::TempDir dir;
  const std::string file = dir.write("file", "x");
  const std::string missing = dir.join("missing");
  // An empty label becomes "directory", and messages show the cleaned path, so dir/./file is
  // reported as dir/file.
  const struct {
    std::string_view label;
    std::string path;
    std::string want;
  } cases[] = {
      {"install root", missing, "inspect install root: stat " + missing + ": no such file or directory"},
      {"install root", file, "install root is not a directory: " + file},
      {"", dir.join("./file"), "directory is not a directory: " + file},
  };
  for (const auto& c : cases) {
    auto got = existingDirectory(c.label, c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vx::validation
