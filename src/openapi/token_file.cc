#include "openapi/token_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "util/log.h"
#include "util/system_error.h"
#include "util/unique_fd.h"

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

namespace {

Error OpenFailed(const std::string& path, int error_number) {
  // Only a missing file or directory counts as "not found"; everything else stops the caller.
  return Error(fmt::format("open {}: {}", path, SystemErrorText(error_number)),
               error_number == ENOENT ? Error::Kind::kNotFound : Error::Kind::kOther);
}

// Reads `fd` to the end of the file, growing the result as needed; more than `limit` bytes fail
// with "read PATH: file too large".
Result<std::string> ReadFrom(int fd, const std::string& path, std::size_t limit) {
  std::string content;
  for (;;) {
    const std::size_t used = content.size();
    if (used > limit) return Fail(fmt::format("read {}: {}", path, SystemErrorText(EFBIG)));
    // One byte past the limit at most: that byte tells a file that is too large.
    std::size_t room = std::max<std::size_t>(4096, used);
    if (limit - used < room) room = limit - used + 1;
    ssize_t got = 0;
    content.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      got = ::read(fd, data + used, room);
      return used + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", path, SystemErrorText(errno)));
    }
    if (got == 0) return content;
  }
}

// Opens a file of the token cache for reading or locking: never through a link at the path
// (O_NOFOLLOW: ELOOP instead), never waiting for a FIFO's writer (O_NONBLOCK), and only a regular
// file. With O_NOFOLLOW, O_CREAT creates nothing through a dangling link either.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(OpenFailed(path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Fail(fmt::format("stat {}: {}", path, SystemErrorText(errno)));
  }
  if (!S_ISREG(info.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  return fd;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OpenFailed(path, errno));
  return ReadFrom(fd.get(), path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> ReadCacheFile(const std::string& path) {
  auto fd = OpenRegularFile(path, O_RDONLY);
  if (!fd) return Fail(std::move(fd.error()));
  return ReadFrom(fd->get(), path, kMaxCacheFileBytes);
}

std::optional<Error> WriteFileAtomically(const std::string& path, std::string_view bytes) {
  // The temporary file lives beside the target, so the rename never crosses file systems.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string pattern =
      fmt::format("{}.{}.XXXXXX", directory, std::string_view(path).substr(directory.size()));

  std::string temp = pattern;
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  if (!fd.valid()) return Error(fmt::format("open {}: {}", pattern, SystemErrorText(errno)));

  const auto fail = [&temp](std::string_view operation, int error_number) {
    ::unlink(temp.c_str());
    return Error(fmt::format("{} {}: {}", operation, temp, SystemErrorText(error_number)));
  };
  if (!WriteAll(fd.get(), bytes)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return Error(fmt::format("rename {} {}: {}", temp, path, SystemErrorText(error_number)));
  }

  // Make the rename itself durable. The new file is in place either way, so this is best effort.
  UniqueFd dir_fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) (void)::fsync(dir_fd.get());
  return std::nullopt;
}

TokenFileLock::TokenFileLock(const std::string& cache_path, std::chrono::milliseconds wait) {
  auto fd = OpenRegularFile(cache_path + ".lock", O_RDONLY | O_CREAT);
  if (!fd) return;
  // flock has no time limit of its own: try without blocking, with pauses growing to 50 ms,
  // until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int pause_ms = 1;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd->Release();
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(pause_ms, left.count())));
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

TokenFileLock::~TokenFileLock() {
  // Closing the only descriptor of the open file releases the lock. The lock file stays: removing
  // it would let a newcomer lock a fresh file while a waiter still holds the old one.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnwell::openapi
