// The sign-in's small pieces of cryptography: random tokens, digests and sealed values, each
// written as base64url without padding so that it travels in a URL, a form or a header as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell::hosted::oauth {

// base64url (RFC 4648 section 5) without padding.
[[nodiscard]] std::string Base64Url(std::string_view bytes);
// Its reverse; only the canonical text of some bytes is taken.
[[nodiscard]] Result<std::string> FromBase64Url(std::string_view text);

// `bytes` random bytes as base64url.
[[nodiscard]] Result<std::string> RandomToken(std::size_t bytes = 32);

// SHA-256 of `text`: raw, and as 64 lower-case hex digits (store keys are named by these, never
// by the token they stand for).
[[nodiscard]] std::string Sha256(std::string_view text);
[[nodiscard]] std::string Sha256Hex(std::string_view text);

// Whether two texts are equal, in time that depends on their length alone.
[[nodiscard]] bool SameText(std::string_view a, std::string_view b);

// Values sealed with AES-GCM under a key of its own, derived from the cache key and a label.
class Sealer {
 public:
  // Fails when the key cannot be derived.
  [[nodiscard]] static Result<Sealer> Make(std::string_view cache_key, std::string_view label);

  [[nodiscard]] Result<std::string> Seal(std::string_view plain) const;
  // Fails for anything this sealer did not seal.
  [[nodiscard]] Result<std::string> Open(std::string_view sealed) const;

 private:
  explicit Sealer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace tarnwell::hosted::oauth
