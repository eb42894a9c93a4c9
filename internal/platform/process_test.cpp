/*
 * Runs real /bin/sh children to check that a suspended program stays held until resume(), dies
 * with its job, and reports its exit status, and that start() fails for a missing file or an ended
 * context.
 */
#include "internal/platform/process.h"

#include <gtest/gtest.h>

namespace halvarine::platform {
namespace {

using namespace std::chrono_literals;

TEST(processCommand, HeldUntilResumedAndEndsWithItsJob) {
  std::string out;
  {
    // Never resumed: closing the job ends it before it ran a single line.
    processCommand cmd(base::context::background(), "/bin/sh", {"-c", "echo ran"});
    cmd.creationFlags = CREATE_SUSPENDED;
    cmd.stdoutSink = [&](std::string_view c) { out.append(c); };
    ASSERT_TRUE(cmd.start());
    auto job = processJob::create();
    ASSERT_TRUE(job);
    // The held child already leads its own group, which assign() requires.
    ASSERT_TRUE((*job)->assign(cmd.pid()));
    (*job)->close();
    auto r = cmd.wait();
    ASSERT_FALSE(r);
    // The signal shows that closing the job ended it, not an exit of its own.
    EXPECT_EQ(cmd.exit()->signal, SIGKILL);
    EXPECT_EQ(out, "");
    EXPECT_FALSE((*job)->terminate(1));  // closed
  }
  processCommand cmd(base::context::background(), "/bin/sh", {"-c", "echo $FOO; exit 3"});
  cmd.creationFlags = CREATE_SUSPENDED;
  // Replaces the whole environment, so the child sees FOO and nothing inherited.
  cmd.env = std::vector<std::string>{"FOO=bar"};
  cmd.stdoutSink = [&](std::string_view c) { out.append(c); };
  ASSERT_TRUE(cmd.start());
  ASSERT_TRUE(cmd.resume());
  auto r = cmd.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errExit()));
  EXPECT_EQ(r.error().text(), "exit status 3");
  // Reading out needs no lock, because wait() has joined the reader.
  EXPECT_EQ(out, "bar\n");
  EXPECT_FALSE(cmd.resume());  // nothing left to resume
  EXPECT_FALSE(cmd.wait());    // waited already
}

TEST(processCommand, StartErrorsAndCancelledContext) {
  // start() reports this through its access() check, before forking.
  processCommand missing(base::context::background(), "/no/such/program", {});
  auto r = missing.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fork/exec /no/such/program: no such file or directory");

  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  cancel();
  processCommand late(ctx, "/bin/sh", {"-c", "exit 0"});
  EXPECT_FALSE(late.start());
}

}  // namespace
}  // namespace halvarine::platform
