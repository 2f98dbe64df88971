/*
 * Table tests pin the installer's option parsing: how parseOperation trims, lower-cases and words
 * its error, the framework flags parseOptions reads, and its failures on positional arguments and
 * --help. They also check product flags registered into the same flag set and the range
 * productProtocolVersion accepts. Each parse writes its diagnostics into a StringWriter, so the
 * tests can check that successful parses print nothing and that help prints every option.
 */
#include "installer/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::installer {
namespace {

// The expected message for the unknown operation "upgrade" lists the operations in the order of
// the operations array; both the parseOperation and parseOptions failures reuse it.
const char* const unsupportedUpgrade =
    "unsupported installer operation \"upgrade\"; expected one of: install, update, uninstall, preflight, apply, "
    "health, rollback";

TEST(ParseOperation, NormalisesOrListsTheOperations) {
  struct Case {
    std::string in;
    std::string want;
    std::string wantErr;
  };
  // Surrounding spaces and upper case are accepted and normalised. An empty operation is refused
  // rather than defaulted, unlike parseOptions, where a missing --operation yields install.
  const Case cases[] = {
      {" Update ", "update", ""},
      {"ROLLBACK", "rollback", ""},
      {"preflight", "preflight", ""},
      {"upgrade", "", unsupportedUpgrade},
      {"", "",
       "unsupported installer operation \"\"; expected one of: install, update, uninstall, preflight, apply, "
       "health, rollback"},
  };
  for (const Case& c : cases) {
    auto got = parseOperation(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST(ParseOptions, ReadsTheFrameworkOptions) {
  struct Case {
    std::vector<std::string> args;
    Options want;
    bool version = false;
    bool protocol = false;
  };
  // Options are brace-initialised in field order: mode, operation, assumeYes, dryRun. A
  // single-dash "-yes" is accepted and --no-tui selects ModeText. --version and --protocol-version
  // set only the print flags, and the options keep their defaults.
  const Case cases[] = {
      {{}, {ModeAuto, "install", false, false}},
      {{"-yes", "--no-tui", "--operation", " Update "}, {ModeText, "update", true, false}},
      {{"--dry-run", "--operation=uninstall"}, {ModeAuto, "uninstall", false, true}},
      {{"--version", "--protocol-version"}, {ModeAuto, "install", false, false}, true, true},
  };
  for (const Case& c : cases) {
    StringWriter messages;
    auto got = parseOptions(c.args, nullptr, messages);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->options.mode, c.want.mode);
    EXPECT_EQ(got->options.operation, c.want.operation);
    EXPECT_EQ(got->options.assumeYes, c.want.assumeYes);
    EXPECT_EQ(got->options.dryRun, c.want.dryRun);
    EXPECT_EQ(got->printVersion, c.version);
    EXPECT_EQ(got->printProtocolVersion, c.protocol);
    EXPECT_EQ(messages.str(), "");
  }
}

TEST(ParseOptions, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  // Every leftover positional argument is reported, space-separated inside brackets.
  const Case cases[] = {
      {{"--yes", "extra"}, "unexpected arguments: [extra]"},
      {{"--yes", "extra", "more"}, "unexpected arguments: [extra more]"},
      {{"--operation", "upgrade"}, unsupportedUpgrade},
  };
  for (const Case& c : cases) {
    StringWriter messages;
    auto got = parseOptions(c.args, nullptr, messages);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
}

TEST(ParseOptions, ProductOptionsShareTheOptionSet) {
  std::string root;
  // The callback registers the product's --root into the framework's FlagSet, so one argument list
  // mixes product and framework options.
  auto registerFlags = [&](FlagSet& flags) { flags.stringVar(&root, "root", "", "корень"); };
  StringWriter messages;
  auto got = parseOptions(std::vector<std::string>{"--yes", "--root", "/srv"}, registerFlags, messages);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(root, "/srv");
  EXPECT_TRUE(got->options.assumeYes);
}

TEST(ParseOptions, HelpListsEveryOptionAndFails) {
  StringWriter messages;
  auto got = parseOptions(std::vector<std::string>{"--help"}, nullptr, messages);
  ASSERT_FALSE(got.has_value());
  // --help is reported as errHelp rather than as success, and the usage text goes to the messages
  // writer; each substring is the help text of one framework option.
  EXPECT_TRUE(is(got.error(), errHelp()));
  for (const char* help : {"подтвердить non-interactive установку", "отключить интерактивный интерфейс",
                           "показать план без выполнения", "показать версию установщика",
                           "показать версию lifecycle-протокола",
                           "операция: install, update, uninstall, preflight, apply, health или rollback"}) {
    EXPECT_THAT(messages.str(), testing::HasSubstr(help));
  }
}

TEST(ProductProtocolVersion, ZeroMeansTwo) {
  // Pairs of stored value and effective version: zero selects 2, and 1 and 2 stand as they are,
  // while 3 and -1 fall outside the range and fail.
  const std::pair<int, int> valid[] = {{0, 2}, {1, 1}, {2, 2}};
  for (auto [in, want] : valid) {
    Product product;
    product.protocolVersion = in;
    auto got = productProtocolVersion(product);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  for (int in : {3, -1}) {
    Product product;
    product.protocolVersion = in;
    auto got = productProtocolVersion(product);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "installer protocol version must be between 1 and 2");
  }
}

}  // namespace
}  // namespace vx::installer
