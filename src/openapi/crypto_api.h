// libcrypto, loaded at the first token operation rather than at start (see
// util/shared_library.h): the functions the token cache calls, taken from the library once per
// process.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string>

namespace tarnwell::openapi {

struct CryptoApi {
  decltype(&::EVP_CIPHER_fetch) cipher_fetch;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_CipherInit_ex) cipher_init;
  decltype(&::EVP_CipherUpdate) cipher_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
  decltype(&::RAND_bytes) rand_bytes;
  decltype(&::EVP_sha256) sha256;
  decltype(&::HMAC) hmac;
  decltype(&::CRYPTO_memcmp) memcmp;  // constant time
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
};

// Loads libcrypto the first time only; nullptr when it cannot be loaded, with the reason in
// `error` (when given). Safe to call from any thread.
[[nodiscard]] const CryptoApi* LoadCrypto(std::string* error = nullptr);

}  // namespace tarnwell::openapi
