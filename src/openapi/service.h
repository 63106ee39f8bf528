// The per-call handle on the platform's Open API: builds each request, reads the reply envelope,
// checks its "data" against the expected record and logs every failure.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/shape.h"
#include "openapi/account.h"
#include "openapi/client_env.h"
#include "util/result.h"

namespace tarnwell::openapi {

namespace bj = boost::json;

// Log line messages, one per kind of failure.
inline constexpr std::string_view kLogRequestFailed = "Tarnwell接口-请求接口失败";
inline constexpr std::string_view kLogDecodeFailed = "Tarnwell接口-解析接口返回失败";
inline constexpr std::string_view kLogPlatformError = "Tarnwell接口-接口返回错误";

// The error of a platform call answered with HTTP status 401: the platform no longer accepts the
// token (it forgot its tokens, or revoked this one). The token is dropped from the cache, so the
// next call fetches a new one.
inline constexpr std::string_view kTokenRefused =
    "the platform refused the access token; a new one is fetched for the next call, so this call "
    "can be repeated";

inline constexpr std::string_view kTokenPath = "/open/v1/access_token";
inline constexpr std::string_view kTokenCacheFile = "access_token.json";

// The outcome of one Open API request. `body` holds the raw reply on every path on which a reply
// arrived, failures included; `reply` is the reply as the check read it, after a success when
// the request asked to keep it (model::Keep::value; a token request always does).
struct RequestResult {
  std::string body;
  std::optional<Error> error;
  bj::value reply;
  // The platform answered HTTP status 401 to a call made with a token: `error` is kTokenRefused
  // and the token is no longer in the cache.
  bool token_refused = false;

  // The kept reply's "data" (model::DataOf); nullptr when there is none.
  [[nodiscard]] const bj::value* data() const { return model::DataOf(reply); }
};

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

// Reads the bytes of a token cache file: opens them under `key`, then reads the token reply
// inside, whose envelope must fit kBaseResp (else kJsonFailed + cause) and whose "data" must fit
// the token record (else kDataFailed + cause). On success `raw` is the whole reply.
[[nodiscard]] TokenResult OpenTokenCache(std::string_view key, std::string_view sealed);

class TarnwellOpenApiService {
 public:
  TarnwellOpenApiService(const ClientEnv& env, std::string base_url)
      : env_(&env), host(std::move(base_url)) {}

  // The process's resources it works with.
  [[nodiscard]] const ClientEnv& env() const { return *env_; }

  // One exchange with the platform. "POST" (exactly) sends `req` as a compact JSON body ("null"
  // when absent); any other method sends it as the sorted query after a "?". A non-zero "code"
  // fails with the platform's "msg"; otherwise "data" must fit `resp` (when given). A reply with
  // HTTP status 401 fails with kTokenRefused whatever its body, after ForgetAccessToken. The
  // check keeps what `keep` asks for: the reply as a value for a small reply whose fields the
  // caller reads.
  [[nodiscard]] RequestResult Request(std::string_view method, std::string_view domain,
                                      const bj::object* req, const model::Shape* resp,
                                      const model::Keep& keep = {});

  // The query text, without "?": keys in byte order, empty texts left out, values by StrVal,
  // keys and values percent-encoded by RFC 3986.
  [[nodiscard]] std::string ParseParam(const bj::object* sort_arrays) const;

  // The token lifecycle: reuse the cached token while now + 300 < expire_in and it was fetched
  // for this app id and this platform's origin, otherwise fetch a new one under the folder's lock
  // and seal it into the cache file. Sets `access_token`.
  [[nodiscard]] TokenResult GetAccessTokenStdio();
  // Exchanges the credentials for a new token.
  [[nodiscard]] TokenResult GetAccessToken();
  // Seals the token reply body into the cache file, then writes the file's companion for this
  // app id and this platform's origin. A failed write of either fails with kSaveFailed + cause.
  [[nodiscard]] Status SaveAccessToken(std::string_view raw);
  // Opens the cache file. A file that opens but whose companion is missing, unreadable or made
  // for another app id, origin or version of the file holds no usable token: the result is empty
  // and without error, so the token is fetched and the files replaced as for a lapsed one. A
  // folder (SOURCE_DIR, or the working folder), cache file or companion that is not the user's
  // own fails with platform::CheckPrivate's refusal.
  [[nodiscard]] TokenResult ReadAccessToken();
  // Drops the token the platform refused from the cache, under the folder's lock, so that the
  // next token lifecycle fetches a new one: only while the cache still holds that token, since
  // another process sharing the folder may have replaced it already. Best effort: a cache that
  // cannot be read or removed is left as it is.
  void ForgetAccessToken(std::string_view refused);

  [[nodiscard]] std::string CachePath() const;
  // The cache file's companion: CachePath() + kBindingSuffix.
  [[nodiscard]] std::string BindingPath() const;

 private:
  // The token request differs from the others: its log lines leave the reply out (it holds the
  // token) and a 401 is a failed sign-in.
  enum class Kind { kApi, kToken };
  [[nodiscard]] RequestResult Send(std::string_view method, std::string_view domain,
                                   const bj::object* req, const model::Shape* resp, Kind kind,
                                   const model::Keep& keep);

  const ClientEnv* env_;

 public:
  std::string host;
  std::string app_id;
  std::string app_secret_key;
  std::string access_token;
  std::string source_dir;
  // Whether the call is to end now (a stop, its cancellation): a wait for the token folder's lock
  // ends then. Empty: never.
  StopCheck end_requested;
};

// A new service object for one call made as `account`: its credentials and token folder, the
// platform's base URL looked up afresh, no token yet. `end_requested` tells whether the call is
// to end (a stop, its cancellation).
[[nodiscard]] TarnwellOpenApiService NewTarnwellOpenApiService(const ClientEnv& env,
                                                               const Account& account,
                                                               StopCheck end_requested = {});

}  // namespace tarnwell::openapi
