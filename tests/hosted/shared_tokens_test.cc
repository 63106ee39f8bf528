/*
 * Exercises token sharing between keepers that meet only in Redis, each over its own connection. A
 * keeper's Current reads the sealed token, and when it is missing or due takes a lock key, runs
 * the caller's fetch and stores the reply for the others. The tests plant tokens with Save or
 * write keys directly, then judge by the returned token, the number of fetches and the keys left
 * behind. Token expiry is measured against a fixed clock, while the lapse of the Redis keys runs
 * in real time.
 */
#include "hosted/shared_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/redis_server.h"

namespace tarnwell {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Each keeper here takes this as the present, in seconds, so how long a token has left depends
// only on the expiry it is given.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kOrigin = "https://open.tarnwell.example";
// Shared by all keepers in these tests, so that what one seals another can open.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// `expire_in` is a point in time, not a duration: callers pass kNow + 7200 for two hours. A reply
// that does not parse marks the test failed but is still returned, since ASSERT cannot be used in
// a function with a result.
openapi::TokenResult Reply(std::string_view token, std::int64_t expire_in) {
  openapi::TokenResult result = openapi::ReadTokenReply(testing::TokenReply(token, expire_in));
  EXPECT_FALSE(result.error.has_value());
  return result;
}

// GoogleTest builds a new fixture for each test, so each begins with its own server and a count of
// zero.
class SharedTokensTest : public ::testing::Test {
 protected:
  // A keeper of `tenant` over a connection of its own to the test's Redis, as an instance has.
  std::unique_ptr<hosted::SharedTokens> Keeper(std::string tenant = "team-a",
                                               std::function<void()> pause = {}) {
    return std::make_unique<hosted::SharedTokens>(
        std::make_shared<hosted::RedisState>(hosted::ParseRedisUrl(redis_.url()).value()),
        hosted::SharedTokenSettings{.tenant = std::move(tenant),
                                    .cache_key = std::string(kKey),
                                    .now = [] { return kNow; },
                                    .lock_wait = std::chrono::seconds(30),
                                    .pause = std::move(pause)});
  }

  // A token request that counts itself.
  openapi::TokenKeeper::Fetch Fetching(std::string token, std::int64_t expire_in) {
    // The fetch captures the fixture itself, so it must not outlive the test.
    return [this, token = std::move(token), expire_in] {
      ++fetches_;
      return Reply(token, expire_in);
    };
  }

  // Declared before `raw_`, whose initializer needs the server's address; destruction runs the
  // other way, so the client goes before its server.
  testing::RedisServer redis_;
  // Goes past the keepers, to look at their keys or plant values in them.
  hosted::RedisState raw_{hosted::ParseRedisUrl(redis_.url()).value()};
  std::atomic<int> fetches_ = 0;
};

TEST_F(SharedTokensTest, ThreeInstancesTimesAHundredCallsAtALapseMakeOneTokenRequest) {
  constexpr int kInstances = 3;
  constexpr int kCallsEach = 100;
  // Which instances found another's refresh under way. The token request ends once both other
  // instances have, so that all of them met the lapse; a second token request ends it at once.
  std::mutex mutex;
  std::condition_variable changed;
  // This and `requests` are guarded by `mutex` while the threads run.
  std::array<bool, kInstances> waited{};
  int requests = 0;
  std::vector<std::unique_ptr<hosted::SharedTokens>> keepers;
  for (int i = 0; i < kInstances; ++i) {
    // The pause runs when this keeper finds the lock held by another. `i` is captured by value
    // because the loop variable is gone by the time it runs. The inner block frees the mutex
    // before the fetch is woken, so that it can take it at once.
    keepers.push_back(Keeper("team-a", [&, i] {
      {
        const std::lock_guard lock(mutex);
        waited[static_cast<std::size_t>(i)] = true;
      }
      changed.notify_all();
      std::this_thread::yield();
    }));
  }
  // 300 s left already counts as due, so no call can be served by this token.
  ASSERT_TRUE(keepers[0]
                  ->Save(testing::TokenReply("tok-old", kNow + 300), testing::kAppId, kOrigin)
                  .has_value());
  const openapi::TokenKeeper::Fetch fetch = [&] {
    // The wait below releases this lock while it sleeps; without that the pauses could not record
    // themselves. After 30 s the reply goes out whatever was seen.
    std::unique_lock lock(mutex);
    const int request = ++requests;
    changed.notify_all();
    (void)changed.wait_for(lock, std::chrono::seconds(30), [&] {
      if (requests > 1) return true;
      int others = 0;
      // The keeper that is fetching holds the lock and does not pause, so with three instances two
      // marks are enough.
      for (const bool seen : waited) others += seen ? 1 : 0;
      return others >= kInstances - 1;
    });
    // The request's number is in the token: a second request would hand out "tok-2", and the check
    // that each call got "tok-1" would fail.
    return Reply("tok-" + std::to_string(request), kNow + 7200);
  };

  // Sized beforehand and written by each thread at its own index, so it needs no lock; `errors`
  // grows from several threads and does.
  std::vector<std::string> tokens(kInstances * kCallsEach);
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  std::vector<std::thread> calls;
  for (int c = 0; c < kInstances * kCallsEach; ++c) {
    calls.emplace_back([&, c] {
      // Calls are dealt out in turn: 0, 3, 6 go to the first keeper, 1, 4, 7 to the second, 100 to
      // each.
      const openapi::TokenResult got = keepers[static_cast<std::size_t>(c % kInstances)]->Current(
          testing::kAppId, kOrigin, fetch, {});
      if (got.error) {
        const std::lock_guard lock(errors_mutex);
        errors.push_back(got.error->text);
      }
      tokens[static_cast<std::size_t>(c)] = got.data.access_token;
    });
  }
  // After the joins no other thread is left, so the results are read without locks.
  for (auto& call : calls) call.join();

  EXPECT_EQ(requests, 1);
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_THAT(tokens, ::testing::Each(std::string("tok-1")));
  std::uint64_t counted = 0;
  // The keepers' own counts must agree with what the fetch saw, summed because any one of them may
  // have won the lock.
  for (const auto& keeper : keepers) counted += keeper->fetches();
  EXPECT_EQ(counted, 1U);
  // The lock went with the refresh.
  EXPECT_EQ(raw_.Get("tarnwell:token-lock:team-a").value(), std::nullopt);
}

TEST_F(SharedTokensTest, ATokenServesUntilFiveMinutesBeforeItLapses) {
  struct Row {
    const char* name;
    std::int64_t expire_in;
    int fetches;
  };
  const Row rows[] = {
      {"301 s left: reused", kNow + 301, 0},
      {"300 s left: refreshed", kNow + 300, 1},
      {"lapsed: refreshed", kNow - 10, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture: the count is reset here, and Save replaces the token the
    // previous row left in Redis.
    fetches_ = 0;
    auto keeper = Keeper();
    ASSERT_TRUE(
        keeper->Save(testing::TokenReply("tok-kept", row.expire_in), testing::kAppId, kOrigin)
            .has_value());
    const auto got =
        keeper->Current(testing::kAppId, kOrigin, Fetching("tok-new", kNow + 7200), {});
    ASSERT_FALSE(got.error.has_value()) << got.error->text;
    EXPECT_EQ(fetches_, row.fetches);
    EXPECT_EQ(got.data.access_token, row.fetches == 0 ? "tok-kept" : "tok-new");
    // What was fetched is what the others read.
    EXPECT_EQ(Keeper()->Read(testing::kAppId, kOrigin).data.access_token, got.data.access_token);
  }
}

TEST_F(SharedTokensTest, ATokenOpensForItsTenantAppAndPlatformAlone) {
  ASSERT_TRUE(Keeper()
                  ->Save(testing::TokenReply("tok-a", kNow + 7200), testing::kAppId, kOrigin)
                  .has_value());
  struct Row {
    const char* name;
    std::string tenant;
    std::string app_id;
    std::string origin;
    const char* token;
  };
  // Each row after the first changes one of tenant, app id and platform, so each is shown to
  // matter by itself. A mismatch gives an empty token, not an error.
  const Row rows[] = {
      {"its own", "team-a", std::string(testing::kAppId), std::string(kOrigin), "tok-a"},
      {"another app id", "team-a", "app-2", std::string(kOrigin), ""},
      {"another platform", "team-a", std::string(testing::kAppId), "https://other.example", ""},
      {"another tenant", "team-b", std::string(testing::kAppId), std::string(kOrigin), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = Keeper(row.tenant)->Read(row.app_id, row.origin);
    EXPECT_FALSE(read.error.has_value());
    EXPECT_EQ(read.data.access_token, row.token);
  }
  // The token is kept sealed: nothing of it shows in the state.
  const auto sealed = raw_.Get("tarnwell:token:team-a").value();
  ASSERT_TRUE(sealed.has_value());
  EXPECT_THAT(*sealed, ::testing::Not(HasSubstr("tok-a")));
}

TEST_F(SharedTokensTest, AnAlteredTokenReadsAsNoneAndIsFetchedAnew) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Save(testing::TokenReply("tok-a", kNow + 7200), testing::kAppId, kOrigin)
                  .has_value());
  // The outer value() is Redis's answer, the inner one the key's content; either throws if it is
  // missing.
  std::string sealed = raw_.Get("tarnwell:token:team-a").value().value();
  // Flips the lowest bit of the middle byte, so the length stays the same and only the content is
  // wrong.
  sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 1);
  ASSERT_TRUE(raw_.Set("tarnwell:token:team-a", sealed, milliseconds(60'000)).has_value());

  const auto read = keeper->Read(testing::kAppId, kOrigin);
  EXPECT_FALSE(read.error.has_value());
  EXPECT_EQ(read.data.access_token, "");
  const auto got = keeper->Current(testing::kAppId, kOrigin, Fetching("tok-new", kNow + 7200), {});
  EXPECT_EQ(got.data.access_token, "tok-new");
  EXPECT_EQ(fetches_, 1);
}

TEST_F(SharedTokensTest, ForgetDropsTheTokenOnlyWhileItIsTheRefusedOne) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Save(testing::TokenReply("tok-2", kNow + 7200), testing::kAppId, kOrigin)
                  .has_value());
  // Refused by a call that still had the token before it; another app's view of it.
  keeper->Forget("tok-1", testing::kAppId, kOrigin, {});
  // The token matches here but the app id does not, so it must stay.
  keeper->Forget("tok-2", "app-2", kOrigin, {});
  EXPECT_EQ(keeper->Read(testing::kAppId, kOrigin).data.access_token, "tok-2");

  keeper->Forget("tok-2", testing::kAppId, kOrigin, {});
  // Asks Redis directly, since Read would also give an empty token for a value that is there but
  // does not open.
  EXPECT_EQ(raw_.Get("tarnwell:token:team-a").value(), std::nullopt);
  const auto got = keeper->Current(testing::kAppId, kOrigin, Fetching("tok-3", kNow + 7200), {});
  EXPECT_EQ(got.data.access_token, "tok-3");
}

TEST_F(SharedTokensTest, AWaitForAnotherInstancesRefreshEndsWithTheCall) {
  // Another instance holds the refresh lock and does not finish.
  ASSERT_TRUE(raw_.Set("tarnwell:token-lock:team-a", "another", milliseconds(60'000)).has_value());
  std::atomic<int> pauses = 0;
  auto keeper = Keeper("team-a", [&] { ++pauses; });
  // The call is told to stop after the third pause, long before the 30 s lock wait or the lock's
  // own 60 s lapse could end it.
  const auto got = keeper->Current(testing::kAppId, kOrigin, Fetching("tok", kNow + 7200),
                                   [&] { return pauses >= 3; });
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, Error::Kind::kStopped);
  EXPECT_EQ(fetches_, 0);
}

TEST(SharedTokensDown, AStateThatFailsFailsTheCallAtOnceWithoutATokenRequest) {
  const int idle_port = testing::FreeLoopbackPort();
  auto stopped = std::make_unique<testing::RedisServer>();
  // The port is read while the server object is running, because the rows need it after the stop.
  const int stopped_port = stopped->port();
  auto frozen = std::make_unique<testing::RedisServer>();
  struct Row {
    const char* name;
    int port;
    const char* cause;
  };
  const Row rows[] = {
      {"nothing listening", idle_port, "Connection refused"},
      {"stopped", stopped_port, "Connection refused"},
      {"stalled", frozen->port(), "no answer within 500 ms"},
  };
  stopped->Stop();
  // A frozen server still has its port open, so the call fails by timeout and not by a refused
  // connection.
  frozen->Freeze();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fetches = 0;
    hosted::SharedTokens keeper(
        std::make_shared<hosted::RedisState>(
            hosted::ParseRedisUrl("redis://127.0.0.1:" + std::to_string(row.port)).value()),
        {.tenant = "team-a",
         .cache_key = std::string(kKey),
         .now = [] { return kNow; },
         .lock_wait = std::chrono::seconds(30)});
    const auto got = keeper.Current(testing::kAppId, kOrigin,
                                    [&] {
                                      ++fetches;
                                      return Reply("tok", kNow + 7200);
                                    },
                                    {});
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text, "the shared state (Redis at 127.0.0.1:" + std::to_string(row.port) +
                                   ") does not answer: " + row.cause);
    // The fetch would have succeeded, so a count of zero shows that the failure came before any
    // token request.
    EXPECT_EQ(fetches, 0);
  }
}

}  // namespace
}  // namespace tarnwell
