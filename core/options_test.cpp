/*
 * Tests the option parser with a fixture that registers one option of each kind, non-ASCII and
 * multi-line help texts included, against a golden usage listing. Table-driven cases cover value
 * forms, integer bases and limits, where parsing stops and what is left in args(). Error cases
 * check that each message is both returned and written, followed by the full listing, while
 * successful parses write nothing. Help requests and the one-letter switch layout are checked
 * separately.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// The options of a typical command, registered on a fresh set.
struct Fixture {
  // Captures everything the set writes, so tests can compare the exact output.
  StringWriter out;
  FlagSet set{"installer", out};
  bool yes = false;
  // Defaults to true, so its default appears in the listing, unlike yes.
  bool check = true;
  std::string operation;
  long long count = 0;
  std::chrono::nanoseconds timeout{};
  // Receives each -set value in the order given.
  std::vector<std::string> sets;

  Fixture() {
    set.boolVar(&yes, "yes", false, "подтвердить установку");
    set.boolVar(&check, "check", true, "check first");
    set.stringVar(&operation, "operation", "install", "операция");
    set.intVar(&count, "n", 0, "count");
    set.durationVar(&timeout, "timeout", 5min, "тайм-аут\nвторая строка");
    // Values without '=' produce the callback's error, which parse wraps in its invalid value
    // message.
    set.funcVar("set", "KEY=VALUE", [this](std::string_view v) -> Error {
      if (v.find('=') == std::string_view::npos) return Error::make("expected KEY=VALUE");
      sets.emplace_back(v);
      return {};
    });
  }
};

// Entries are in name order. n, set and yes show no default because 0, empty and false are the
// zero texts, and the second line of the timeout help gets the same indent before its default.
constexpr std::string_view kUsage =
    "Usage of installer:\n"
    "  -check\n"
    "    \tcheck first (default true)\n"
    "  -n int\n"
    "    \tcount\n"
    "  -operation string\n"
    "    \tоперация (default \"install\")\n"
    "  -set value\n"
    "    \tKEY=VALUE\n"
    "  -timeout duration\n"
    "    \tтайм-аут\n"
    "    \tвторая строка (default 5m0s)\n"
    "  -yes\n"
    "    \tподтвердить установку\n";

TEST(Options, DefaultsAreStoredAtRegistration) {
  Fixture f;
  EXPECT_FALSE(f.yes);
  EXPECT_TRUE(f.check);
  EXPECT_EQ(f.operation, "install");
  EXPECT_EQ(f.timeout, 5min);
  // An empty argument list succeeds, leaves every default in place and writes nothing.
  ASSERT_FALSE(f.set.parse(std::vector<std::string>{}));
  EXPECT_TRUE(f.set.args().empty());
  EXPECT_FALSE(f.set.wasSet("yes"));
  EXPECT_EQ(f.out.str(), "");
}

TEST(Options, ParsesValues) {
  // Each row gives the arguments, the expected value of every target, and what args() should hold
  // afterwards.
  const struct {
    std::vector<std::string> args;
    bool yes, check;
    std::string operation;
    long long count;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--yes", "-operation", "update"}, true, true, "update", 0, 5min, {}},
      {{"-yes=false", "--check=0", "--operation=a=b"}, false, false, "a=b", 0, 5min, {}},
      {{"-yes=T", "-check=F"}, true, false, "install", 0, 5min, {}},
      {{"-n", "-7", "--timeout", "1h30m"}, false, true, "install", -7, 90min, {}},
      {{"-n=0x1F"}, false, true, "install", 31, 5min, {}},
      {{"-n=0o17"}, false, true, "install", 15, 5min, {}},
      {{"-n=017"}, false, true, "install", 15, 5min, {}},
      {{"-n=0b101"}, false, true, "install", 5, 5min, {}},
      {{"-n=1_000"}, false, true, "install", 1000, 5min, {}},
      {{"-n=-9223372036854775808"}, false, true, "install", INT64_MIN, 5min, {}},
      {{"--operation", "--yes"}, false, true, "--yes", 0, 5min, {}},
      {{"--yes", "extra", "--check=false"}, true, true, "install", 0, 5min, {"extra", "--check=false"}},
      {{"--yes", "-", "x"}, true, true, "install", 0, 5min, {"-", "x"}},
      {{"--yes", "--", "--check=false"}, true, true, "install", 0, 5min, {"--check=false"}},
      {{"--operation="}, false, true, "", 0, 5min, {}},
  };
  // A fresh fixture per row, since every parse writes into the shared targets.
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.set.parse(c.args);
    ASSERT_FALSE(err) << formatList(c.args) << ": " << err.message();
    EXPECT_EQ(f.yes, c.yes) << formatList(c.args);
    EXPECT_EQ(f.check, c.check) << formatList(c.args);
    EXPECT_EQ(f.operation, c.operation) << formatList(c.args);
    EXPECT_EQ(f.count, c.count) << formatList(c.args);
    EXPECT_EQ(f.timeout, c.timeout) << formatList(c.args);
    EXPECT_EQ(f.set.args(), c.rest) << formatList(c.args);
    // Successful parses write nothing to the output.
    EXPECT_EQ(f.out.str(), "") << formatList(c.args);
  }
}

TEST(Options, RepeatedFuncOptionAndWasSet) {
  Fixture f;
  // The func option is repeated in both the separate-value and "=" forms, and a boolean is set to
  // false; both still count as set.
  ASSERT_FALSE(f.set.parse(std::vector<std::string>{"--set", "A=1", "-set=B=2", "--yes=false"}));
  EXPECT_EQ(f.sets, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(f.set.wasSet("set"));
  EXPECT_TRUE(f.set.wasSet("yes"));
  EXPECT_FALSE(f.set.wasSet("operation"));
}

TEST(Options, ErrorsArePrintedWithUsage) {
  // Every failure, whatever its cause, returns the message and writes it followed by the whole
  // listing. "-n=0x" is a parse error because the short "0x" is read as an octal "x".
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--yes", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"--operation"}, "flag needs an argument: -operation"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n=1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n=0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"-n=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-timeout=abc"}, R"(invalid value "abc" for flag -timeout: time: invalid duration "abc")"},
      {{"-yes=x"}, R"(invalid boolean value "x" for -yes: parse error)"},
      {{"-yes="}, R"(invalid boolean value "" for -yes: parse error)"},
      {{"--set", "novalue"}, R"(invalid value "novalue" for flag -set: expected KEY=VALUE)"},
      {{"---yes"}, "bad flag syntax: ---yes"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.set.parse(c.args);
    EXPECT_EQ(err.message(), c.want) << formatList(c.args);
    EXPECT_EQ(f.out.str(), c.want + "\n" + std::string(kUsage)) << formatList(c.args);
  }
}

TEST(Options, HelpPrintsUsageOnly) {
  // "--help=1" still requests help because the name is cut at '='.
  for (std::string arg : {"-h", "--h", "-help", "--help", "--help=1"}) {
    Fixture f;
    // "--yes" comes before the request and "--check=false" after it, which shows that parsing
    // stops at the request.
    Error err = f.set.parse(std::vector<std::string>{"--yes", arg, "--check=false"});
    EXPECT_TRUE(is(err, errHelp())) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kUsage) << arg;
    EXPECT_TRUE(f.check) << "parsing stops at the help request";
  }
}

TEST(Options, OneLetterSwitchKeepsHelpOnItsLine) {
  StringWriter out;
  // An empty set name gives the plain "Usage:" header.
  FlagSet set("", out);
  bool v = false;
  std::string s;
  set.boolVar(&v, "v", false, "verbose");
  set.stringVar(&s, "s", "", "text");
  // "-v" fits in four characters and keeps its help on the same line, while "-s string" does not;
  // the empty default of s is not listed.
  set.printUsage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -s string\n"
            "    \ttext\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace vx
