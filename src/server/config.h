// Process configuration: the credentials and working directory read once at start, and the
// configuration store read at each use. The one place that reads the server's settings from the
// environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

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
  // TARNWELL_MODE=extended (or TARNWELL_EXTENDED=true) switches on waits with progress, local
  // files and fuller annotations; anything else keeps the listing and every answer as they are.
  bool extended = false;
};

// Reads APP_ID, APP_SECRET, SOURCE_DIR, TOKEN_CACHE_KEY, TARNWELL_MODE and TARNWELL_EXTENDED.
// Cannot fail.
[[nodiscard]] Config StdioInit();

// The configuration store: key "a.b" reads the environment variable "A_B" (upper case, dots to
// underscores), looked up afresh at each use; a key the store does not hold reads as "".
[[nodiscard]] std::string ConfigValue(std::string_view key);

// The largest size setting, in MiB (1 TiB): far from where a count of bytes could wrap.
inline constexpr std::uint64_t kMaxMebibytes = std::uint64_t{1} << 20;

// A size setting given in MiB, as bytes: `fallback_mib` when the variable is unset or empty,
// else a whole number from 1 to kMaxMebibytes. Anything else fails with a message that names the
// variable, the range and the value, for the call that first needs it.
[[nodiscard]] Result<std::uint64_t> MebibyteSetting(const char* variable,
                                                    std::uint64_t fallback_mib);

// The limit for one whole exchange with the platform, in seconds: OPENAPI_TIMEOUT_SECONDS, 60
// when unset or not a positive whole number.
[[nodiscard]] long ExchangeTimeoutSeconds();

// The Open API base URL, "openapi.host" (OPENAPI_HOST).
[[nodiscard]] std::string GetOpenAPIHost();

}  // namespace tarnwell::config
