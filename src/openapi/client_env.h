// The process-wide resources every service object works with: created once at start, read by
// each tool call through its call context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "openapi/transport.h"
#include "util/log.h"

namespace tarnwell::openapi {

struct ClientEnv {
  HttpClient* http = nullptr;
  const Logger* logger = nullptr;
  // The current Unix time in whole seconds.
  std::function<std::int64_t()> now;
  // The token cache's AES key bytes (16, 24 or 32 of them).
  std::string token_cache_key;
  // The Open API base URL, looked up afresh at each use.
  std::function<std::string()> open_api_host;
  // How long a token refresh waits for another process's refresh of the same cache file: the
  // exchange limit, within which that process's token request ends one way or the other.
  std::chrono::milliseconds token_lock_wait = std::chrono::seconds(60);
};

}  // namespace tarnwell::openapi
