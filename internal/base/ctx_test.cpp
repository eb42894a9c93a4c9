/*
 * Exercises contexts, clocks, queues, wake signals and errors, often by blocking one thread and
 * releasing it from another. With a fakeClock and a thread the order matters: start the blocking
 * call, wait with waitForPending until its timer is registered, then advance. A timer registered
 * after the advance would count from the later time and stay pending. Results written by a thread
 * are read only after join, or after the scope holding the jthread has closed.
 */
#include "internal/base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace halvarine::base {
namespace {

TEST(context, CancelEndsChildrenAndWaits) {
  auto [parent, cancelParent] = context::withCancel(context::background());
  auto [child, cancelChild] = context::withCancel(parent);
  EXPECT_FALSE(child.done());
  // The cancel may land before the sleep starts or during it; both must make sleepCtx answer false
  // long before the hour is up.
  std::jthread t([&] { cancelParent(); });
  EXPECT_FALSE(sleepCtx(child, std::chrono::hours(1)));
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), errCanceled()));
}

TEST(context, DeadlineOnFakeClock) {
  fakeClock clock;
  auto [ctx, cancel] = context::withTimeout(context::background(clock), std::chrono::hours(24));
  std::atomic<bool> slept{false};
  std::jthread t([&, c = ctx] { slept = sleepCtx(c, std::chrono::hours(48)); });
  ASSERT_TRUE(clock.waitForPending(2));  // the deadline and the sleep
  // Reaches the 24 h deadline but only half of the 48 h sleep, so the sleeper can return only
  // because the context ended.
  clock.advance(std::chrono::hours(24));
  t.join();
  EXPECT_FALSE(slept);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(is(*ctx.err(), errDeadlineExceeded()));
}

TEST(context, SleepCompletesOnFakeClock) {
  fakeClock clock;
  auto ctx = context::background(clock);
  std::atomic<bool> slept{false};
  std::jthread t([&] { slept = sleepCtx(ctx, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.waitForPending(1));
  // Advances add up: at 59 minutes the timer is still pending, and the last minute lands exactly
  // on its due time, which must count as reached.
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
  auto ctx = context::background();
  EXPECT_EQ(q.pop(ctx), 1);
  EXPECT_EQ(q.pop(ctx), 2);
  EXPECT_FALSE(q.pop(ctx, std::chrono::milliseconds(1)));
  wakeSignal s;
  s.notify();
  // Two notifies before a wait leave one wake-up: the first wait takes it, the second runs into
  // its 1 ms limit.
  s.notify();
  EXPECT_TRUE(s.wait(ctx, std::chrono::milliseconds(1)));
  EXPECT_FALSE(s.wait(ctx, std::chrono::milliseconds(1)));
}

TEST(context, DeadlinePropagatesToChildren) {
  fakeClock clock;
  Time start = clock.now();
  auto [parent, cancelParent] = context::withTimeout(context::background(clock), std::chrono::minutes(1));
  auto [plain, cancelPlain] = context::withCancel(parent);
  auto [later, cancelLater] = context::withTimeout(parent, std::chrono::hours(1));
  auto [sooner, cancelSooner] = context::withTimeout(parent, std::chrono::seconds(10));
  EXPECT_EQ(plain.deadline(), start + std::chrono::minutes(1));
  EXPECT_EQ(later.deadline(), start + std::chrono::minutes(1));  // the parent's earlier one wins
  EXPECT_EQ(sooner.deadline(), start + std::chrono::seconds(10));

  // At 10 s only the context with the 10 s deadline ends; a child's end reaches neither its parent
  // nor its siblings.
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(later.done());

  // 10 s + 50 s is the parent's minute. The plain child has no limit of its own, yet must report
  // the deadline as its reason too.
  clock.advance(std::chrono::seconds(50));
  for (const context* c : {&parent, &plain, &later}) {
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(is(*c->err(), errDeadlineExceeded()));
  }
}

TEST(context, ChildOfAnEndedContextEndsAtOnce) {
  auto [parent, cancel] = context::withCancel(context::background());
  cancel();
  // The parent ended first, so the child is born ended and carries the parent's reason instead of
  // waiting out its hour.
  auto [child, cancelChild] = context::withTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), errCanceled()));
  fakeClock clock;
  // A deadline one second in the past ends the context at creation; the fake clock is never
  // advanced here.
  auto [past, cancelPast] = context::withDeadline(context::background(clock), clock.now() - std::chrono::seconds(1));
  ASSERT_TRUE(past.err());
  EXPECT_TRUE(is(*past.err(), errDeadlineExceeded()));
}

TEST(context, ParentCancelReachesChildAfterParentHandleIsGone) {
  cancelFn cancel;
  // The lambda's parent handle is destroyed on return, leaving only the copied cancel function and
  // the child. The link between those two must not depend on the handle.
  context child = [&] {
    auto [parent, c] = context::withCancel(context::background());
    cancel = c;
    return context::withCancel(parent).first;
  }();
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
}

TEST(context, CancelRacingTimeoutEndsOnceWithOneReason) {
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = context::withTimeout(context::background(), std::chrono::microseconds(50));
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
    // Error::is compares nodes, not texts, so a second cancel that stored a fresh error would be
    // noticed even with the same wording.
    EXPECT_TRUE(ctx.err()->is(first));  // the reason never changes
    // Read without waiting: the callback must have finished by the time cancel returns, even when
    // the timer thread was the one that ended the context.
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(context, StopTokenEndsContext) {
  // Starts true so that the final false proves sleepCtx returned and wrote its answer.
  std::atomic<bool> slept{true};
  std::jthread t([&](std::stop_token st) {
    auto ctx = context::withStop(context::background(), st);
    slept = sleepCtx(ctx, duration::max());  // "forever" must not overflow the timer
  });
  t.request_stop();
  t.join();
  EXPECT_FALSE(slept);
}

TEST(Queue, PushFrontKeepsPlaceAndRespectsBound) {
  Queue<std::string> q(3);
  EXPECT_TRUE(q.tryPush("b"));
  EXPECT_TRUE(q.tryPush("c"));
  // pushFront counts against the same bound: b and c fill two of three places, a takes the third,
  // and then both ends refuse.
  EXPECT_TRUE(q.pushFront("a"));  // a failed send goes back first
  EXPECT_FALSE(q.pushFront("x"));
  EXPECT_FALSE(q.tryPush("y"));
  EXPECT_EQ(q.size(), 3u);
  auto ctx = context::background();
  EXPECT_EQ(q.pop(ctx), "a");
  EXPECT_EQ(q.tryPop(), "b");
  EXPECT_EQ(q.pop(ctx), "c");
  EXPECT_FALSE(q.tryPop());
}

TEST(Queue, PopWaitsForPushOrContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = context::withCancel(context::background());
  std::optional<int> got;
  {
    std::jthread t([&] { got = q.pop(ctx); });
    // Push and pop may come in either order. The closing brace joins the thread, so the plain
    // optional is read without a race.
    q.pushFront(7);
  }
  EXPECT_EQ(got, 7);
  // Preset to a value, so an empty result shows that pop really answered. The queue is empty
  // again, which leaves cancel as the only way out.
  std::optional<int> none = 1;
  {
    std::jthread t([&] { none = q.pop(ctx); });
    cancel();
  }
  EXPECT_FALSE(none);
}

TEST(Queue, PopTimesOutOnFakeClock) {
  fakeClock clock;
  Queue<int> q(1);
  auto ctx = context::background(clock);
  std::optional<int> got = 1;
  std::jthread t([&] { got = q.pop(ctx, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(got);
}

TEST(wakeSignal, CoalescesAndWakes) {
  wakeSignal s;
  EXPECT_FALSE(s.take());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());

  auto [ctx, cancel] = context::withCancel(context::background());
  std::atomic<bool> woke{false};
  {
    std::jthread t([&, c = ctx] { woke = s.wait(c); });
    // A notify that comes before the wait is kept, so the test holds whichever thread runs first.
    s.notify();
  }
  EXPECT_TRUE(woke);
  {
    // The previous wait consumed the signal, so only the cancel can end this one, and it must
    // answer false.
    std::jthread t([&, c = ctx] { woke = s.wait(c); });
    cancel();
  }
  EXPECT_FALSE(woke);
  s.notify();
  EXPECT_TRUE(s.wait(ctx));  // a ready signal wins over an ended context
}

TEST(wakeSignal, WaitTimesOutOnFakeClock) {
  fakeClock clock;
  wakeSignal s;
  std::atomic<bool> woke{true};
  std::jthread t([&] { woke = s.wait(context::background(clock), std::chrono::minutes(5)); });
  // The one pending timer is the wait's own five-minute limit; the background context adds none.
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::minutes(5));
  t.join();
  EXPECT_FALSE(woke);
}

TEST(fakeClock, FarTimersDoNotOverflow) {
  fakeClock clock;
  std::atomic<bool> fired{false};
  // Adding duration::max() to the current time naively would wrap into the past, and the first
  // advance would fire the timer. It must stay pending through a year and still be stoppable.
  auto t = clock.after(duration::max(), [&] { fired = true; });
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t->stop());
  EXPECT_EQ(clock.pending(), 0u);
}

// The real clock's one timer thread waits for the earliest deadline only: a timer set while the
// thread waits for a later one, or while nothing is due, must still wake it.
TEST(realClock, EarlierTimerWakesTheThreadWaitingForALaterOne) {
  auto& clock = clockSource::real();
  // Keeps the timer thread waiting on a deadline an hour away, so each near timer below fires in
  // time only if setting it wakes the thread.
  auto far = clock.after(std::chrono::hours(1), [] {});
  for (int round = 0; round < 3; ++round) {
    std::promise<void> fired;
    auto near = clock.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
    // Far sooner than the hour the thread would otherwise sleep.
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
  }
  // Stopping answers true because the timer had not fired. With it gone, the next timer covers a
  // thread that has nothing left to wait for.
  EXPECT_TRUE(far->stop());
  std::promise<void> alone;
  auto t = clock.after(std::chrono::milliseconds(1), [&] { alone.set_value(); });
  EXPECT_EQ(alone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A limit stopped early and set again further on (as an idle timer is, message after message)
  // does not wake the thread; the thread wakes at the stopped deadline and still meets the new one.
  for (int round = 0; round < 3; ++round) {
    std::promise<void> fired;
    auto first = clock.after(std::chrono::milliseconds(5), [] {});
    EXPECT_TRUE(first->stop());
    auto again = clock.after(std::chrono::milliseconds(20), [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
  }
}

TEST(Error, WrapKeepsIdentityAndErrno) {
  const Error sentinel("transport");
  Error e = wrap("server a", wrap("dial", sentinel));
  EXPECT_EQ(e.text(), "server a: dial: transport");
  EXPECT_TRUE(is(e, sentinel));
  // Same text but a separately built node, so it is a different error; sentinels must be shared,
  // not rebuilt.
  EXPECT_FALSE(is(e, Error("transport")));
  Error p = Error::path("open", "/x", ENOENT);
  EXPECT_EQ(p.text(), "open /x: no such file or directory");
  // The wrapper's own errno is 0; isNotExist finds ENOENT by walking down the causes.
  EXPECT_TRUE(isNotExist(wrap("read", p)));
}

}  // namespace
}  // namespace halvarine::base
