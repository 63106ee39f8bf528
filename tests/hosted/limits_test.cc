#include "hosted/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "support/redis_server.h"

namespace tarnwell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Why = hosted::Refusal::Why;

// Limits over state in memory, on one clock the test moves (Unix milliseconds).
class LimitsTest : public ::testing::Test {
 protected:
  hosted::Limits Make(hosted::LimitSettings settings) {
    return hosted::Limits(state_, settings, [this] { return now_.load(); });
  }

  // The window of 10 s that starts at 1'700'000'000'000 ms.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::shared_ptr<hosted::MemoryState> state_ =
      std::make_shared<hosted::MemoryState>([this] { return now_.load(); });
};

TEST_F(LimitsTest, RequestsPastTheRateAreRefusedUntilTheNextWindow) {
  auto limits = Make({.requests_per_window = 3, .window = seconds(10)});
  now_ += 2'500;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(limits.Admit("team-a").has_value());
  }
  const auto refused = limits.Admit("team-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().why, Why::kRate);
  EXPECT_EQ(refused.error().text, "too many requests for this tenant: at most 3 every 10 seconds");
  EXPECT_EQ(refused.error().retry_after, seconds(8));  // 7.5 s left, rounded up
  // Another tenant counts apart; a request that is not a call counts too.
  EXPECT_TRUE(limits.Admit("team-b", false).has_value());
  now_ += 7'499;
  EXPECT_EQ(limits.Admit("team-a", false).error().retry_after, seconds(1));
  now_ += 1;
  EXPECT_TRUE(limits.Admit("team-a").has_value());
}

TEST_F(LimitsTest, CallsPastTheirNumberInFlightAreRefusedUntilOneGoes) {
  auto limits = Make({.calls_in_flight = 2, .slot_lapse = seconds(60)});
  std::vector<hosted::Slot> held;
  for (int i = 0; i < 2; ++i) held.push_back(limits.Admit("team-a").value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);  // a refusal takes no slot with it
    const auto refused = limits.Admit("team-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().why, Why::kBusy);
    EXPECT_EQ(refused.error().text, "too many calls in flight for this tenant: at most 2 at once");
    EXPECT_EQ(refused.error().retry_after, seconds(1));
  }
  // Requests that are not calls take no slot; another tenant has slots of its own.
  EXPECT_TRUE(limits.Admit("team-a", false).has_value());
  EXPECT_TRUE(limits.Admit("team-b").has_value());

  // A slot moved goes back once, when its last owner goes.
  hosted::Slot moved = std::move(held.back());
  held.pop_back();
  EXPECT_FALSE(limits.Admit("team-a").has_value());
  { const hosted::Slot gone = std::move(moved); }
  auto again = limits.Admit("team-a");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(limits.Admit("team-a").has_value());
}

TEST_F(LimitsTest, ACallIsCountedIntoTheNextGenerationAndAKilledInstancesSlotsLapse) {
  auto limits = Make({.calls_in_flight = 2, .slot_lapse = seconds(60)});
  // An instance takes two slots and is killed: they are never given back.
  std::optional<hosted::Slot> first(limits.Admit("team-a").value());
  std::optional<hosted::Slot> second(limits.Admit("team-a").value());
  // Into the next generation they still count...
  now_ += 60'000;
  EXPECT_FALSE(limits.Admit("team-a").has_value());
  // ...and two generations after theirs began, they count no more.
  now_ += 60'000;
  auto admitted = limits.Admit("team-a");
  EXPECT_TRUE(admitted.has_value());
  // Given back late, a lapsed slot takes nothing from the calls counted now.
  first.reset();
  second.reset();
  auto third = limits.Admit("team-a");
  EXPECT_TRUE(third.has_value());
  EXPECT_FALSE(limits.Admit("team-a").has_value());
}

TEST(LimitsShared, InstancesCountTogetherAndAFailedStateRefusesWithItsText) {
  testing::RedisServer redis;
  const auto instance = [&] {
    return hosted::Limits(
        std::make_shared<hosted::RedisState>(hosted::ParseRedisUrl(redis.url()).value()),
        {.requests_per_window = 100, .window = seconds(60), .calls_in_flight = 2});
  };
  auto one = instance();
  auto two = instance();
  auto held = one.Admit("team-a");
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto also = two.Admit("team-a");
  ASSERT_TRUE(also.has_value());
  EXPECT_EQ(one.Admit("team-a").error().why, Why::kBusy);
  { const hosted::Slot released = std::move(*also); }
  EXPECT_TRUE(one.Admit("team-a").has_value());

  redis.Stop();
  const auto failed = two.Admit("team-a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().why, Why::kState);
  EXPECT_THAT(failed.error().text, ::testing::HasSubstr("does not answer"));
}

}  // namespace
}  // namespace tarnwell
