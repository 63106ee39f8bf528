#include "server/config.h"

namespace tarnwell::config {

Config StdioInit() {
  Config config;
  config.app_id = kAppId.Read();
  config.app_secret = kAppSecret.Read();
  config.source_dir = kSourceDir.Read();
  config.aes_encrypt_secret = kTokenCacheKey.Read();
  config.extended = kMode.Read() || kExtended.Read();
  return config;
}

}  // namespace tarnwell::config
