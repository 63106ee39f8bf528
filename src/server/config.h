// Process configuration: the credentials and working directory, read once at start through the
// settings table (config/settings.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/accounts.h"
#include "config/settings.h"

namespace tarnwell::config {

// Values written once before serving starts and only read afterwards. Taken exactly as they
// stand, without trimming; an unset variable reads as the empty text.
struct Config {
  std::string app_id;              // APP_ID
  std::string app_secret;          // APP_SECRET
  std::string source_dir;          // SOURCE_DIR: where the token cache file lives
  std::string aes_encrypt_secret;  // TOKEN_CACHE_KEY: the token cache's AES key bytes
  // TARNWELL_MODE=extended (or TARNWELL_EXTENDED=true) switches on waits with progress, local
  // files and fuller annotations; anything else keeps the listing and every answer as they are.
  bool extended = false;
  // The extended mode's accounts from TARNWELL_ACCOUNTS, the first being the default; none: the
  // one account of APP_ID, APP_SECRET, OPENAPI_HOST and SOURCE_DIR. The standard mode reads no
  // accounts file.
  std::vector<AccountEntry> accounts = {};
  // Why the accounts file cannot be used: then every call fails with this text.
  std::optional<Error> accounts_error = std::nullopt;
  // Served to many tenants over HTTP (the hosted mode): the files folder is this machine's, not
  // a user's, and one for every tenant, so upload_file and download_result are not offered.
  bool hosted = false;
};

// Reads APP_ID, APP_SECRET, SOURCE_DIR, TOKEN_CACHE_KEY, TARNWELL_MODE and TARNWELL_EXTENDED,
// and in the extended mode the accounts file TARNWELL_ACCOUNTS names. Cannot fail: a file that
// cannot be used is kept as `accounts_error`.
[[nodiscard]] Config StdioInit();

}  // namespace tarnwell::config
