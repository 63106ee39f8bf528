/*
 * Turns a grant into the tenant its requests run as: the first request has the OAuth server open
 * the stored app secret, and later ones get the same shared tenant from a map keyed by grant id,
 * guarded by mutex_.
 */
#include "hosted/oauth/grant_tenants.h"

#include <utility>

#include "hosted/oauth/crypto.h"

namespace tarnwell::hosted::oauth {
namespace {

// Past this many grants the kept tenants are dropped and made again as they come.
constexpr std::size_t kMostKept = 10000;

}  // namespace

std::string GrantTenantId(std::string_view app_id, std::string_view platform) {
  std::string both(app_id);
  // The NUL keeps the pair apart: "ab" with "c" and "a" with "bc" give different digests.
  both += '\0';
  both += platform;
  return "oauth-" + Sha256Hex(both).substr(0, 16);
}

GrantTenants::GrantTenants(OAuthServer& oauth, TenantTokens& tokens)
    : oauth_(oauth), tokens_(tokens) {}

Result<std::shared_ptr<const Tenant>> GrantTenants::For(const Grant& grant) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = tenants_.find(grant.id);
    if (found != tenants_.end()) return found->second;
  }
  auto account = oauth_.AccountOf(grant);
  if (!account) return std::unexpected(account.error());
  TenantEntry entry;
  entry.platform = account->platform ? account->platform() : std::string();
  entry.id = GrantTenantId(account->app_id, entry.platform);
  entry.app_id = std::move(account->app_id);
  entry.app_secret = std::move(account->app_secret);
  auto tenant = std::make_shared<const Tenant>(Tenant{
      entry.id,
      {},
      openapi::AccountBook::Of(
          std::make_shared<const openapi::Account>(TenantAccount(entry, tokens_)))});
  // The lock is not held during the store read, so two first requests may each build a tenant; the
  // later replaces the earlier in the map.
  const std::lock_guard lock(mutex_);
  if (tenants_.size() >= kMostKept) tenants_.clear();
  tenants_[grant.id] = tenant;
  return tenant;
}

}  // namespace tarnwell::hosted::oauth
