#include "openapi/token_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include "util/c_handles.h"

namespace tarnwell::openapi {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kAuthenticationFailed = "message authentication failed";
constexpr std::string_view kBindingLabel = "tarnwell token cache binding 1";
constexpr std::size_t kBindingSize = 32;  // SHA-256

using CipherContext = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// The oldest queued OpenSSL error as text (or `fallback` when none is queued); the queue is
// emptied so that a later failure does not report this one.
std::string OpenSslErrorText(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// The AES-GCM variant a key selects.
struct Gcm {
  const EVP_CIPHER* cipher;
};

// The key's length picks the AES variant. Each variant is fetched from the provider once: an
// implicit fetch at every use would cost more than sealing or opening a token.
Result<Gcm> CipherForKey(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(fmt::format("{}crypto/aes: invalid key size {}", kCipherFailed, key.size()));
  }
  const auto fetch = [](const char* name) -> const EVP_CIPHER* {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ERR_clear_error();  // a failed fetch is reported below
    return cipher;
  };
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) {
    static const EVP_CIPHER* const kAes128 = fetch("AES-128-GCM");
    cipher = kAes128;
  } else if (key.size() == 24) {
    static const EVP_CIPHER* const kAes192 = fetch("AES-192-GCM");
    cipher = kAes192;
  } else {
    static const EVP_CIPHER* const kAes256 = fetch("AES-256-GCM");
    cipher = kAes256;
  }
  if (cipher == nullptr) return Fail(fmt::format("{}{}", kGcmFailed, "AES-GCM unavailable"));
  return Gcm{cipher};
}

// A GCM context keyed and ready to encrypt (`encrypt` = 1) or decrypt (0) under `nonce`.
Result<CipherContext> NewGcm(const Gcm& gcm, std::string_view key, const unsigned char* nonce,
                             int encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), gcm.cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                             nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, Bytes(key), nonce, encrypt) != 1) {
    return Fail(
        fmt::format("{}{}", kGcmFailed, OpenSslErrorText("cipher context unavailable")));
  }
  return context;
}

// Runs `size` bytes through the context. GCM is a stream mode: every input byte gives one
// output byte at once. The OpenSSL length is an int, so large inputs go in slices.
bool CipherUpdate(EVP_CIPHER_CTX* context, const unsigned char* in,
                  std::size_t size, unsigned char* out) {
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (size > 0) {
    const int length = static_cast<int>(std::min(size, kSlice));
    int written = 0;
    if (EVP_CipherUpdate(context, out, &written, in, length) != 1 || written != length) {
      return false;
    }
    const auto step = static_cast<std::size_t>(length);
    in += step;
    out += step;
    size -= step;
  }
  return true;
}

}  // namespace

Result<std::string> SealToken(std::string_view key, std::string_view plaintext) {
  const auto gcm = CipherForKey(key);
  if (!gcm) return Fail(gcm.error());

  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* const nonce = Bytes(sealed);
  unsigned char* const body = nonce + kNonceSize;
  unsigned char* const tag = body + plaintext.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    // No fixed message for this: the random source's own text goes out as it is.
    return Fail(
        fmt::format("crypto/rand: {}", OpenSslErrorText("no random bytes available")));
  }

  auto context = NewGcm(*gcm, key, nonce, 1);
  if (!context) return Fail(context.error());
  int final_length = 0;
  if (!CipherUpdate(context->get(), Bytes(plaintext), plaintext.size(), body) ||
      EVP_EncryptFinal_ex(context->get(), tag, &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             tag) != 1) {
    return Fail(fmt::format("{}{}", kGcmFailed, OpenSslErrorText("encryption failed")));
  }
  return sealed;
}

Result<std::string> OpenToken(std::string_view key, std::string_view sealed) {
  const auto gcm = CipherForKey(key);
  if (!gcm) return Fail(gcm.error());
  if (sealed.size() < kNonceSize) return Fail(std::string(kNonceMissing));
  if (sealed.size() < kNonceSize + kTagSize) {
    return Fail(fmt::format("{}{}", kDecryptFailed, kAuthenticationFailed));
  }

  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(Bytes(sealed.substr(sealed.size() - kTagSize)), kTagSize, tag.begin());

  auto context = NewGcm(*gcm, key, Bytes(sealed), 0);
  if (!context) return Fail(context.error());
  std::string plaintext(body.size(), '\0');
  if (!CipherUpdate(context->get(), Bytes(body), body.size(), Bytes(plaintext)) ||
      EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                             tag.data()) != 1) {
    return Fail(fmt::format("{}{}", kDecryptFailed, OpenSslErrorText("decryption failed")));
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context->get(), Bytes(plaintext) + plaintext.size(), &final_length) !=
      1) {
    ERR_clear_error();
    return Fail(fmt::format("{}{}", kDecryptFailed, kAuthenticationFailed));
  }
  return plaintext;
}

Result<std::string> BindToken(std::string_view key, std::string_view app_id,
                              std::string_view origin, std::string_view sealed) {
  std::string message(kBindingLabel);
  for (const std::string_view part : {app_id, origin, sealed.substr(0, kNonceSize)}) {
    message += '\0';
    message += part;
  }
  std::string mac(kBindingSize, '\0');
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(message),
                   message.size(), Bytes(mac), &length) == nullptr ||
      length != kBindingSize) {
    return Fail(fmt::format("crypto/hmac: {}", OpenSslErrorText("HMAC-SHA256 failed")));
  }
  return mac;
}

bool BindingMatches(std::string_view key, std::string_view app_id, std::string_view origin,
                    std::string_view sealed, std::string_view companion) {
  const auto expected = BindToken(key, app_id, origin, sealed);
  return expected && companion.size() == expected->size() &&
         CRYPTO_memcmp(expected->data(), companion.data(), companion.size()) == 0;
}

Result<std::string> ReadCacheFile(const std::string& path) {
  auto file = platform::OpenForReading(path);
  if (!file) return Fail(std::move(file.error()));
  const auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (!info->regular) return Fail("open " + path + ": not a regular file");
  return file->ReadAll(kMaxCacheFileBytes);
}

std::optional<Error> WriteFileAtomically(const std::string& path, std::string_view bytes) {
  // The temporary file lives beside the target, so the replacement never crosses file systems.
  const std::string folder = platform::FolderOf(path);
  // A failure here is only ever a failed write, whatever the file system's reason: its kind is
  // not passed on, so that no caller takes it for a missing cache file.
  auto temp = platform::CreatePrivateFile(folder, "." + path.substr(folder.size()) + ".");
  if (!temp) return Error(std::move(temp.error().text));
  const std::string temp_path = temp->path();
  auto failed = temp->Write(bytes);
  if (!failed) failed = temp->SyncAndClose();
  if (!failed) failed = platform::Replace(temp_path, path);
  if (failed) {
    platform::RemoveName(temp_path);
    return Error(std::move(failed->text));
  }
  // Make the replacement itself durable. The new file is in place either way.
  platform::SyncFolder(folder);
  return std::nullopt;
}

TokenFileLock::TokenFileLock(const std::string& cache_path, std::chrono::milliseconds wait) {
  auto file = platform::OpenForReading(cache_path + ".lock", /*create=*/true);
  if (!file) return;
  const auto info = file->Stat();
  if (!info || !info->regular || !file->Lock(wait)) return;
  file_ = std::move(*file);
  held_ = true;
}

}  // namespace tarnwell::openapi
