#include "internal/base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvarine::base {
namespace {

TEST(Ctx, CancelEndsChildrenAndWaits) {
  auto [parent, cancelParent] = Ctx::withCancel(Ctx::background());
  auto [child, cancelChild] = Ctx::withCancel(parent);
  EXPECT_FALSE(child.done());
  std::jthread t([&] { cancelParent(); });
  EXPECT_FALSE(sleepCtx(child, std::chrono::hours(1)));
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), errCanceled()));
}

TEST(Ctx, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = Ctx::withTimeout(Ctx::background(clock), std::chrono::hours(24));
  std::atomic<bool> slept{false};
  std::jthread t([&, c = ctx] { slept = sleepCtx(c, std::chrono::hours(48)); });
  ASSERT_TRUE(clock.waitForPending(2));  // the deadline and the sleep
  clock.advance(std::chrono::hours(24));
  t.join();
  EXPECT_FALSE(slept);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(is(*ctx.err(), errDeadlineExceeded()));
}

TEST(Ctx, SleepCompletesOnFakeClock) {
  FakeClock clock;
  auto ctx = Ctx::background(clock);
  std::atomic<bool> slept{false};
  std::jthread t([&] { slept = sleepCtx(ctx, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(std::chrono::minutes(1));
  t.join();
  EXPECT_TRUE(slept);
}

TEST(Queue, BoundedAndSignal) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  auto ctx = Ctx::background();
  EXPECT_EQ(q.pop(ctx), 1);
  EXPECT_EQ(q.pop(ctx), 2);
  EXPECT_FALSE(q.pop(ctx, std::chrono::milliseconds(1)));
  Signal s;
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait(ctx, std::chrono::milliseconds(1)));
  EXPECT_FALSE(s.wait(ctx, std::chrono::milliseconds(1)));
}

TEST(Error, WrapKeepsIdentityAndErrno) {
  const Error sentinel("transport");
  Error e = wrap("server a", wrap("dial", sentinel));
  EXPECT_EQ(e.text(), "server a: dial: transport");
  EXPECT_TRUE(is(e, sentinel));
  EXPECT_FALSE(is(e, Error("transport")));
  Error p = Error::path("open", "/x", ENOENT);
  EXPECT_EQ(p.text(), "open /x: no such file or directory");
  EXPECT_TRUE(isNotExist(wrap("read", p)));
}

}  // namespace
}  // namespace halvarine::base
