// The per-call handle on the platform's Open API: builds each request, reads the reply envelope,
// checks its "data" against the expected record and logs every failure.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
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

  // The token lifecycle of this call's token keeper (TokenKeeper::Current) for this app id and
  // this platform's origin, the token request being GetAccessToken. Sets `access_token`.
  [[nodiscard]] TokenResult GetAccessTokenStdio();
  // Exchanges the credentials for a new token.
  [[nodiscard]] TokenResult GetAccessToken();
  // TokenKeeper::Save for this app id and this platform's origin.
  [[nodiscard]] Status SaveAccessToken(std::string_view raw);
  // TokenKeeper::Read for this app id and this platform's origin.
  [[nodiscard]] TokenResult ReadAccessToken();
  // TokenKeeper::Forget for this app id and this platform's origin.
  void ForgetAccessToken(std::string_view refused);

  // The token cache file of `source_dir`.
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

  // The keeper of this call's token: `token_store` when it keeps `source_dir`'s token, else the
  // store of `source_dir`.
  [[nodiscard]] std::shared_ptr<TokenKeeper> Store() const;

  const ClientEnv* env_;

 public:
  std::string host;
  std::string app_id;
  std::string app_secret_key;
  std::string access_token;
  std::string source_dir;
  // The keeper of the account's token (Account::tokens), looked up once per call; when it keeps
  // another folder's token (or there is none), the store of `source_dir` is looked up at each use.
  std::shared_ptr<TokenKeeper> token_store;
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
