#include "openapi/token_store.h"

#include <boost/json/object.hpp>
#include <utility>

#include "model/records.h"
#include "openapi/client_env.h"
#include "openapi/token_file.h"
#include "util/json.h"
#include "util/path.h"

namespace tarnwell::openapi {
namespace {

namespace bj = boost::json;

// How often a wait for this process's turn asks whether the call is to end.
constexpr std::chrono::milliseconds kTurnCheckEvery{50};

TokenResult Failed(Error error) {
  TokenResult result;
  result.error = std::move(error);
  return result;
}

TokenResult Stopped() {
  return Failed(Error(std::string(kContextCanceled), Error::Kind::kStopped));
}

// What is left of a wait until `deadline`, none when it is past.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace

bool TokenLasts(const GetAccessTokenData& data, std::int64_t now) {
  return !data.access_token.empty() && now + kRefreshMarginSeconds < data.expire_in;
}

GetAccessTokenData ReadTokenData(const bj::value& data) {
  return {model::TextField(data, model::kAccessTokenKey),
          model::IntField(data, model::kExpireInKey)};
}

TokenResult OpenTokenCache(std::string_view key, std::string_view sealed) {
  auto plain = OpenToken(key, sealed);
  if (!plain) return Failed(std::move(plain.error()));
  return ReadTokenReply(std::move(*plain));
}

TokenResult ReadTokenReply(std::string plain) {
  auto envelope = json::Parse(plain);
  if (!envelope) return Failed(Error(std::string(kJsonFailed) + envelope.error().text));
  if (auto fits = model::Check(*envelope, model::kBaseResp); !fits) {
    return Failed(Error(std::string(kJsonFailed) + fits.error().text));
  }
  TokenResult result;
  if (envelope->is_object()) {
    if (const bj::value* data = json::FindMember(envelope->get_object(), "data")) {
      if (auto fits = model::Check(*data, model::kGetAccessTokenData); !fits) {
        return Failed(Error(std::string(kDataFailed) + fits.error().text));
      }
      result.data = ReadTokenData(*data);
    }
  }
  result.raw = std::move(plain);
  return result;
}

TokenStore::TokenStore(std::string folder, std::string key, Clock now,
                       std::chrono::milliseconds lock_wait)
    : folder_(std::move(folder)),
      cache_path_(JoinPath({folder_, kTokenCacheFile})),
      binding_path_(cache_path_ + std::string(kBindingSuffix)),
      key_(std::move(key)),
      now_(std::move(now)),
      lock_wait_(lock_wait) {}

TokenResult TokenStore::Read(std::string_view app_id, std::string_view origin) {
  // The folder is trusted only when it is the user's own: another user's folder (one made before
  // ours under a shared parent) may hold a token of theirs, sealed under the well-known default
  // key, and would receive ours. A folder that cannot be opened is left to the file operations,
  // which say why in their own words.
  auto folder = platform::OpenPrivateFolder(folder_.empty() ? "." : folder_);
  if (!folder && folder.error().kind == Error::Kind::kNotPrivate) {
    return Failed(std::move(folder.error()));
  }
  // Taken before the files are read, so that a file replaced meanwhile is read afresh next time:
  // what memory holds is never older than the identities it goes with. A change of owner or
  // permissions changes the identity too, so a file that others may now write is refused afresh.
  // A refresh replaces each file whole (a new file renamed over it), which always gives another
  // identity; only a rewrite in place that keeps the size, within one tick of a file system that
  // keeps coarse times, would go unseen.
  const auto cache_identity = platform::Identify(cache_path_);
  const auto binding_identity = platform::Identify(binding_path_);
  const bool identified = cache_identity && binding_identity;
  if (identified) {
    std::shared_ptr<const Verified> known;
    {
      const std::lock_guard lock(verified_mutex_);
      known = verified_;
    }
    if (known && known->cache == *cache_identity && known->binding == *binding_identity &&
        known->app_id == app_id && known->origin == origin) {
      return known->token;
    }
  }

  files_read_.fetch_add(1, std::memory_order_relaxed);
  auto sealed = ReadCacheFile(cache_path_);
  if (!sealed) return Failed(std::move(sealed.error()));
  TokenResult result = OpenTokenCache(key_, *sealed);
  if (result.error) return result;
  // Whom the token is for is checked at every read of the files.
  auto companion = ReadCacheFile(binding_path_);
  if (!companion && companion.error().kind == Error::Kind::kNotPrivate) {
    return Failed(std::move(companion.error()));
  }
  if (!companion || !BindingMatches(key_, app_id, origin, *sealed, *companion)) return {};
  if (identified) {
    Remember(std::make_shared<const Verified>(Verified{
        *cache_identity, *binding_identity, std::string(app_id), std::string(origin), result}));
  }
  return result;
}

Status TokenStore::Save(std::string_view raw, std::string_view app_id, std::string_view origin) {
  auto sealed = SealToken(key_, raw);
  if (!sealed) return Fail(std::move(sealed.error()));
  auto binding = BindToken(key_, app_id, origin, *sealed);
  if (!binding) return Fail(std::move(binding.error()));
  // The files are new: the next read takes their identities with them.
  Remember(nullptr);
  // The cache file first: until its companion follows, readers find no usable token and wait for
  // the lock this refresh holds.
  auto written = WriteFileAtomically(cache_path_, *sealed);
  if (written) written = WriteFileAtomically(binding_path_, *binding);
  if (!written) return Fail(std::string(kSaveFailed) + written.error().text);
  return {};
}

void TokenStore::Remember(std::shared_ptr<const Verified> verified) {
  const std::lock_guard lock(verified_mutex_);
  verified_ = std::move(verified);
}

RefreshTurn::Held RefreshTurn::Take(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& end_requested, bool& ended) {
  std::unique_lock lock(mutex_);
  while (taken_) {
    lock.unlock();
    // Asked first, before any pause: a call that is to end does not wait at all.
    if (end_requested && end_requested()) {
      ended = true;
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    lock.lock();
    (void)free_.wait_until(lock, std::min(deadline, now + kTurnCheckEvery),
                           [this] { return !taken_; });
  }
  taken_ = true;
  return Held(this);
}

RefreshTurn::Held::~Held() {
  if (turn_ == nullptr) return;
  {
    const std::lock_guard lock(turn_->mutex_);
    turn_->taken_ = false;
  }
  turn_->free_.notify_one();
}

TokenResult TokenStore::Current(std::string_view app_id, std::string_view origin,
                                const Fetch& fetch, const EndCheck& end_requested) {
  const auto settled = [this](const TokenResult& cached) {
    if (cached.error) return !cached.error->IsNotFound();
    return TokenLasts(cached.data, now_());
  };
  // The usual case reads without waiting for anything: the files are only ever replaced whole, and
  // a cache file read between its replacement and its companion's holds no usable token.
  TokenResult cached = Read(app_id, origin);
  if (settled(cached)) return cached;

  // A call that waited for another call's refresh finds its token on the second read below.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
  bool ended = false;
  const auto turn = turn_.Take(deadline, end_requested, ended);
  if (ended) return Stopped();
  // A token folder that is not there yet (a host's default setting on a new system) is made,
  // for the user alone; a failure shows when the token is saved.
  if (!folder_.empty()) (void)platform::MakePrivateFolder(folder_);
  const TokenFileLock lock(cache_path_, Left(deadline), end_requested);
  if (lock.refused()) return Failed(*lock.refused());
  if (lock.ended()) return Stopped();
  cached = Read(app_id, origin);
  if (settled(cached)) return cached;
  TokenResult fresh = fetch();
  if (fresh.error) return fresh;
  if (auto saved = Save(fresh.raw, app_id, origin); !saved) fresh.error = std::move(saved.error());
  return fresh;
}

void TokenStore::Forget(std::string_view refused, std::string_view app_id, std::string_view origin,
                        const EndCheck& end_requested) {
  if (refused.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
  bool ended = false;
  const auto turn = turn_.Take(deadline, end_requested, ended);
  if (ended) return;
  const TokenFileLock lock(cache_path_, Left(deadline), end_requested);
  // A lock file that is not the user's own, or a call that is to end: the next call finds the
  // refusal again.
  if (lock.refused() || lock.ended()) return;
  const TokenResult cached = Read(app_id, origin);
  // Removing the cache file leaves its companion vouching for nothing: the next refresh replaces
  // both.
  if (!cached.error && cached.data.access_token == refused) {
    platform::RemoveName(cache_path_);
    Remember(nullptr);
  }
}

std::shared_ptr<TokenStore> TokenStores::For(const std::string& folder) const {
  const std::lock_guard lock(mutex_);
  auto [at, added] = stores_.try_emplace(folder);
  if (added) {
    at->second = std::make_shared<TokenStore>(folder, env_->token_cache_key, env_->now,
                                              env_->token_lock_wait);
  }
  return at->second;
}

}  // namespace tarnwell::openapi
