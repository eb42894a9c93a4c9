/*
 * Checks which event waitAny picks, how many it accepts and how it ends by time or by context. In
 * the first test a helper thread holds back until the wait is pending on the fake clock, then
 * advances it or sets an event, so the hour-long limit costs no real time.
 */
#include "internal/platform/waitable.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace halvarine::platform {
namespace {

using namespace std::chrono_literals;

TEST(WaitAny, TakesTheFirstSignalledEventOnly) {
  std::vector<std::shared_ptr<autoResetEvent>> evs;
  for (int i = 0; i < 3; i++) evs.push_back(std::make_shared<autoResetEvent>());
  base::fakeClock clock;
  auto ctx = base::context::background(clock);
  evs[2]->set();
  // Set in the order 2, 1 to show that the lowest index wins, not the earliest set().
  evs[1]->set();
  EXPECT_EQ(waitAny(ctx, evs, 1s).value(), 1u);
  EXPECT_EQ(waitAny(ctx, evs, 1s).value(), 2u);  // the other stayed signalled
  EXPECT_FALSE(evs[1]->take());                  // auto-reset: taken by the wait
  // None signalled: the wait lasts its time on the context's clock.
  std::jthread advancer([&] {
    ASSERT_TRUE(clock.waitForPending(1));
    clock.advance(1s);
  });
  EXPECT_EQ(waitAny(ctx, evs, 1s).value(), std::nullopt);
  advancer.join();
  // A set from another thread wakes the waiter.
  std::jthread setter([&] {
    ASSERT_TRUE(clock.waitForPending(1));
    evs[0]->set();
  });
  EXPECT_EQ(waitAny(ctx, evs, 1h).value(), 0u);
}

TEST(WaitAny, RefusesNoneAndMoreThanTheSystemLimit) {
  auto ctx = base::context::background();
  EXPECT_FALSE(waitAny(ctx, {}, 1ms));
  std::vector<std::shared_ptr<autoResetEvent>> many;
  // The <= makes 65 events, one too many; pop_back() leaves 64, whose last index is 63.
  for (size_t i = 0; i <= kMaximumWaitObjects; i++) many.push_back(std::make_shared<autoResetEvent>());
  EXPECT_FALSE(waitAny(ctx, many, 1ms));
  many.pop_back();
  many.back()->set();
  EXPECT_EQ(waitAny(ctx, many, 1ms).value(), kMaximumWaitObjects - 1);
}

TEST(WaitAny, EndsWithTheContext) {
  auto ev = std::make_shared<autoResetEvent>();
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  // Cancelled before the wait, so the loop breaks at its first ctx.done() check.
  cancel();
  EXPECT_EQ(waitAny(ctx, {ev}, 1h).value(), std::nullopt);
}

}  // namespace
}  // namespace halvarine::platform
