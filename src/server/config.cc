/*
 * Turns environment variables into settings, with every read going through Env, where unset and
 * empty look the same. StdioInit takes a snapshot, while ConfigValue, and the timeout and host
 * readers built on it, look the variable up again at each call. MebibyteSetting reports a bad
 * value as a failure; ExchangeTimeoutSeconds quietly falls back to its default.
 */
#include "server/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/platform.h"

namespace tarnwell::config {
namespace {

std::string Env(const char* name) { return platform::GetEnv(name).value_or(""); }

}  // namespace

Config StdioInit() {
  Config config;
  config.app_id = Env("APP_ID");
  config.app_secret = Env("APP_SECRET");
  config.source_dir = Env("SOURCE_DIR");
  config.aes_encrypt_secret = Env("TOKEN_CACHE_KEY");
  if (config.aes_encrypt_secret.empty()) config.aes_encrypt_secret = kDefaultTokenCacheKey;
  // TARNWELL_EXTENDED is the same choice as a switch ("true"), the form a host's settings page
  // gives.
  config.extended = Env("TARNWELL_MODE") == "extended" || Env("TARNWELL_EXTENDED") == "true";
  return config;
}

std::string ConfigValue(std::string_view key) {
  std::string variable;
  variable.reserve(key.size());
  for (char c : key) {
    if (c == '.') {
      variable += '_';
    } else if (c >= 'a' && c <= 'z') {
      // ASCII capitals sit 32 below the small letters: 'h' is 104 and becomes 72, 'H'.
      variable += static_cast<char>(c - 32);
    } else {
      variable += c;
    }
  }
  return Env(variable.c_str());
}

Result<std::uint64_t> MebibyteSetting(const char* variable, std::uint64_t fallback_mib) {
  const std::string text = Env(variable);
  if (text.empty()) return fallback_mib << 20;
  std::uint64_t mib = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, mib);
  // from_chars skips no spaces and takes no plus sign, and `stop` must reach the end, so "+64" and
  // "64MB" both fail while "64" gives 67108864 bytes.
  if (error != std::errc() || stop != end || mib < 1 || mib > kMaxMebibytes) {
    return Fail(std::string(variable) + " must be a whole number of MiB from 1 to " +
                std::to_string(kMaxMebibytes) + "; it is \"" + text + "\"");
  }
  return mib << 20;
}

long ExchangeTimeoutSeconds() {
  // A longer limit is taken as 24 days, so that it stays in range in every unit it is
  // converted to.
  constexpr long kLongest = 24L * 24 * 3600;
  const std::string text = ConfigValue("openapi.timeout.seconds");
  char* end = nullptr;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  // "90s" leaves `end` on the s and gives 60. A number too large for long comes back from strtol
  // as LONG_MAX, which the min below cuts to 2073600.
  if (text.empty() || *end != '\0' || seconds <= 0) return 60;
  return std::min(seconds, kLongest);
}

std::string GetOpenAPIHost() { return ConfigValue("openapi.host"); }

}  // namespace tarnwell::config
