// The tenants of the hosted mode (TARNWELL_TENANTS): who may call, by the digest of their API key,
// and the account each one's calls run as.
//
// The file is one JSON object with a list of tenants:
//   {"tenants": [
//     {"id": "team-a", "key_sha256": "<64 lower-case hex of SHA-256 of the API key>",
//      "app_id": "...", "app_secret_env": "TEAM_A_SECRET", "platform": "https://..."},
//     {"id": "team-b", "key_sha256": "...", "app_id": "...", "app_secret": "inline secret"}]}
// Every member is a string: "id", "key_sha256" and "app_id" are required, exactly one of
// "app_secret" and "app_secret_env" (the name of the variable that holds it), and "platform"
// defaults to OPENAPI_HOST's value. No other member is taken, so that a misspelt one is told.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hosted/shared_tokens.h"
#include "hosted/state.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "util/result.h"

namespace tarnwell::hosted {

// A SHA-256 digest.
using KeyDigest = std::array<unsigned char, 32>;

// The digest of an API key, as the tenants file stores it.
[[nodiscard]] KeyDigest DigestOf(std::string_view key);
// A digest as 64 lower-case hex digits.
[[nodiscard]] std::string HexOf(const KeyDigest& digest);

// One tenant as the file gives it, its secret read from its variable when it names one.
struct TenantEntry {
  std::string id;
  KeyDigest key_digest{};
  std::string app_id;
  std::string app_secret;
  std::string platform;
};

// What every error of the file starts with.
inline constexpr std::string_view kTenantsFileError = "TARNWELL_TENANTS: ";
// The most bytes a tenants file may hold.
inline constexpr std::uint64_t kMostTenantsFileBytes = std::uint64_t{1} << 20;

// Reads the text of a tenants file, `default_platform` standing for a missing "platform". Fails,
// with kTenantsFileError and what is wrong, on text that is not JSON of the form above, holds no
// tenant, gives an id twice or one that is not a plain name (letters, digits, '.', '_', '-', not
// starting with '.'), a digest that is not 64 lower-case hex digits or one given twice, or names a
// variable that is not set. No error text quotes a secret or a digest.
[[nodiscard]] Result<std::vector<TenantEntry>> ParseTenants(std::string_view text,
                                                            std::string_view default_platform);

// Reads the tenants file at `path` (config::ReadPrivateFile: it must be the user's own and
// writable by no one else) and parses it as ParseTenants does.
[[nodiscard]] Result<std::vector<TenantEntry>> ReadTenantsFile(const std::string& path,
                                                               std::string_view default_platform);

// A tenant as requests run as it: its id and the book of its one account, the principal of its
// calls.
struct Tenant {
  std::string id;
  KeyDigest key_digest{};
  std::shared_ptr<const openapi::AccountBook> book;
};

// The keepers of the tenants' platform tokens in the shared state, one per tenant id for the
// process's life (a reload of the tenants keeps each tenant's), so that a tenant's calls take
// turns at a refresh here and, through the state, with the other instances.
class TenantTokens {
 public:
  TenantTokens(std::shared_ptr<StateStore> state, const openapi::ClientEnv& env)
      : state_(std::move(state)), env_(env) {}
  TenantTokens(const TenantTokens&) = delete;
  TenantTokens& operator=(const TenantTokens&) = delete;

  [[nodiscard]] std::shared_ptr<openapi::TokenKeeper> For(const std::string& tenant);
  // The token requests the keepers made, all tenants together.
  [[nodiscard]] std::uint64_t Requests() const;

 private:
  const std::shared_ptr<StateStore> state_;
  const openapi::ClientEnv& env_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedTokens>, std::less<>> keepers_;
};

// The account a tenant's calls run as, its token kept by `tokens`. The one place a tenant's
// account is made.
[[nodiscard]] openapi::Account TenantAccount(const TenantEntry& entry, TenantTokens& tokens);

// The tenants served at one time; read from any thread.
class TenantTable {
 public:
  TenantTable() = default;
  explicit TenantTable(std::vector<Tenant> tenants) : tenants_(std::move(tenants)) {}
  // Each entry's account made by TenantAccount.
  [[nodiscard]] static std::shared_ptr<const TenantTable> Of(
      const std::vector<TenantEntry>& entries, TenantTokens& tokens);

  // The tenant whose key is `key`: its digest is compared with every entry's, each in constant
  // time, so that the time taken tells nothing of which entry, or how much of one, matched.
  [[nodiscard]] const Tenant* Match(std::string_view key) const;
  [[nodiscard]] std::size_t size() const { return tenants_.size(); }

 private:
  std::vector<Tenant> tenants_;
};

}  // namespace tarnwell::hosted
