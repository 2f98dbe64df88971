// Binding the interrupt and termination signals to a context.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/fs.h"

namespace vx {

// While it lives, the first SIGINT or SIGTERM cancels context(), a child of
// the parent; further signals are absorbed. Destruction restores the
// previous handlers. At most one may exist at a time in a process.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  // The signal that cancelled the context, or 0.
  int signal() const { return signal_.load(); }

 private:
  explicit SignalContext(std::pair<Context, CancelFunc> child);
  void watch();

  Context ctx_;
  CancelFunc cancel_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  UniqueFd stop_;
  std::atomic<int> signal_{0};
  struct sigaction previousInt_{};
  struct sigaction previousTerm_{};
  std::thread watcher_;
};

}  // namespace vx
