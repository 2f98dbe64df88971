/*
 * Checks fileSHA256 against known digests and against the exact text of its open and read errors.
 */
#include "protocol/digest.h"

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx::protocol {
namespace {

TEST(FileSHA256, DigestsWholeFiles) {
  testkit::TempDir dir;
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string((1 << 20) + 1, 'a'), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
  };
  for (const auto& c : cases) {
    // The third case, (1 << 20) + 1 = 1048577 bytes, is four full 262144-byte chunks plus one
    // byte, so the loop does five data reads before end of file.
    auto got = fileSHA256(dir.write("file", c.content));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.content.size();
  }
}

TEST(FileSHA256, ReturnsOpenAndReadErrorsAsTheyAre) {
  testkit::TempDir dir;
  EXPECT_EQ(fileSHA256(dir.join("missing")).error().message(),
            "open " + dir.join("missing") + ": no such file or directory");
  // A directory opens read-only, but reading it fails with EISDIR, which takes the read error
  // path.
  EXPECT_EQ(fileSHA256(dir.path()).error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace vx::protocol
