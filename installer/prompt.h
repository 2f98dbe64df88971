// Console questions on plain streams: yes/no, text and hidden secrets. The
// input is read one byte at a time, so nothing after the answer's line is
// consumed from a stream that others read too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace vx::installer {

using Validator = std::function<Error(const std::string&)>;

// Russian or English yes/no; an empty answer takes the default.
Result<bool> promptConfirm(const Context& ctx, Reader& input, Writer& output, std::string_view label,
                           bool defaultYes);

// Asks until the validator (when given) accepts the trimmed answer; the
// description is written once, before the first question.
Result<std::string> promptText(const Context& ctx, Reader& input, Writer& output, std::string_view label,
                               std::string_view description, std::string_view defaultValue,
                               const Validator& validate = nullptr);

// Asks until the answer is not empty; on a terminal the answer is not echoed.
Result<std::string> promptSecret(const Context& ctx, Reader& input, Writer& output, std::string_view label);

// "label [default]: " or "label: ".
void writePrompt(Writer& output, std::string_view label, std::string_view defaultValue);

// One line without its newline (and one trailing carriage return). The end
// of the input after some bytes ends the line; at once it is errEOF.
Result<std::string> readLine(const Context& ctx, Reader& input);

}  // namespace vx::installer
