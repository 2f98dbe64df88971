/*
 * Implements cancellation contexts as a tree of shared State nodes. Each child holds its parent
 * strongly, and each parent keeps only weak links to its children, so cancel() walks downward and
 * dropped children fall away. A single watcher thread for the process turns deadlines into
 * cancellations, and err() also reports a passed deadline by itself. Waiters either poll the
 * lazily created eventfd, which cancel() makes readable, or register callbacks that cancel() runs
 * outside the state's mutex.
 */
#include "core/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vx {

// Each sentinel is one static value, so is() matches these errors by identity rather than by text.
const Error& errCanceled() {
  static const Error err = Error::make("context canceled");
  return err;
}

const Error& errDeadlineExceeded() {
  static const Error err = Error::make("context deadline exceeded");
  return err;
}

// `mu` guards err, eventFd, nextId, callbacks and children; parent and deadline are set in
// makeChild before the state is shared.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  Error err;
  int eventFd = -1;
  // Ids start at 1, so 0 can mean an empty or released DoneRegistration.
  unsigned long nextId = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
  // Weak links, so a parent never keeps a dropped child alive; makeChild prunes the expired ones.
  std::vector<std::weak_ptr<State>> children;

  ~State() {
    if (eventFd >= 0) ::close(eventFd);
  }

  // Marks this context and all its descendants done with `reason`.
  void cancel(const Error& reason) {
    std::map<unsigned long, std::function<void()>> toCall;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // The first reason wins: a later cancel, or a deadline firing after an explicit cancel,
      // changes nothing.
      if (err) return;
      err = reason;
      // The eventfd counter is never read back, so the descriptor stays readable for every later
      // poll.
      if (eventFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
      }
      // Both lists are taken out under the lock and used after it, so callbacks may call err() or
      // onDone() on this context without deadlocking, and each runs at most once.
      toCall.swap(callbacks);
      kids.swap(children);
    }
    for (auto& [id, fn] : toCall) fn();
    // Children get the same reason, so the child of a context whose deadline passed also reports
    // deadline exceeded.
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel(reason);
    }
  }
};

namespace {

// One thread for the whole process turns passed deadlines into cancellations.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static auto* watcher = new DeadlineWatcher();  // never destroyed: detached thread
    return *watcher;
  }

  // The thread starts on the first call; the notify wakes a loop that may be sleeping until a
  // later deadline, so an earlier one added now is seen.
  void add(Clock::time_point when, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{when, state});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    // Held weakly, so a queued deadline never keeps an abandoned context alive; loop() just pops
    // it.
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Entry next = queue_.top();
      // The loop waits until the earliest deadline or a notify from add(), then re-reads the top,
      // which also covers spurious wakeups.
      if (Clock::now() < next.when) {
        cv_.wait_until(lock, next.when);
        continue;
      }
      queue_.pop();
      // The mutex is released while cancelling, because callbacks run by cancel() may create
      // deadline children and re-enter add().
      lock.unlock();
      if (auto state = next.state.lock()) state->cancel(errDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater<> over Entry::operator> puts the earliest deadline on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

struct ContextFactory {
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
};

struct DoneRegistration::State {};

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  // The registration releases its own callback before taking the other's; the source's id becomes
  // 0, so its destructor does nothing.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { release(); }

void DoneRegistration::release() {
  if (id_ == 0) return;
  // If cancel() already swapped the callbacks out, erase finds nothing and that callback may still
  // run.
  if (auto locked = state_.lock()) {
    // onDone() built this void pointer from a Context::State, so the cast restores its type.
    auto* state = static_cast<Context::State*>(locked.get());
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() {
  // The root has no CancelFunc and no deadline, so nothing ever makes it done.
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return state_->err;
  // Between the deadline passing and the watcher firing, report it anyway.
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

int Context::fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->eventFd < 0) {
    // The eventfd is created on first use; if the context is already done, the counter is set at
    // once so the new descriptor starts readable.
    state_->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->eventFd >= 0 && state_->err) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(state_->eventFd, &one, sizeof one);
    }
  }
  return state_->eventFd;
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  DoneRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    // The err check and the insert share one lock with cancel(), so a callback is either stored
    // before cancel() swaps the map or runs below.
    if (!state_->err) {
      reg.id_ = state_->nextId++;
      // This is an aliasing pointer typed as void: the registration's weak copy never keeps the
      // state alive.
      reg.state_ = std::shared_ptr<void>(state_, state_.get());
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // The callback runs on the caller's thread outside the lock; the returned registration has id 0,
  // so releasing it does nothing.
  fn();
  return reg;
}

Result<bool> Context::waitReadable(int ready, Clock::duration timeout) const {
  const bool unlimited = timeout < Clock::duration::zero();
  const auto until = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  const int done = fd();
  for (;;) {
    if (Error e = err()) return fail(e);
    int waitMs = -1;
    auto limit = until;
    if (state_->deadline) limit = std::min(limit, *state_->deadline);
    if (limit != Clock::time_point::max()) {
      // The wait is rounded up so 0.3ms left waits 1ms instead of spinning on zero-timeout polls.
      // It is clamped to 0..60000ms, after which the loop recomputes. Example: a 250ms timeout
      // with no deadline gives 250.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{done, POLLIN, 0}, {ready, POLLIN, 0}};
    // A negative `ready` polls only the done descriptor, which is how sleep() waits.
    const int nfds = ready >= 0 ? 2 : 1;
    int n = ::poll(fds, static_cast<nfds_t>(nfds), waitMs);
    if (n < 0 && errno != EINTR) return fail(errnoError(errno));
    // POLLHUP and POLLERR count as ready, so a closed writer end returns true; a done context
    // still wins through the err() check.
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (Error e = err()) return fail(e);
      return true;
    }
    // This point is reached on timeout, on EINTR, or when the done descriptor fired; in that last
    // case err() reports at the top of the next pass.
    if (!unlimited && Clock::now() >= until) {
      if (Error e = err()) return fail(e);
      return false;
    }
  }
}

Error Context::sleep(Clock::duration d) const {
  // Descriptor -1 is never ready, so a value can only be false after `d` passed, which maps to
  // success.
  auto r = waitReadable(-1, d);
  return r ? Error{} : r.error();
}

namespace {

std::pair<Context, CancelFunc> makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& parentState = ContextFactory::state(parent);
  auto state = std::make_shared<Context::State>();
  state->parent = parentState;
  state->deadline = deadline;
  // The earlier deadline wins. Example: a parent at now+30ms and a request for now+1h give the
  // child now+30ms.
  if (parentState->deadline && (!deadline || *parentState->deadline < *deadline)) {
    state->deadline = parentState->deadline;
  }
  Error inherited;
  {
    // Under the parent's lock, a concurrent cancel of the parent has either already set err, which
    // is then inherited, or will find this child in its list.
    std::lock_guard lock(parentState->mu);
    if (parentState->err) {
      inherited = parentState->err;
    } else {
      std::erase_if(parentState->children, [](const auto& w) { return w.expired(); });
      parentState->children.push_back(state);
    }
  }
  if (inherited) state->cancel(inherited);
  // An inherited deadline needs no watcher entry, because the parent's cancellation reaches this
  // child through its children list.
  if (state->deadline && state->deadline != parentState->deadline) {
    DeadlineWatcher::instance().add(*state->deadline, state);
  }
  std::weak_ptr<Context::State> weak = state;
  // The state is held weakly, so a kept CancelFunc never keeps the context alive; calling it after
  // that does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(errCanceled());
  };
  return {ContextFactory::make(std::move(state)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

}  // namespace vx
