// vexidor-installer: the Vexidor product on the installer framework.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "core/text.h"
#include "installer/lock.h"
#include "installer/main.h"
#include "product/config.h"
#include "product/product.h"

namespace {

// Hidden modes that hand an update over to a newer update service. Each
// takes over the whole process when the first argument names it. None is
// built yet: until then their arguments reach the installer's own parser.
std::optional<int> runBridgeHelper(std::span<const std::string> commandLine) {
  (void)commandLine;
  return std::nullopt;
}

std::optional<int> parseProtocol(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || (value != 1 && value != 2)) return std::nullopt;
  return value;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> commandLine(argv, argv + argc);
  if (std::optional<int> status = runBridgeHelper(commandLine)) return *status;

  const std::optional<int> protocol = parseProtocol(VEXIDOR_INSTALLER_PROTOCOL);
  if (!protocol) {
    (void)vx::standardError().write(
        fmt::format("invalid installer protocol version {}\n", vx::quote(VEXIDOR_INSTALLER_PROTOCOL)));
    return 2;
  }

  vx::product::Config config = vx::product::defaultConfig();
  vx::installer::Product product = vx::product::newProduct(config, VEXIDOR_INSTALLER_VERSION);
  product.protocolVersion = *protocol;
  // A protocol-1 update service holds the lock while it runs the lifecycle
  // commands of a managed install, without handing it down.
  const char* managed = std::getenv("VEXIDOR_MANAGED_INSTALL");
  if (*protocol == 1 && managed && std::string_view(managed) == "1" && !isSet(vx::installer::lockFdVariable)) {
    product.lockPath.clear();
  }
  return vx::installer::main(product, commandLine);
}
