#include "steps/docker/command_output.h"

#include <cstddef>

#include "core/text.h"

namespace vx::steps::docker {

namespace {

// Keeps the head of what a command prints and drops the rest without
// failing the command: the answers we read are a line or two.
class HeadWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    if (data_.size() < kLimit) data_.append(data.substr(0, kLimit - data_.size()));
    return {};
  }
  const std::string& str() const { return data_; }

 private:
  static constexpr size_t kLimit = 64 * 1024;
  std::string data_;
};

}  // namespace

std::pair<std::string, Error> inspectOutput(const Context& ctx, command::Runner& runner,
                                            const std::string& name, std::vector<std::string> args) {
  HeadWriter out;
  Error err = runner.run(ctx, out, command::Spec{.name = name, .args = std::move(args)});
  return {std::string(trimSpace(out.str())), std::move(err)};
}

Result<std::string> commandOutput(const Context& ctx, command::Runner& runner, const std::string& name,
                                  std::vector<std::string> args) {
  auto [output, err] = inspectOutput(ctx, runner, name, std::move(args));
  if (err) return fail(std::move(err));
  return std::move(output);
}

}  // namespace vx::steps::docker
