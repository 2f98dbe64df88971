/*
 * Parses the installer's command line into Options and handles two small lookups beside it.
 * parseOptions registers the built-in flags on a FlagSet, lets the product add its own, parses,
 * rejects leftover arguments, then converts the operation name and the no-tui flag into the fields
 * of Options. parseOperation normalizes a name against the known operations, and
 * productProtocolVersion maps the product's declared version to the one announced, with 0 meaning
 * the highest.
 */
#include "installer/options.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace vx::installer {

namespace {
constexpr int maxProtocolVersion = 2;
}

Result<ParsedOptions> parseOptions(std::span<const std::string> args,
                                   const std::function<void(FlagSet&)>& registerFlags, Writer& messages) {
  // Parse messages and the usage listing go to `messages`, not to a fixed stream.
  FlagSet flags("installer", messages);
  ParsedOptions parsed;
  // Kept in locals and converted only after a successful parse: noTUI into the mode, operation
  // through parseOperation.
  bool noTUI = false;
  std::string operation;
  flags.boolVar(&parsed.options.assumeYes, "yes", false, "подтвердить non-interactive установку");
  flags.boolVar(&noTUI, "no-tui", false, "отключить интерактивный интерфейс");
  flags.boolVar(&parsed.options.dryRun, "dry-run", false, "показать план без выполнения");
  flags.boolVar(&parsed.printVersion, "version", false, "показать версию установщика");
  flags.boolVar(&parsed.printProtocolVersion, "protocol-version", false, "показать версию lifecycle-протокола");
  flags.stringVar(&operation, "operation", "install",
                  "операция: install, update, uninstall, preflight, apply, health или rollback");
  // Product flags are registered after the built-in ones on the same set.
  if (registerFlags) registerFlags(flags);

  if (Error err = flags.parse(args)) return fail(err);
  // Positional arguments left after the flags are refused and listed in the error.
  if (!flags.args().empty()) return fail(errorf("unexpected arguments: {}", formatList(flags.args())));
  auto op = parseOperation(operation);
  if (!op) return fail(op.error());
  parsed.options.operation = *op;
  parsed.options.mode = noTUI ? ModeText : ModeAuto;
  return parsed;
}

Result<Operation> parseOperation(std::string_view text) {
  // Lower-cases ASCII letters only, leaving other bytes alone: " Update " becomes "update", which
  // is returned, while the error quotes the text as given.
  std::string normalized(trimSpace(text));
  std::ranges::transform(normalized, normalized.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (std::ranges::find(operations, normalized) != operations.end()) return normalized;
  const std::vector<std::string> names(operations.begin(), operations.end());
  return fail(errorf("unsupported installer operation {}; expected one of: {}", quote(text), join(names, ", ")));
}

Result<int> productProtocolVersion(const Product& product) {
  // 0 maps to the highest version, 1 and 2 pass through, and anything else, negative values
  // included, fails.
  switch (product.protocolVersion) {
    case 0:
      return maxProtocolVersion;
    case 1:
    case 2:
      return product.protocolVersion;
    default:
      return fail(errorf("installer protocol version must be between 1 and {}", maxProtocolVersion));
  }
}

}  // namespace vx::installer
