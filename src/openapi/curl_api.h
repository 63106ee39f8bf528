// libcurl, loaded at the first exchange rather than at start (see util/shared_library.h): the
// functions the transport calls, taken from the library once per process.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarnwell::openapi {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl and runs its global initialisation, the first time only; nullptr when it cannot
// be loaded, with the reason in `error` (when given). Safe to call from any thread.
[[nodiscard]] const CurlApi* LoadCurl(std::string* error = nullptr);

// The functions when libcurl was loaded already, otherwise nullptr; never loads it.
[[nodiscard]] const CurlApi* LoadedCurl();

}  // namespace tarnwell::openapi
