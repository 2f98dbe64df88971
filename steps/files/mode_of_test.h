// The permission bits of a file, for the tests of this folder.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

namespace vx::steps::files {

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace vx::steps::files
