/*
 * Checks the step plans of each operation, their titles and descriptions, the option checks, and
 * the product descriptor built by newProduct. Most tests use a FakeRunner, so building and running
 * steps records commands instead of touching Docker. The update plan test runs two steps to show
 * that they work in the managed release directory rather than in the delivery.
 */
#include "product/plans.h"

#include <gtest/gtest.h>

#include "command/fake_runner.h"
#include "product/product.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

// Step ids in plan order, which the plan tests compare as whole lists.
std::vector<std::string> ids(const installer::StepList& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(step.id);
  return out;
}

// The preflight ids in order, shared by preflight, install and update.
const std::vector<std::string> kPreflight = {"require-linux", "require-architecture", "require-commands",
                                             "check-docker",  "prepare-environment",  "validate-compose"};

// Takes the first list by value so it can be a temporary and be returned extended.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row per plan; install appears twice because devSkipUpdater swaps only the final updater
// step.
TEST(Plans, StepsOfEachOperation) {
  Config config;
  config.root = "/srv/delivery";
  config.runner = std::make_shared<command::FakeRunner>();
  const struct {
    std::string operation;
    bool devSkipUpdater;
    std::vector<std::string> want;
  } cases[] = {
      {"preflight", false, kPreflight},
      {"install", false, concat(kPreflight, {"acquire-images", "apply-services", "health", "bootstrap-kelvane"})},
      {"install", true, concat(kPreflight, {"acquire-images", "apply-services", "health", "skip-kelvane"})},
      {"update", false,
       concat(concat({"stage-managed-release"}, kPreflight),
              {"acquire-images", "apply-services", "health", "activate-managed-release"})},
      {"apply", false, {"prepare-environment", "apply-services"}},
      {"health", false, {"health"}},
      {"rollback", false, {"rollback-services"}},
      {"uninstall", false, {}},
  };
  for (const auto& c : cases) {
    config.devSkipUpdater = c.devSkipUpdater;
    auto steps = buildSteps(config, "v1.2.6", c.operation);
    ASSERT_TRUE(steps) << c.operation << ": " << steps.error().message();
    EXPECT_EQ(ids(*steps), c.want) << c.operation;
  }
}

// Titles and descriptions are checked for the whole install plan with the dev skip, and for the
// single rollback step.
TEST(Plans, TitlesAndDescriptions) {
  Config config;
  config.root = "/srv/delivery";
  config.devSkipUpdater = true;
  config.runner = std::make_shared<command::FakeRunner>();
  auto steps = buildSteps(config, "v1.2.6", "install");
  ASSERT_TRUE(steps);
  std::vector<std::string> got;
  for (const auto& step : *steps) got.push_back(step.title + " — " + step.description);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Проверка операционной системы — Проверяем, что установщик запущен на Linux.",
                     "Проверка архитектуры — Проверяем архитектуру сервера.",
                     "Проверка системных компонентов — Проверяем наличие необходимых команд.",
                     "Проверка Docker — Проверяем Docker Engine и Docker Compose.",
                     "Подготовка конфигурации — Дополняем env, сохраняем значения и генерируем отсутствующие секреты.",
                     "Проверка Docker Compose — Проверяем оба Compose-стека после подготовки env.",
                     "Подготовка Docker-образов — Загружаем offline-образы или проверенные digest-pinned online-образы.",
                     "Применение Vexidor — Подготавливаем RudoVO, применяем миграции и запускаем сервисы.",
                     "Проверка готовности Vexidor — Ожидаем RudoVO API, backend и web client.",
                     "Установка сервиса обновлений — Локальный dev-режим без регистрации системного updater.",
                 }));
  auto rollback = buildSteps(config, "v1.2.6", "rollback");
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->front().title, "Восстановление предыдущей версии");
  EXPECT_EQ(rollback->front().description,
            "Повторно применяем Compose предыдущего release и проверяем его готовность.");
}

// Update steps run against /opt/vexidor/releases/v1.2.6, not config.root: validate-compose
// succeeds with the fake runner, prepare-environment fails on the missing release.env there, and
// the first recorded command runs in that directory.
TEST(Plans, UpdateWorksInTheManagedRelease) {
  auto runner = std::make_shared<command::FakeRunner>();
  Config config;
  config.root = "/srv/delivery";
  config.runner = runner;
  auto steps = buildSteps(config, "v1.2.6", "update");
  ASSERT_TRUE(steps);
  StringWriter out;
  for (const auto& step : *steps) {
    if (step.id == "validate-compose") {
      ASSERT_FALSE(step.run(Context::background(), out));
    }
    if (step.id == "prepare-environment") {
      EXPECT_EQ(step.run(Context::background(), out).message(),
                "release.env is unavailable: stat /opt/vexidor/releases/v1.2.6/release.env: no such file or "
                "directory");
    }
  }
  ASSERT_FALSE(runner->specs().empty());
  EXPECT_EQ(runner->specs().front().dir, "/opt/vexidor/releases/v1.2.6");
}

// purge fits only uninstall and the security-policy option only install and update; an unknown
// operation is named in its error.
TEST(Plans, OptionsThatDoNotFitTheOperation) {
  Config config;
  config.root = "/srv/delivery";
  config.runner = std::make_shared<command::FakeRunner>();
  config.purge = true;
  EXPECT_EQ(buildSteps(config, "v1.2.6", "install").error().message(),
            "--purge поддерживается только для операции uninstall");
  EXPECT_TRUE(buildSteps(config, "v1.2.6", "uninstall"));
  config.purge = false;
  config.installSecurityPolicy = true;
  EXPECT_EQ(buildSteps(config, "v1.2.6", "preflight").error().message(),
            "--install-security-policy поддерживается только для операций install и update");
  config.installSecurityPolicy = false;
  EXPECT_EQ(buildSteps(config, "v1.2.6", "upgrade").error().message(),
            "unsupported Vexidor installer operation: upgrade");
}

// newProduct sets config.runner from the runner passed in, and the default Docker host is the
// standard socket.
TEST(Product, Descriptor) {
  Config config;
  installer::Product product = newProduct(config, "v1.2.6", std::make_shared<command::FakeRunner>());
  EXPECT_EQ(product.name, "Vexidor");
  EXPECT_EQ(product.version, "v1.2.6");
  EXPECT_EQ(product.protocolVersion, 0);
  EXPECT_EQ(product.theme.accent, "#D75FD7");
  EXPECT_EQ(product.theme.running, "#5FAFFF");
  EXPECT_EQ(product.theme.success, "#5FD787");
  EXPECT_EQ(product.theme.failure, "#FF5F5F");
  EXPECT_EQ(product.theme.muted + product.theme.border, "");
  EXPECT_EQ(product.lockPath, "/run/vexidor-installer.lock");
  EXPECT_EQ(product.journalPath, "/var/lib/vexidor-installer/operation.json");
  EXPECT_TRUE(product.preInstallSteps.empty() && product.operationSteps.empty() && !product.extraInstallSteps);
  // Only the operations that change the host need privileges.
  for (const char* op : {"install", "update", "uninstall"}) EXPECT_TRUE(product.needsPrivileges(op)) << op;
  for (const char* op : {"preflight", "apply", "health", "rollback"}) EXPECT_FALSE(product.needsPrivileges(op)) << op;
  ASSERT_TRUE(config.runner);
  EXPECT_EQ(config.currentDockerHost(), "unix:///var/run/docker.sock");
}

// With --docker-host given, the runner prepends --host and the endpoint to docker arguments, and
// the base runner sees exactly one command, so no endpoint probing ran.
TEST(Product, PinnedEndpointSkipsProbing) {
  testkit::TempDir dir;
  auto base = std::make_shared<command::FakeRunner>();
  Config config = defaultConfig();
  installer::Product product = newProduct(config, "v1.2.6", base);
  StringWriter messages;
  FlagSet flags("installer", messages);
  product.registerFlags(flags);
  std::vector<std::string> args{"--root", dir.path(), "--docker-host", "unix:///run/docker.sock"};
  ASSERT_FALSE(flags.parse(args));
  ASSERT_FALSE(product.validateOptions());
  StringWriter out;
  ASSERT_FALSE(config.runner->run(Context::background(), out, {.name = "docker", .args = {"ps"}}));
  ASSERT_EQ(base->specs().size(), 1u);
  EXPECT_EQ(base->specs()[0].args, (std::vector<std::string>{"--host", "unix:///run/docker.sock", "ps"}));
  EXPECT_EQ(config.currentDockerHost(), "unix:///run/docker.sock");
}

// requiresApplicationRollback decides from the failed step named in the message: apply-services,
// health and activate-managed-release need a rollback, while earlier steps and an empty error do
// not.
TEST(Product, RollbackAfterLateFailuresOnly) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {R"(run step "apply-services": start Vexidor services: boom)", true},
      {R"(run step "health": HTTP endpoints are not ready after 5m0s: x)", true},
      {R"(run step "activate-managed-release": activate application release: x)", true},
      {R"(run step "prepare-environment": release.env is unavailable: x)", false},
      {R"(run step "acquire-images": pull verified image api: x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A default Error stands for success.
    Error err = c.text.empty() ? Error{} : Error::make(c.text);
    EXPECT_EQ(requiresApplicationRollback(err), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vx::product
