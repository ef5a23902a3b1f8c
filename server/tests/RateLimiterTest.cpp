#include "stand/RateLimiter.h"

#include <gtest/gtest.h>

#include <string>

using zelvo::RateLimiter;

TEST(RateLimiter, SlidingWindowPerKey)
{
    RateLimiter limiter(3, 1000);
    for (int64_t t : {0, 100, 200})
        EXPECT_TRUE(limiter.tryAcquire("a", t));
    EXPECT_FALSE(limiter.tryAcquire("a", 999)) << "fourth event inside the window";
    EXPECT_TRUE(limiter.tryAcquire("b", 999)) << "keys are independent";
    EXPECT_TRUE(limiter.tryAcquire("a", 1000)) << "the event at 0 left the window";
    EXPECT_FALSE(limiter.tryAcquire("a", 1099));
    EXPECT_TRUE(limiter.tryAcquire("a", 1100));
    EXPECT_EQ(limiter.count("a", 1100), 3);
}

TEST(RateLimiter, RefusedAttemptsAreNotRecorded)
{
    RateLimiter limiter(1, 1000);
    EXPECT_TRUE(limiter.tryAcquire("a", 0));
    for (int64_t t = 1; t < 1000; t += 100)
        EXPECT_FALSE(limiter.tryAcquire("a", t));
    EXPECT_TRUE(limiter.tryAcquire("a", 1000)) << "refusals must not extend the lock-out";
}

TEST(RateLimiter, ReleaseTakesBackTheNewestEvent)
{
    RateLimiter limiter(2, 1000);
    EXPECT_TRUE(limiter.tryAcquire("a", 0));
    EXPECT_TRUE(limiter.tryAcquire("a", 500));
    limiter.release("a");
    EXPECT_EQ(limiter.count("a", 600), 1);
    EXPECT_TRUE(limiter.tryAcquire("a", 600));
    // The released event's stale entry expires at 1500 and must not take the
    // event of 600 with it.
    EXPECT_EQ(limiter.count("a", 1500), 1);
    EXPECT_EQ(limiter.count("a", 1600), 0);

    limiter.release("never-seen");
    EXPECT_EQ(limiter.trackedKeys(), 0u);
}

TEST(RateLimiter, ForgetsKeysWhoseEventsLeftTheWindow)
{
    RateLimiter limiter(5, 1000);
    for (int i = 0; i < 40000; ++i)
        ASSERT_TRUE(limiter.tryAcquire("10.0." + std::to_string(i), i / 100));
    EXPECT_EQ(limiter.trackedKeys(), 40000u);
    EXPECT_TRUE(limiter.tryAcquire("late", 1200));
    // Events at 200 or earlier left the window: 20,100 keys are gone.
    EXPECT_EQ(limiter.trackedKeys(), 19901u);
    EXPECT_EQ(limiter.count("late", 5000), 0);
    EXPECT_EQ(limiter.trackedKeys(), 0u);
}
