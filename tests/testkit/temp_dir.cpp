/*
 * Creates a unique directory under the system temporary path, lets tests write files below it, and
 * deletes the whole tree in the destructor, ignoring any errors.
 */
#include "tests/testkit/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vx::testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of `tmpl`.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders that tests created removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped, so chmod never touches anything outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  const std::string path = join(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // This is a nonfatal check, so an unreadable file makes the test fail but still returns an empty
  // string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vx::testkit
