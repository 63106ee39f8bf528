/*
 * Runs one whole AES-GCM encryption or decryption through OpenSSL's EVP interface, with no
 * additional authenticated data.
 */
#include "support/reference_gcm.h"

#include <openssl/evp.h>

#include <memory>

namespace tarnwell::testing {

std::optional<std::string> ReferenceGcm(bool encrypt, std::string_view key, std::string_view nonce,
                                        std::string_view in, std::string& tag) {
  // OpenSSL gets only a pointer to the key and reads as many bytes as the cipher needs, so the key
  // must really be 16, 24 or 32 bytes long.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  std::string out(in.size(), '\0');
  int length = 0;
  tag.resize(16);
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce read.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, u(in),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  // Decryption needs the expected tag before the final step, which is where it is compared.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  // GCM adds no padding, so the final step yields no text and out keeps the length of in.
  unsigned char last[16];
  if (EVP_CipherFinal_ex(ctx.get(), last, &length) != 1) return std::nullopt;
  // When encrypting, the tag exists only after the final step.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ReferenceGcmMissing(std::size_t) { return std::nullopt; }

}  // namespace tarnwell::testing
