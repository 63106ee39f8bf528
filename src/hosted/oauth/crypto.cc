/*
 * Encodes and decodes base64url, makes random tokens, digests and compares texts, and seals values
 * under a derived key. Tokens and sealed values leave as base64url without padding, so they fit in
 * a URL as they are. A Sealer gets its key once, when it is made, and uses it both to seal and to
 * open.
 */
#include "hosted/oauth/crypto.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>
#include <vector>

#include "hosted/tenants.h"
#include "openapi/token_file.h"
#include "platform/platform.h"
#include "util/base64.h"

namespace tarnwell::hosted::oauth {

std::string Base64Url(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> FromBase64Url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=' || c == '\n' || c == '\r') {
      return Fail("not base64url");
    }
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = DecodeBase64(standard);
  // Encoding again allows one spelling per value: a lenient decoder reads both "Zg" and "Zh" as
  // the byte "f", but only "Zg" encodes back to itself.
  if (!bytes || Base64Url(*bytes) != text) return Fail("not base64url");
  return bytes;
}

Result<std::string> RandomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // The buffer starts out as zeros, so a failure has to end here or the token would be
  // predictable.
  if (auto status = platform::RandomBytes(raw); !status) return std::unexpected(status.error());
  return Base64Url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string Sha256(std::string_view text) {
  const KeyDigest digest = DigestOf(text);
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string Sha256Hex(std::string_view text) { return HexOf(DigestOf(text)); }

bool SameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, hence the size check first. Its running time does not
  // depend on where the texts differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Sealer> Sealer::Make(std::string_view cache_key, std::string_view label) {
  auto key = openapi::DeriveKey(cache_key, label, {});
  if (!key) return std::unexpected(key.error());
  return Sealer(std::move(*key));
}

Result<std::string> Sealer::Seal(std::string_view plain) const {
  auto sealed = openapi::SealToken(key_, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return Base64Url(*sealed);
}

Result<std::string> Sealer::Open(std::string_view sealed) const {
  auto bytes = FromBase64Url(sealed);
  if (!bytes) return std::unexpected(bytes.error());
  return openapi::OpenToken(key_, *bytes);
}

}  // namespace tarnwell::hosted::oauth
