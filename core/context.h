// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
//
// A context is done when it or an ancestor is cancelled or its deadline has
// passed; err() then reports errCanceled or errDeadlineExceeded. Blocking
// code waits on fd() (readable once done) together with its own descriptors,
// or registers a callback with onDone().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace vx {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context;

// Unregisters a done-callback when destroyed (or when release() is called).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  void release();

 private:
  friend class Context;
  struct State;
  std::weak_ptr<void> state_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // The root context: never done.
  static Context background();

  // The cancellation error, or success while the context is live.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // A descriptor that becomes readable once the context is done. Owned by
  // the context; never read from or closed by callers.
  int fd() const;

  // Calls `fn` once when the context becomes done (at once, on this thread,
  // when it already is). `fn` runs on whichever thread cancels and must not
  // block. Destroying the registration before that unregisters it.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

  // Waits for `d` or until the context is done; returns err() in that case.
  Error sleep(Clock::duration d) const;

  // Waits until `ready` is readable (POLLIN), the timeout passes (returns
  // false) or the context is done (returns its error). A negative timeout
  // waits without limit.
  Result<bool> waitReadable(int ready, Clock::duration timeout) const;

  struct State;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancelling a context also cancels its children. The function is safe to
// call more than once and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

}  // namespace vx
