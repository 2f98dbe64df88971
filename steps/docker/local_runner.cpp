#include "steps/docker/local_runner.h"

#include <utility>

namespace vx::steps::docker {

namespace {

const std::vector<std::string>& dockerVariables() {
  static const std::vector<std::string> names{"DOCKER_HOST", "DOCKER_CONTEXT"};
  return names;
}

}  // namespace

LocalRunner::LocalRunner(std::shared_ptr<command::Runner> base, std::vector<std::string> candidates)
    : base_(base ? std::move(base) : std::make_shared<command::ExecRunner>()),
      candidates_(std::move(candidates)) {}

std::shared_ptr<LocalRunner> newAutoHostRunner(std::shared_ptr<command::Runner> base,
                                               std::vector<std::string> candidates) {
  return std::make_shared<LocalRunner>(std::move(base), std::move(candidates));
}

Error LocalRunner::run(const Context& ctx, Writer& output, const command::Spec& spec) {
  // A path or another name may be a different tool; only "docker" is ours.
  if (spec.name != "docker") return base_->run(ctx, output, spec);

  command::Spec pinned = spec;
  pinned.args = {"--host", resolveHost(ctx)};
  pinned.args.insert(pinned.args.end(), spec.args.begin(), spec.args.end());
  pinned.unsetEnv.insert(pinned.unsetEnv.end(), dockerVariables().begin(), dockerVariables().end());
  return base_->run(ctx, output, pinned);
}

std::string LocalRunner::host() const {
  std::lock_guard lock(mu_);
  if (!host_.empty()) return host_;
  if (!candidates_.empty()) return candidates_.front();
  return kDefaultEndpoint;
}

void LocalRunner::setHost(std::string endpoint) {
  std::lock_guard lock(mu_);
  host_ = endpoint.empty() ? std::string(kDefaultEndpoint) : std::move(endpoint);
  candidates_.clear();
}

std::string LocalRunner::resolveHost(const Context& ctx) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (!host_.empty()) return host_;
    candidates = candidates_;
  }
  // Probes run unlocked: a slow socket must not hold up other commands.
  DiscardWriter discard;
  for (const std::string& candidate : candidates) {
    if (ctx.err()) break;
    command::Spec probe{
        .name = "docker",
        .args = {"--host", candidate, "info", "--format", "{{.ServerVersion}}"},
        .unsetEnv = dockerVariables(),
    };
    if (base_->run(ctx, discard, probe)) continue;
    std::lock_guard lock(mu_);
    // Whoever stored first wins, so concurrent callers agree.
    if (host_.empty()) host_ = candidate;
    return host_;
  }
  // Nothing answered: use the first choice and probe again next time.
  return candidates.empty() ? std::string(kDefaultEndpoint) : candidates.front();
}

}  // namespace vx::steps::docker
