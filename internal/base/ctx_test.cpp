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

TEST(Ctx, DeadlinePropagatesToChildren) {
  FakeClock clock;
  Time start = clock.now();
  auto [parent, cancelParent] = Ctx::withTimeout(Ctx::background(clock), std::chrono::minutes(1));
  auto [plain, cancelPlain] = Ctx::withCancel(parent);
  auto [later, cancelLater] = Ctx::withTimeout(parent, std::chrono::hours(1));
  auto [sooner, cancelSooner] = Ctx::withTimeout(parent, std::chrono::seconds(10));
  EXPECT_EQ(plain.deadline(), start + std::chrono::minutes(1));
  EXPECT_EQ(later.deadline(), start + std::chrono::minutes(1));  // the parent's earlier one wins
  EXPECT_EQ(sooner.deadline(), start + std::chrono::seconds(10));

  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(later.done());

  clock.advance(std::chrono::seconds(50));
  for (const Ctx* c : {&parent, &plain, &later}) {
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(is(*c->err(), errDeadlineExceeded()));
  }
}

TEST(Ctx, ChildOfAnEndedContextEndsAtOnce) {
  auto [parent, cancel] = Ctx::withCancel(Ctx::background());
  cancel();
  auto [child, cancelChild] = Ctx::withTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), errCanceled()));
  FakeClock clock;
  auto [past, cancelPast] = Ctx::withDeadline(Ctx::background(clock), clock.now() - std::chrono::seconds(1));
  ASSERT_TRUE(past.err());
  EXPECT_TRUE(is(*past.err(), errDeadlineExceeded()));
}

TEST(Ctx, ParentCancelReachesChildAfterParentHandleIsGone) {
  CancelFn cancel;
  Ctx child = [&] {
    auto [parent, c] = Ctx::withCancel(Ctx::background());
    cancel = c;
    return Ctx::withCancel(parent).first;
  }();
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
}

TEST(Ctx, CancelRacingTimeoutEndsOnceWithOneReason) {
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = Ctx::withTimeout(Ctx::background(), std::chrono::microseconds(50));
    std::atomic<int> calls{0};
    auto reg = ctx.onDone([&] { calls++; });
    // Odd rounds cancel at once; even ones spin a little, so the timer thread often wins.
    if (i % 2 == 0) {
      for (int spin = 0; spin < 2000 && !ctx.done(); spin++) {
      }
    }
    cancel();  // races the timer thread firing the deadline
    ASSERT_TRUE(ctx.err());
    Error first = *ctx.err();
    EXPECT_TRUE(is(first, errCanceled()) || is(first, errDeadlineExceeded()));
    cancel();
    EXPECT_TRUE(ctx.err()->is(first));  // the reason never changes
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(Ctx, StopTokenEndsContext) {
  std::atomic<bool> slept{true};
  std::jthread t([&](std::stop_token st) {
    auto ctx = Ctx::withStop(Ctx::background(), st);
    slept = sleepCtx(ctx, Duration::max());  // "forever" must not overflow the timer
  });
  t.request_stop();
  t.join();
  EXPECT_FALSE(slept);
}

TEST(Queue, PushFrontKeepsPlaceAndRespectsBound) {
  Queue<std::string> q(3);
  EXPECT_TRUE(q.tryPush("b"));
  EXPECT_TRUE(q.tryPush("c"));
  EXPECT_TRUE(q.pushFront("a"));  // a failed send goes back first
  EXPECT_FALSE(q.pushFront("x"));
  EXPECT_FALSE(q.tryPush("y"));
  EXPECT_EQ(q.size(), 3u);
  auto ctx = Ctx::background();
  EXPECT_EQ(q.pop(ctx), "a");
  EXPECT_EQ(q.tryPop(), "b");
  EXPECT_EQ(q.pop(ctx), "c");
  EXPECT_FALSE(q.tryPop());
}

TEST(Queue, PopWaitsForPushOrContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = Ctx::withCancel(Ctx::background());
  std::optional<int> got;
  {
    std::jthread t([&] { got = q.pop(ctx); });
    q.pushFront(7);
  }
  EXPECT_EQ(got, 7);
  std::optional<int> none = 1;
  {
    std::jthread t([&] { none = q.pop(ctx); });
    cancel();
  }
  EXPECT_FALSE(none);
}

TEST(Queue, PopTimesOutOnFakeClock) {
  FakeClock clock;
  Queue<int> q(1);
  auto ctx = Ctx::background(clock);
  std::optional<int> got = 1;
  std::jthread t([&] { got = q.pop(ctx, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(got);
}

TEST(Signal, CoalescesAndWakes) {
  Signal s;
  EXPECT_FALSE(s.take());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());

  auto [ctx, cancel] = Ctx::withCancel(Ctx::background());
  std::atomic<bool> woke{false};
  {
    std::jthread t([&, c = ctx] { woke = s.wait(c); });
    s.notify();
  }
  EXPECT_TRUE(woke);
  {
    std::jthread t([&, c = ctx] { woke = s.wait(c); });
    cancel();
  }
  EXPECT_FALSE(woke);
  s.notify();
  EXPECT_TRUE(s.wait(ctx));  // a ready signal wins over an ended context
}

TEST(Signal, WaitTimesOutOnFakeClock) {
  FakeClock clock;
  Signal s;
  std::atomic<bool> woke{true};
  std::jthread t([&] { woke = s.wait(Ctx::background(clock), std::chrono::minutes(5)); });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::minutes(5));
  t.join();
  EXPECT_FALSE(woke);
}

TEST(FakeClock, FarTimersDoNotOverflow) {
  FakeClock clock;
  std::atomic<bool> fired{false};
  auto t = clock.after(Duration::max(), [&] { fired = true; });
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t->stop());
  EXPECT_EQ(clock.pending(), 0u);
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
