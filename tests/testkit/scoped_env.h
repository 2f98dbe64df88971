// Environment variables of the test process changed for one scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::testkit {

// Sets and unsets variables; the destructor restores every one it touched
// to its earlier value (or absence), in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vx::testkit
