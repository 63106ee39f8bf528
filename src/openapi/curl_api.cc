#include "openapi/curl_api.h"

#include <atomic>

#include "util/shared_library.h"

namespace tarnwell::openapi {
namespace {

// What the one load found: written while the function-local static is initialised, read-only
// afterwards.
struct Library {
  CurlApi api{};
  std::string error;
  bool ok = false;
};

std::atomic<const CurlApi*>& Ready() {
  static std::atomic<const CurlApi*> ready{nullptr};
  return ready;
}

Library Load() {
  Library loaded;
  auto library = SharedLibrary::Open("libcurl.so.4");
  if (!library) {
    loaded.error = library.error().text;
    return loaded;
  }
  CurlApi& api = loaded.api;
  std::string& error = loaded.error;
  loaded.ok = library->Get(api.global_init, "curl_global_init", error) &&
              library->Get(api.global_cleanup, "curl_global_cleanup", error) &&
              library->Get(api.easy_init, "curl_easy_init", error) &&
              library->Get(api.easy_cleanup, "curl_easy_cleanup", error) &&
              library->Get(api.easy_reset, "curl_easy_reset", error) &&
              library->Get(api.easy_setopt, "curl_easy_setopt", error) &&
              library->Get(api.easy_perform, "curl_easy_perform", error) &&
              library->Get(api.easy_getinfo, "curl_easy_getinfo", error) &&
              library->Get(api.easy_strerror, "curl_easy_strerror", error) &&
              library->Get(api.slist_append, "curl_slist_append", error) &&
              library->Get(api.slist_free_all, "curl_slist_free_all", error) &&
              library->Get(api.url, "curl_url", error) &&
              library->Get(api.url_cleanup, "curl_url_cleanup", error) &&
              library->Get(api.url_set, "curl_url_set", error) &&
              library->Get(api.url_strerror, "curl_url_strerror", error);
  // A failure of the global set-up leaves libcurl to try again at its first handle; a handle
  // that cannot be made is reported where it is made.
  if (loaded.ok) (void)api.global_init(CURL_GLOBAL_DEFAULT);
  return loaded;
}

}  // namespace

const CurlApi* LoadCurl(std::string* error) {
  // Initialised once, by the first caller, whatever the thread.
  static const Library kLibrary = Load();
  if (!kLibrary.ok) {
    if (error != nullptr) *error = kLibrary.error;
    return nullptr;
  }
  Ready().store(&kLibrary.api, std::memory_order_release);
  return &kLibrary.api;
}

const CurlApi* LoadedCurl() { return Ready().load(std::memory_order_acquire); }

}  // namespace tarnwell::openapi
