/*
 * Checks how a quit request becomes the end of the process: terminate asks the delegate, and its
 * reply decides whether to exit now, not at all, or after a later answer. One test runs the real
 * exit in a forked child and reads its output through a pipe. The table test swaps the exit
 * service for a recorder so that the test process survives. Launch notification and the activation
 * policy are checked at the end.
 */
#include "platform/host/app/application.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/host/app/run_loop.h"
#include "platform/host/services.h"

namespace melvar::host {
namespace {

// Gives a fixed reply and counts the calls.
struct ScriptedDelegate : ApplicationDelegate {
  TerminateReply reply = TerminateReply::Now;
  int launches = 0;
  int asked = 0;
  void applicationDidFinishLaunching(Application&) override { ++launches; }
  TerminateReply applicationShouldTerminate(Application&) override {
    ++asked;
    return reply;
  }
};

// Stops at end of file, which a pipe reports only once every write end is closed.
std::string readAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// The real exit path, in a child: a quit posted before the loop runs goes through the delegate
// and ends the process with status 0, with buffered output flushed.
TEST(ApplicationTerminate, PostedQuitAsksTheDelegateAndExitsZeroWithStdioFlushed) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // After this, standard output is the child's only write end, so the pipe ends when the child
    // does.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    struct Child : ApplicationDelegate {
      void applicationDidFinishLaunching(Application&) override { std::fputs("launched ", stdout); }
      TerminateReply applicationShouldTerminate(Application&) override {
        std::fputs("asked", stdout);  // stays in stdio's buffer: stdout is a pipe
        return TerminateReply::Now;
      }
    } delegate;
    Application& app = Application::shared();
    app.setDelegate(&delegate);
    RunLoop::main().post([&app] { app.terminate(nullptr); });
    app.run();
    // The distinct status 3 tells a returning loop from a proper exit.
    _exit(3);  // the loop must not return
  }
  // Must come before the read: with the parent's own write end open, readAll would wait for ever.
  close(out[1]);
  const std::string output = readAll(out[0]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, "launched asked");
}

// A Later leaves the process running until it is answered; true then exits and false does not.
TEST(ApplicationTerminate, RepliesDecideWhetherTheProcessEnds) {
  struct Case {
    TerminateReply reply;
    std::optional<bool> later;  // the answer given afterwards to a Later
    bool exits;
  };
  const Case cases[] = {
      {TerminateReply::Now, std::nullopt, true},    {TerminateReply::Cancel, std::nullopt, false},
      {TerminateReply::Later, std::nullopt, false}, {TerminateReply::Later, true, true},
      {TerminateReply::Later, false, false},
  };
  for (const Case& c : cases) {
    Application app;
    ScriptedDelegate delegate;
    delegate.reply = c.reply;
    std::optional<int> exitStatus;
    // Copies the current services and replaces just the exit, which here returns to the caller
    // after noting the status.
    Services fakes = services();
    fakes.exitProcess = [&](int status) { exitStatus = status; };
    ServicesOverride installed(std::move(fakes));
    app.setDelegate(&delegate);
    EXPECT_TRUE(app.perform("terminate:", nullptr));
    if (c.later) app.replyToApplicationShouldTerminate(*c.later);
    // Still one after a late answer: answering does not ask the delegate again.
    EXPECT_EQ(delegate.asked, 1);
    EXPECT_EQ(exitStatus.has_value(), c.exits) << static_cast<int>(c.reply);
    if (exitStatus) {
      EXPECT_EQ(*exitStatus, 0);
    }
  }
}

// The second finishLaunching must not notify again.
TEST(ApplicationLaunch, DelegateHearsOfLaunchOnce) {
  Application app;
  ScriptedDelegate delegate;
  app.setDelegate(&delegate);
  app.finishLaunching();
  app.finishLaunching();
  EXPECT_EQ(delegate.launches, 1);
  EXPECT_TRUE(app.setActivationPolicy(ActivationPolicy::Accessory));
  EXPECT_EQ(static_cast<int>(app.activationPolicy()), 1);
}

}  // namespace
}  // namespace melvar::host
