// The clients that may ask for a sign-in: those registered here (RFC 7591, kept in the shared
// state) and those whose client id is the https URL of their metadata document, fetched under the
// download rules (public addresses only, a size and a time limit) and kept for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hosted/oauth/web.h"
#include "hosted/state.h"
#include "openapi/destinations.h"
#include "openapi/transport.h"

namespace tarnwell::hosted::oauth {

struct Client {
  std::string id;
  // What the sign-in page calls it: its client_name, or its id's host when it gives none.
  std::string name;
  std::vector<std::string> redirect_uris;
};

struct ClientOptions {
  // Hosts whose documents are fetched whatever their addresses (TARNWELL_CLIENT_METADATA_HOSTS).
  std::vector<std::string> document_hosts{};
  // The addresses a document's host may be reached at, or why none.
  std::function<Result<openapi::Addresses>(const std::string& host)> addresses =
      openapi::PublicAddresses;
  long timeout_seconds = 5;
  std::uint64_t max_document_bytes = 64 * 1024;
  // How long a fetched document serves before it is fetched again.
  std::int64_t cache_seconds = 300;
  // How long a registration is kept.
  std::chrono::milliseconds registration_ttl = std::chrono::hours(24 * 365);
};

// Whether a redirect URI may be registered: https with a host, or http to a loopback host
// (127.0.0.1, [::1], localhost); no fragment, no blanks or control characters.
[[nodiscard]] bool AcceptableRedirectUri(std::string_view uri);

// Whether a client id is a metadata document's URL: https, a host, a path other than "/", no
// credentials, fragment or dot segments.
[[nodiscard]] bool IsDocumentUrl(std::string_view client_id);

class ClientRegistry {
 public:
  // `now` gives Unix seconds.
  ClientRegistry(ClientOptions options, std::shared_ptr<StateStore> state,
                 std::function<std::int64_t()> now);

  // The client of that id: its document (from the cache, or fetched) or its registration.
  // Fails with invalid_client and why.
  [[nodiscard]] Outcome<Client> Find(const std::string& client_id);

  // Registers a public client from an RFC 7591 request body; fails with invalid_redirect_uri or
  // invalid_client_metadata, nothing stored then. The reply body is the registration's JSON.
  struct Registered {
    Client client;
    std::string reply;
  };
  [[nodiscard]] Outcome<Registered> Register(std::string_view body);

 private:
  [[nodiscard]] Outcome<Client> Fetch(const std::string& url);

  const ClientOptions options_;
  const std::shared_ptr<StateStore> state_;
  const std::function<std::int64_t()> now_;
  openapi::DownloadDestinations destinations_;
  openapi::HttpClient http_;
  std::mutex mutex_;
  struct Cached {
    Client client;
    std::int64_t fetched_at = 0;
  };
  std::map<std::string, Cached, std::less<>> documents_;
};

}  // namespace tarnwell::hosted::oauth
