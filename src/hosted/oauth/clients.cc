/*
 * Registers OAuth clients and looks them up by id. The form of an id decides its path: a document
 * URL is answered from the cache or by a fetch, and any other id from the state store, where
 * registration put it. Both paths, and registration itself, run the same redirect URI checks, so a
 * stored client is checked again at each lookup. The mutex guards the document cache alone and is
 * not held during a fetch.
 */
#include "hosted/oauth/clients.h"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "hosted/oauth/crypto.h"
#include "util/json.h"

namespace tarnwell::hosted::oauth {
namespace {

namespace bj = boost::json;

// Registration writes under this prefix and lookup reads under it; changing it makes the clients
// already registered unknown.
constexpr std::string_view kClientKey = "oauth:client:";
constexpr std::size_t kMaxClientName = 100;
constexpr std::size_t kMaxUri = 2048;
constexpr std::size_t kMaxRedirectUris = 20;
// Past this many documents kept, the cache starts afresh.
constexpr std::size_t kMostDocumentsKept = 1000;

Refusal Invalid(std::string error, std::string description) {
  return {std::move(error), std::move(description)};
}

// The authority of "scheme://AUTHORITY/...", or nothing when the URI has no "//".
std::optional<std::string_view> AuthorityOf(std::string_view uri, std::string_view scheme) {
  if (!uri.starts_with(scheme) || !uri.substr(scheme.size()).starts_with("://")) return {};
  std::string_view rest = uri.substr(scheme.size() + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The backslash is refused because some URL parsers read it as a slash and would see another host
// than this code does. The cast to unsigned matters where char is signed: bytes from 0x80 up would
// be negative there and be refused as control characters.
bool PlainText(std::string_view uri) {
  return !uri.empty() && uri.size() <= kMaxUri && std::ranges::none_of(uri, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '#' || c == '\\';
  });
}

// The host of an authority, its port left off (an IPv6 address keeps its brackets).
std::string_view HostOf(std::string_view authority) {
  // "[::1]:8080" gives "[::1]". Without a closing bracket, find returns npos, adding 1 wraps it to
  // 0, and the host comes out empty, which the callers refuse.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// A name for people: control characters dropped, at most kMaxClientName bytes (cut at a
// character boundary).
std::string Shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  if (out.size() > kMaxClientName) {
    // In UTF-8 the bytes of the form 10xxxxxx continue a character, so the cut moves back to where
    // one starts. If a three-byte character fills bytes 99 to 101, the cut goes from 100 to 99 and
    // the character is dropped whole. The ellipsis comes on top of the limit.
    std::size_t cut = kMaxClientName;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

// The redirect URIs of a registration or a document; fails with invalid_redirect_uri.
Outcome<std::vector<std::string>> RedirectUris(const bj::object& metadata) {
  const bj::value* uris = metadata.if_contains("redirect_uris");
  if (uris == nullptr || !uris->is_array() || uris->as_array().empty() ||
      uris->as_array().size() > kMaxRedirectUris) {
    return std::unexpected(
        Invalid("invalid_redirect_uri", "redirect_uris must list one to 20 redirect URIs"));
  }
  std::vector<std::string> out;
  for (const bj::value& uri : uris->as_array()) {
    // One bad entry fails the whole list, so a client is never accepted with only part of the URIs
    // it named.
    if (!uri.is_string() || !AcceptableRedirectUri(uri.as_string())) {
      return std::unexpected(Invalid("invalid_redirect_uri",
                                     "a redirect URI must be https, or http to a loopback host"));
    }
    out.emplace_back(uri.as_string());
  }
  return out;
}

// What both kinds of client have to say the same way: code and refresh grants only; a document
// must also say it is a public client, while a registration asking for another way to
// authenticate is registered as public all the same (the reply says so), as hosts that ask for
// client_secret_post expect.
enum class Source { kDocument, kRegistration };
std::optional<Refusal> Unsupported(const bj::object& metadata, Source source) {
  const auto list_within = [&](std::string_view key,
                               std::initializer_list<std::string_view> allowed) {
    const bj::value* value = metadata.if_contains(key);
    // An absent key passes, as does an empty array; a value that is not an array, or an item that
    // is not a string, fails.
    if (value == nullptr) return true;
    if (!value->is_array()) return false;
    return std::ranges::all_of(value->as_array(), [&](const bj::value& item) {
      return item.is_string() &&
             std::ranges::find(allowed, std::string_view(item.as_string())) != allowed.end();
    });
  };
  if (const bj::value* method = metadata.if_contains("token_endpoint_auth_method");
      source == Source::kDocument && method != nullptr &&
      !(method->is_string() && method->as_string() == "none")) {
    return Invalid("invalid_client_metadata",
                   "only public clients are served: token_endpoint_auth_method must be \"none\"");
  }
  if (!list_within("grant_types", {"authorization_code", "refresh_token"})) {
    return Invalid("invalid_client_metadata",
                   "grant_types may hold only authorization_code and refresh_token");
  }
  if (!list_within("response_types", {"code"})) {
    return Invalid("invalid_client_metadata", "response_types may hold only code");
  }
  if (const bj::value* name = metadata.if_contains("client_name");
      name != nullptr && !name->is_string()) {
    return Invalid("invalid_client_metadata", "client_name must be a string");
  }
  return std::nullopt;
}

// The fallback also serves when the name has nothing left to show, such as one made up of line
// breaks, which Shown drops.
std::string NameOf(const bj::object& metadata, std::string_view fallback) {
  const bj::value* name = metadata.if_contains("client_name");
  std::string shown = name != nullptr && name->is_string() ? Shown(name->as_string()) : "";
  return shown.empty() ? std::string(fallback) : shown;
}

}  // namespace

bool AcceptableRedirectUri(std::string_view uri) {
  if (!PlainText(uri)) return false;
  if (auto authority = AuthorityOf(uri, "https")) {
    return !HostOf(*authority).empty() && authority->find('@') == std::string_view::npos;
  }
  if (auto authority = AuthorityOf(uri, "http")) {
    const std::string_view host = HostOf(*authority);
    return authority->find('@') == std::string_view::npos &&
           (host == "127.0.0.1" || host == "[::1]" || host == "localhost");
  }
  return false;
}

bool IsDocumentUrl(std::string_view client_id) {
  auto authority = AuthorityOf(client_id, "https");
  if (!authority || !PlainText(client_id) || HostOf(*authority).empty() ||
      authority->find('@') != std::string_view::npos) {
    return false;
  }
  const std::string_view rest = client_id.substr(8 + authority->size());
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (path.size() < 2 || path.front() != '/') return false;
  // Each round takes the segment between two slashes. For "/a/../b" the first is "a" and the
  // second "..", which refuses the URL. At the last segment find returns npos, min turns it into
  // the path's size, and the loop ends.
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at + 1), path.size());
    const std::string_view segment = path.substr(at + 1, end - at - 1);
    if (segment == "." || segment == "..") return false;
    at = end;
  }
  return true;
}

// Members are initialised in the order the class declares them, not the order written here. The
// options must stay declared before the destinations and the HTTP client, which are built from
// them.
ClientRegistry::ClientRegistry(ClientOptions options, std::shared_ptr<StateStore> state,
                               std::function<std::int64_t()> now)
    : options_(std::move(options)),
      state_(std::move(state)),
      now_(std::move(now)),
      destinations_{.trusted_hosts = options_.document_hosts, .addresses = options_.addresses},
      http_({.timeout_seconds = options_.timeout_seconds,
             .connect_timeout_seconds = options_.timeout_seconds,
             .max_body_bytes = options_.max_document_bytes}) {}

Outcome<Client> ClientRegistry::Find(const std::string& client_id) {
  if (IsDocumentUrl(client_id)) {
    {
      // The lock covers the lookup only, so a slow document host does not hold up other clients.
      // Two threads missing the same id may therefore both fetch it, and the later one to store
      // replaces the other's entry.
      const std::lock_guard lock(mutex_);
      const auto found = documents_.find(client_id);
      // With 300 seconds of cache, a document fetched at 1000 serves through 1299 and is fetched
      // again from 1300 on.
      if (found != documents_.end() && now_() - found->second.fetched_at < options_.cache_seconds) {
        return found->second.client;
      }
    }
    auto client = Fetch(client_id);
    // Failures are not kept: the next lookup fetches again. An expired entry stays in the map
    // after a failed fetch but is not served in its place.
    if (client) {
      const std::lock_guard lock(mutex_);
      // Keeps the map from growing without bound. Once it is full, refreshing an id already in it
      // clears the map as well.
      if (documents_.size() >= kMostDocumentsKept) documents_.clear();
      documents_[client_id] = {*client, now_()};
    }
    return client;
  }
  // The ids given out at registration are 24 characters of this alphabet and fit. Other ids are
  // refused before the store is asked, so a colon or a blank cannot get into a state key.
  const bool plain_id =
      !client_id.empty() && client_id.size() <= 64 && std::ranges::all_of(client_id, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  if (!plain_id) return std::unexpected(Invalid("invalid_client", "the client is not known"));
  auto stored = state_->Get(std::string(kClientKey) + client_id);
  // The outer result tells whether the store answered, the inner one whether the key exists. A
  // failing store must not be reported as an unknown client.
  if (!stored) return std::unexpected(Invalid("temporarily_unavailable", stored.error().text));
  if (!*stored) return std::unexpected(Invalid("invalid_client", "the client is not known"));
  auto parsed = json::Parse(**stored);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(Invalid("invalid_client", "the client's registration is damaged"));
  }
  const bj::object& metadata = parsed->as_object();
  auto uris = RedirectUris(metadata);
  // The code is replaced because RedirectUris reports invalid_redirect_uri, while a lookup answers
  // for the client as a whole; the description is kept.
  if (!uris) return std::unexpected(Invalid("invalid_client", uris.error().description));
  return Client{client_id, NameOf(metadata, client_id), std::move(*uris)};
}

Outcome<Client> ClientRegistry::Fetch(const std::string& url) {
  const auto refused = [&](std::string why) {
    return std::unexpected(
        Invalid("invalid_client", "the client's metadata document " + url + " " + why));
  };
  const openapi::HttpHeaders headers{{"Accept", "application/json"}};
  openapi::HttpResult reply = http_.Request(
      url, "GET", "", &headers,
      {.max_body_bytes = options_.max_document_bytes, .destinations = &destinations_});
  if (reply.error && reply.error->kind == Error::Kind::kRefused) {
    return refused(
        "is on a host that is not a public address (TARNWELL_CLIENT_METADATA_HOSTS lists "
        "further hosts to allow)");
  }
  if (reply.error) return refused("could not be fetched: " + reply.error->text);
  if (reply.status != 200) return refused("answered HTTP " + std::to_string(reply.status));
  auto parsed = json::Parse(reply.body.value_or(""));
  if (!parsed || !parsed->is_object()) return refused("is not a JSON object");
  const bj::object& metadata = parsed->as_object();
  const bj::value* id = metadata.if_contains("client_id");
  // The document must name the very URL it was fetched from, character for character, so a copy of
  // it at another address cannot pass as this client. A trailing slash alone is enough to differ.
  if (id == nullptr || !id->is_string() || id->as_string() != url) {
    return refused("names another client_id than its own URL");
  }
  if (auto unsupported = Unsupported(metadata, Source::kDocument)) {
    return refused(unsupported->description);
  }
  auto uris = RedirectUris(metadata);
  if (!uris) return refused(uris.error().description);
  // Has a value because Find calls this only for ids that IsDocumentUrl accepted; another caller
  // would have to check the URL first.
  const auto authority = AuthorityOf(url, "https");
  return Client{url, NameOf(metadata, HostOf(*authority)), std::move(*uris)};
}

// Each check, and the making of the id, comes before the write to the store, so a request refused
// on the way leaves nothing behind.
Outcome<ClientRegistry::Registered> ClientRegistry::Register(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        Invalid("invalid_client_metadata", "the registration must be a JSON object"));
  }
  const bj::object& metadata = parsed->as_object();
  auto uris = RedirectUris(metadata);
  if (!uris) return std::unexpected(uris.error());
  if (auto unsupported = Unsupported(metadata, Source::kRegistration)) {
    return std::unexpected(*unsupported);
  }
  // 18 bytes make 24 base64url characters with no padding, within the length and alphabet Find
  // accepts for a registered id.
  auto id = RandomToken(18);
  if (!id) return std::unexpected(Invalid("temporarily_unavailable", id.error().text));
  Client client{*id, NameOf(metadata, *id), *uris};

  bj::array uri_list;
  for (const auto& uri : client.redirect_uris) uri_list.emplace_back(uri);
  // Only these two fields are stored, under the names Find reads them by. The grant types,
  // response types and authentication method are the same for each registration, so the reply
  // states them as constants.
  bj::object stored{{"client_name", client.name}, {"redirect_uris", uri_list}};
  if (auto status = state_->Set(std::string(kClientKey) + client.id, json::Write(stored),
                                options_.registration_ttl);
      !status) {
    return std::unexpected(Invalid("temporarily_unavailable", status.error().text));
  }
  bj::object reply{{"client_id", client.id},
                   {"client_id_issued_at", now_()},
                   {"client_name", client.name},
                   {"redirect_uris", uri_list},
                   {"grant_types", bj::array{"authorization_code", "refresh_token"}},
                   {"response_types", bj::array{"code"}},
                   {"token_endpoint_auth_method", "none"}};
  // The client can be moved here because the reply above already holds its own copies of the
  // fields.
  return Registered{std::move(client), json::Write(reply)};
}

}  // namespace tarnwell::hosted::oauth
