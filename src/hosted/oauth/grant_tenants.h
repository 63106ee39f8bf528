// Whom a signed-in request runs as: a tenant made from its grant, as the tenants file's tenants
// are made, so that the rest of the hosted mode serves both alike.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hosted/oauth/oauth_server.h"
#include "hosted/tenants.h"

namespace tarnwell::hosted::oauth {

// The tenant id of the account an app id signs in to on a platform: "oauth-" and 16 hex digits
// of a digest of both. Every grant of one application shares it (its token, its sessions
// and tasks), whoever signed in with it.
[[nodiscard]] std::string GrantTenantId(std::string_view app_id, std::string_view platform);

class GrantTenants {
 public:
  // `oauth` and `tokens` outlive it; the tokens are kept by `tokens`, as TenantAccount keeps them.
  GrantTenants(OAuthServer& oauth, TenantTokens& tokens);

  // The tenant of a grant Authenticate gave: its account from the secret kept for it, made once
  // per grant and kept while the process serves (a revoked grant never gets this far again).
  // Fails when the secret is gone or the store does not answer.
  [[nodiscard]] Result<std::shared_ptr<const Tenant>> For(const Grant& grant);

 private:
  OAuthServer& oauth_;
  TenantTokens& tokens_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Tenant>> tenants_;  // by grant id
};

}  // namespace tarnwell::hosted::oauth
