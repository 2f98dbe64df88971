/*
 * Asks console questions, reading the input one byte at a time through a Reader. readLine is the
 * common reader: it honours the Context's cancellation and waits on the descriptor when the input
 * is an FdReader. promptText repeats writePrompt and readLine until its validator accepts, and
 * promptConfirm builds on it with a yes/no validator. promptSecret switches terminal echo off
 * around the read when the input is a terminal.
 */
#include "installer/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "core/text.h"

namespace vx::installer {

namespace {

// Answers are short; a line beyond this is not an answer.
constexpr size_t maxLineSize = 64 * 1024;

// Lower case for the letters our answers use: ASCII and Cyrillic.
std::string lowerAnswer(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    // 0xD0 leads the two-byte UTF-8 forms of U+0400..U+043F, and the second byte's low six bits
    // give the code point. Capitals are shifted to lower case and the pair is re-encoded: Д (D0
    // 94) gives U+0414 + 0x20 = U+0434, written as D0 B4 (д). Letters already in lower case, and
    // every pair led by 0xD1, pass through unchanged.
    if ((c == 0xD0) && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      char32_t cp = 0x400 + (next & 0x3F);
      if (next >= 0x80 && next <= 0xBF) {
        // The shift by 0x50 moves these into the 0xD1 range: U+0400 becomes U+0450, written as D1
        // 90.
        if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;       // Ѐ..Џ
        else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;  // А..Я
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// The input's descriptor when it is a terminal.
int terminalOf(Reader& input) {
  auto* fdInput = dynamic_cast<FdReader*>(&input);
  // Any input other than an FdReader on a terminal gives -1, and promptSecret then reads with echo
  // on.
  if (!fdInput || !::isatty(fdInput->fd())) return -1;
  return fdInput->fd();
}

Result<std::string> readHiddenLine(const Context& ctx, Reader& input, int terminal) {
  struct termios saved {};
  if (::tcgetattr(terminal, &saved) != 0) return fail(errnoError(errno));
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also discards input typed before echo was turned off. The saved settings are
  // restored whether or not the read succeeds, and a failure to restore is not reported.
  if (::tcsetattr(terminal, TCSAFLUSH, &hidden) != 0) return fail(errnoError(errno));
  auto line = readLine(ctx, input);
  ::tcsetattr(terminal, TCSAFLUSH, &saved);
  return line;
}

}  // namespace

void writePrompt(Writer& output, std::string_view label, std::string_view defaultValue) {
  if (!defaultValue.empty()) (void)output.write(fmt::format("{} [{}]: ", label, defaultValue));
  else (void)output.write(fmt::format("{}: ", label));
}

Result<std::string> readLine(const Context& ctx, Reader& input) {
  auto* fdInput = dynamic_cast<FdReader*>(&input);
  std::string line;
  for (;;) {
    if (Error err = ctx.err()) return fail(err);
    if (fdInput) {
      // A descriptor can be waited on, so a cancellation ends the wait too.
      auto ready = ctx.waitReadable(fdInput->fd(), std::chrono::milliseconds(-1));
      if (!ready) return fail(ready.error());
    }
    char c = 0;
    auto n = input.read(&c, 1);
    if (!n) {
      // End of input after some bytes returns the partial line; with nothing read, errEOF goes
      // back to the caller.
      if (is(n.error(), errEOF()) && !line.empty()) return line;
      return fail(n.error());
    }
    if (c == '\n') {
      // Only one carriage return before the newline is removed, so CRLF input gives the same
      // answer as LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The check comes before appending, so a line may hold up to maxLineSize bytes, and the next
    // byte that is not a newline fails it.
    if (line.size() >= maxLineSize) return fail(Error::make("answer is too long"));
    line += c;
  }
}

Result<std::string> promptText(const Context& ctx, Reader& input, Writer& output, std::string_view label,
                               std::string_view description, std::string_view defaultValue,
                               const Validator& validate) {
  if (label.empty()) return fail(Error::make("prompt label is required"));
  if (!description.empty()) {
    if (Error err = output.write(fmt::format("{}\n", description))) return fail(err);
  }
  for (;;) {
    writePrompt(output, label, defaultValue);
    auto line = readLine(ctx, input);
    if (!line) return fail(line.error());
    std::string answer(trimSpace(*line));
    // The default replaces an empty answer before validation, so the default must satisfy the
    // validator too.
    if (answer.empty()) answer = defaultValue;
    if (!validate) return answer;
    Error invalid = validate(answer);
    // A rejected answer prints the validator's message and the question is asked again; write
    // errors here are ignored.
    if (!invalid) return answer;
    (void)output.write(fmt::format("Некорректное значение: {}\n", invalid.message()));
  }
}

Result<bool> promptConfirm(const Context& ctx, Reader& input, Writer& output, std::string_view label,
                           bool defaultYes) {
  static const std::array<std::string_view, 4> yes = {"y", "yes", "д", "да"};
  static const std::array<std::string_view, 4> no = {"n", "no", "н", "нет"};
  // After lowerAnswer, the validator accepts only words from either list, so "ДА" or "No" pass and
  // anything else is asked again. The result is true exactly when the lowered answer is in the yes
  // list.
  auto answer = promptText(ctx, input, output, fmt::format("{} (y/n)", label), "", defaultYes ? "y" : "n",
                           [](const std::string& text) -> Error {
                             const std::string lower = lowerAnswer(text);
                             if (std::ranges::find(yes, lower) != yes.end()) return {};
                             if (std::ranges::find(no, lower) != no.end()) return {};
                             return Error::make("введите y или n");
                           });
  if (!answer) return fail(answer.error());
  return std::ranges::find(yes, lowerAnswer(*answer)) != yes.end();
}

Result<std::string> promptSecret(const Context& ctx, Reader& input, Writer& output, std::string_view label) {
  if (label.empty()) return fail(Error::make("prompt label is required"));
  const int terminal = terminalOf(input);
  for (;;) {
    writePrompt(output, label, "");
    Result<std::string> line;
    if (terminal >= 0) {
      line = readHiddenLine(ctx, input, terminal);
      // The operator's Enter was not echoed.
      if (line) (void)output.write("\n");
    } else {
      line = readLine(ctx, input);
    }
    if (!line) return fail(line.error());
    std::string answer(trimSpace(*line));
    // Empty or all-space answers are refused and asked again, since a secret has no default.
    if (!answer.empty()) return answer;
    (void)output.write("Значение не может быть пустым\n");
  }
}

}  // namespace vx::installer
