// AES-GCM from the system's own cryptography (OpenSSL on Linux, BCrypt on Windows), independent of
// the code under test, to check the token file's layout against.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::testing {

// Encrypts `in` (filling `tag`) or decrypts it (checking `tag`) under a 16-, 24- or 32-byte key
// and a 12-byte nonce. Nothing on any failure.
[[nodiscard]] std::optional<std::string> ReferenceGcm(bool encrypt, std::string_view key,
                                                      std::string_view nonce, std::string_view in,
                                                      std::string& tag);

// Why the reference has no AES-GCM with keys of `key_size` bytes on this system, or nothing.
[[nodiscard]] std::optional<std::string> ReferenceGcmMissing(std::size_t key_size);

}  // namespace tarnwell::testing
