/*
 * Parses command-line options into caller-owned targets. Each registration writes its default into
 * the target at once and stores a Flag whose set closure converts one value and writes that
 * target. parse walks the arguments left to right, splits each into a name and a value, calls the
 * matching closure and records the names it saw. It keeps the unconsumed arguments for args(), and
 * on any failure writes the message and the usage listing to the output Writer. printUsage lists
 * the same name-ordered flags, and integer values go through parseInt, which accepts several bases
 * with underscore separators and checks the 64-bit range.
 */
#include "core/options.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "core/text.h"

namespace vx {

// Kept as a function-local static so every call returns the same Error object, which lets callers
// recognise the help request with is(err, errHelp()) rather than by its message.
const Error& errHelp() {
  static const Error err = Error::make("flag: help requested");
  return err;
}

namespace {

// Shared by the boolean and integer parsers; parse wraps its message, e.g. invalid value "abc" for
// flag -n: parse error.
const Error& errParse() {
  static const Error err = Error::make("parse error");
  return err;
}

const Error& errRange() {
  static const Error err = Error::make("value out of range");
  return err;
}

// Accepts exactly the twelve spellings listed; anything else, including the empty string left by
// "-yes=", is a parse error.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return fail(errParse());
}

// Setting bit 0x20 turns ASCII capitals into lower case and leaves digits unchanged, so one
// comparison covers both letter cases.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoresOK(std::string_view s) {
  // saw holds the class of the previous character: an underscore needs a digit or prefix before
  // it, and only a digit may follow it. "1__0" fails at the second underscore, "_1" fails at the
  // start, "1_" fails at the final check, and "0x_1F" passes because the prefix counts as a digit.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  // parseInt passes the original text, so the sign is stripped here as well.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Only hexadecimal widens the digit set; whether binary and octal digits fit their base is
    // left to parseInt.
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A decimal, 0x hexadecimal, 0o or leading-0 octal, or 0b binary integer,
// with optional sign and digit-separating underscores.
Result<long long> parseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign or empty text is a parse error.
  if (s.empty()) return fail(errParse());
  unsigned base = 10;
  // A prefix counts only when at least one character follows it. Otherwise the leading zero is
  // dropped and the rest is read as octal: "017" gives 15, "0" gives 0, and "0x" fails because 'x'
  // becomes digit 33, which is not below 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) {
      base = lower(s[1]) == 'x' ? 16 : lower(s[1]) == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Negative values may reach this magnitude, while positive ones stop one below it.
  constexpr unsigned long long limit = 1ULL << 63;  // |min| of a 64-bit integer
  unsigned long long n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(errParse());
    }
    if (digit >= base) return fail(errParse());
    // This is n * base + digit > max rewritten so that it cannot overflow. Scanning continues
    // after an overflow, so a bad later character still reports a parse error rather than a range
    // error.
    if (n > (std::numeric_limits<unsigned long long>::max() - digit) / base) {
      overflow = true;
      continue;
    }
    n = n * base + digit;
  }
  // Underscore placement is checked once, after the scan, on the original text with its sign and
  // prefix.
  if (underscores && !underscoresOK(text)) return fail(errParse());
  // Example: "9223372036854775808" yields n = 2^63, which exceeds limit - 1 and is a range error;
  // with a leading '-' it equals limit and is accepted.
  if (overflow || n > (negative ? limit : limit - 1)) return fail(errRange());
  // 2^63 has no positive long long form, so that magnitude maps straight to the minimum instead of
  // being negated.
  if (negative) return n == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(n);
  return static_cast<long long>(n);
}

// The enumerator order indexes the zero-text table in printUsage, so a new kind needs an entry
// there at the same position.
enum class Kind { Bool, String, Int, Duration, Func };

// defaultValue is only the text shown in the usage listing. set converts one value, writes it, and
// returns an empty Error on success.
struct Flag {
  Kind kind;
  std::string help;
  std::string defaultValue;
  std::function<Error(std::string_view)> set;
};

}  // namespace

// flags is a std::map, so usage lists names in sorted order; std::less<> lets wasSet look up a
// string_view without building a string. actual holds names that were set successfully, and args
// holds what parse left unconsumed.
struct FlagSet::Impl {
  std::string name;
  Writer& output;
  std::map<std::string, Flag, std::less<>> flags;
  std::set<std::string, std::less<>> actual;
  std::vector<std::string> args;

  // A repeated name writes a message to output and aborts the process; there is no recoverable
  // path.
  void add(std::string flagName, Flag flag) {
    if (flags.contains(flagName)) {
      (void)output.write(fmt::format("{} flag redefined: {}\n", name, flagName));
      std::abort();
    }
    flags.emplace(std::move(flagName), std::move(flag));
  }

  // Writes the message and the usage listing, and returns the message.
  Error failf(const FlagSet& self, Error err) {
    (void)output.write(err.message() + "\n");
    // The usage listing always follows the message, so every parse error produces the message line
    // plus the full listing.
    self.printUsage();
    return err;
  }
};

// Aggregate initialisation in member order: name, the output reference, then empty flags, actual
// and args.
FlagSet::FlagSet(std::string name, Writer& output) : impl_(new Impl{std::move(name), output, {}, {}, {}}) {}

FlagSet::~FlagSet() = default;

const std::string& FlagSet::name() const { return impl_->name; }

// The pointer is written at once and also captured by the set closure, so target must stay valid
// for as long as parse may run.
void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  impl_->add(std::move(name), {Kind::Bool, std::move(help), defaultValue ? "true" : "false",
                               [target](std::string_view s) -> Error {
                                 auto v = parseBool(s);
                                 if (!v) return v.error();
                                 *target = *v;
                                 return {};
                               }});
}

void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // Any text is accepted, including an empty value from "--operation=".
  impl_->add(std::move(name), {Kind::String, std::move(help), std::move(defaultValue),
                               [target](std::string_view s) -> Error {
                                 *target = std::string(s);
                                 return {};
                               }});
}

void FlagSet::intVar(long long* target, std::string name, long long defaultValue, std::string help) {
  *target = defaultValue;
  // to_string gives "0" for a zero default, which printUsage treats as the zero text and omits.
  impl_->add(std::move(name), {Kind::Int, std::move(help), std::to_string(defaultValue),
                               [target](std::string_view s) -> Error {
                                 auto v = parseInt(s);
                                 if (!v) return v.error();
                                 *target = *v;
                                 return {};
                               }});
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds defaultValue,
                          std::string help) {
  *target = defaultValue;
  // The default text comes from formatDuration; a five-minute default is listed as 5m0s.
  impl_->add(std::move(name), {Kind::Duration, std::move(help), formatDuration(defaultValue),
                               [target](std::string_view s) -> Error {
                                 auto v = parseDuration(s);
                                 if (!v) return v.error();
                                 *target = *v;
                                 return {};
                               }});
}

void FlagSet::funcVar(std::string name, std::string help, std::function<Error(std::string_view)> fn) {
  // There is no target and the default is empty, so no default is ever listed; fn runs once per
  // occurrence, in command-line order.
  impl_->add(std::move(name), {Kind::Func, std::move(help), "", std::move(fn)});
}

Error FlagSet::parse(std::span<const std::string> args) {
  Impl& d = *impl_;
  // Working on a copy lets finish trim the consumed arguments, leaving args() with the rest.
  d.args.assign(args.begin(), args.end());
  size_t i = 0;
  // i counts the arguments consumed so far. Every return goes through finish, so args() reflects
  // where parsing stopped, even after an error.
  const auto finish = [&](Error err) {
    d.args.erase(d.args.begin(), d.args.begin() + static_cast<std::ptrdiff_t>(i));
    return err;
  };
  while (i < d.args.size()) {
    const std::string& s = d.args[i];
    // A lone "-" or any argument without a leading dash stops parsing and stays in args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // The terminator itself is consumed, so "--yes -- --check=false" leaves only
      // "--check=false".
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects "---yes" (name "-yes") and "-=x" (name "=x"). This returns before ++i, so the
    // offending argument remains in args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(d.failf(*this, Error::make(fmt::format("bad flag syntax: {}", s))));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The value is split at the first '=', so "--operation=a=b" sets operation to "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = d.flags.find(name);
    if (it == d.flags.end()) {
      // help and h act only when no option of that name is registered. Options before them have
      // already taken effect, later ones are left unparsed, and only the usage listing is written,
      // with no message line.
      if (name == "help" || name == "h") {
        printUsage();
        return finish(errHelp());
      }
      return finish(d.failf(*this, Error::make(fmt::format("flag provided but not defined: -{}", name))));
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::Bool) {
      // A boolean never takes the following argument; without "=" it is set to "true".
      if (Error e = flag.set(hasValue ? value : "true")) {
        return finish(
            d.failf(*this, errorf("invalid boolean value {} for -{}: {}", quote(value), name, e)));
      }
    } else {
      // The next argument is taken even if it starts with a dash, so "--operation --yes" sets
      // operation to "--yes".
      if (!hasValue && i < d.args.size()) {
        value = d.args[i++];
        hasValue = true;
      }
      if (!hasValue) {
        return finish(d.failf(*this, Error::make(fmt::format("flag needs an argument: -{}", name))));
      }
      if (Error e = flag.set(value)) {
        return finish(d.failf(*this, errorf("invalid value {} for flag -{}: {}", quote(value), name, e)));
      }
    }
    // A name is recorded only after a successful set; repeating an option still leaves a single
    // entry.
    d.actual.insert(name);
  }
  return finish({});
}

const std::vector<std::string>& FlagSet::args() const { return impl_->args; }

bool FlagSet::wasSet(std::string_view name) const { return impl_->actual.contains(name); }

void FlagSet::printUsage() const {
  std::string out = impl_->name.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", impl_->name);
  for (const auto& [name, flag] : impl_->flags) {
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::Bool: break;
      case Kind::String: line += " string"; break;
      case Kind::Int: line += " int"; break;
      case Kind::Duration: line += " duration"; break;
      case Kind::Func: line += " value"; break;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help text is followed by the same four-space-and-tab indent, so
    // continuation lines line up.
    for (char c : flag.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // The empty or zero text for each Kind, in enum order. A default equal to its entry is
    // omitted, so false, 0, 0s and empty strings are never listed, and neither is any Func
    // default.
    static constexpr std::string_view zero[] = {"false", "", "0", "0s", ""};
    if (flag.defaultValue != zero[static_cast<int>(flag.kind)]) {
      // Only text defaults are quoted, giving (default "install") but (default 5m0s).
      line += flag.kind == Kind::String ? fmt::format(" (default {})", quote(flag.defaultValue))
                                        : fmt::format(" (default {})", flag.defaultValue);
    }
    out += line + "\n";
  }
  (void)impl_->output.write(out);
}

}  // namespace vx
