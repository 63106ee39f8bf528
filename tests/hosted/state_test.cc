/*
 * Holds the in-memory and the Redis store to one contract, then tests what belongs to Redis alone.
 * The typed suite runs each contract test once per backend; a backend supplies a `state` and its
 * own ExpectLapse, because one clock can be moved by the test and the other cannot. The remaining
 * tests cover memory growth, address parsing, servers that stop, restart or stall, sign-in, and
 * the choice of store from a URL. Failures come back as values whose text is checked, also for
 * passwords that must not appear in it.
 */
#include "hosted/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/redis_server.h"

namespace tarnwell {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// The state in memory, on a clock the test moves.
struct InMemory {
  // Milliseconds. Atomic because the store may read it from several threads at once, and declared
  // before `state`, whose clock refers to it.
  std::atomic<std::int64_t> now{1'000'000};
  hosted::MemoryState state{[this] { return now.load(); }};

  // The key lapses exactly `ttl` after it was set.
  void ExpectLapse(std::string_view key, milliseconds ttl) {
    // Assumes the key was set at the present reading. With a start of 1,000,000 and a ttl of
    // 60,000 it must be there at 1,059,999 and gone at 1,060,000. The clock stays at the later
    // time, so the key is lost to the rest of the test.
    const std::int64_t start = now;
    now = start + ttl.count() - 1;
    EXPECT_TRUE(state.Get(key).value().has_value()) << "gone before its lapse";
    now = start + ttl.count();
    EXPECT_FALSE(state.Get(key).value().has_value()) << "still there at its lapse";
  }
};

// The state in a redis-server of the test's own.
struct InRedis {
  testing::RedisServer server;
  hosted::RedisState state{hosted::ParseRedisUrl(server.url()).value()};

  // Redis keeps time itself: the key's remaining lapse is what was asked, give or take the test's
  // own time.
  void ExpectLapse(std::string_view key, milliseconds ttl) {
    // A plain hiredis connection of its own, used to ask for the remaining time with PTTL.
    redisContext* context = redisConnect("127.0.0.1", server.port());
    // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_TRUE(context != nullptr && context->err == 0);
    const std::string name(key);
    auto* reply =
        static_cast<redisReply*>(redisCommand(context, "PTTL %b", name.data(), name.size()));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, REDIS_REPLY_INTEGER);
    EXPECT_LE(reply->integer, ttl.count());
    // PTTL answers -1 for a key without a lapse and -2 for a missing one. Both fail here, since
    // the shortest ttl used is 10,000 and the bound is then 5000.
    EXPECT_GT(reply->integer, ttl.count() - 5000);
    freeReplyObject(reply);
    redisFree(context);
  }
};

// Tests reach the members through `this->`, as the base class depends on the template parameter.
template <class Backend>
class StateContract : public ::testing::Test {
 protected:
  Backend backend_;
  // Refers into `backend_`, so it has to be declared after it.
  hosted::StateStore& state_ = backend_.state;
};

using Backends = ::testing::Types<InMemory, InRedis>;
struct BackendName {
  // Puts "Memory" or "Redis" into the test names in place of the type's index, which is ignored.
  template <class Backend>
  static std::string GetName(int) {
    return std::is_same_v<Backend, InMemory> ? "Memory" : "Redis";
  }
};
TYPED_TEST_SUITE(StateContract, Backends, BackendName);

TYPED_TEST(StateContract, ValuesAreSetReplacedAndKeptByteForByte) {
  hosted::StateStore& state = this->state_;
  EXPECT_EQ(state.Get("k").value(), std::nullopt);
  // The length is given because the literal holds a zero byte; without it the string would end
  // after "a". The other bytes would show a store that treats values as text or lines.
  const std::string binary("a\0b\xff\r\n", 6);
  ASSERT_TRUE(state.Set("k", binary, milliseconds(60'000)).has_value());
  EXPECT_EQ(state.Get("k").value(), binary);
  ASSERT_TRUE(state.Set("k", "second", milliseconds(60'000)).has_value());
  EXPECT_EQ(state.Get("k").value(), "second");
  EXPECT_EQ(state.Get("other").value(), std::nullopt);
  // Comes last because it moves the in-memory clock past the key's lapse.
  this->backend_.ExpectLapse("k", milliseconds(60'000));
}

TYPED_TEST(StateContract, ALockIsTakenOnceAndReleasedByItsHolderAlone) {
  hosted::StateStore& state = this->state_;
  EXPECT_TRUE(state.SetIfAbsent("lock", "me", milliseconds(30'000)).value());
  // A taken lock is a successful answer of false, not an error, and leaves the holder's value as
  // it was.
  EXPECT_FALSE(state.SetIfAbsent("lock", "you", milliseconds(30'000)).value());
  EXPECT_EQ(state.Get("lock").value(), "me");
  this->backend_.ExpectLapse("lock", milliseconds(30'000));

  // After ExpectLapse the key is gone in memory but still there in Redis. Setting it again brings
  // both backends to the same state.
  ASSERT_TRUE(state.Set("lock", "me", milliseconds(30'000)).has_value());
  EXPECT_FALSE(state.DeleteIfEqual("lock", "you").value());
  EXPECT_EQ(state.Get("lock").value(), "me");
  EXPECT_TRUE(state.DeleteIfEqual("lock", "me").value());
  EXPECT_EQ(state.Get("lock").value(), std::nullopt);
  // The key is already deleted, so a second release by the same holder reports false.
  EXPECT_FALSE(state.DeleteIfEqual("lock", "me").value());
  EXPECT_TRUE(state.SetIfAbsent("lock", "you", milliseconds(30'000)).value());
}

TYPED_TEST(StateContract, ACounterCountsAndKeepsTheLapseItWasMadeWith) {
  hosted::StateStore& state = this->state_;
  EXPECT_EQ(state.Increment("n", milliseconds(10'000)).value(), 1);
  // The longer ttl must have no effect: had it replaced the first, the key would outlive the
  // 10,000 ms checked below.
  EXPECT_EQ(state.Increment("n", milliseconds(90'000)).value(), 2);
  EXPECT_EQ(state.Increment("n", milliseconds(90'000)).value(), 3);
  EXPECT_EQ(state.Decrement("n").value(), 2);
  this->backend_.ExpectLapse("n", milliseconds(10'000));

  // A counter that is not there (lapsed, never made) is not brought back by a decrement.
  EXPECT_EQ(state.Decrement("absent").value(), 0);
  EXPECT_EQ(state.Get("absent").value(), std::nullopt);
  // Starting at 1 shows that the decrement left no hidden -1 behind; that would have given 0 here.
  EXPECT_EQ(state.Increment("absent", milliseconds(10'000)).value(), 1);
}

// Many threads use one store object at once, as the calls of one process do.
TYPED_TEST(StateContract, ConcurrentCountsAddUp) {
  hosted::StateStore& state = this->state_;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!state.Increment("n", milliseconds(60'000))) ++failures;
        // Tests only whether the call was answered. The value inside is false for each attempt
        // after the first, and that is no failure.
        if (!state.SetIfAbsent("lock", "x", milliseconds(60'000))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 8 threads times 50 increments make 400, so the next one must return 401; a lost update would
  // give less.
  EXPECT_EQ(state.Increment("n", milliseconds(60'000)).value(), kThreads * kEach + 1);
}

TEST(MemoryState, KeysNeverTouchedAgainDoNotPileUp) {
  // A counter per window, as the rate limit makes: each lapses and is never read again.
  std::int64_t now = 0;
  // The clock is in milliseconds and moves by exactly one ttl per round, so the keys of one round
  // have lapsed when the next begins.
  hosted::MemoryState state([&now] { return now; });
  for (int window = 0; window < 5000; ++window) {
    now += 1000;
    ASSERT_TRUE(state.Increment("rate:" + std::to_string(window), milliseconds(1000)).has_value());
    ASSERT_TRUE(state.Set("value:" + std::to_string(window), "v", milliseconds(1000)).has_value());
  }
  // 10,000 keys were made and only the last two are still live. The bound allows some lapsed keys
  // to linger, but not a number that grows with the rounds.
  EXPECT_LE(state.size(), 300U);
}

// ---- Redis alone: its address, its failures ----

TEST(RedisUrl, IsReadWithoutEverRepeatingThePassword) {
  struct Row {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    int db;
    const char* user;
    const char* password;
  };
  // Without a port 6379 is used, and without a path database 0. In the row with "s3cr@t" the last
  // "@" ends the password, so the host is still "cache". A name without a colon before the "@" is
  // refused, not taken as a user or a password.
  const Row rows[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, 0, "", ""},
      {"redis://cache.internal", "cache.internal", 6379, 0, "", ""},
      {"redis://cache:7000/3", "cache", 7000, 3, "", ""},
      {"redis://[::1]:7001/", "::1", 7001, 0, "", ""},
      {"redis://:s3cr@t@cache:7000/2", "cache", 7000, 2, "", "s3cr@t"},
      {"redis://app:pw@cache", "cache", 6379, 0, "app", "pw"},
      {"http://cache:7000", nullptr, 0, 0, "", ""},
      {"redis://", nullptr, 0, 0, "", ""},
      {"redis://cache:0", nullptr, 0, 0, "", ""},
      {"redis://cache:99999", nullptr, 0, 0, "", ""},
      {"redis://cache:port", nullptr, 0, 0, "", ""},
      {"redis://cache:", nullptr, 0, 0, "", ""},
      {"redis://cache/db1", nullptr, 0, 0, "", ""},
      {"redis://onlysecret@cache", nullptr, 0, 0, "", ""},
      {"redis://[::1:7000", nullptr, 0, 0, "", ""},
      {"redis://:hunter2@:7000", nullptr, 0, 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto address = hosted::ParseRedisUrl(row.url);
    if (row.host == nullptr) {
      ASSERT_FALSE(address.has_value());
      // The error names the setting to correct; the two checks after it make sure that it does not
      // quote the secret from the URL.
      EXPECT_THAT(address.error().text, HasSubstr("TARNWELL_REDIS_URL"));
      EXPECT_THAT(address.error().text, Not(HasSubstr("hunter2")));
      EXPECT_THAT(address.error().text, Not(HasSubstr("onlysecret")));
      continue;
    }
    ASSERT_TRUE(address.has_value()) << address.error().text;
    EXPECT_EQ(address->host, row.host);
    EXPECT_EQ(address->port, row.port);
    EXPECT_EQ(address->db, row.db);
    EXPECT_EQ(address->user, row.user);
    EXPECT_EQ(address->password, row.password);
    // An "@" would mean that the sign-in part of the URL had come along into the printable name.
    EXPECT_THAT(address->Named(), Not(HasSubstr("@")));
  }
}

// "the shared state (Redis at 127.0.0.1:PORT) does not answer: "
std::string Unanswered(int port) {
  return "the shared state (Redis at 127.0.0.1:" + std::to_string(port) + ") does not answer: ";
}

TEST(RedisState, NothingListeningFailsAtOnceWithTheClearError) {
  const int port = testing::FreeLoopbackPort();
  // Building the state succeeds with nobody listening; the first call is what reports the failure.
  hosted::RedisState state(
      hosted::ParseRedisUrl("redis://:hunter2@127.0.0.1:" + std::to_string(port)).value());
  const auto got = state.Get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text, HasSubstr(Unanswered(port)));
  EXPECT_THAT(got.error().text, Not(HasSubstr("hunter2")));
  EXPECT_FALSE(state.Ping().has_value());
}

TEST(RedisState, AServerThatStopsFailsTheCallAndOneStartedAgainServesAgain) {
  auto server = std::make_unique<testing::RedisServer>();
  const int port = server->port();
  hosted::RedisState state(hosted::ParseRedisUrl(server->url()).value());
  ASSERT_TRUE(state.Set("k", "v", milliseconds(60'000)).has_value());

  server->Stop();
  const auto down = state.Get("k");
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().text, HasSubstr(Unanswered(port)));

  // A new server on the same port: the state connects to it afresh (the old one kept nothing).
  server = std::make_unique<testing::RedisServer>(port);
  // An empty answer, not an error, proves that the new server was reached.
  EXPECT_EQ(state.Get("k").value(), std::nullopt);
  ASSERT_TRUE(state.Set("k", "v2", milliseconds(60'000)).has_value());
  EXPECT_EQ(state.Get("k").value(), "v2");
}

TEST(RedisState, AServerThatRestartsUnderAKeptConnectionIsReachedAgainAtOnce) {
  auto server = std::make_unique<testing::RedisServer>();
  const int port = server->port();
  hosted::RedisState state(hosted::ParseRedisUrl(server->url()).value());
  // Unlike in the test before, no call is made while the server is down, so the state first learns
  // that its connection is dead in the Set below.
  ASSERT_TRUE(state.Ping().has_value());  // a connection is kept
  server->Stop();
  server = std::make_unique<testing::RedisServer>(port);
  // The kept connection meets the end of the old server; the call goes on over a new one.
  EXPECT_TRUE(state.Set("k", "v", milliseconds(60'000)).has_value());
}

TEST(RedisState, AServerThatStallsFailsByTheCommandTimeoutAndServesOnceItAnswers) {
  testing::RedisServer server;
  hosted::RedisState state(hosted::ParseRedisUrl(server.url()).value());
  // Leaves a connection open for the first round of the loop to use.
  ASSERT_TRUE(state.Ping().has_value());
  server.Freeze();
  // Both a kept connection and a new one: the system accepts the connection, nothing answers.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto stalled = state.Get("k");
    ASSERT_FALSE(stalled.has_value());
    // Compared in full, so both rounds must report the same timeout and not, say, a lost
    // connection in the second.
    EXPECT_EQ(stalled.error().text, Unanswered(server.port()) + "no answer within 500 ms");
  }
  // The timeouts must not leave the state unusable: the same object has to work again without
  // being rebuilt.
  server.Thaw();
  EXPECT_TRUE(state.Ping().has_value());
}

TEST(RedisState, SignsInAndUsesItsDatabase) {
  testing::RedisServer server(0, {"--requirepass", "hunter2"});
  const std::string at = "127.0.0.1:" + std::to_string(server.port());

  // No password is sent here, so Redis itself turns the command down, and its NOAUTH text has to
  // reach the caller.
  hosted::RedisState none(hosted::ParseRedisUrl("redis://" + at).value());
  const auto refused = none.Get("k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text, HasSubstr("NOAUTH"));

  hosted::RedisState wrong(hosted::ParseRedisUrl("redis://:wrong-pw@" + at).value());
  const auto wrong_pw = wrong.Get("k");
  ASSERT_FALSE(wrong_pw.has_value());
  // The failure is reported as one of signing in, distinct from the NOAUTH above, and without the
  // password that was tried.
  EXPECT_THAT(wrong_pw.error().text, HasSubstr("refused AUTH"));
  EXPECT_THAT(wrong_pw.error().text, Not(HasSubstr("wrong-pw")));

  hosted::RedisState db3(hosted::ParseRedisUrl("redis://:hunter2@" + at + "/3").value());
  hosted::RedisState db0(hosted::ParseRedisUrl("redis://:hunter2@" + at).value());
  ASSERT_TRUE(db3.Set("k", "in 3", milliseconds(60'000)).has_value());
  EXPECT_EQ(db3.Get("k").value(), "in 3");
  // Redis databases have separate keys. Had "/3" been ignored, both states would use database 0
  // and this would find "in 3".
  EXPECT_EQ(db0.Get("k").value(), std::nullopt);
}

TEST(OpenState, IsMemoryWithoutAUrlAndRefusesABadOne) {
  auto memory = hosted::OpenState("");
  ASSERT_TRUE(memory.has_value());
  // dynamic_cast gives null for any other type, so this shows which store was chosen, not just
  // that there is one.
  EXPECT_NE(dynamic_cast<hosted::MemoryState*>(memory->get()), nullptr);
  EXPECT_FALSE(hosted::OpenState("redis://cache:port").has_value());
  // No server is started for this address: opening needs only a URL that parses.
  auto redis = hosted::OpenState("redis://127.0.0.1:1");
  ASSERT_TRUE(redis.has_value());
  EXPECT_NE(dynamic_cast<hosted::RedisState*>(redis->get()), nullptr);
}

}  // namespace
}  // namespace tarnwell
