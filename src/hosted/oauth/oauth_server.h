// Sign-in for the hosted mode's MCP endpoint: an OAuth 2.1 authorization server (metadata,
// /authorize with its sign-in page, /token, /revoke, /register) and the resource server's check
// of the access tokens it issues, beside the API keys of the tenants file.
//
// A person signs in with the app id and secret of their platform application; the server checks
// the pair by fetching a platform token, keeps the secret sealed in the shared state under the
// grant, and hands the client an access token that names the grant. Access tokens are sealed
// values that every instance reads without the store (issuer, audience, client, grant, scope,
// lapse), and a short-lived look at the store tells whether their grant was revoked. Codes,
// refresh tokens, grants and secrets live in the shared state under digests of their values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosted/oauth/clients.h"
#include "hosted/oauth/crypto.h"
#include "hosted/oauth/sign_in_page.h"
#include "hosted/oauth/web.h"
#include "hosted/state.h"
#include "openapi/account.h"
#include "openapi/client_env.h"
#include "util/log.h"

namespace tarnwell::hosted::oauth {

// The one scope: use of the MCP endpoint as the signed-in account.
inline constexpr std::string_view kScope = "mcp";
inline constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource";
inline constexpr std::string_view kServerMetadataPath = "/.well-known/oauth-authorization-server";
inline constexpr std::string_view kMcpPath = "/mcp";

struct OAuthOptions {
  // This server's public origin as clients reach it ("https://mcp.example.com", no trailing
  // slash): the issuer, and with kMcpPath the resource its tokens are for.
  std::string issuer{};
  // TOKEN_CACHE_KEY: the keys of access tokens, forms and stored secrets are derived from it.
  std::string cache_key{};
  // The platform's base URL the signed-in accounts use (OPENAPI_HOST), asked at each sign-in.
  std::function<std::string()> platform{};
  // The Unix time in seconds; none: the system clock.
  std::function<std::int64_t()> now{};
  ClientOptions clients{};
  std::int64_t access_token_seconds = 3600;
  std::int64_t code_seconds = 60;
  std::int64_t refresh_token_seconds = 30 * 24 * 3600;
  // How long a sign-in form may be sent after it was shown.
  std::int64_t form_seconds = 600;
  // Sign-in attempts one client address may make in a window, and registrations (a host's
  // servers register for all their users, so these are many more).
  std::int64_t tries_per_window = 10;
  std::int64_t registrations_per_window = 200;
  std::chrono::milliseconds try_window = std::chrono::minutes(10);
  // How long a look at the store that found a grant alive serves; a grant revoked elsewhere is
  // refused within this time.
  std::int64_t grant_check_seconds = 10;
};

// Whom an access token speaks for.
struct Grant {
  std::string id{};
  std::string client_id{};
  std::string app_id{};
  std::string scope{};
  std::int64_t expires_at = 0;  // the access token's lapse, Unix seconds
};

// A grant, or the answer for a request that has none: 401 (or 403 for a lacking scope) with its
// WWW-Authenticate.
using Authenticated = std::expected<Grant, WebResponse>;

class OAuthServer {
 public:
  // `env` checks the sign-ins against the platform (its HTTP client and logger); `logger` gets
  // the server's own lines. Both outlive the server. Fails when keys cannot be derived or the
  // issuer is no http(s) origin.
  [[nodiscard]] static Result<std::unique_ptr<OAuthServer>> Make(OAuthOptions options,
                                                                 std::shared_ptr<StateStore> state,
                                                                 const openapi::ClientEnv& env,
                                                                 const Logger& logger);

  // Whether `path` is one of the routes Handle serves.
  [[nodiscard]] bool Owns(std::string_view path) const;
  // Serves a request to one of those routes.
  [[nodiscard]] WebResponse Handle(const WebRequest& request);

  // The grant of the request's Bearer access token, checked for issuer, audience, lapse, scope and
  // revocation.
  [[nodiscard]] Authenticated Authenticate(const WebRequest& request);
  // The account a grant runs as: its app id, the secret kept for it, the platform.
  [[nodiscard]] Result<openapi::Account> AccountOf(const Grant& grant);

  // The WWW-Authenticate value of a request without credentials.
  [[nodiscard]] std::string Challenge() const;
  [[nodiscard]] const std::string& resource() const { return resource_; }

 private:
  OAuthServer(OAuthOptions options, std::shared_ptr<StateStore> state,
              const openapi::ClientEnv& env, const Logger& logger, Sealer access, Sealer forms,
              Sealer secrets);

  struct AuthorizeRequest;
  struct StoredGrant;
  using Page = std::expected<AuthorizeRequest, WebResponse>;

  [[nodiscard]] WebResponse ResourceMetadata() const;
  [[nodiscard]] WebResponse ServerMetadata() const;
  [[nodiscard]] Page ReadAuthorize(const WebRequest& request, Language language, int redirect);
  [[nodiscard]] WebResponse ShowSignIn(const AuthorizeRequest& authorize, Language language,
                                       Notice notice, std::string_view app_id);
  [[nodiscard]] WebResponse SignIn(const WebRequest& request);
  [[nodiscard]] WebResponse Token(const WebRequest& request);
  [[nodiscard]] WebResponse ExchangeCode(const std::map<std::string, std::string>& form);
  [[nodiscard]] WebResponse Refresh(const std::map<std::string, std::string>& form);
  [[nodiscard]] WebResponse Revoke(const WebRequest& request);
  [[nodiscard]] WebResponse Register(const WebRequest& request);

  // Issues an access token and a rotated refresh token for a grant; the grant record notes the
  // refresh token's digest.
  [[nodiscard]] WebResponse IssueTokens(const std::string& grant_id, StoredGrant grant);
  [[nodiscard]] Result<std::optional<StoredGrant>> LoadGrant(const std::string& grant_id);
  // Deletes the grant, its secret and its refresh token.
  void RevokeGrant(const std::string& grant_id, std::string_view why);
  // The value at `key` taken away, once: none when absent or another took it first.
  [[nodiscard]] Result<std::optional<std::string>> Take(const std::string& key);
  // One more try from `peer` in `bucket`; false past `limit` in the window.
  [[nodiscard]] Result<bool> CountTry(std::string_view bucket, std::string_view peer,
                                      std::int64_t limit);
  [[nodiscard]] std::int64_t Now() const;
  [[nodiscard]] WebResponse Refused(int status, std::string_view error,
                                    std::string_view description) const;
  // 503 temporarily_unavailable: the shared state does not answer.
  [[nodiscard]] WebResponse StateUnavailable() const;

  const OAuthOptions options_;
  const std::string resource_;
  const std::shared_ptr<StateStore> state_;
  const openapi::ClientEnv& env_;
  const Logger& logger_;
  const Sealer access_;
  const Sealer forms_;
  const Sealer secrets_;
  ClientRegistry clients_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> alive_;  // grant id -> when the store last found it
};

}  // namespace tarnwell::hosted::oauth
