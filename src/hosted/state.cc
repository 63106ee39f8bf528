/*
 * Implements the store of lapsing keys twice, as a mutex-guarded map and over a Redis server;
 * OpenState picks one by the URL. In the map, operations on a key hold the mutex while Live looks
 * an entry up, dropping it if lapsed, and Put writes one. For Redis, they build a list of words
 * for Command, which takes an idle connection or opens one, sends the words, gives the connection
 * back and turns error replies into errors. Steps that belong together run there as one script or
 * one command.
 */
#include "hosted/state.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "util/c_handles.h"

namespace tarnwell::hosted {
namespace {

// Steady time, so that a change of the system's date neither lapses entries early nor keeps them
// longer. Its start is arbitrary: the numbers mean something only against others from the same
// clock.
std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The digits of `text` as a number, when it is nothing but digits and fits.
template <class T>
std::optional<T> Digits(std::string_view text) {
  T number{};
  // from_chars would take a leading minus for a signed type, so signs are refused first. Its end
  // must also be the end of the text, which refuses "12x", and a number too large for T comes back
  // as an error.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The counter `text` holds, when it holds one.
std::optional<std::int64_t> Counter(std::string_view text) {
  // Unlike Digits this takes a minus, since Decrement can bring a counter below zero and must be
  // able to read it back.
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Whether a connection failed by its timeout: a socket timeout shows as the system's "try again".
bool TimedOut(const redisContext& context) {
  // Compared by text because hiredis copies the system's message into errstr, while errno itself
  // may have changed since.
  return context.err == REDIS_ERR_IO && std::strcmp(context.errstr, std::strerror(EAGAIN)) == 0;
}

std::string Milliseconds(std::chrono::milliseconds ttl) {
  // Redis refuses a lapse of 0 ms; the shortest it takes is 1.
  return std::to_string(std::max<std::int64_t>(ttl.count(), 1));
}

// Atomic as one command each: Redis runs a script without running anything else meanwhile.
constexpr std::string_view kDeleteIfEqual =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";
// PTTL is negative for a key without a lapse, as INCR leaves one it has just made. With a ttl of
// 60000, the first call gives 1 and starts the minute; a call 20 seconds later gives 2 and leaves
// the remaining 40 seconds alone. In one script, a client that dies between the steps cannot leave
// a counter that stays for good.
constexpr std::string_view kIncrement =
    "local n = redis.call('INCR', KEYS[1]) "
    "if redis.call('PTTL', KEYS[1]) < 0 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end "
    "return n";
// DECR on an absent key would create it at -1 and without a lapse, so existence is tested first.
constexpr std::string_view kDecrement =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return redis.call('DECR', KEYS[1]) end "
    "return 0";

constexpr std::string_view kUrlForm = "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]";

}  // namespace

// ---- MemoryState ----

MemoryState::MemoryState(Clock now) : now_(now ? std::move(now) : Clock(SteadyMilliseconds)) {}

// The pointer goes into the map, so it holds only while the mutex is held and until the entry is
// erased. Put may sweep entries out: don't use an earlier pointer after it.
MemoryState::Entry* MemoryState::Live(std::string_view key, std::int64_t now) {
  const auto at = entries_.find(key);
  if (at == entries_.end()) return nullptr;
  // The end is exclusive: an entry put at 1000 for 500 ms is live at 1499 and gone at 1500.
  if (at->second.lapses_at <= now) {
    entries_.erase(at);
    return nullptr;
  }
  return &at->second;
}

void MemoryState::Put(std::string_view key, Entry entry, std::int64_t now) {
  // A sweep costs a pass over the entries, spread over as many puts.
  constexpr std::uint64_t kSweepEvery = 256;
  // Puts are counted, not time: the 256th and the 512th sweep, and a store that is only read does
  // not. The sweep comes before the insert, so the new entry is not part of it.
  if (++puts_ % kSweepEvery == 0) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.lapses_at <= now; });
  }
  entries_.insert_or_assign(std::string(key), std::move(entry));
}

std::size_t MemoryState::size() {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<std::optional<std::string>> MemoryState::Get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const Entry* entry = Live(key, now_());
  if (entry == nullptr) return std::optional<std::string>();
  // A copy made under the mutex, so the caller holds nothing that points into the map.
  return std::optional<std::string>(entry->value);
}

Status MemoryState::Set(std::string_view key, std::string_view value,
                        std::chrono::milliseconds ttl) {
  const std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  // A ttl of zero or less stores an entry that the next lookup finds lapsed; RedisState raises
  // such a ttl to 1 ms instead.
  Put(key, Entry{std::string(value), now + ttl.count()}, now);
  return {};
}

Result<bool> MemoryState::SetIfAbsent(std::string_view key, std::string_view value,
                                      std::chrono::milliseconds ttl) {
  const std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  // Lookup and write share one hold of the mutex, so of two callers racing for a free key just one
  // gets true. A lapsed entry counts as absent, which is how a lock left behind becomes free
  // again.
  if (Live(key, now) != nullptr) return false;
  Put(key, Entry{std::string(value), now + ttl.count()}, now);
  return true;
}

Result<bool> MemoryState::DeleteIfEqual(std::string_view key, std::string_view value) {
  const std::lock_guard lock(mutex_);
  const Entry* entry = Live(key, now_());
  if (entry == nullptr || entry->value != value) return false;
  // Live has just found the key under the same mutex, so find cannot miss here.
  entries_.erase(entries_.find(key));
  return true;
}

Result<std::int64_t> MemoryState::Increment(std::string_view key, std::chrono::milliseconds ttl) {
  const std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  Entry* entry = Live(key, now);
  if (entry == nullptr) {
    Put(key, Entry{"1", now + ttl.count()}, now);
    return 1;
  }
  // Only the value is rewritten, so lapses_at stays as the first increment set it and a busy
  // counter does not prolong its own window. A value that is no number fails the call and is left
  // as it was.
  const auto count = Counter(entry->value);
  if (!count) return Fail("the shared state holds no counter at " + std::string(key));
  entry->value = std::to_string(*count + 1);
  return *count + 1;
}

Result<std::int64_t> MemoryState::Decrement(std::string_view key) {
  const std::lock_guard lock(mutex_);
  Entry* entry = Live(key, now_());
  if (entry == nullptr) return 0;
  const auto count = Counter(entry->value);
  if (!count) return Fail("the shared state holds no counter at " + std::string(key));
  // The count has no floor: a counter at 0 becomes -1, as with DECR in Redis.
  entry->value = std::to_string(*count - 1);
  return *count - 1;
}

// ---- Redis addresses ----

std::string RedisAddress::Named() const {
  // A colon in the host marks an IPv6 address; the brackets keep its colons apart from the one
  // before the port.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Cuts the text from the outside in: scheme, sign-in part, database, then host and port. After the
// scheme, "USER:a@b@HOST:6380/2" gives the password "a@b", then HOST, port 6380 and database 2.
Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  const auto refuse = [](std::string_view why) {
    return Fail("TARNWELL_REDIS_URL " + std::string(why) + ": it takes the form " +
                std::string(kUrlForm));
  };
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return refuse("does not start with redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress address;
  // The last "@" ends the sign-in part, so that a password may hold one.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view sign_in = rest.substr(0, at);
    // The first colon splits, so a password may hold colons but a user may not. An empty user
    // before the colon is allowed and makes Connect sign in by password alone.
    const auto colon = sign_in.find(':');
    if (colon == std::string_view::npos) return refuse("names a user without a password");
    address.user = std::string(sign_in.substr(0, colon));
    address.password = std::string(sign_in.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view host_port = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    host_port = rest.substr(0, slash);
    const std::string_view db = rest.substr(slash + 1);
    // A slash with nothing after it keeps database 0.
    if (!db.empty()) {
      const auto number = Digits<int>(db);
      if (!number) return refuse("has a database that is not a number");
      address.db = *number;
    }
  }
  std::string_view port;
  // Brackets are looked for first, as the address inside has colons that must not be taken for the
  // port's. For "[ab]" the closing bracket is at 3, so 2 characters from position 1 are the host.
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return refuse("has an IPv6 address without its ]");
    address.host = std::string(host_port.substr(1, close - 1));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse("has text after its host");
    if (!after.empty()) port = after.substr(1);
  } else {
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    const auto colon = host_port.rfind(':');
    address.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
  }
  if (address.host.empty()) return refuse("names no host");
  if (host_port.find(':') != std::string_view::npos || !port.empty()) {
    const auto number = Digits<int>(port);
    if (!number || *number < 1 || *number > 65535) return refuse("has no port from 1 to 65535");
    address.port = *number;
  }
  return address;
}

// ---- RedisState ----

class RedisState::Reply {
 public:
  // May be given nullptr, which Send returns for a failed connection, so callers test operator->
  // for it before they read a field.
  explicit Reply(redisReply* reply) : reply_(reply) {}
  [[nodiscard]] const redisReply& operator*() const { return *reply_; }
  [[nodiscard]] const redisReply* operator->() const { return reply_.get(); }

 private:
  CHandle<redisReply, freeReplyObject> reply_;
};

class RedisState::Connection {
 public:
  // Owns the context, with redisFree as its release: dropping a Connection closes it. The context
  // can be null, which Connect tests right after making it.
  explicit Connection(redisContext* context) : context_(context) {}
  [[nodiscard]] redisContext* get() const { return context_.get(); }

 private:
  CHandle<redisContext, redisFree> context_;
};

RedisState::RedisState(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

// Defined here because destroying idle_ needs the whole Connection type, which the header only
// declares.
RedisState::~RedisState() = default;

Error RedisState::Unanswered(std::string_view cause) const {
  return Error("the shared state (Redis at " + address_.Named() +
               ") does not answer: " + std::string(cause));
}

namespace {

// Sends one command (its words, binary-safe) and reads its reply: nullptr when the connection
// failed (its `err` says why).
redisReply* Send(redisContext* context, const std::vector<std::string_view>& words) {
  // Pointers and lengths go side by side, so a word may hold NUL bytes, as the random owner of a
  // token lock can. The words are only viewed: their text must outlive the call. The caller owns
  // the reply.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string_view word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
}

}  // namespace

std::string RedisState::Cause(const redisContext& context) const {
  if (TimedOut(context)) return "no answer within " + std::to_string(timeout_.count()) + " ms";
  return context.errstr;
}

Result<std::unique_ptr<RedisState::Connection>> RedisState::Connect() const {
  // Splits the milliseconds into seconds and microseconds: 1500 gives 1 and 500000, the default
  // 500 gives 0 and 500000.
  const timeval limit{
      .tv_sec = static_cast<decltype(timeval::tv_sec)>(timeout_.count() / 1000),
      .tv_usec = static_cast<decltype(timeval::tv_usec)>((timeout_.count() % 1000) * 1000)};
  auto connection = std::make_unique<Connection>(
      redisConnectWithTimeout(address_.host.c_str(), address_.port, limit));
  redisContext* context = connection->get();
  // hiredis returns no context when it cannot allocate one; other failures come in the context's
  // err, which may be read only after this test.
  if (context == nullptr) return std::unexpected(Unanswered("out of memory"));
  if (context->err != 0) return std::unexpected(Unanswered(Cause(*context)));
  // The limit given on connecting covers the opening alone; this one covers reads and writes after
  // it, AUTH and SELECT included.
  if (redisSetTimeout(context, limit) != REDIS_OK) {
    return std::unexpected(Unanswered(Cause(*context)));
  }
  // Signed in and on its database before its first command.
  const auto prepare = [&](const std::vector<std::string_view>& words) -> Status {
    // Sent directly and not through Command, which calls Connect itself. A refusal here fails
    // Connect, so a connection that is only half prepared does not reach the pool.
    const Reply reply(Send(context, words));
    if (reply.operator->() == nullptr) return Fail(Unanswered(Cause(*context)));
    if (reply->type == REDIS_REPLY_ERROR) {
      // Names the command's first word alone, as the words after AUTH hold the password.
      return Fail("the shared state (Redis at " + address_.Named() + ") refused " +
                  std::string(words.front()) + ": " + std::string(reply->str, reply->len));
    }
    return {};
  };
  if (!address_.password.empty()) {
    auto signed_in = address_.user.empty() ? prepare({"AUTH", address_.password})
                                           : prepare({"AUTH", address_.user, address_.password});
    if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  }
  // After AUTH, since a server that demands a sign-in refuses SELECT before it. A new connection
  // starts on database 0, so that one needs no command.
  if (address_.db != 0) {
    // Kept in a local because the list of words only views the text.
    const std::string db = std::to_string(address_.db);
    if (auto chosen = prepare({"SELECT", db}); !chosen) {
      return std::unexpected(std::move(chosen.error()));
    }
  }
  return connection;
}

Result<RedisState::Reply> RedisState::Command(const std::vector<std::string_view>& words) {
  // A connection kept from before may have been closed by the server meanwhile (a restart): a
  // command that fails on it, other than by a timeout, is tried once more on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection;
    {
      // The mutex guards the pool alone and is let go before any network call, so a slow server
      // does not make calls on other connections queue here.
      const std::lock_guard lock(mutex_);
      // Only the first round may take an idle connection. The second connects afresh, so kept is
      // false there and the loop ends after two rounds at the latest.
      if (attempt == 0 && !idle_.empty()) {
        connection = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    const bool kept = connection != nullptr;
    if (!kept) {
      auto fresh = Connect();
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      connection = std::move(*fresh);
    }
    Reply reply(Send(connection->get(), words));
    if (reply.operator->() == nullptr) {
      // The connection is closed with its failure; the next command connects afresh.
      if (kept && !TimedOut(*connection->get())) continue;
      // Reached on a fresh connection or after a timeout; trying again after a timeout would make
      // the caller wait the full limit twice.
      return std::unexpected(Unanswered(Cause(*connection->get())));
    }
    {
      // A few idle connections are kept; one past them is closed.
      constexpr std::size_t kIdleKept = 16;
      const std::lock_guard lock(mutex_);
      // With 16 idle already, the connection stays in the local and is closed when the call
      // returns.
      if (idle_.size() < kIdleKept) idle_.push_back(std::move(connection));
    }
    // Checked after the connection went back: an error reply is a complete answer, so the
    // connection can serve the next command.
    if (reply->type == REDIS_REPLY_ERROR) {
      return std::unexpected(Error("the shared state (Redis at " + address_.Named() + ") failed " +
                                   std::string(words.front()) + ": " +
                                   std::string(reply->str, reply->len)));
    }
    return reply;
  }
}

Result<std::int64_t> RedisState::Integer(const std::vector<std::string_view>& words) {
  auto reply = Command(words);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Guards the read of the integer field, which holds the answer only for this type of reply.
  if ((*reply)->type != REDIS_REPLY_INTEGER) {
    return std::unexpected(Error("the shared state (Redis at " + address_.Named() +
                                 ") gave no number for " + std::string(words.front())));
  }
  return static_cast<std::int64_t>((*reply)->integer);
}

Result<std::optional<std::string>> RedisState::Get(std::string_view key) {
  auto reply = Command({"GET", key});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Redis answers nil for an absent or lapsed key, which becomes none. The text is built by its
  // length, as a value may hold NUL bytes.
  if ((*reply)->type != REDIS_REPLY_STRING) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*reply)->str, (*reply)->len));
}

Status RedisState::Set(std::string_view key, std::string_view value,
                       std::chrono::milliseconds ttl) {
  const std::string px = Milliseconds(ttl);
  // Value and lapse go in one command, so no failure in between can leave a key that does not
  // lapse.
  auto reply = Command({"SET", key, value, "PX", px});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

Result<bool> RedisState::SetIfAbsent(std::string_view key, std::string_view value,
                                     std::chrono::milliseconds ttl) {
  const std::string px = Milliseconds(ttl);
  // NX makes the test and the write one step on the server, so two instances cannot both take a
  // lock.
  auto reply = Command({"SET", key, value, "NX", "PX", px});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // "OK" when set, nil when the key was there.
  return (*reply)->type == REDIS_REPLY_STATUS;
}

Result<bool> RedisState::DeleteIfEqual(std::string_view key, std::string_view value) {
  // The "1" tells EVAL how many keys follow: key becomes KEYS[1] and value ARGV[1]. DEL gives 1
  // for the key it removed, and the script gives 0 when the value differs.
  auto removed = Integer({"EVAL", kDeleteIfEqual, "1", key, value});
  if (!removed) return std::unexpected(std::move(removed.error()));
  return *removed == 1;
}

Result<std::int64_t> RedisState::Increment(std::string_view key, std::chrono::milliseconds ttl) {
  const std::string px = Milliseconds(ttl);
  return Integer({"EVAL", kIncrement, "1", key, px});
}

Result<std::int64_t> RedisState::Decrement(std::string_view key) {
  return Integer({"EVAL", kDecrement, "1", key});
}

Status RedisState::Ping() {
  // Runs through the pool like other commands, so it may open a connection, and a failed sign-in
  // shows here as well.
  auto reply = Command({"PING"});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

Result<std::shared_ptr<StateStore>> OpenState(std::string_view redis_url) {
  // A new store with each call: callers that are to share state must share the pointer returned
  // here.
  if (redis_url.empty()) return std::make_shared<MemoryState>();
  auto address = ParseRedisUrl(redis_url);
  if (!address) return std::unexpected(std::move(address.error()));
  // Nothing connects yet: a malformed URL fails here, a server that is down fails the first
  // command.
  return std::make_shared<RedisState>(std::move(*address));
}

}  // namespace tarnwell::hosted
