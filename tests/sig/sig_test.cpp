#include "sig/sig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace depotsync::sig {
namespace {

using namespace std::chrono_literals;

// A child process running sig_waiter with its standard output and error piped.
class Waiter {
 public:
  explicit Waiter(const char* mode) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl(SIG_WAITER_BIN, SIG_WAITER_BIN, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Waiter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads standard output up to the next newline (a 20 s guard against hangs).
  std::string ReadLine() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  void Signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }

  // Waits for the child to end (a 20 s guard) and returns its wait status.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "child did not end";
    return -1;
  }

  std::string Stderr() {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(err_, buf, sizeof(buf))) > 0) text.append(buf, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// SIGTERM (how service managers and container runtimes stop a job) is an
// interrupt like SIGINT from the keyboard.
struct StopSignal {
  int signo;
  const char* logged;
};
const StopSignal kStopSignals[] = {{SIGINT, "Received signal interrupt; aborting\n"},
                                   {SIGTERM, "Received signal terminated; aborting\n"}};

TEST(InterruptTest, FirstInterruptCancelsAndTheCommandEndsWithOne) {
  for (const StopSignal& stop : kStopSignals) {
    SCOPED_TRACE(stop.signo);
    Waiter waiter("wait");
    ASSERT_EQ(waiter.ReadLine(), "ready");
    waiter.Signal(stop.signo);
    int status = waiter.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = waiter.Stderr();
    EXPECT_NE(err.find(stop.logged), std::string::npos) << err;
    EXPECT_NE(err.find("Mirror interrupted by signal\n"), std::string::npos) << err;
  }
}

TEST(InterruptTest, SecondInterruptEndsTheProcess) {
  // The second signal ends the process by itself, whichever the first one was.
  for (const auto& [first, second] :
       {std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(first);
    Waiter waiter("hold");
    ASSERT_EQ(waiter.ReadLine(), "ready");
    waiter.Signal(first);
    ASSERT_EQ(waiter.ReadLine(), "cancelled");
    waiter.Signal(second);
    int status = waiter.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), second);
  }
}

TEST(InterruptTest, EndedOperationIsNotInterruptedAndRestoresDefault) {
  Waiter waiter("done");
  ASSERT_EQ(waiter.ReadLine(), "ready");
  waiter.Signal(SIGINT);
  int status = waiter.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(waiter.Stderr().find("Mirror interrupted"), std::string::npos);
}

// Waits (with a guard against hangs) until `done` holds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool DefaultDisposition() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(HandleSignalsTest, OneInterruptCancelsEveryWatchedOperation) {
  InterruptibleContext op1;
  InterruptibleContext op2;
  ASSERT_FALSE(DefaultDisposition());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(Eventually([&] { return op1.ctx().Cancelled() && op2.ctx().Cancelled(); }));
  EXPECT_TRUE(op1.Interrupted() && op2.Interrupted());
  EXPECT_TRUE(Eventually(DefaultDisposition));
}

TEST(HandleSignalsTest, ReturnsWithoutCancelWhenTheContextEnds) {
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  std::atomic<bool> cancelled_by_handler{false};
  std::thread watcher([&, ctx = ctx] { HandleSignals(ctx, [&] { cancelled_by_handler = true; }); });
  EXPECT_TRUE(Eventually([] { return !DefaultDisposition(); }));
  cancel();
  watcher.join();
  EXPECT_FALSE(cancelled_by_handler.load());
  EXPECT_TRUE(DefaultDisposition());
}

}  // namespace
}  // namespace depotsync::sig
