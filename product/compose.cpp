#include "product/compose.h"

namespace vx::product {

Error ComposeStack::run(const Context& ctx, Writer& output, const std::vector<std::string>& action) const {
  command::Spec spec{.name = "docker", .args = args_, .dir = root_};
  spec.args.insert(spec.args.end(), action.begin(), action.end());
  if (Error err = runner_->run(ctx, output, spec)) return errorf("run Docker Compose: {}", err);
  return {};
}

namespace {

// Keeps the first `limit` bytes; the answers read through output() are a
// line or two, so anything beyond that is noise and is dropped.
class CappedWriter final : public Writer {
 public:
  explicit CappedWriter(size_t limit) : limit_(limit) {}
  Error write(std::string_view data) override {
    if (text_.size() < limit_) text_.append(data.substr(0, limit_ - text_.size()));
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  size_t limit_;
  std::string text_;
};

constexpr size_t kOutputLimit = 1 << 20;

}  // namespace

Result<std::string> ComposeStack::output(const Context& ctx, const std::vector<std::string>& action) const {
  CappedWriter buffer(kOutputLimit);
  if (Error err = run(ctx, buffer, action)) return fail(err);
  return buffer.text();
}

Stacks newStacks(std::shared_ptr<command::Runner> runner, const Paths& paths) {
  return Stacks{
      .main = ComposeStack(runner, paths.root,
                           {"compose", "--project-directory", paths.root, "--env-file", paths.releaseEnv,
                            "--env-file", paths.serverEnv, "--env-file", paths.clientEnv, "--file",
                            paths.mainCompose}),
      // The one-shot RudoVO services live behind the "maintenance" profile.
      .rudoVO = ComposeStack(runner, paths.root,
                             {"compose", "--project-directory", paths.root, "--env-file", paths.releaseEnv,
                              "--env-file", paths.rudoVOEnv, "--file", paths.vulnCompose, "--profile",
                              "maintenance"}),
  };
}

}  // namespace vx::product
