/*
 * Checks which returned buffers a BufferPool keeps, which one Take hands out for an expected size,
 * and when idle ones are freed. The first test runs one pool through a fixed series of takes, so
 * each case depends on what the earlier ones left in it. The second gives the pool a clock that is
 * moved by hand, so idle time passes without waiting.
 */
#include "util/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A buffer of at least `capacity` bytes, holding bytes of its own.
std::string Buffer(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  // The text fits in the reserved block, so the capacity stays, and Take has old bytes to clear.
  buffer.assign("the last body");
  return buffer;
}

TEST(BufferPool, KeepsLargeBuffersAndHandsOutTheOneThatFits) {
  BufferPool pool;
  EXPECT_EQ(pool.Take(0).capacity(), std::string().capacity()) << "nothing kept yet";
  pool.Give(Buffer(BufferPool::kSmallest - 1));  // small: the heap keeps those anyway
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.Give(Buffer(BufferPool::kMostKept + 1));  // past the bound: freed
  EXPECT_EQ(pool.kept_bytes(), 0u);

  pool.Give(Buffer(1 * kMiB));
  pool.Give(Buffer(8 * kMiB));
  pool.Give(Buffer(4 * kMiB));
  const std::size_t kept = pool.kept_bytes();
  // reserve may round up, so only the lower bound is known: 1 + 8 + 4 = 13 MiB.
  EXPECT_GE(kept, 13 * kMiB);
  // The order matters: the third case takes the 4 MiB buffer and the fourth the 8 MiB one, which
  // leaves 1 MiB for the last.
  const struct {
    const char* name;
    std::size_t expected;
    std::size_t least;  // 0: a new buffer
    std::size_t most;
  } cases[] = {
      {"a small body takes a new buffer", BufferPool::kSmallest - 1, 0, 0},
      {"a body larger than any kept takes a new one", 9 * kMiB, 0, 0},
      {"the smallest that holds the body", 2 * kMiB, 4 * kMiB, 8 * kMiB - 1},
      {"a body of no known size takes the largest", 0, 8 * kMiB, BufferPool::kMostKept},
      {"then the one left", 0, 1 * kMiB, 4 * kMiB - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = pool.kept_bytes();
    const std::string taken = pool.Take(c.expected);
    EXPECT_TRUE(taken.empty()) << "a taken buffer still holds the bytes of its last body";
    if (c.least == 0) {
      // Take does not reserve what it was asked for: even the 9 MiB case gets a buffer below
      // kSmallest.
      EXPECT_LT(taken.capacity(), BufferPool::kSmallest);
      EXPECT_EQ(pool.kept_bytes(), before);
    } else {
      EXPECT_GE(taken.capacity(), c.least);
      EXPECT_LE(taken.capacity(), c.most);
      EXPECT_EQ(pool.kept_bytes(), before - taken.capacity());
    }
  }
  EXPECT_EQ(pool.kept_bytes(), 0u);
  EXPECT_EQ(pool.Take(0).capacity(), std::string().capacity());
}

TEST(BufferPool, GivesItsBuffersBackOnceUnusedForTheIdleTime) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The lambda holds now by reference, so each += below moves the pool's clock.
  BufferPool pool([&now] { return now; });
  EXPECT_TRUE(pool.ReleaseIfIdle()) << "nothing kept";
  EXPECT_EQ(pool.UntilIdle(), std::nullopt);

  pool.Give(Buffer(2 * kMiB));
  pool.Give(Buffer(2 * kMiB));
  EXPECT_EQ(pool.UntilIdle(), BufferPool::kIdle);
  now += BufferPool::kIdle - std::chrono::milliseconds(1);
  EXPECT_FALSE(pool.ReleaseIfIdle());
  EXPECT_EQ(pool.UntilIdle(), std::chrono::milliseconds(1));
  // A buffer taken and given back meanwhile: the pool is in use, its time starts again.
  pool.Give(pool.Take(0));
  now += std::chrono::milliseconds(1);
  // A full kIdle has passed since the first two Gives, but only 1 ms since the last one.
  EXPECT_FALSE(pool.ReleaseIfIdle());
  EXPECT_GE(pool.kept_bytes(), 4 * kMiB);
  EXPECT_EQ(pool.UntilIdle(), BufferPool::kIdle - std::chrono::milliseconds(1));

  now += BufferPool::kIdle;
  // By now kIdle + 1 ms has passed; the time left stops at zero and does not go negative.
  EXPECT_EQ(pool.UntilIdle(), std::chrono::milliseconds(0));
  EXPECT_TRUE(pool.ReleaseIfIdle());
  EXPECT_EQ(pool.kept_bytes(), 0u);
  EXPECT_EQ(pool.UntilIdle(), std::nullopt);
  EXPECT_EQ(pool.Take(0).capacity(), std::string().capacity()) << "a buffer outlived the release";
}

}  // namespace
}  // namespace tarnwell
