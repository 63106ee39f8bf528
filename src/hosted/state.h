// The state the instances of one deployment share: the tenants' tokens, their refresh locks and
// the counters of the limits. In Redis when TARNWELL_REDIS_URL names one, in process memory
// otherwise (one instance alone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct redisContext;

namespace tarnwell::hosted {

// A key-value store whose keys lapse. Every member is safe for concurrent use and fails with a
// clear text when the store cannot be reached; nothing waits longer than the store's timeouts.
class StateStore {
 public:
  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
  virtual ~StateStore() = default;

  // The value at `key`; none when there is none (or it lapsed).
  [[nodiscard]] virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Sets `key` to `value`, replacing what was there, for `ttl`.
  [[nodiscard]] virtual Status Set(std::string_view key, std::string_view value,
                                   std::chrono::milliseconds ttl) = 0;
  // Sets `key` to `value` for `ttl` only when it holds nothing: true when this call set it (a lock
  // taken), false when it was there.
  [[nodiscard]] virtual Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                                                 std::chrono::milliseconds ttl) = 0;
  // Removes `key` only while it holds `value` (a lock released by its holder alone): true when
  // this call removed it.
  [[nodiscard]] virtual Result<bool> DeleteIfEqual(std::string_view key,
                                                   std::string_view value) = 0;
  // Adds one to the counter at `key` (0 when absent) and gives the new count; a counter made here
  // (or one without a lapse) lapses `ttl` later, one that exists keeps its lapse.
  [[nodiscard]] virtual Result<std::int64_t> Increment(std::string_view key,
                                                       std::chrono::milliseconds ttl) = 0;
  // Takes one from the counter at `key` and gives the new count; an absent (lapsed) counter stays
  // absent and gives 0.
  [[nodiscard]] virtual Result<std::int64_t> Decrement(std::string_view key) = 0;
  // Whether the store answers now.
  [[nodiscard]] virtual Status Ping() = 0;
};

// The state in this process's memory. Lapsed keys are dropped when next touched.
class MemoryState final : public StateStore {
 public:
  // A monotonic time in milliseconds.
  using Clock = std::function<std::int64_t()>;
  // `now` judges lapses; none: the steady clock.
  explicit MemoryState(Clock now = {});

  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view key) override;
  [[nodiscard]] Status Set(std::string_view key, std::string_view value,
                           std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                                         std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<bool> DeleteIfEqual(std::string_view key, std::string_view value) override;
  [[nodiscard]] Result<std::int64_t> Increment(std::string_view key,
                                               std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<std::int64_t> Decrement(std::string_view key) override;
  [[nodiscard]] Status Ping() override { return {}; }

  // How many entries are held, lapsed ones not dropped yet among them.
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    std::string value;
    std::int64_t lapses_at = 0;  // milliseconds on `now_`
  };
  // The live entry at `key`, a lapsed one removed; the mutex is held.
  Entry* Live(std::string_view key, std::int64_t now);
  // Puts an entry at `key`; every so many puts, drops every lapsed entry, so that keys never
  // touched again (the counters of past windows) do not pile up. The mutex is held.
  void Put(std::string_view key, Entry entry, std::int64_t now);

  const Clock now_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t puts_ = 0;
};

// Where a Redis server is: TARNWELL_REDIS_URL's parts.
struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string user;
  std::string password;

  // "HOST:PORT", as error texts name the server (never with the password).
  [[nodiscard]] std::string Named() const;
};

// Reads redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] (HOST may be an IPv6 address in brackets).
// Fails with a text that names the setting and never repeats the password.
[[nodiscard]] Result<RedisAddress> ParseRedisUrl(std::string_view url);

// How long a connection to Redis may take to open, and a command to be answered.
inline constexpr std::chrono::milliseconds kRedisTimeout{500};

// The state in a Redis server, over a small pool of connections: a call takes an idle connection
// or opens one, and gives it back after a success; a connection that failed is closed, so the
// next call connects afresh. Opening a connection and each command are bounded by `timeout`: a
// server that is down or stalls fails the call with "the shared state (Redis at HOST:PORT) does
// not answer: CAUSE".
class RedisState final : public StateStore {
 public:
  explicit RedisState(RedisAddress address, std::chrono::milliseconds timeout = kRedisTimeout);
  ~RedisState() override;

  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view key) override;
  [[nodiscard]] Status Set(std::string_view key, std::string_view value,
                           std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                                         std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<bool> DeleteIfEqual(std::string_view key, std::string_view value) override;
  [[nodiscard]] Result<std::int64_t> Increment(std::string_view key,
                                               std::chrono::milliseconds ttl) override;
  [[nodiscard]] Result<std::int64_t> Decrement(std::string_view key) override;
  [[nodiscard]] Status Ping() override;

 private:
  class Connection;
  class Reply;
  // A new connection, signed in and on its database.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Connect() const;
  // Why `context` failed, in words.
  [[nodiscard]] std::string Cause(const redisContext& context) const;
  // Runs one command (its words, binary-safe) on a pooled connection.
  [[nodiscard]] Result<Reply> Command(const std::vector<std::string_view>& words);
  [[nodiscard]] Result<std::int64_t> Integer(const std::vector<std::string_view>& words);
  [[nodiscard]] Error Unanswered(std::string_view cause) const;

  const RedisAddress address_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The shared state TARNWELL_REDIS_URL names (RedisState), or process memory when it is empty.
[[nodiscard]] Result<std::shared_ptr<StateStore>> OpenState(std::string_view redis_url);

}  // namespace tarnwell::hosted
