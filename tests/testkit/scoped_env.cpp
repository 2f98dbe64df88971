/*
 * Records each variable's earlier value or absence before changing it, and writes all the records
 * back when the object is destroyed.
 */
#include "tests/testkit/scoped_env.h"

#include <cstdlib>

namespace vx::testkit {

ScopedEnv::~ScopedEnv() {
  // Restoring newest first matters when a name is changed twice: absent, then "a", then "b" ends
  // absent again.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

}  // namespace vx::testkit
