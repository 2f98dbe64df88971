/*
 * Wraps another runner so each command runs as root. Before every command it asks id -u through
 * the wrapped runner, capturing the answer in a bounded writer that never reaches the caller. When
 * the trimmed answer is exactly "0" and was not cut short, the command runs unchanged and its
 * error returns as is. Otherwise the command runs as the sudo binary followed by -n, -- and the
 * original name and arguments.
 */
#include "steps/system/privileged_runner.h"

#include <string_view>

#include "core/text.h"

namespace vx::steps::system {

namespace {

// Keeps the start of what `id -u` prints; anything longer is not a uid.
class UidWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    // limit - text.size() cannot underflow because text never grows past limit. For example, with
    // 4090 bytes held, a 10-byte write keeps 6 bytes and sets truncated.
    if (data.size() > limit - text.size()) {
      truncated = true;
      data = data.substr(0, limit - text.size());
    }
    text.append(data);
    return {};
  }

  static constexpr size_t limit = 4096;
  std::string text;
  bool truncated = false;
};

}  // namespace

PrivilegedRunner::PrivilegedRunner(std::shared_ptr<command::Runner> runner, std::string sudoBinary)
    : runner_(runner ? std::move(runner) : std::make_shared<command::ExecRunner>()),
      sudoBinary_(sudoBinary.empty() ? "sudo" : std::move(sudoBinary)) {}

Error PrivilegedRunner::run(const Context& ctx, Writer& output, const command::Spec& spec) {
  command::Runner& target = *runner_;
  UidWriter uid;
  if (Error err = target.run(ctx, uid, command::Spec{.name = "id", .args = {"-u"}})) {
    return errorf("determine effective user: {}", err);
  }
  if (!uid.truncated && trimSpace(uid.text) == "0") return target.run(ctx, output, spec);

  // Copying spec keeps its dir and environment fields; only the name and args are replaced.
  command::Spec elevated = spec;
  elevated.name = sudoBinary_;
  elevated.args = {"-n", "--", spec.name};
  elevated.args.insert(elevated.args.end(), spec.args.begin(), spec.args.end());
  if (Error err = target.run(ctx, output, elevated)) {
    return errorf("run privileged command {}: {}", spec.name, err);
  }
  return {};
}

}  // namespace vx::steps::system
