/*
 * Performs AES-GCM through Windows' BCrypt, one complete operation at a time. Run opens the
 * algorithm, sets the GCM mode, makes the key and then encrypts or decrypts, returning the raw
 * status. ReferenceGcm turns that status into a text or nothing, while ReferenceGcmMissing uses it
 * to tell an unsupported key size from other failures.
 */
#include "support/reference_gcm.h"

// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <memory>
#include <string>

namespace tarnwell::testing {
namespace {

constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);  // STATUS_NOT_SUPPORTED

// BCrypt's handles are void pointers, so a unique_ptr<void> with this deleter closes them on every
// return path.
struct AlgorithmCloser {
  void operator()(void* handle) const noexcept {
    (void)::BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(handle), 0);
  }
};
struct KeyDestroyer {
  void operator()(void* handle) const noexcept {
    (void)::BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(handle));
  }
};

// BCrypt's parameters are not const even for input it only reads, hence the cast.
PUCHAR Bytes(std::string_view text) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// One encryption or decryption; its status, and what it made in `out`.
NTSTATUS Run(bool encrypt, std::string_view key, std::string_view nonce, std::string_view in,
             std::string& tag, std::string& out) {
  BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return status;
  const std::unique_ptr<void, AlgorithmCloser> algorithm(raw_algorithm);
  const std::wstring gcm = BCRYPT_CHAIN_MODE_GCM;
  // The property's size is in bytes and includes the terminator: "ChainingModeGCM" has 15
  // characters, so (15 + 1) * 2 = 32 bytes. The mode is set before the key is made, so that the
  // key takes it over.
  status = ::BCryptSetProperty(raw_algorithm, BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(gcm.c_str())),
                               static_cast<ULONG>((gcm.size() + 1) * sizeof(wchar_t)), 0);
  if (!BCRYPT_SUCCESS(status)) return status;
  BCRYPT_KEY_HANDLE raw_key = nullptr;
  status = ::BCryptGenerateSymmetricKey(raw_algorithm, &raw_key, nullptr, 0, Bytes(key),
                                        static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return status;
  // Declared after the algorithm, so it is destroyed first, while the algorithm is still open.
  const std::unique_ptr<void, KeyDestroyer> key_handle(raw_key);

  // Encryption writes the tag into this buffer; decryption reads the expected one from it, and
  // resizing leaves a 16-byte tag unchanged.
  tag.resize(16);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Sets the structure's size and version, which BCrypt checks, and clears the other fields.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = reinterpret_cast<PUCHAR>(tag.data());
  info.cbTag = static_cast<ULONG>(tag.size());
  out.assign(in.size(), '\0');
  ULONG done = 0;
  const auto call = encrypt ? ::BCryptEncrypt : ::BCryptDecrypt;
  // The nonce travels in info, so the separate IV argument stays null with length 0. Empty texts
  // are passed as null pointers with length 0.
  status = call(raw_key, in.empty() ? nullptr : Bytes(in), static_cast<ULONG>(in.size()), &info,
                nullptr, 0, out.empty() ? nullptr : reinterpret_cast<PUCHAR>(out.data()),
                static_cast<ULONG>(out.size()), &done, 0);
  out.resize(done);
  return status;
}

}  // namespace

std::optional<std::string> ReferenceGcm(bool encrypt, std::string_view key, std::string_view nonce,
                                        std::string_view in, std::string& tag) {
  std::string out;
  // GCM output is as long as its input, so another length counts as a failure too.
  if (!BCRYPT_SUCCESS(Run(encrypt, key, nonce, in, tag, out)) || out.size() != in.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ReferenceGcmMissing(std::size_t key_size) {
  std::string tag;
  std::string out;
  const std::string key(key_size, 'k');
  // Tries a real encryption with a dummy key and a 12-byte nonce. Only the "not supported" status
  // counts as missing; after another error the size is reported as present, so the tests that use
  // it run and show the failure.
  if (Run(true, key, "twelve bytes", "text", tag, out) != kNotSupported) return std::nullopt;
  // Wine's BCrypt (8.0) has no AES-GCM with 24-byte keys; Windows' has every size.
  return "BCrypt here has no AES-GCM with " + std::to_string(key_size) + "-byte keys";
}

}  // namespace tarnwell::testing
