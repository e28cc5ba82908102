#include "sig/sig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "errors/error.h"
#include "logsetup/log.h"

namespace depotsync::sig {

namespace {

const logsetup::Logger logger("depotsync.sig");

// One waiting HandleSignals. The pipes are created once and never closed, so the
// signal handler can never write to a descriptor that was closed and reused.
struct Slot {
  int read_fd = -1;
  int write_fd = -1;
  std::atomic<bool> active{false};
};

constexpr int kSlots = 16;
Slot slots[kSlots];
std::mutex slots_mu;
int active_count = 0;

// Service managers and container runtimes stop a job with SIGTERM: it gets the
// same orderly end as an interrupt from the keyboard.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

extern "C" void OnInterrupt(int signo) {
  int saved_errno = errno;
  bool delivered = false;
  for (Slot& slot : slots) {
    if (slot.active.load()) {
      auto byte = static_cast<unsigned char>(signo);
      [[maybe_unused]] ssize_t n = ::write(slot.write_fd, &byte, 1);
      delivered = true;
    }
  }
  if (!delivered) {
    // The last watcher is just leaving: behave as if notification were already off.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
  }
  errno = saved_errno;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kStopSignals) ::sigaction(signo, &action, nullptr);
}

// The name a signal is reported by ("Received signal interrupt; aborting").
const char* SignalName(int signo) { return signo == SIGTERM ? "terminated" : "interrupt"; }

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

// Reserves a slot and turns notification on; returns the slot's index.
int Acquire() {
  std::lock_guard lock(slots_mu);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    if (slot.active.load()) continue;
    if (slot.read_fd < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw PathError("pipe", "signal notification", LastSystemError());
      }
      slot.read_fd = fds[0];
      slot.write_fd = fds[1];
    }
    Drain(slot.read_fd);
    slot.active.store(true);
    if (active_count++ == 0) SetDisposition(OnInterrupt);
    return i;
  }
  throw Error("too many concurrent signal handlers");
}

// Turns notification off for one slot; the default disposition returns with the last.
void Release(int index) {
  std::lock_guard lock(slots_mu);
  slots[index].active.store(false);
  if (--active_count == 0) SetDisposition(SIG_DFL);
}

// Blocks until the slot's pipe or the context's end fires; the signal that
// arrived, or 0 when the context ended first.
int WaitForSignal(int index, const context::Context& ctx) {
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) throw PathError("eventfd", "signal notification", LastSystemError());
  int signo = 0;
  {
    std::stop_callback on_end(ctx.Token(), [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
    });
    pollfd fds[2] = {{slots[index].read_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      unsigned char byte = 0;
      if (n > 0 && (fds[0].revents & POLLIN) && ::read(fds[0].fd, &byte, 1) == 1) signo = byte;
      break;
    }
  }
  ::close(wake);
  return signo;
}

void Watch(int index, const context::Context& ctx, const std::function<void()>& cancel) {
  int signo = WaitForSignal(index, ctx);
  Release(index);
  if (signo == 0) return;
  DS_LOG_INFO(logger, "Received signal {}; aborting", SignalName(signo));
  if (cancel) cancel();
}

}  // namespace

void HandleSignals(const context::Context& ctx, const std::function<void()>& cancel) {
  Watch(Acquire(), ctx, cancel);
}

InterruptibleContext::InterruptibleContext() {
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  const int index = Acquire();
  watcher_ = std::thread([this, index] {
    Watch(index, ctx_, [this] {
      interrupted_.store(true);
      cancel_();
    });
  });
}

InterruptibleContext::~InterruptibleContext() {
  cancel_();
  watcher_.join();
}

}  // namespace depotsync::sig
