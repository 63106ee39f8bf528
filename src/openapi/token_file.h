// The token cache file: the token reply body sealed with AES-GCM under the configured key.
//
// Layout (no magic, no version, no length): 12-byte nonce | ciphertext | 16-byte tag, with no
// additional authenticated data; the key's length (16, 24 or 32 bytes) selects AES-128/192/256.
// The file is always 28 bytes longer than the body it seals.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/result.h"

namespace tarnwell::openapi {

// Fixed messages; "%s" stands for the underlying error's text.
inline constexpr std::string_view kCipherFailed = "创建 AES cipher 失败：";
inline constexpr std::string_view kGcmFailed = "创建 GCM 失败：";
inline constexpr std::string_view kSaveFailed =
    "保存 token 文件失败，请检查是否填写了 SOURCE_DIR 字段：";
inline constexpr std::string_view kNonceMissing = "加密数据不完整，缺少 nonce";
inline constexpr std::string_view kDecryptFailed = "解密失败：";
inline constexpr std::string_view kJsonFailed = "解析 JSON 数据失败：";
inline constexpr std::string_view kDataFailed = "解析数据字段失败：";

// Seals `plaintext` into the file layout with a fresh random nonce.
// Fails with kCipherFailed + cause for a key of the wrong length ("crypto/aes: invalid key size
// 20"), kGcmFailed + cause when the cipher cannot run, and the random source's own text
// ("crypto/rand: ...") when no nonce can be drawn.
[[nodiscard]] Result<std::string> SealToken(std::string_view key, std::string_view plaintext);

// Opens the file layout: kCipherFailed + cause for a bad key length (checked first),
// kNonceMissing when shorter than 12 bytes, kDecryptFailed + "message authentication failed" when
// authentication fails (a wrong key, a damaged file, 12 to 27 bytes).
[[nodiscard]] Result<std::string> OpenToken(std::string_view key, std::string_view sealed);

// The companion of a cache file, named like it with this suffix, ties the token sealed there to
// the application and the platform it was fetched for, without changing the cache file's layout.
// It holds 32 raw bytes: HMAC-SHA256 keyed with the cache key over the label
// "tarnwell token cache binding 1", NUL, the app id, NUL, the platform's origin, NUL, and the
// 12-byte nonce of the cache file it goes with, so it vouches for that one version of the file
// alone. Without the key, neither the app id nor the origin can be learnt from it; the app secret
// is not part of it.
inline constexpr std::string_view kBindingSuffix = ".binding";

// The companion's content for the cache file `sealed` (its first 12 bytes are the nonce). Fails
// with the crypto library's text ("crypto/hmac: ...").
[[nodiscard]] Result<std::string> BindToken(std::string_view key, std::string_view app_id,
                                            std::string_view origin, std::string_view sealed);

// Whether `companion` is what BindToken gives for these, compared in constant time; false when
// it cannot be worked out.
[[nodiscard]] bool BindingMatches(std::string_view key, std::string_view app_id,
                                  std::string_view origin, std::string_view sealed,
                                  std::string_view companion);

// A key of 32 bytes for another use of the cache key: HMAC-SHA256 keyed with `key` over `label`
// and each of `parts`, each after a NUL. Keys of different labels or parts are unrelated, and
// none of them tells the cache key. Fails with the crypto library's text ("crypto/hmac: ...").
[[nodiscard]] Result<std::string> DeriveKey(std::string_view key, std::string_view label,
                                            std::initializer_list<std::string_view> parts);

// The most a file of the token cache may hold; a sealed token reply takes a few KiB.
inline constexpr std::size_t kMaxCacheFileBytes = 64 * 1024;

// Reads a file of the token cache afresh, as every call does: only a regular file, opened without
// following a link at the path and without waiting for a FIFO's writer, and at most
// kMaxCacheFileBytes of it. A missing file (or directory on its path) fails with Kind::kNotFound;
// anything else with the file system's kind of text: "open PATH: too many levels of symbolic
// links" for a link, "open PATH: not a regular file" for a FIFO, a device or a directory,
// "read PATH: file too large" past the bound. A file that is not the user's own (another user's,
// or one that others can write) is refused unread, as platform::CheckPrivate says
// (Kind::kNotPrivate).
[[nodiscard]] Result<std::string> ReadCacheFile(const std::string& path);

// Replaces the file atomically: a temporary file created 0600 in the same directory, written,
// flushed to disk and renamed over `path`. A failure leaves the previous file as it was and
// removes the temporary file; its text is the file system's ("open PATH: no such file ...").
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view bytes);

// An advisory lock beside the cache file ("<path>.lock"), held while a process decides whether
// to refresh the token and refreshes it, so that processes sharing one folder make one token
// request. The constructor waits for the lock at most `wait`; the destructor releases it. Best
// effort: when the lock file cannot be opened or locked (a missing directory, a file system
// without locks) or another process holds it past `wait` (its token request stalls), nothing is
// locked and held() is false -- a call never queues behind the requests of other processes. A lock
// path that is not a regular file (a FIFO, a link, a directory) locks nothing either: it is
// opened without following a link, so nothing is ever created through one, and without waiting.
// `end_requested` (when given) is asked while the wait lasts: true ends the wait at once, with
// nothing locked and ended() true, since the call is to end (a stop, its cancellation).
// A lock file that is not the user's own (platform::CheckPrivate) is not locked either, and
// refused() says why, for the caller to fail with.
class TokenFileLock {
 public:
  TokenFileLock(const std::string& cache_path, std::chrono::milliseconds wait,
                const std::function<bool()>& end_requested = {});
  TokenFileLock(const TokenFileLock&) = delete;
  TokenFileLock& operator=(const TokenFileLock&) = delete;

  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] bool ended() const { return ended_; }
  // Why the lock file was refused (platform::CheckPrivate's text), when it was.
  [[nodiscard]] const std::optional<Error>& refused() const { return refused_; }

 private:
  std::optional<Error> refused_;
  platform::File file_;  // closing it releases the lock; the lock file stays, so that a newcomer
                         // never locks a fresh file while a waiter still holds the old one
  bool held_ = false;
  bool ended_ = false;
};

}  // namespace tarnwell::openapi
