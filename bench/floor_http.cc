// The floor for the HTTP exchange: GETs of one URL on one reused libcurl handle, the way the
// server makes its calls. Each line read from stdin holds a count N; the program then makes N
// sequential requests and prints the time of each in nanoseconds and the body's size, one pair
// per line, followed by "done". Every argument after URL is a request header line
// ("access_token: ..."); the body is taken as it arrives, without content decoding.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor_http URL [HEADER...] < counts\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  for (int i = 2; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
  curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  int status = 0;
  char line[64];
  while (status == 0 && std::fgets(line, sizeof line, stdin) != nullptr) {
    const long count = std::strtol(line, nullptr, 10);
    for (long i = 0; i < count; ++i) {
      body.clear();
      const auto start = std::chrono::steady_clock::now();
      const CURLcode code = curl_easy_perform(handle);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (code != CURLE_OK) {
        std::fprintf(stderr, "floor_http: %s\n", curl_easy_strerror(code));
        status = 1;
        break;
      }
      std::printf("%lld %zu\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                  body.size());
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  return status;
}
