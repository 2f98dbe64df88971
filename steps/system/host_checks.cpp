/*
 * Builds three preflight steps for the installer's plan: an operating-system report, an
 * architecture check against an allowed list, and a PATH lookup of required commands. Each step
 * first returns the context's error if the context has ended, so a cancelled run writes nothing.
 * It then either writes a success line or returns an error.
 */
#include "steps/system/host_checks.h"

#include <algorithm>
#include <fmt/format.h>

#include "command/command.h"
#include "core/text.h"

namespace vx::steps::system {

// Chosen at compile time from the target macros; an unlisted target stops the build with #error
// rather than returning an unknown name.
std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown target architecture"
#endif
}

workflow::Step requireLinux() {
  return workflow::Step{
      .id = "require-linux",
      .title = "Проверка операционной системы",
      .description = "Проверяем, что установщик запущен на Linux.",
      .run = [](const Context& ctx, Writer& out) -> Error {
        if (Error err = ctx.err()) return err;
        // Passes unconditionally; only a cancelled context or a failed write gives an error.
        return out.write("Операционная система Linux поддерживается\n");
      },
  };
}

workflow::Step requireArchitecture(std::vector<std::string> allowed) {
  return workflow::Step{
      .id = "require-architecture",
      .title = "Проверка архитектуры",
      .description = "Проверяем архитектуру сервера.",
      .run = [allowed = std::move(allowed)](const Context& ctx, Writer& out) -> Error {
        if (Error err = ctx.err()) return err;
        const std::string_view arch = buildArchitecture();
        // The comparison is exact and case-sensitive, so "AMD64" does not match "amd64". An empty
        // list fails on every build, with nothing after "expected one of:".
        if (std::ranges::find(allowed, arch) == allowed.end()) {
          return errorf("unsupported architecture {}; expected one of: {}", arch, join(allowed, ", "));
        }
        return out.write(fmt::format("Архитектура {} поддерживается\n", arch));
      },
  };
}

workflow::Step requireCommands(std::vector<std::string> names) {
  return workflow::Step{
      .id = "require-commands",
      .title = "Проверка системных компонентов",
      .description = "Проверяем наличие необходимых команд.",
      .run = [names = std::move(names)](const Context& ctx, Writer& out) -> Error {
        if (Error err = ctx.err()) return err;
        for (const std::string& name : names) {
          // Names are looked up in order. Lines for commands already found stay written when a
          // later one is missing, and names after the missing one are not checked.
          Result<std::string> path = command::lookPath(name);
          if (!path) return errorf("required command {} is not available: {}", quote(name), path.error());
          if (Error err = out.write(fmt::format("{}: {}\n", name, *path))) return err;
        }
        return {};
      },
  };
}

}  // namespace vx::steps::system
