// The token cache file through the reader the token lifecycle uses: the input is read as the
// file's bytes under the default key, and then (to get past authentication, which no mutated file
// passes) as the plaintext inside a file sealed with a fixed key and read back the same way.
//
// Checked on the plaintext road: the sealed input always opens, a reply that reads is handed back
// whole, and one that does not fails with the reader's fixed messages, never another.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "openapi/service.h"
#include "openapi/token_file.h"
#include "server/config.h"

namespace {

using namespace tarnwell;

constexpr std::string_view kFixedKey = "fuzz-key-0123456789abcdef-32byte";  // AES-256

[[noreturn]] void Fault(std::string_view what) {
  std::fprintf(stderr, "fuzz_token_file: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as the cache file itself.
  const openapi::TokenResult as_file =
      openapi::OpenTokenCache(config::kDefaultTokenCacheKey, input);
  if (!as_file.error && as_file.raw.size() + 28 != input.size()) {
    Fault("a file opened to a reply of the wrong length");
  }

  // The input as the reply inside a well-sealed file.
  auto sealed = openapi::SealToken(kFixedKey, input);
  if (!sealed) Fault("sealing failed: " + sealed.error().text);
  const openapi::TokenResult read = openapi::OpenTokenCache(kFixedKey, *sealed);
  if (!read.error) {
    if (read.raw != input) Fault("the reply read back differs from the one sealed");
    return 0;
  }
  const std::string& text = read.error->text;
  if (!text.starts_with(openapi::kJsonFailed) && !text.starts_with(openapi::kDataFailed)) {
    Fault("a sealed reply failed with an unexpected message: " + text);
  }
  return 0;
}
