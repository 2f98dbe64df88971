/*
 * Tests the prompt helpers against in-memory readers and writers, and against a real pipe for
 * secrets. Each case checks the returned value and also the exact text written, so prompt wording,
 * defaults in brackets and re-ask messages are all pinned down. The helpers covered are
 * confirmation in Russian and English, free text with a description, default and validator, line
 * reading across line endings, end of input and cancellation, and secret input. Every test uses
 * the shared background context `bg` except the cancellation test, which derives its own.
 */
#include "installer/prompt.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vx::installer {
namespace {

const Context bg = Context::background();

TEST(PromptConfirm, RussianAndEnglishAnswers) {
  struct Case {
    std::string input;
    bool defaultYes;
    bool want;
    std::string wantOutput;
  };
  // An empty answer takes the default shown in brackets. Answers match in either language,
  // whatever their case and surrounding spaces. An unrecognised answer prints an error and asks
  // again, so "maybe" then "y" yields true with the prompt written twice.
  const Case cases[] = {
      {"\n", true, true, "Продолжить (y/n) [y]: "},
      {"\n", false, false, "Продолжить (y/n) [n]: "},
      {"Да\n", false, true, "Продолжить (y/n) [n]: "},
      {"YES\n", false, true, "Продолжить (y/n) [n]: "},
      {"д\n", false, true, "Продолжить (y/n) [n]: "},
      {"  нет \n", true, false, "Продолжить (y/n) [y]: "},
      {"НЕТ\n", true, false, "Продолжить (y/n) [y]: "},
      {"maybe\ny\n", false, true,
       "Продолжить (y/n) [n]: Некорректное значение: введите y или n\nПродолжить (y/n) [n]: "},
  };
  for (const Case& c : cases) {
    StringReader in(c.input);
    StringWriter out;
    auto got = promptConfirm(bg, in, out, "Продолжить", c.defaultYes);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(out.str(), c.wantOutput) << c.input;
  }
}

TEST(PromptText, DescriptionOnceAndValidatorMessages) {
  // The validator rejects "1" and "2", and each rejection echoes its message before the label
  // repeats. The description is written once, before the first label. " ok " passes because it is
  // trimmed before validation, and the trimmed value is returned.
  StringReader in("1\n2\n ok \n");
  StringWriter out;
  auto validate = [](const std::string& v) { return v == "ok" ? Error{} : Error::make("нужно ok"); };
  auto got = promptText(bg, in, out, "Значение", "Пояснение.", "", validate);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ok");
  EXPECT_EQ(out.str(),
            "Пояснение.\nЗначение: Некорректное значение: нужно ok\nЗначение: Некорректное значение: нужно ok\n"
            "Значение: ");
}

TEST(PromptText, DefaultAndLabel) {
  StringReader in("\n");
  StringWriter out;
  // An empty answer returns the default, and the label shows it in brackets as "[8443]".
  EXPECT_EQ(*promptText(bg, in, out, "Порт", "", "8443"), "8443");
  EXPECT_EQ(out.str(), "Порт [8443]: ");
  // An empty label is rejected with the same message by both promptText and promptSecret.
  EXPECT_EQ(promptText(bg, in, out, "", "", "").error().message(), "prompt label is required");
  EXPECT_EQ(promptSecret(bg, in, out, "").error().message(), "prompt label is required");
}

TEST(ReadLine, LineEndings) {
  struct Case {
    std::string input;
    std::string want;
    bool eof;
  };
  // CRLF loses its carriage return, and a last line without a newline is still returned. Only
  // input with nothing left reports errEOF.
  const Case cases[] = {
      {"abc\r\nnext", "abc", false},
      {"abc", "abc", false},
      {"\n", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    StringReader in(c.input);
    auto got = readLine(bg, in);
    if (c.eof) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().same(errEOF()));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadLine, CancelledContextStops) {
  auto [ctx, cancel] = withCancel(bg);
  // Cancelling before the read makes readLine report errCanceled even though a whole line is
  // waiting.
  cancel();
  StringReader in("abc\n");
  EXPECT_TRUE(readLine(ctx, in).error().same(errCanceled()));
}

TEST(PromptSecret, PipeInputLeavesTheNextLineUnread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whitespace-only first line counts as empty and is asked again. The "next line" must still
  // be readable afterwards, so promptSecret consumes no more than the line it answers.
  const std::string data = "   \nsecret\nnext line\n";
  // Closing the write end lets the reader see end of input after the data.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  FdReader in(fds[0]);
  StringWriter out;
  auto got = promptSecret(bg, in, out, "Пароль");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "secret");
  EXPECT_EQ(out.str(), "Пароль: Значение не может быть пустым\nПароль: ");
  auto rest = readLine(bg, in);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "next line");
  ::close(fds[0]);
}

TEST(PromptSecret, EndOfInputIsAnError) {
  // Empty input makes promptSecret fail with errEOF instead of returning an empty secret.
  StringReader in("");
  StringWriter out;
  EXPECT_TRUE(promptSecret(bg, in, out, "Пароль").error().same(errEOF()));
}

}  // namespace
}  // namespace vx::installer
