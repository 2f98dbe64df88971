// A command runner for tests of steps that change a host in a temporary
// directory: it runs the ordinary tools (install, cp, ln, mv, rm) for real,
// answers the programs named as stubbed (systemctl, docker) with success
// without running them, and records every command line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "command/command.h"

namespace vx::testkit {

class HostRunner final : public command::Runner {
 public:
  explicit HostRunner(std::vector<std::string> stubbed) : stubbed_(std::move(stubbed)) {}

  Error run(const Context& ctx, Writer& output, const command::Spec& spec) override {
    std::string line = spec.name;
    for (const auto& arg : spec.args) line += " " + arg;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    for (const auto& name : stubbed_) {
      if (spec.name == name) return {};
    }
    return exec_.run(ctx, output, spec);
  }

  // "name arg1 arg2 ...", one line per command, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines of one program only.
  std::vector<std::string> linesOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with(name + " ")) out.push_back(line);
    }
    return out;
  }

 private:
  const std::vector<std::string> stubbed_;
  command::ExecRunner exec_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vx::testkit
