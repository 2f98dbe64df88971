/*
 * Routes SIGINT and SIGTERM into context cancellation through a self-pipe. The handler only writes
 * the signal number as one byte to a write end published in a process-wide atomic, and a watcher
 * thread polls the read end together with a stop eventfd. The first byte is recorded and cancels
 * the child context, and later bytes are read and dropped. Handlers are installed only after the
 * watcher runs, and the destructor restores them before waking and joining the watcher.
 */
#include "core/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vx {

namespace {

// The write end of the active self-pipe; read by the handler.
std::atomic<int> signalPipe{-1};
// The handler reads this atomic, which is only valid in a signal handler when the atomic is
// lock-free.
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int sig) {
  // write may change errno, so it is restored for the interrupted code.
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    // Non-blocking: when the pipe is full, the signal is already pending.
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) : SignalContext(withCancel(parent)) {}

SignalContext::SignalContext(std::pair<Context, CancelFunc> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("signal pipe");
    std::abort();
  }
  readEnd_.reset(fds[0]);
  writeEnd_.reset(fds[1]);
  ::fcntl(writeEnd_.get(), F_SETFL, O_NONBLOCK);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  int expected = -1;
  // Swapping only from -1 lets a single instance bind at a time; a second one aborts.
  if (!stop_ || !signalPipe.compare_exchange_strong(expected, writeEnd_.get())) {
    std::fputs("SignalContext: cannot bind signals (another one is active?)\n", stderr);
    std::abort();
  }
  watcher_ = std::thread([this] { watch(); });

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &previousInt_);
  ::sigaction(SIGTERM, &sa, &previousTerm_);
}

SignalContext::~SignalContext() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  // Cleared after the old handlers are back, so a late handler call writes nowhere.
  signalPipe.store(-1);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
  // Joined before cancelling and before the descriptor members close, so the watcher never polls a
  // closed descriptor.
  watcher_.join();
  cancel_();  // releases the child's place in the parent
}

void SignalContext::watch() {
  for (;;) {
    pollfd fds[2] = {{readEnd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      unsigned char byte = 0;
      if (::read(readEnd_.get(), &byte, 1) == 1) {
        int none = 0;
        // Swapping from 0 records only the first signal and cancels once; later bytes are drained
        // and ignored.
        if (signal_.compare_exchange_strong(none, byte)) cancel_();
      }
    }
  }
}

}  // namespace vx
