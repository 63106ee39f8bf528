/*
 * Gathers the settings into one Config; a failed accounts file becomes a stored error instead of a
 * failed call.
 */
#include "server/config.h"

namespace tarnwell::config {

Config StdioInit() {
  Config config;
  config.app_id = kAppId.Read();
  config.app_secret = kAppSecret.Read();
  config.source_dir = kSourceDir.Read();
  config.aes_encrypt_secret = kTokenCacheKey.Read();
  // Either setting is enough, and the accounts file below is read only when this is true.
  config.extended = kMode.Read() || kExtended.Read();
  if (const std::string file = kAccountsFile.Read(); config.extended && !file.empty()) {
    auto accounts = ReadAccountsFile(file);
    if (accounts) {
      config.accounts = std::move(*accounts);
    } else {
      config.accounts_error = std::move(accounts.error());
    }
  }
  return config;
}

}  // namespace tarnwell::config
