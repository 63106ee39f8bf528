/*
 * Encrypts a token reply body, ties the result to one app id and origin, and moves both pieces to
 * and from disk. When saving, the output of SealToken goes first to BindToken, which needs the
 * nonce at its front, and then each piece goes through WriteFileAtomically. Reading runs the other
 * way: ReadCacheFile, OpenToken, then BindingMatches against the same sealed bytes. The functions
 * keep no state between calls; TokenFileLock alone holds something, the open lock file, for as
 * long as the object lives.
 */
#include "openapi/token_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

// This header of mbed TLS 2.28 lacks its own C linkage block.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/error.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include "platform/platform.h"

namespace tarnwell::openapi {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Shared by the too-short and the failed-tag cases in OpenToken, so a truncated file and a wrong
// key read the same.
constexpr std::string_view kAuthenticationFailed = "message authentication failed";
// Part of the HMAC input: with another label, companions already on disk stop matching and their
// tokens are fetched again.
constexpr std::string_view kBindingLabel = "tarnwell token cache binding 1";
constexpr std::size_t kBindingSize = 32;  // SHA-256

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
// Chosen for a non-const string, such as an output buffer; the pointer holds only until that
// string is resized.
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// mbed TLS's text for one of its error codes.
std::string CryptoErrorText(int code) {
  std::array<char, 128> buffer{};
  mbedtls_strerror(code, buffer.data(), buffer.size());
  return buffer.data();
}

// A GCM context keyed with `key`; the key's length picks AES-128, -192 or -256.
class Gcm {
 public:
  Gcm() { mbedtls_gcm_init(&context_); }
  ~Gcm() { mbedtls_gcm_free(&context_); }
  // The context owns memory that the destructor frees, so a copy would free it twice.
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  mbedtls_gcm_context* get() { return &context_; }

 private:
  mbedtls_gcm_context context_;
};

// Fails with the texts the file layout promises: a key of the wrong length first.
[[nodiscard]] Status SetKey(Gcm& gcm, std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(Error(fmt::format("{}crypto/aes: invalid key size {}", kCipherFailed, key.size())));
  }
  // mbed TLS takes the key length in bits: 32 bytes become 256.
  const int code = mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, Bytes(key),
                                      static_cast<unsigned int>(key.size() * 8));
  if (code != 0) return Fail(Error(fmt::format("{}{}", kGcmFailed, CryptoErrorText(code))));
  return {};
}

}  // namespace

Result<std::string> SealToken(std::string_view key, std::string_view plaintext) {
  Gcm gcm;
  if (auto keyed = SetKey(gcm, key); !keyed) return Fail(std::move(keyed.error()));

  // Sized once, because the three pointers below point into it. A 100-byte body gives 128 bytes:
  // nonce at 0, ciphertext at 12, tag at 112.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* const nonce = Bytes(sealed);
  unsigned char* const body = nonce + kNonceSize;
  unsigned char* const tag = body + plaintext.size();
  // The nonce must be in place before encryption and fresh for each seal, since GCM loses its
  // protection when a nonce repeats under one key.
  if (auto drawn = platform::RandomBytes({nonce, kNonceSize}); !drawn) {
    // No fixed message for this: the random source's own text goes out as it is.
    return Fail(fmt::format("crypto/rand: {}", drawn.error().text));
  }
  const int code = mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plaintext.size(),
                                             nonce, kNonceSize, nullptr, 0, Bytes(plaintext), body,
                                             kTagSize, tag);
  if (code != 0) return Fail(fmt::format("{}{}", kGcmFailed, CryptoErrorText(code)));
  return sealed;
}

Result<std::string> OpenToken(std::string_view key, std::string_view sealed) {
  Gcm gcm;
  if (auto keyed = SetKey(gcm, key); !keyed) return Fail(std::move(keyed.error()));
  if (sealed.size() < kNonceSize) return Fail(std::string(kNonceMissing));
  // Without this check the unsigned subtraction below would wrap: 20 bytes minus 28. Exactly 28
  // bytes is a valid, empty body.
  if (sealed.size() < kNonceSize + kTagSize) {
    return Fail(fmt::format("{}{}", kDecryptFailed, kAuthenticationFailed));
  }

  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  const std::string_view tag = sealed.substr(sealed.size() - kTagSize);
  std::string plaintext(body.size(), '\0');
  // The nonce is read from the front of `sealed`. The plaintext leaves this function only when the
  // tag has matched.
  const int code = mbedtls_gcm_auth_decrypt(gcm.get(), body.size(), Bytes(sealed), kNonceSize,
                                            nullptr, 0, Bytes(tag), kTagSize, Bytes(body),
                                            Bytes(plaintext));
  if (code == MBEDTLS_ERR_GCM_AUTH_FAILED) {
    return Fail(fmt::format("{}{}", kDecryptFailed, kAuthenticationFailed));
  }
  if (code != 0) return Fail(fmt::format("{}{}", kDecryptFailed, CryptoErrorText(code)));
  return plaintext;
}

Result<std::string> DeriveKey(std::string_view key, std::string_view label,
                              std::initializer_list<std::string_view> parts) {
  std::string message(label);
  for (const std::string_view part : parts) {
    // The separator keeps neighbouring parts apart: "ab", "c" and "a", "bc" would otherwise give
    // the same message.
    message += '\0';
    message += part;
  }
  // mbedtls_md_hmac takes no output length and writes the whole digest, so the buffer must already
  // hold 32 bytes.
  std::string mac(kBindingSize, '\0');
  const int code = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), Bytes(key),
                                   key.size(), Bytes(message), message.size(), Bytes(mac));
  if (code != 0) return Fail(fmt::format("crypto/hmac: {}", CryptoErrorText(code)));
  return mac;
}

Result<std::string> BindToken(std::string_view key, std::string_view app_id,
                              std::string_view origin, std::string_view sealed) {
  return DeriveKey(key, kBindingLabel, {app_id, origin, sealed.substr(0, kNonceSize)});
}

bool BindingMatches(std::string_view key, std::string_view app_id, std::string_view origin,
                    std::string_view sealed, std::string_view companion) {
  const auto expected = BindToken(key, app_id, origin, sealed);
  // The sizes are compared first because the comparison reads companion.size() bytes from both
  // sides.
  return expected && companion.size() == expected->size() &&
         mbedtls_ct_memcmp(expected->data(), companion.data(), companion.size()) == 0;
}

Result<std::string> ReadCacheFile(const std::string& path) {
  auto file = platform::OpenForReading(path);
  if (!file) return Fail(std::move(file.error()));
  // Asks about the file already opened rather than the path, so the checks and the read concern
  // the same file even if the path is replaced meanwhile.
  const auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (!info->regular) return Fail("open " + path + ": not a regular file");
  if (auto checked = platform::CheckPrivate(*file); !checked) {
    return Fail(std::move(checked.error()));
  }
  return file->ReadAll(kMaxCacheFileBytes);
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes) {
  // The temporary file lives beside the target, so the replacement never crosses file systems.
  const std::string folder = platform::FolderOf(path);
  // A failure here is only ever a failed write, whatever the file system's reason: its kind is
  // not passed on, so that no caller takes it for a missing cache file.
  auto temp = platform::CreatePrivateFile(folder, "." + path.substr(folder.size()) + ".");
  if (!temp) return Fail(std::move(temp.error().text));
  const std::string temp_path = temp->path();
  // Each step runs only if the one before it succeeded. Syncing comes before the rename, so the
  // final name never points to contents that have not reached the disk.
  auto written = temp->Write(bytes);
  if (written) written = temp->SyncAndClose();
  if (written) written = platform::Replace(temp_path, path);
  if (!written) {
    platform::RemoveName(temp_path);
    return Fail(std::move(written.error().text));
  }
  // Make the replacement itself durable. The new file is in place either way.
  platform::SyncFolder(folder);
  return {};
}

TokenFileLock::TokenFileLock(const std::string& cache_path, std::chrono::milliseconds wait,
                             const std::function<bool()>& end_requested) {
  auto file = platform::OpenForReading(cache_path + ".lock", /*create=*/true);
  // Leaves refused() empty, so TokenStore::Current goes on without the lock, whereas a refusal
  // below makes it fail.
  if (!file) return;
  const auto info = file->Stat();
  if (!info || !info->regular) return;
  if (auto checked = platform::CheckPrivate(*file); !checked) {
    refused_ = std::move(checked.error());
    return;
  }
  std::function<bool()> give_up;
  // Records the answer as well as returning it, which lets the caller tell a call that is to end
  // from a wait that ran out. With no `end_requested`, `give_up` stays empty.
  if (end_requested) give_up = [this, &end_requested] { return ended_ = end_requested(); };
  if (!file->Lock(wait, give_up)) return;
  // Moved into the member so that the lock outlives the constructor; a local file would close here
  // and release it.
  file_ = std::move(*file);
  held_ = true;
}

}  // namespace tarnwell::openapi
