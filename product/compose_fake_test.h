// A fake Docker for the product's tests: it answers Compose commands by
// their action and records them in a readable form.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/fake_runner.h"
#include "product/services.h"

namespace vx::product::testing {

struct Answer {
  std::string output;
  bool fail = false;
};

class ComposeFake {
 public:
  ComposeFake()
      : runner(std::make_shared<command::FakeRunner>(
            [this](const command::Spec& spec, Writer& out) { return answer(spec, out); })) {}

  // Answers for an action ("rudovo: port vuln-api 8081"), used in order; the
  // last one repeats. Unlisted actions succeed silently.
  void on(const std::string& action, std::vector<Answer> answers) { answers_[action] = std::move(answers); }

  // Every command so far: "main: up -d db", "rudovo: exec -T vuln-postgres
  // sh -ec <readiness>", or the plain command line for other programs.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const command::Spec& spec : runner->specs()) out.push_back(describe(spec));
    return out;
  }

  std::shared_ptr<command::FakeRunner> runner;

  static std::string describe(const command::Spec& spec) {
    std::string text;
    size_t first = 0;
    if (spec.name == "docker" && spec.args.size() >= 11 && spec.args[0] == "compose") {
      bool rudoVO = spec.args[6].ends_with("/config/rudovo.env");
      text = rudoVO ? "rudovo:" : "main:";
      first = 11;
    } else {
      text = spec.name;
    }
    for (size_t i = first; i < spec.args.size(); ++i) {
      const std::string& arg = spec.args[i];
      if (arg == kReadinessScript) {
        text += " <readiness>";
      } else if (arg == kPasswordSyncScript) {
        text += " <password-sync>";
      } else if (arg == kRudoVOExistsQuery) {
        text += " <exists-query>";
      } else {
        text += " " + arg;
      }
    }
    return text;
  }

 private:
  Error answer(const command::Spec& spec, Writer& out) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(describe(spec));
    if (it == answers_.end() || it->second.empty()) return {};
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    if (!a.output.empty()) (void)out.write(a.output);
    return a.fail ? Error::make("execute docker: exit status 1") : Error{};
  }

  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> answers_;
};

}  // namespace vx::product::testing
