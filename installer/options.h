// The framework's command line: options, operations and the lifecycle
// protocol version.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "core/options.h"
#include "installer/product.h"

namespace vx::installer {

struct ParsedOptions {
  Options options;
  bool printVersion = false;
  bool printProtocolVersion = false;
};

// Parses the arguments (without the program name) on the option set
// "installer", with the product's options added by `registerFlags`. Parse
// messages and the usage listing go to `messages`.
Result<ParsedOptions> parseOptions(std::span<const std::string> args,
                                   const std::function<void(FlagSet&)>& registerFlags,
                                   Writer& messages = standardError());

// Trims and lower-cases; fails for anything but the seven operations.
Result<Operation> parseOperation(std::string_view text);

// The protocol the installer announces: 1 or 2 (0 means 2).
Result<int> productProtocolVersion(const Product& product);

}  // namespace vx::installer
