// A temporary directory that removes itself with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace vx::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string join(std::string_view name) const;
  // Writes a file below the directory (creating parents) and returns its path.
  std::string write(std::string_view name, std::string_view content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of a file; fails the current test when unreadable.
std::string readFile(const std::string& path);

}  // namespace vx::testkit
