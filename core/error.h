// Error values with a wrapped chain.
//
// An Error is either empty (success) or an immutable node holding the full
// message text, the errors it wraps and an optional typed payload. Messages
// read "action object: cause", so a wrapping error's text already contains
// the texts of its causes; the causes stay reachable for tests by identity
// (sentinels), by payload type (coded errors) or by errno.
#pragma once

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vx {

// Base of typed payloads that an error may carry (an error code, an errno).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A leaf error with the given text. Also the way to declare a sentinel:
  // keep the returned value and compare later errors against it with is().
  static Error make(std::string text);
  // An error whose text is `text` and which wraps `causes`.
  static Error wrap(std::string text, std::vector<Error> causes);
  // An error carrying a typed payload; `cause` may be empty.
  static Error withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           Error cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const noexcept;
  std::span<const Error> causes() const noexcept;
  const ErrorPayload* payload() const noexcept;

  // Identity: true when both are the very same error value (or both empty).
  bool same(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// True when `target` is `err` or anywhere in its chain (depth first).
bool is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err);

// The operating-system error number carried anywhere in the chain.
struct ErrnoPayload final : ErrorPayload {
  explicit ErrnoPayload(int errnoCode) : code(errnoCode) {}
  int code;
};
bool hasErrno(const Error& err, int code);
int errnoOf(const Error& err);  // 0 when the chain carries none

// "no such file or directory": the system's text for `code`, lower-cased
// at its first letter as our messages are.
Error errnoError(int code);
// "<op> <path>: <errno text>", wrapping errnoError(code).
Error pathError(std::string_view op, std::string_view path, int code);
// pathError with the current errno.
Error pathErrorFromErrno(std::string_view op, std::string_view path);

// Several errors as one: texts joined by newlines, every one in the chain.
// Empty inputs are dropped; no non-empty input gives success.
Error joinErrors(std::vector<Error> errors);

namespace detail {
template <class A>
void collectCause(std::vector<Error>& out, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with fmt syntax; every Error argument is both printed
// and wrapped, like "%w". Pass err.message() to print without wrapping.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  return Error::wrap(std::move(text), std::move(causes));
}

template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.payload())) return p;
  for (const Error& cause : err.causes()) {
    if (auto* p = as<T>(cause)) return p;
  }
  return nullptr;
}

}  // namespace vx

// "{}" of an Error prints its message.
template <>
struct fmt::formatter<vx::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vx::Error& err, Ctx& ctx) const {
    const std::string& text = err.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
