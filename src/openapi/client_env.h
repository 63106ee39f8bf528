// The process-wide resources every service object works with: created once at start, read by
// each tool call through its call context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "openapi/transport.h"
#include "util/log.h"

namespace tarnwell::openapi {

// The last token cache file decoded in this process, so that a file that has not changed is
// decrypted and decoded once rather than at every call. The file itself is still read at every
// call (another process may have replaced it): only bytes equal to the remembered ones, under the
// same key, are taken from here. It remembers what the bytes open to, not whom the token is for:
// the reader checks that at every read. Safe for concurrent use.
class TokenFileMemo {
 public:
  struct Entry {
    std::string key;     // the AES key the file was opened with
    std::string sealed;  // the file's bytes
    std::string plain;   // the token reply body sealed in it
    std::string access_token;
    std::int64_t expire_in = 0;
  };

  // What a remembered file opened to.
  struct Opened {
    std::string plain;
    std::string access_token;
    std::int64_t expire_in = 0;
  };

  // What the remembered file opened to, when it is for this key and these file bytes.
  [[nodiscard]] std::optional<Opened> Find(std::string_view key, std::string_view sealed) const {
    const std::lock_guard lock(mutex_);
    if (!entry_ || entry_->key != key || entry_->sealed != sealed) return std::nullopt;
    return Opened{entry_->plain, entry_->access_token, entry_->expire_in};
  }
  // Remembers a file that opened and decoded without error.
  void Remember(Entry entry) {
    const std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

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
  // Filled by the token lifecycle.
  mutable TokenFileMemo token_file_memo{};
};

}  // namespace tarnwell::openapi
