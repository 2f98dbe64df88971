/*
 * Formats and parses the text forms of messages: quote escapes a string one UTF-8 sequence at a
 * time using decodeRune, join and formatList concatenate strings, trimSpace narrows a view, and
 * durations and RFC 3339 timestamps are converted both ways. The functions share no state; the two
 * parsers quote their input when building errors, so unprintable bytes appear escaped there.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "core/utf8.h"

namespace vx {

namespace {

// Printable in the sense of quoted output: letters, marks, numbers,
// punctuation, symbols and the ASCII space. A conservative approximation
// without Unicode tables: C0/C1 controls, DEL, line/paragraph separators,
// BOM and other format characters are escaped.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // The mask keeps bits 1 to 15, so code points whose low sixteen bits are FFFE or FFFF match in
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (cp == 0x00A0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A)) return false;  // other spaces
  return true;
}

}  // namespace

// Decodes one UTF-8 sequence per step; a byte that starts no valid sequence is written as \xNN and
// skipped alone, so decoding resumes at the next byte. Printable sequences are copied as their
// original bytes, not re-encoded.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// The separator goes only between items: an empty span gives an empty string and a single item
// comes back unchanged.
std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string formatList(std::span<const std::string> items) { return "[" + join(items, " ") + "]"; }

// The result views the characters of s; for an empty or all-white-space s, find_first_not_of gives
// npos and the result is an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(ws);
  return s.substr(begin, end - begin + 1);
}

// Adds number-unit pairs into one nanosecond total and applies the sign to the whole sum: "-1h30m"
// is 1 × 3600e9 + 30 × 60e9 = 5400e9 ns, negated, so minus 90 minutes.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return fail(Error::make(fmt::format("time: invalid duration {}", quote(text)))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds; overflow is checked at the end.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    // A number needs a digit before or after its dot (".5" and "5." both pass), which digits
    // records; "..5s" fails because its first dot has no digit after it.
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or dot, so "1h-1m" yields the unit "h-", which is reported
    // as unknown.
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double factor;
    if (unit == "ns") factor = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") factor = 1e3L;
    else if (unit == "ms") factor = 1e6L;
    else if (unit == "s") factor = 1e9L;
    else if (unit == "m") factor = 60e9L;
    else if (unit == "h") factor = 3600e9L;
    else if (unit.empty()) return fail(Error::make(fmt::format("time: missing unit in duration {}", quote(text))));
    else return fail(Error::make(fmt::format("time: unknown unit {} in duration {}", quote(unit), quote(text))));
    total += value * factor;
    // Checked after each term; the long double total does not wrap, so "99999999999h" is caught
    // here as invalid.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds{negative ? -ns : ns};
}

// Below one second a single unit is used, ns, µs or ms, with a trimmed fraction; from one second
// up the value splits into hours, minutes and seconds, printed from the largest nonzero unit down,
// so 2h gives "2h0m0s" and 3661s gives hours 1, minutes 61 % 60 = 1, seconds 1, "1h1m1s".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Magnitude as unsigned so that the minimum value does not overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, uint64_t scale) {
    // v in units of 1/scale; returns ".ddd" without trailing zeros, or "".
    std::string digits = fmt::format("{}", v);
    // width is one less than the digit count of scale, so 5 of 1000 is padded to "005" and becomes
    // ".005"; callers pass v below scale, which keeps the pad count from underflowing.
    size_t width = fmt::format("{}", scale).size() - 1;
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? std::string() : "." + digits;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return fmt::format("{}{}ns", sign, u);
    if (u < 1'000'000ULL) return fmt::format("{}{}{}µs", sign, u / 1000, fraction(u % 1000, 1000));
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, fraction(u % 1'000'000, 1'000'000));
  }
  const uint64_t secondsTotal = u / 1'000'000'000ULL;
  const std::string frac = fraction(u % 1'000'000'000ULL, 1'000'000'000ULL);
  const uint64_t hours = secondsTotal / 3600;
  const uint64_t minutes = (secondsTotal / 60) % 60;
  const uint64_t seconds = secondsTotal % 60;
  if (hours > 0) return fmt::format("{}{}h{}m{}{}s", sign, hours, minutes, seconds, frac);
  if (minutes > 0) return fmt::format("{}{}m{}{}s", sign, minutes, seconds, frac);
  return fmt::format("{}{}{}s", sign, seconds, frac);
}

// Splits the count into whole seconds and a nonnegative fraction, lets gmtime_r turn the seconds
// into UTC calendar fields, and appends the fraction without trailing zeros, so 120 ms past a
// second prints ".12".
std::string formatRFC3339(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so before the epoch the remainder is negative; borrowing one
  // second fixes it: -1 ns becomes secs -1, frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

// Checks the fixed positions of "YYYY-MM-DDTHH:MM:SS", reads an optional fraction and the zone,
// then builds the instant from the date and subtracts the offset, so "10:05:00.12+03:00" gives
// 07:05:00.12 UTC on the same day.
Result<SystemTime> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail(Error::make(fmt::format("parse time {}: not RFC 3339", quote(s)))); };
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Twenty characters is the shortest valid form, nineteen plus "Z", and it makes every index up
  // to 16 safe to read.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad();
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
            second = num(17, 2);
  // These bounds are coarse: day 31 of a 30-day month passes here and is caught by ymd.ok() below,
  // and second 60 is accepted and simply added as 60 seconds.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return bad();
  size_t pos = 19;
  int64_t fracNs = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit weighs 1e8 ns; digits past the ninth meet scale 0 and are read but ignored.
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) fracNs += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  // A zone letter must end the string; a numeric offset must be exactly +hh:mm or -hh:mm up to the
  // end.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    const int oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad();
  const auto days = std::chrono::sys_days{ymd};
  auto tp = std::chrono::time_point_cast<std::chrono::nanoseconds>(days) + std::chrono::hours{hour} +
            std::chrono::minutes{minute} + std::chrono::seconds{second} - std::chrono::seconds{offset} +
            std::chrono::nanoseconds{fracNs};
  return std::chrono::time_point_cast<SystemTime::duration>(tp);
}

}  // namespace vx
