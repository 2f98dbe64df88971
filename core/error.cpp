/*
 * Builds Error values as immutable shared nodes of text, causes and an optional payload, and
 * searches their cause trees depth first. is() matches by node identity, while hasErrno() and as()
 * match by payload. errnoError() and pathError() build the "op path: text" messages, and
 * joinErrors() merges several errors into one node.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace vx {

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorPayload> payload;
};

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, nullptr}));
}

Error Error::wrap(std::string text, std::vector<Error> causes) {
  // Empty causes are dropped, so walks over causes() never meet a success value.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), nullptr}));
}

Error Error::withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), std::move(payload)}));
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

std::span<const Error> Error::causes() const noexcept {
  if (!node_) return {};
  return node_->causes;
}

const ErrorPayload* Error::payload() const noexcept { return node_ ? node_->payload.get() : nullptr; }

bool is(const Error& err, const Error& target) {
  // An empty err matches only an empty target; a non-empty err never does, since its node and all
  // its causes are non-empty.
  if (!err) return !target;
  if (err.same(target)) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

bool hasErrno(const Error& err, int code) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const ErrnoPayload*>(err.payload()); p && p->code == code) return true;
  for (const Error& cause : err.causes()) {
    if (hasErrno(cause, code)) return true;
  }
  return false;
}

int errnoOf(const Error& err) {
  const auto* p = as<ErrnoPayload>(err);
  return p ? p->code : 0;
}

Error errnoError(int code) {
  char buf[256];
  // The returned pointer is used rather than buf, since the text it points to need not be in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Only an ASCII capital is lowered. Example: "No such file or directory" becomes "no such file
  // or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::withPayload(std::move(text), std::make_shared<const ErrnoPayload>(code));
}

Error pathError(std::string_view op, std::string_view path, int code) {
  Error cause = errnoError(code);
  return Error::wrap(fmt::format("{} {}: {}", op, path, cause.message()), {cause});
}

Error pathErrorFromErrno(std::string_view op, std::string_view path) { return pathError(op, path, errno); }

Error joinErrors(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  // A single error comes back as is, keeping its identity for same() and is().
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error::wrap(std::move(text), std::move(errors));
}

}  // namespace vx
