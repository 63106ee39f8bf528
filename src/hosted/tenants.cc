/*
 * Turns the JSON text of a tenants file into checked entries, and the entries into a table that
 * finds the tenant of a presented API key. ParseTenants passes each list element to ReadEntry,
 * compares the result with the entries accepted before it and stops at the first error.
 * TenantTable::Of then gives each entry an account, whose token keeper comes from TenantTokens.
 * The keepers live in that object and not in the table, so a new table built with the same
 * TenantTokens finds them again.
 */
#include "hosted/tenants.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <optional>

#include "config/accounts.h"
#include "openapi/url.h"
#include "util/json.h"

namespace tarnwell::hosted {
namespace {

namespace bj = boost::json;

// ReadEntry gives this list to OnlyMembers: a member it learns to read must be added here too, or
// entries that carry it are refused.
constexpr std::array<std::string_view, 6> kMembers = {
    "id", "key_sha256", "app_id", "app_secret", "app_secret_env", "platform"};

constexpr config::EntryReader kReader(kTenantsFileError, "tenant");

std::unexpected<Error> Refuse(std::string_view what, Error::Kind kind = Error::Kind::kOther) {
  return kReader.Refuse(what, kind);
}

// An id names a folder of its own: a plain name, never "." or "..".
bool PlainName(std::string_view id) {
  // The emptiness test has to come first, since front() on an empty view is undefined. A name of
  // 64 characters passes, one of 65 does not.
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Takes two digits a byte, high half first: "a3" gives 10 << 4 = 160, then 160 | 3 = 163. The OR
// relies on the digest starting as zeros. Upper-case digits are refused, so a digest has the one
// spelling that HexOf writes.
std::optional<KeyDigest> ReadHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  KeyDigest digest{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    digest[i / 2] = static_cast<unsigned char>(digest[i / 2] | (nibble << (i % 2 == 0 ? 4 : 0)));
  }
  return digest;
}

Result<TenantEntry> ReadEntry(const bj::value& value, std::size_t index,
                              std::string_view default_platform) {
  if (!value.is_object()) {
    return Refuse(kReader.Which(index, "") + " must be an object, not " +
                  std::string(json::TypeName(value)));
  }
  const bj::object& entry = value.get_object();
  TenantEntry tenant;
  auto id = kReader.Required(entry, "id", kReader.Which(index, ""));
  if (!id) return std::unexpected(id.error());
  if (!PlainName(*id)) {
    std::string shown;
    json::AppendValidUtf8(shown, *id);
    return Refuse(kReader.Which(index, "") +
                  ": \"id\" must be letters, digits, '.', '_' and '-' (not "
                  "starting with '.'), at most 64 of them, not \"" + shown + "\"");
  }
  tenant.id = std::move(*id);
  // Until here errors point at the entry by its index alone; now that the id has passed PlainName
  // they can name it too.
  const std::string which = kReader.Which(index, tenant.id);
  if (auto known = kReader.OnlyMembers(entry, kMembers, which); !known) {
    return std::unexpected(known.error());
  }
  auto hex = kReader.Required(entry, "key_sha256", which);
  if (!hex) return std::unexpected(hex.error());
  const std::optional<KeyDigest> digest = ReadHex(*hex);
  if (!digest) {
    return Refuse(which + ": \"key_sha256\" must be 64 lower-case hex digits (tarnwell-api-mcp "
                  "--hash-key prints them)");
  }
  tenant.key_digest = *digest;

  auto app_id = kReader.Required(entry, "app_id", which);
  if (!app_id) return std::unexpected(app_id.error());
  tenant.app_id = std::move(*app_id);

  auto secret = kReader.Secret(entry, "app_secret", "app_secret_env", which);
  if (!secret) return std::unexpected(secret.error());
  tenant.app_secret = std::move(*secret);

  auto platform = kReader.Platform(entry, which, default_platform);
  if (!platform) return std::unexpected(platform.error());
  tenant.platform = std::move(*platform);
  return tenant;
}

}  // namespace

KeyDigest DigestOf(std::string_view key) {
  KeyDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return digest;
}

std::string HexOf(const KeyDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

Result<std::vector<TenantEntry>> ParseTenants(std::string_view text,
                                              std::string_view default_platform) {
  // The parser's message says what is wrong and never quotes the text.
  auto parsed = json::Parse(text);
  if (!parsed) return Refuse("not JSON: " + parsed.error().text);
  // `list` points into `parsed`, which must stay alive while the entries are read. A root that is
  // no object gives a null pointer as a missing member does, so one refusal covers both.
  const bj::value* list = parsed->is_object() ? parsed->get_object().if_contains("tenants") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return Refuse("the file must hold an object whose \"tenants\" is a list");
  }
  if (parsed->get_object().size() != 1) {
    return Refuse("the file's object takes \"tenants\" alone");
  }
  const bj::array& tenants = list->get_array();
  if (tenants.empty()) return Refuse("the file holds no tenant");
  std::vector<TenantEntry> entries;
  for (std::size_t i = 0; i < tenants.size(); ++i) {
    auto entry = ReadEntry(tenants[i], i, default_platform);
    if (!entry) return std::unexpected(entry.error());
    for (const TenantEntry& before : entries) {
      if (before.id == entry->id) return Refuse("two tenants have the id \"" + entry->id + "\"");
      // Match looks a tenant up by digest alone, so two entries with one digest could not be told
      // apart: it would return the later one.
      if (before.key_digest == entry->key_digest) {
        return Refuse("tenants \"" + before.id + "\" and \"" + entry->id +
                      "\" have the same key: each tenant needs a key of its own");
      }
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::vector<TenantEntry>> ReadTenantsFile(const std::string& path,
                                                 std::string_view default_platform) {
  auto text = config::ReadPrivateFile(path, kMostTenantsFileBytes);
  if (!text) return Refuse(text.error().text, text.error().kind);
  return ParseTenants(*text, default_platform);
}

std::shared_ptr<openapi::TokenKeeper> TenantTokens::For(const std::string& tenant) {
  const std::lock_guard lock(mutex_);
  // operator[] makes an empty slot at the first request for a tenant, and the slot is filled under
  // the same lock, so threads that ask at the same time get the same keeper.
  auto& keeper = keepers_[tenant];
  if (!keeper) keeper = MakeSharedTokens(state_, env_, tenant);
  return keeper;
}

std::uint64_t TenantTokens::Requests() const {
  const std::lock_guard lock(mutex_);
  std::uint64_t requests = 0;
  // Keepers are not erased, so a tenant that has left the table still counts in the sum.
  for (const auto& [tenant, keeper] : keepers_) requests += keeper->fetches();
  return requests;
}

openapi::Account TenantAccount(const TenantEntry& entry, TenantTokens& tokens) {
  // The platform closure holds its own copy, so the account does not depend on `entry` staying
  // alive.
  return openapi::Account{
      .app_id = entry.app_id,
      .app_secret = entry.app_secret,
      .platform = [platform = entry.platform] { return platform; },
      .token_folder = {},
      .tokens = tokens.For(entry.id),
  };
}

std::shared_ptr<const TenantTable> TenantTable::Of(const std::vector<TenantEntry>& entries,
                                                   TenantTokens& tokens) {
  std::vector<Tenant> tenants;
  tenants.reserve(entries.size());
  for (const TenantEntry& entry : entries) {
    tenants.push_back({entry.id, entry.key_digest,
                       openapi::AccountBook::Of(std::make_shared<const openapi::Account>(
                           TenantAccount(entry, tokens)))});
  }
  return std::make_shared<const TenantTable>(std::move(tenants));
}

// Gives nullptr when no digest matches, as in an empty table. The pointer leads into `tenants_`,
// so the caller must keep the table alive while it uses the tenant.
const Tenant* TenantTable::Match(std::string_view key) const {
  const KeyDigest digest = DigestOf(key);
  const Tenant* found = nullptr;
  // Every entry is compared, the match or not, each in constant time.
  for (const Tenant& tenant : tenants_) {
    const bool same =
        CRYPTO_memcmp(tenant.key_digest.data(), digest.data(), digest.size()) == 0;
    if (same) found = &tenant;
  }
  return found;
}

}  // namespace tarnwell::hosted
