// Process configuration: the credentials and working directory read once at start, and the
// configuration store read at each use.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::config {

// The token-cache key when TOKEN_CACHE_KEY is unset or empty (24 bytes: AES-192).
inline constexpr std::string_view kDefaultTokenCacheKey = "Wobbly-FernTorchLagoon77";

// Values written once before serving starts and only read afterwards. Taken exactly as they
// stand, without trimming; an unset variable reads as the empty text.
struct Config {
  std::string app_id;              // APP_ID
  std::string app_secret;          // APP_SECRET
  std::string source_dir;          // SOURCE_DIR: where the token cache file lives
  std::string aes_encrypt_secret;  // TOKEN_CACHE_KEY: the token cache's AES key bytes
  // TARNWELL_MODE=extended switches on waits with progress, local files and fuller annotations;
  // anything else keeps the listing and every answer as they are.
  bool extended = false;
};

// Reads APP_ID, APP_SECRET, SOURCE_DIR, TOKEN_CACHE_KEY and TARNWELL_MODE. Cannot fail.
[[nodiscard]] Config StdioInit();

// The configuration store: key "a.b" reads the environment variable "A_B" (upper case, dots to
// underscores), looked up afresh at each use; a key the store does not hold reads as "".
[[nodiscard]] std::string ConfigValue(std::string_view key);

// The Open API base URL, "openapi.host" (OPENAPI_HOST).
[[nodiscard]] std::string GetOpenAPIHost();

}  // namespace tarnwell::config
