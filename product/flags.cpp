/*
 * Registers the installer's command-line options on a FlagSet, binding each one to a Config field
 * so that parsing writes straight into the configuration.
 */
#include "product/config.h"

namespace vx::product {

void Config::configureFlags(FlagSet& flags) {
  // The root, timeout, docker-host, offline-images and rudovo-source flags default to the field's
  // current value, so a value set before this call survives when the flag is absent. The boolean
  // flags and rudovo-dump-dir always default to false or empty.
  flags.stringVar(&root, "root", root, "корень распакованной поставки");
  flags.durationVar(&timeout, "timeout", timeout, "тайм-аут ожидания сервисов");
  flags.stringVar(&dockerHost, "docker-host", dockerHost,
                  "Docker endpoint: auto или локальный unix:///путь/к/docker.sock");
  flags.boolVar(&noPull, "no-pull", false, "не загружать Docker-образы");
  flags.stringVar(&offlineImages, "offline-images", offlineImages, "каталог offline Docker-образов");
  flags.stringVar(&rudoVOSource, "rudovo-source", rudoVOSource,
                  "первоначальное наполнение RudoVO: auto, empty, file или remote");
  flags.stringVar(&rudoVODumpDir, "rudovo-dump-dir", "", "каталог rudovo.dump и checksum");
  flags.boolVar(&devSkipUpdater, "dev-skip-updater", false, "пропустить updater в тестовом окружении");
  flags.boolVar(&installDocker, "install-docker", false, "установить Docker и запустить системную службу");
  flags.boolVar(&installSecurityPolicy, "install-security-policy", false,
                "установить подписанный профиль безопасности для текущей ОС");
  flags.boolVar(&purge, "purge", false, "удалить persistent-конфигурацию и Docker volumes; только для uninstall");
  // Each occurrence of --set appends its raw text to environmentSets in command-line order. The
  // KEY=VALUE form is not parsed here, and returning an empty Error accepts every value.
  flags.funcVar("set", "переопределение КЛЮЧ=ЗНАЧЕНИЕ; можно повторять", [this](std::string_view value) {
    environmentSets.emplace_back(value);
    return Error{};
  });
}

}  // namespace vx::product
