// The access tokens of one token folder: its encrypted cache file and the file's companion, read,
// checked and saved here, and the token's refresh under the folder's lock. A process has one store
// per folder (TokenStores), shared by every call that uses the folder, whichever thread it runs on.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "util/result.h"

namespace tarnwell::openapi {

struct ClientEnv;

inline constexpr std::string_view kTokenCacheFile = "access_token.json";

// The token record: "access_token" and "expire_in" (an absolute Unix time in seconds).
struct GetAccessTokenData {
  std::string access_token;
  std::int64_t expire_in = 0;
};

// The outcome of a token operation: the token reply body, its record and an error value. A failed
// cache write comes back together with a usable token.
struct TokenResult {
  std::string raw;
  GetAccessTokenData data;
  std::optional<Error> error;
};

// The token record in a token reply's "data": the members that are there and of their type.
[[nodiscard]] GetAccessTokenData ReadTokenData(const boost::json::value& data);

// Reads the bytes of a token cache file: opens them under `key`, then reads the token reply
// inside, whose envelope must fit kBaseResp (else kJsonFailed + cause) and whose "data" must fit
// the token record (else kDataFailed + cause). On success `raw` is the whole reply.
[[nodiscard]] TokenResult OpenTokenCache(std::string_view key, std::string_view sealed);

// Reads a token reply body as OpenTokenCache reads the one it opened.
[[nodiscard]] TokenResult ReadTokenReply(std::string plain);

// A cached token is refreshed this many seconds before it lapses.
inline constexpr std::int64_t kRefreshMarginSeconds = 300;

// Whether `data` holds a token that still serves at Unix time `now`: now + kRefreshMarginSeconds
// < expire_in.
[[nodiscard]] bool TokenLasts(const GetAccessTokenData& data, std::int64_t now);

// One refresh at a time within a process: a call takes the turn and holds it until its Held goes;
// others wait for it.
class RefreshTurn {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(RefreshTurn* turn) : turn_(turn) {}
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    RefreshTurn* turn_ = nullptr;
  };

  // Waits for the turn until `deadline`; none when the wait ran out or `ended` (set then) came.
  // `end_requested` is asked before any pause and every 50 ms while the wait lasts.
  [[nodiscard]] Held Take(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& end_requested, bool& ended);

 private:
  // Whether a call has the turn. (A condition rather than a timed mutex: ThreadSanitizer does not
  // see a timed mutex locked with a steady clock's deadline.)
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

// Where a token is kept for the calls of one account, and how it is refreshed: the token cache
// file of a token folder (TokenStore) or a deployment's shared state. Every member is safe for
// concurrent use.
class TokenKeeper {
 public:
  // The current Unix time in whole seconds.
  using Clock = std::function<std::int64_t()>;
  // The token request: exchanges the credentials for a new token.
  using Fetch = std::function<TokenResult()>;
  // Whether the call is to end now (a stop, its cancellation); empty: never.
  using EndCheck = std::function<bool()>;

  TokenKeeper() = default;
  TokenKeeper(const TokenKeeper&) = delete;
  TokenKeeper& operator=(const TokenKeeper&) = delete;
  virtual ~TokenKeeper() = default;

  // The token lifecycle: reuse the kept token while it lasts (TokenLasts) and it was fetched for
  // `app_id` at `origin`, otherwise fetch a new one and keep it, one refresh at a time, so that
  // whoever waited finds the token the first one kept. `end_requested` is asked while a wait
  // lasts; true fails with "context canceled" (Error::Kind::kStopped), and nothing is fetched.
  [[nodiscard]] virtual TokenResult Current(std::string_view app_id, std::string_view origin,
                                            const Fetch& fetch, const EndCheck& end_requested) = 0;
  // The kept token for `app_id` at `origin`: empty and without error when there is none that was
  // kept for them.
  [[nodiscard]] virtual TokenResult Read(std::string_view app_id, std::string_view origin) = 0;
  // Keeps the token reply body for `app_id` at `origin`.
  [[nodiscard]] virtual Status Save(std::string_view raw, std::string_view app_id,
                                    std::string_view origin) = 0;
  // Drops the token the platform refused, so that the next lifecycle fetches a new one: only
  // while the keeper still holds that token for `app_id` at `origin`, since another call may have
  // replaced it already. Best effort.
  virtual void Forget(std::string_view refused, std::string_view app_id, std::string_view origin,
                      const EndCheck& end_requested) = 0;
  // Whether this keeper keeps the token of a call whose token folder is `folder`: a file store
  // keeps its own folder's alone; a keeper of shared state takes no folder into account.
  [[nodiscard]] virtual bool Keeps(std::string_view folder) const = 0;
};

// The token of one token folder, kept in its cache file.
class TokenStore final : public TokenKeeper {
 public:
  // The store of `folder` ("" is the working folder): files sealed under `key`, tokens judged by
  // `now`, and a refresh that waits at most `lock_wait` for another one of the same folder.
  TokenStore(std::string folder, std::string key, Clock now, std::chrono::milliseconds lock_wait);

  [[nodiscard]] const std::string& folder() const { return folder_; }
  // folder + kTokenCacheFile.
  [[nodiscard]] const std::string& cache_path() const { return cache_path_; }
  // The cache file's companion: cache_path() + kBindingSuffix.
  [[nodiscard]] const std::string& binding_path() const { return binding_path_; }

  // The token lifecycle: reuse the cached token while now + 300 < expire_in and it was fetched
  // for `app_id` at `origin`, otherwise fetch a new one and seal it into the cache file. A refresh
  // takes the process's turn for this folder, then the folder's lock, so that the calls of this
  // process and the processes sharing the folder fetch once: whoever waited finds the token the
  // first one stored. Both waits together last at most the lock wait (the other refresh stalls):
  // then the file is read once more and the token fetched regardless. `end_requested` is asked
  // while either wait lasts; true fails with "context canceled" (Error::Kind::kStopped), and
  // nothing is fetched.
  [[nodiscard]] TokenResult Current(std::string_view app_id, std::string_view origin,
                                    const Fetch& fetch, const EndCheck& end_requested) override;

  // The cached token. A file that opens but whose companion is missing, unreadable or made for
  // another app id, origin or version of the file holds no usable token: the result is empty and
  // without error. A folder, cache file or companion that is not the user's own fails with
  // platform::CheckPrivate's refusal. A pair of files verified before is taken from memory while
  // neither file's identity (platform::Identify) has changed and it is asked for the same app id
  // and origin; otherwise both are read and checked afresh.
  [[nodiscard]] TokenResult Read(std::string_view app_id, std::string_view origin) override;

  // Seals the token reply body into the cache file, then writes the file's companion for `app_id`
  // at `origin`. A failed write of either fails with kSaveFailed + cause.
  [[nodiscard]] Status Save(std::string_view raw, std::string_view app_id,
                            std::string_view origin) override;

  // Drops the token the platform refused from the cache, in this process's turn and under the
  // folder's lock, so that the next lifecycle fetches a new one: only while the cache still holds
  // that token for `app_id` at `origin`, since another call or process may have replaced it
  // already. Best effort: a cache that cannot be read or removed is left as it is.
  void Forget(std::string_view refused, std::string_view app_id, std::string_view origin,
              const EndCheck& end_requested) override;

  [[nodiscard]] bool Keeps(std::string_view folder) const override { return folder == folder_; }

  // How many times the files were read afresh rather than taken from memory.
  [[nodiscard]] std::uint64_t files_read() const {
    return files_read_.load(std::memory_order_relaxed);
  }

 private:
  // A pair of files that opened and matched, with what they held and whom for.
  struct Verified {
    platform::FileIdentity cache;
    platform::FileIdentity binding;
    std::string app_id;
    std::string origin;
    TokenResult token;
  };

  void Remember(std::shared_ptr<const Verified> verified);

  const std::string folder_;
  const std::string cache_path_;
  const std::string binding_path_;
  const std::string key_;
  const Clock now_;
  const std::chrono::milliseconds lock_wait_;

  // This process's turn to refresh the folder's token (or drop it), held across a refresh's
  // second read, the token request and the save.
  RefreshTurn turn_;
  // Guards `verified_` alone, for as long as a pointer is copied.
  mutable std::mutex verified_mutex_;
  std::shared_ptr<const Verified> verified_;
  std::atomic<std::uint64_t> files_read_ = 0;
};

// The process's token stores, one per token folder, made when a folder is first asked for with the
// key, clock and lock wait its ClientEnv has then. Safe for concurrent use.
class TokenStores {
 public:
  explicit TokenStores(const ClientEnv* env) : env_(env) {}
  TokenStores(const TokenStores&) = delete;
  TokenStores& operator=(const TokenStores&) = delete;

  // The store of `folder`, the same one at every call for the same text.
  [[nodiscard]] std::shared_ptr<TokenStore> For(const std::string& folder) const;

 private:
  const ClientEnv* env_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<TokenStore>, std::less<>> stores_;
};

}  // namespace tarnwell::openapi
