// Command-line options with the conventions of our programs:
// one or two dashes ("-yes", "--yes"); "-name=value" or "-name value" for
// valued options; boolean options take no separate value but accept
// "=true"/"=false" (also 1/0, t/f, TRUE/FALSE, True/False); parsing stops at
// the first argument that is not an option, at a lone "-", or after "--".
// "-h"/"--help" print the usage listing and report errHelp().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace vx {

class FlagSet {
 public:
  // `output` receives parse messages and the usage listing.
  FlagSet(std::string name, Writer& output);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const;

  // Each registration stores the default in *target at once and the parsed
  // value when the option appears. Registering a name twice is a programming
  // error and aborts.
  void boolVar(bool* target, std::string name, bool defaultValue, std::string help);
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string help);
  void intVar(long long* target, std::string name, long long defaultValue, std::string help);
  void durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds defaultValue,
                   std::string help);
  // A valued option that may repeat: `fn` receives each value in order; its
  // error becomes the parse error.
  void funcVar(std::string name, std::string help, std::function<Error(std::string_view)> fn);

  // Parses `args` (without the program name). On an error the message and
  // the usage listing have been written to the output.
  Error parse(std::span<const std::string> args);
  // Arguments left after the options.
  const std::vector<std::string>& args() const;
  // Whether the option appeared on the command line.
  bool wasSet(std::string_view name) const;

  // "Usage of NAME:" and one entry per option in name order: "  -name TYPE"
  // (TYPE is string, int, duration or value; booleans have none), then the
  // help text on the next line after four spaces and a tab (on the same line
  // after a tab for one-letter booleans), followed by " (default ...)" when
  // the default is not empty/zero (quoted for text options).
  void printUsage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error returned for -h and --help: "flag: help requested".
const Error& errHelp();

}  // namespace vx
