// The access-token lifecycle and its encrypted cache file.
#include <boost/json/object.hpp>

#include "model/records.h"
#include "openapi/service.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/path.h"

namespace tarnwell::openapi {
namespace {

// A cached token is refreshed this many seconds before it lapses.
constexpr std::int64_t kRefreshMarginSeconds = 300;

// The token record of a checked "data".
GetAccessTokenData ReadTokenData(const bj::value& data) {
  return {model::TextField(data, model::kAccessTokenKey),
          model::IntField(data, model::kExpireInKey)};
}

TokenResult Failed(Error error) {
  TokenResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

std::string TarnwellOpenApiService::CachePath() const {
  return JoinPath({source_dir, kTokenCacheFile});
}

std::string TarnwellOpenApiService::BindingPath() const {
  return CachePath() + std::string(kBindingSuffix);
}

TokenResult OpenTokenCache(std::string_view key, std::string_view sealed) {
  auto plain = OpenToken(key, sealed);
  if (!plain) return Failed(std::move(plain.error()));

  auto envelope = json::Parse(*plain);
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
  result.raw = std::move(*plain);
  return result;
}

TokenResult TarnwellOpenApiService::ReadAccessToken() {
  // The folder is trusted only when it is the user's own: another user's folder (one made before
  // ours under a shared parent) may hold a token of theirs, sealed under the well-known default
  // key, and would receive ours. A folder that cannot be opened is left to the file operations,
  // which say why in their own words.
  auto folder = platform::OpenPrivateFolder(source_dir.empty() ? "." : source_dir);
  if (!folder && folder.error().kind == Error::Kind::kNotPrivate) {
    return Failed(std::move(folder.error()));
  }
  auto sealed = ReadCacheFile(CachePath());
  if (!sealed) return Failed(std::move(sealed.error()));
  // The file is read at every call; bytes already opened once are not decrypted again.
  TokenFileMemo& memo = env_->token_file_memo;
  TokenResult result;
  if (auto known = memo.Find(env_->token_cache_key, *sealed)) {
    result.raw = std::move(known->plain);
    result.data = {std::move(known->access_token), known->expire_in};
  } else {
    result = OpenTokenCache(env_->token_cache_key, *sealed);
    if (result.error) return result;
    memo.Remember({env_->token_cache_key, *sealed, result.raw, result.data.access_token,
                   result.data.expire_in});
  }
  // Whom the token is for is checked at every read, remembered bytes or not.
  auto companion = ReadCacheFile(BindingPath());
  if (!companion && companion.error().kind == Error::Kind::kNotPrivate) {
    return Failed(std::move(companion.error()));
  }
  if (!companion ||
      !BindingMatches(env_->token_cache_key, app_id, OriginOf(host), *sealed, *companion)) {
    return {};
  }
  return result;
}

TokenResult TarnwellOpenApiService::GetAccessToken() {
  bj::object credentials;
  credentials["app_id"] = app_id;
  credentials["secret_key"] = app_secret_key;
  RequestResult reply = Send("POST", kTokenPath, &credentials, &model::kGetAccessTokenData,
                             Kind::kToken, {.value = true});
  TokenResult result;
  result.raw = std::move(reply.body);
  result.error = std::move(reply.error);
  if (!result.error) {
    if (const bj::value* data = reply.data()) result.data = ReadTokenData(*data);
  }
  return result;
}

Status TarnwellOpenApiService::SaveAccessToken(std::string_view raw) {
  auto sealed = SealToken(env_->token_cache_key, raw);
  if (!sealed) return Fail(std::move(sealed.error()));
  auto binding = BindToken(env_->token_cache_key, app_id, OriginOf(host), *sealed);
  if (!binding) return Fail(std::move(binding.error()));
  // The cache file first: until its companion follows, readers find no usable token and wait for
  // the lock this refresh holds.
  auto written = WriteFileAtomically(CachePath(), *sealed);
  if (written) written = WriteFileAtomically(BindingPath(), *binding);
  if (!written) return Fail(std::string(kSaveFailed) + written.error().text);
  return {};
}

void TarnwellOpenApiService::ForgetAccessToken(std::string_view refused) {
  if (refused.empty()) return;
  const TokenFileLock lock(CachePath(), env_->token_lock_wait, end_requested);
  // A lock file that is not the user's own, or a call that is to end: the next call finds the
  // refusal again.
  if (lock.refused() || lock.ended()) return;
  const TokenResult cached = ReadAccessToken();
  // Removing the cache file leaves its companion vouching for nothing: the next refresh replaces
  // both.
  if (!cached.error && cached.data.access_token == refused) platform::RemoveName(CachePath());
}

TokenResult TarnwellOpenApiService::GetAccessTokenStdio() {
  const auto acceptable = [this](const TokenResult& cached) {
    return !cached.data.access_token.empty() &&
           env_->now() + kRefreshMarginSeconds < cached.data.expire_in;
  };
  // The usual case reads without the lock: the files are only ever replaced whole, and a cache
  // file read between its replacement and its companion's holds no usable token.
  TokenResult cached = ReadAccessToken();
  if (cached.error && !cached.error->IsNotFound()) return cached;
  if (!cached.error && acceptable(cached)) {
    access_token = cached.data.access_token;
    return cached;
  }

  // Refresh under the folder's lock, so that processes sharing the folder fetch once: whoever
  // waited finds the token the first one stored. A wait that ran out (the other process's
  // request stalls) reads the file once more too and then fetches on its own.
  // A token folder that is not there yet (a host's default setting on a new system) is made,
  // for the user alone; a failure shows when the token is saved.
  if (!source_dir.empty()) (void)platform::MakePrivateFolder(source_dir);
  const TokenFileLock lock(CachePath(), env_->token_lock_wait, end_requested);
  if (lock.refused()) return Failed(*lock.refused());
  // The call is to end: it ends as a stopped transfer does, and fetches nothing.
  if (lock.ended()) return Failed(Error(std::string(kContextCanceled), Error::Kind::kStopped));
  cached = ReadAccessToken();
  if (cached.error && !cached.error->IsNotFound()) return cached;
  if (!cached.error && acceptable(cached)) {
    access_token = cached.data.access_token;
    return cached;
  }
  TokenResult fresh = GetAccessToken();
  if (fresh.error) return fresh;
  access_token = fresh.data.access_token;
  if (auto saved = SaveAccessToken(fresh.raw); !saved) fresh.error = std::move(saved.error());
  return fresh;
}

}  // namespace tarnwell::openapi
