// The process-wide resources every service object works with: created once at start, read by
// each tool call through its call context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "openapi/token_store.h"
#include "openapi/transport.h"
#include "util/log.h"

namespace tarnwell::openapi {

struct ClientEnv {
  HttpClient* http = nullptr;
  // For file uploads and downloads: no overall time limit, since a large file takes its time
  // (the platform's calls keep theirs). When absent, `http` serves.
  HttpClient* transfer_http = nullptr;
  const Logger* logger = nullptr;
  // The current Unix time in whole seconds.
  std::function<std::int64_t()> now;
  // The token cache's AES key bytes (16, 24 or 32 of them).
  std::string token_cache_key;
  // The largest reply body the platform's calls take (OPENAPI_MAX_REPLY_MB), or why the setting
  // cannot be used: then every call to the platform fails with that text.
  Result<std::uint64_t> max_reply_bytes = kDefaultMaxBodyBytes;
  // How long a token refresh waits for another process's refresh of the same cache file: the
  // exchange limit, within which that process's token request ends one way or the other.
  std::chrono::milliseconds token_lock_wait = std::chrono::seconds(
      static_cast<long>(config::DefaultNumber(config::kExchangeTimeoutSeconds)));
  // The token store of each token folder, made when first asked for from the settings above.
  TokenStores token_stores{this};
};

}  // namespace tarnwell::openapi
