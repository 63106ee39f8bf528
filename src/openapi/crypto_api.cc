/*
 * Resolves the libcrypto functions by name at run time and hands out one table of them for the
 * whole process. LoadCrypto keeps the outcome of a single Load in a function-local static, so a
 * failure is remembered as well: later callers get the same error text and no second attempt is
 * made.
 */
#include "openapi/crypto_api.h"

#include "util/shared_library.h"

namespace tarnwell::openapi {
namespace {

// What the one load found: written while the function-local static is initialised, read-only
// afterwards.
struct Library {
  // Value-initialised, so a pointer that was never fetched is null rather than indeterminate.
  CryptoApi api{};
  std::string error;
  bool ok = false;
};

Library Load() {
  Library loaded;
  auto library = SharedLibrary::Open("libcrypto.so.3");
  if (!library) {
    loaded.error = library.error().text;
    return loaded;
  }
  CryptoApi& api = loaded.api;
  std::string& error = loaded.error;
  // The chain stops at the first lookup that fails, leaving `ok` false and the later pointers
  // null. Each symbol name must match its member's declared type by hand, because the name is only
  // a string.
  loaded.ok = library->Get(api.cipher_fetch, "EVP_CIPHER_fetch", error) &&
              library->Get(api.cipher_ctx_new, "EVP_CIPHER_CTX_new", error) &&
              library->Get(api.cipher_ctx_free, "EVP_CIPHER_CTX_free", error) &&
              library->Get(api.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl", error) &&
              library->Get(api.cipher_init, "EVP_CipherInit_ex", error) &&
              library->Get(api.cipher_update, "EVP_CipherUpdate", error) &&
              library->Get(api.encrypt_final, "EVP_EncryptFinal_ex", error) &&
              library->Get(api.decrypt_final, "EVP_DecryptFinal_ex", error) &&
              library->Get(api.rand_bytes, "RAND_bytes", error) &&
              library->Get(api.sha256, "EVP_sha256", error) &&
              library->Get(api.hmac, "HMAC", error) &&
              library->Get(api.memcmp, "CRYPTO_memcmp", error) &&
              library->Get(api.err_get_error, "ERR_get_error", error) &&
              library->Get(api.err_clear_error, "ERR_clear_error", error) &&
              library->Get(api.err_error_string_n, "ERR_error_string_n", error);
  return loaded;
}

}  // namespace

const CryptoApi* LoadCrypto(std::string* error) {
  // Initialised once, by the first caller, whatever the thread.
  static const Library kLibrary = Load();
  if (!kLibrary.ok) {
    if (error != nullptr) *error = kLibrary.error;
    return nullptr;
  }
  return &kLibrary.api;
}

}  // namespace tarnwell::openapi
