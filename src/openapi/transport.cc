// The HTTP transport over libcurl. One easy handle per client keeps the live connections, the DNS
// cache and the TLS sessions between exchanges (curl_easy_reset leaves them in place), so calls
// to one host share one kept-alive connection.
//
// Redirects are followed here rather than by libcurl, so that each hop is judged like the first:
// its scheme and host are checked, its proxy is chosen by its own scheme, only 301, 302, 303, 307
// and 308 with a Location are followed, and a method other than GET or HEAD becomes a body-less GET
// after 301, 302 and 303 (libcurl would keep a custom method). The redirect bodies are skipped.
// Under a download's destination rule, each hop is also judged before anything connects.
//
// Content codings are decoded by our own BodyDecoder: CURLOPT_ACCEPT_ENCODING is not set, because
// libcurl then decodes every coding a reply names, in any letter case. We ask for gzip ourselves
// and inflate only a gzip reply to that request; Brotli is decoded only under the exact value "br".
#include "openapi/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "openapi/content_decoding.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "util/c_handles.h"

namespace tarnwell::openapi {
namespace {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlHeaderList = CHandle<curl_slist, curl_slist_free_all>;
using CurlUrl = CHandle<CURLU, curl_url_cleanup>;

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "mcp";
// A declared Content-Length is trusted this far when reserving the body.
constexpr curl_off_t kMaxReserve = 16 * 1024 * 1024;
// A longer time limit is taken as this one (it still fits libcurl's milliseconds in a 32-bit long).
constexpr long kLongestLimit = 24L * 24 * 3600;

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ToLower(x) == ToLower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The token characters of HTTP: what a method or a header name may consist of.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// A header value may hold any byte but the control characters other than tab; a line break
// would let a value forge further headers.
bool IsFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// First letter and every letter after "-" upper case, the rest lower case: "access_token" gives
// "Access_token". A name holding a character outside the token set is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!std::ranges::all_of(key, IsTokenChar)) return key;
  bool upper = true;
  for (char& c : key) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
  return key;
}

// "Get", "Post": how a failed exchange names the method it was made with.
std::string MethodLabel(std::string_view method) {
  std::string label(method);
  for (std::size_t i = 1; i < label.size(); ++i) label[i] = ToLower(label[i]);
  return label;
}

// A failure before any reply arrived: `Get "http://host/path": what went wrong`, with any user
// name and password in the URL masked.
Error ExchangeError(std::string_view method, std::string_view url, std::string_view what) {
  return Error(fmt::format("{} \"{}\": {}", MethodLabel(method), RedactUrl(url), what));
}

// libcurl's text for a result, with the detail its error buffer adds.
std::string CurlErrorText(CURLcode code, const char* buffer) {
  const std::string_view summary = curl_easy_strerror(code);
  const std::string_view detail = TrimSpace(buffer);
  if (detail.empty()) return std::string(summary);
  if (detail.find(summary) != std::string_view::npos) return std::string(detail);
  return fmt::format("{}: {}", summary, detail);
}

// What libcurl's URL parser finds wrong with a URL (libcurl's transfer gives no detail).
std::string UrlErrorText(const std::string& url) {
  const std::string_view summary = curl_easy_strerror(CURLE_URL_MALFORMAT);
  const CurlUrl parser(curl_url());
  if (!parser) return std::string(summary);
  const CURLUcode rc = curl_url_set(parser.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK) return std::string(summary);
  return fmt::format("{}: {}", summary, curl_url_strerror(rc));
}

// libcurl's text about a hop to `url`, with that URL and every proxy setting masked: libcurl
// quotes a proxy setting it cannot use whole ("Unsupported proxy syntax in '...'"), and a host
// it took from one or from the URL as it parsed it.
std::string RedactSettingsIn(std::string text, std::string_view url) {
  text = RedactUrlIn(std::move(text), url);
  for (const std::string& setting : config::ProxyTexts()) {
    text = RedactUrlIn(std::move(text), setting);
  }
  return text;
}

// "localhost" and the loopback addresses, which are never reached through a proxy.
bool IsLoopbackHost(const std::string& host) {
  return EqualFold(host, "localhost") || platform::IsLoopbackAddress(host);
}

// Where one hop goes.
struct Target {
  bool https = false;
  std::string host;  // without brackets and port
};

// The proxy a hop goes through, as libcurl is given it: by the hop's own scheme, never for
// loopback.
std::string ProxySetting(const Target& target) {
  if (IsLoopbackHost(target.host)) return {};
  return target.https ? config::kHttpsProxy.Read() : config::kHttpProxy.Read();
}

// Checks that `url` is an absolute http or https URL with a host before libcurl sees it (libcurl
// would guess "http://" for a bare path).
Result<Target> ParseTarget(std::string_view method, std::string_view url) {
  if (!IsFieldValue(url) || url.find('\t') != std::string_view::npos) {
    return Fail(
        fmt::format("parse \"{}\": net/url: invalid control character in URL", RedactUrl(url)));
  }
  std::string scheme;
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) {
        return Fail(fmt::format("parse \"{}\": missing protocol scheme", RedactUrl(url)));
      }
      scheme.assign(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  std::ranges::transform(scheme, scheme.begin(), ToLower);
  if (scheme != "http" && scheme != "https") {
    // What looks like a scheme may be a user name ("alice:pw@host").
    return Fail(ExchangeError(
        method, url,
        fmt::format("unsupported protocol scheme \"{}\"",
                    scheme.empty() ? scheme : RedactUrlPart(url, url.substr(0, scheme.size())))));
  }
  Target target;
  target.https = scheme == "https";
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
      authority = authority.substr(1, authority.find(']') - 1);
      authority = authority.substr(0, authority.find('%'));
    } else {
      authority = authority.substr(0, authority.rfind(':'));
    }
    target.host.assign(authority);
  }
  if (target.host.empty()) return Fail(ExchangeError(method, url, "http: no Host in request URL"));
  return target;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 404"; 0 if malformed.
long ParseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Header names the client writes itself, so a caller's value is not sent.
bool IsClientOwnedHeader(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

// Header names (canonical) that carry credentials, sent to the request's own origin alone.
bool IsCredentialHeader(std::string_view name) {
  return name == "Access_token" || name == "Authorization" || name == "Cookie" ||
         name == "Proxy-Authorization";
}

// The addresses a hop may connect to, by `addresses`, looked up on a thread of its own so that a
// stop ends the wait for a slow name server within a tenth of a second (the thread keeps what it
// needs and finishes by itself). Nothing when a stop came first.
std::optional<Result<Addresses>> LookUp(
    const std::function<Result<Addresses>(const std::string&)>& addresses, const std::string& host,
    const StopCheck* stop) {
  using Task = std::packaged_task<Result<Addresses>()>;
  std::future<Result<Addresses>> found;
  try {
    auto task = std::make_shared<Task>([addresses, host] { return addresses(host); });
    found = task->get_future();
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    return addresses(host);  // no thread to be had: the lookup runs here
  }
  while (found.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stop != nullptr && *stop && (*stop)()) return std::nullopt;
  }
  return found.get();
}

// Where a hop under `rule` connects: nothing when it goes as it is, else the address judged; or
// why it may not go (the rule's refusal, a failed lookup, "context canceled"). The hop is judged
// by libcurl's own reading of its URL, which is where libcurl would connect: its host decoded,
// numeric forms ("127.1", "0x7f000001") in their usual form, IPv6 in brackets.
Result<std::optional<std::string>> JudgeHop(const DownloadDestinations& rule,
                                            const std::string& url, const StopCheck* stop) {
  const CurlUrl parser(curl_url());
  if (!parser) return Fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (curl_url_set(parser.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Fail(UrlErrorText(url));
  }
  const auto part = [&parser](CURLUPart which, unsigned flags = 0) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parser.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return "";
    const CHandle<char, curl_free> owned(text);
    return std::string(text);
  };
  std::string host = part(CURLUPART_HOST);
  std::string origin =
      part(CURLUPART_SCHEME) + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::ranges::transform(origin, origin.begin(), ToLower);
  if (rule.Trusts(origin, host)) return std::nullopt;
  auto judged = LookUp(rule.addresses, host, stop);
  if (!judged) return Fail("context canceled");
  if (!*judged) return Fail(std::move(judged->error()));
  if ((*judged)->empty()) return Fail(Error(RefusedHostText(host), Error::Kind::kRefused));
  return AddressText((*judged)->front());
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpSettings client_settings) : settings(client_settings) {}

  HttpResult Exchange(std::string_view url, std::string_view method, std::string_view post_data,
                      const HttpHeaders* headers);

  // Makes libcurl's header list the one for `lines`, reusing the last when they are the same;
  // false when out of memory.
  bool UseHeaderLines(std::vector<std::string> lines);

  // Sets up the handle for one hop; fails with libcurl's text if it refuses an option.
  // With `pin`, the hop connects to that address in place of the host's name.
  [[nodiscard]] Status Configure(const std::string& url, const Target& target,
                                 std::string_view method, bool send_body,
                                 std::string_view post_data, long timeout_ms,
                                 curl_slist* request_headers,
                                 const std::optional<std::string>& pin);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
  // One line of a reply's head; false ends the transfer (a fault is left in `decoding`).
  bool OnHeadLine(std::string_view line);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
  static int OnProgress(void* user, curl_off_t receive_total, curl_off_t received,
                        curl_off_t send_total, curl_off_t sent);
  void OnHeadEnd();

  HttpSettings settings;
  RequestOptions options;        // the current exchange's
  std::uint64_t body_limit = 0;  // the current exchange's largest body
  bool stopped = false;          // the current exchange was ended by a stop
  CurlEasy easy;                 // made at the first exchange
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  BodyDecoder decoder;

  // What the current hop received; reset at each status line (interim replies included).
  struct Reply {
    long status = 0;
    bool head_done = false;  // the head of the reply that ends the exchange arrived
    bool redirect = false;   // the reply is a redirect to follow; its body is skipped
    bool saw_location = false;
    bool saw_content_encoding = false;
    std::string location;
    std::string content_encoding;
    curl_off_t content_length = -1;
  };
  Reply reply;
  // The options the handle was last set up with that decide how it is set up: when the next hop
  // has the same, only what differs between calls is set again.
  struct HandleProfile {
    std::string proxy;
    std::string no_proxy;
    std::string ca_file;
    std::string ca_dir;
    std::string method;
    bool send_body = false;
    bool operator==(const HandleProfile&) const = default;
  };
  std::optional<HandleProfile> configured;
  bool gzip_requested = false;
  Status decoding;                  // the fault the callbacks left, which ended the transfer
  std::string* body_out = nullptr;  // the body of the exchange in progress
  std::uint64_t received = 0;       // bytes of the current hop's body as they arrived
  // The request header lines of the last exchange and libcurl's list of them.
  std::vector<std::string> header_lines;
  CurlHeaderList header_list;
  // The current hop's "connect to" line, when it is pinned to an address.
  CurlHeaderList connect_to;
};

std::size_t HttpClient::Impl::OnHeader(char* data, std::size_t size, std::size_t count,
                                       void* user) {
  auto& self = *static_cast<Impl*>(user);
  const std::size_t n = size * count;
  // No exception may cross libcurl's C frames: a head too large for memory ends the transfer.
  try {
    return self.OnHeadLine(std::string_view(data, n)) ? n : 0;
  } catch (const std::bad_alloc&) {
    self.decoding = Fail("out of memory for the reply head");
    return 0;
  }
}

bool HttpClient::Impl::OnHeadLine(std::string_view line) {
  if (reply.head_done || reply.redirect) return true;  // trailers
  if (line.starts_with("HTTP/")) {
    reply = Reply{};
    reply.status = ParseStatus(line);
    return true;
  }
  if (TrimSpace(line).empty()) {
    OnHeadEnd();
    return decoding.has_value();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimSpace(line.substr(colon + 1));
  // Like any header lookup by name, only the first line of a name counts.
  if (EqualFold(name, "Content-Encoding")) {
    if (!std::exchange(reply.saw_content_encoding, true)) reply.content_encoding.assign(value);
  } else if (EqualFold(name, "Location")) {
    if (!std::exchange(reply.saw_location, true)) reply.location.assign(value);
  } else if (EqualFold(name, "Content-Length")) {
    curl_off_t length = 0;
    const auto* end = value.data() + value.size();
    if (!value.empty() && std::from_chars(value.data(), end, length).ptr == end) {
      reply.content_length = length;
    }
  }
  return true;
}

void HttpClient::Impl::OnHeadEnd() {
  if (reply.status >= 100 && reply.status < 200) return;  // an interim reply; the real one follows
  if (IsFollowedRedirect(reply.status) && !reply.location.empty()) {
    reply.redirect = true;
    return;
  }
  reply.head_done = true;
  // A body announced past the limit is not read at all.
  if (reply.content_length > 0 && static_cast<std::uint64_t>(reply.content_length) > body_limit) {
    decoding = Fail(BodyTooLarge(body_limit));
    return;
  }
  if (gzip_requested && EqualFold(reply.content_encoding, "gzip")) {
    decoding = decoder.Start(Coding::kGzip, body_limit);
  } else if (reply.content_encoding == "br") {
    decoding = decoder.Start(Coding::kBrotli, body_limit);
  } else {
    decoding = decoder.Start(Coding::kIdentity, body_limit);
  }
  if (options.sink != nullptr) return;
  // The size the body is known to take: its Content-Length when it comes as it is sent.
  const std::size_t expected = decoder.coding() == Coding::kIdentity && reply.content_length > 0
                                   ? static_cast<std::size_t>(reply.content_length)
                                   : 0;
  // The body is still empty here: it goes into a kept buffer when one holds it.
  if (settings.buffers != nullptr) {
    if (std::string kept = settings.buffers->Take(expected); kept.capacity() > 0) {
      body_out->swap(kept);
    }
  }
  if (expected > 0) {
    body_out->reserve(std::min(expected, static_cast<std::size_t>(kMaxReserve)));
  }
}

std::size_t HttpClient::Impl::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& self = *static_cast<Impl*>(user);
  const std::size_t n = size * count;
  if (self.reply.redirect) return n;
  // What arrives is counted against the limit too, so that a coded body cannot run on for ever
  // while decoding to little.
  self.received += n;
  if (self.received > self.body_limit) {
    self.decoding = Fail(BodyTooLarge(self.body_limit));
    return 0;
  }
  // No exception may cross libcurl's C frames: a body too large for memory ends the transfer
  // like a decoding fault, with the bytes read so far.
  try {
    const BodySink* sink = self.options.sink;
    std::string& out = *self.body_out;
    self.decoding = self.decoder.Feed(std::string_view(data, n), out, sink);
    // With a sink, what the piece decoded to goes there; nothing is kept.
    if (sink != nullptr && !out.empty()) {
      if (self.decoding && !(*sink)(out)) self.decoding = Fail(std::string(kBodyRefused));
      out.clear();
    }
  } catch (const std::bad_alloc&) {
    self.decoding = Fail("out of memory for the reply body");
  }
  // A decoding fault ends the transfer; the bytes decoded so far stay in the body.
  return self.decoding ? n : 0;
}

int HttpClient::Impl::OnProgress(void* user, curl_off_t receive_total, curl_off_t received,
                                 curl_off_t send_total, curl_off_t sent) {
  auto& self = *static_cast<Impl*>(user);
  const auto count = [](curl_off_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0u; };
  // No exception may cross libcurl's C frames; a report that fails is only a lost report, a stop
  // check that fails is taken as no stop.
  try {
    if (self.options.stop_requested != nullptr && *self.options.stop_requested &&
        (*self.options.stop_requested)()) {
      self.stopped = true;
      return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    if (self.options.progress != nullptr && *self.options.progress) {
      (*self.options.progress)(count(sent), count(send_total), count(received),
                               count(receive_total));
    }
  } catch (...) {
  }
  return 0;
}

Status HttpClient::Impl::Configure(const std::string& url, const Target& target,
                                   std::string_view method, bool send_body,
                                   std::string_view post_data, long timeout_ms,
                                   curl_slist* request_headers,
                                   const std::optional<std::string>& pin) {
  CURL* h = easy.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  // "::ADDRESS:" matches the hop whatever host and port libcurl reads from its URL, so that the
  // connection goes to the judged address on the URL's port and libcurl looks nothing up. TLS
  // still checks the certificate against the host's name; through a proxy, libcurl asks the proxy
  // for a tunnel to that address.
  connect_to.reset();
  if (pin) {
    connect_to.reset(curl_slist_append(nullptr, fmt::format("::{}:", *pin).c_str()));
    if (!connect_to) return Fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // The HTTP client's own settings, read at each exchange as libcurl would. Proxies as Go reads
  // them: upper case first, then lower case, by the hop's scheme; never for loopback. The options
  // are always set, so that libcurl's own reading of the environment (lower-case http_proxy only,
  // ALL_PROXY) never applies.
  HandleProfile profile{
      .proxy = ProxySetting(target),
      .no_proxy = config::kNoProxy.Read(),
      .ca_file = config::kCaFile.Read(),
      .ca_dir = config::kCaDir.Read(),
      .method = std::string(method),
      .send_body = send_body,
  };
  error_buffer[0] = '\0';
  if (configured && *configured == profile) {
    // Calls one after another differ only in these; every other option stays as it was set.
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_HTTPHEADER, request_headers);
    set(CURLOPT_CONNECT_TO, connect_to.get());
    if (send_body && method != "HEAD") {
      set(CURLOPT_POSTFIELDS, post_data.empty() ? "" : post_data.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data.size()));
    }
    if (rc != CURLE_OK) {
      configured.reset();
      return Fail(curl_easy_strerror(rc));
    }
    return {};
  }
  configured.reset();
  curl_easy_reset(h);
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);  // the URL goes out as given, dot segments included
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, request_headers);
  set(CURLOPT_CONNECT_TO, connect_to.get());
  set(CURLOPT_PROXY, profile.proxy.c_str());
  set(CURLOPT_NOPROXY, profile.no_proxy.c_str());

  // Peer and host verification stay on; the trusted roots are the system's unless overridden.
  if (!profile.ca_file.empty()) set(CURLOPT_CAINFO, profile.ca_file.c_str());
  // A folder of CA files is OpenSSL's form; a TLS library without it (Windows' own) checks against
  // the system's store, so the setting is left aside there rather than failing every call.
  if (!profile.ca_dir.empty()) {
    set(CURLOPT_CAPATH, profile.ca_dir.c_str());
    if (rc == CURLE_NOT_BUILT_IN) rc = CURLE_OK;
  }

  // The progress function also watches for a stop, so it runs for every exchange.
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  if (settings.connect_timeout_seconds > 0) {
    set(CURLOPT_CONNECTTIMEOUT, std::min(settings.connect_timeout_seconds, kLongestLimit));
  }
  if (settings.stall_seconds > 0) {
    // Less than one byte a second over the whole span: nothing moved.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::min(settings.stall_seconds, kLongestLimit));
  }

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // CURLOPT_POST rather than a custom method where possible, so that libcurl frames the body.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, post_data.empty() ? "" : post_data.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data.size()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (rc == CURLE_OK) configured = std::move(profile);
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  return {};
}

HttpResult HttpClient::Impl::Exchange(std::string_view url, std::string_view method,
                                      std::string_view post_data, const HttpHeaders* headers) {
  const bool limited = settings.timeout_seconds > 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(std::min(settings.timeout_seconds, kLongestLimit));
  if (method.empty()) method = "GET";
  if (!IsToken(method)) {
    return {std::nullopt, Error(fmt::format("net/http: invalid method \"{}\"", method))};
  }
  auto target = ParseTarget(method, url);
  if (!target) return {std::nullopt, std::move(target.error())};
  if (!easy) {
    easy.reset(curl_easy_init());
    if (!easy) return {std::nullopt, ExchangeError(method, url, "cannot create a curl handle")};
  }

  // The caller's headers, one value per canonical name (a later key of the same name wins).
  std::vector<std::pair<std::string, std::string_view>> fields;
  if (headers != nullptr) {
    fields.reserve(headers->size());
    for (const auto& [raw_name, value] : *headers) {
      std::string name = CanonicalHeaderKey(raw_name);
      if (!IsToken(name)) {
        return {std::nullopt, ExchangeError(method, url,
                                            fmt::format("net/http: invalid header field name "
                                                        "\"{}\"",
                                                        name))};
      }
      if (!IsFieldValue(value)) {
        return {
            std::nullopt,
            ExchangeError(method, url,
                          fmt::format("net/http: invalid header field value for \"{}\"", name))};
      }
      const auto same = std::ranges::find(fields, name, &decltype(fields)::value_type::first);
      if (same != fields.end()) {
        same->second = value;
      } else {
        fields.emplace_back(std::move(name), value);
      }
    }
  }
  bool caller_accept_encoding = false;
  bool caller_range = false;
  bool caller_accept = false;
  bool caller_content_type = false;
  bool caller_expect = false;
  std::vector<std::string> lines;
  lines.reserve(fields.size() + 5);
  std::vector<std::string> credential_lines;  // sent to the request's own origin alone
  for (const auto& [name, raw_value] : fields) {
    const std::string_view value = TrimSpace(raw_value);
    if (IsClientOwnedHeader(name)) continue;
    if (name == "Accept-Encoding") {
      if (value.empty()) continue;  // gzip is asked for in its place
      caller_accept_encoding = true;
    }
    caller_range = caller_range || name == "Range";
    caller_accept = caller_accept || name == "Accept";
    caller_content_type = caller_content_type || name == "Content-Type";
    caller_expect = caller_expect || name == "Expect";
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string& line = lines.emplace_back(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    if (IsCredentialHeader(name)) credential_lines.push_back(line);
  }
  // libcurl's own defaults that a plain client does not send: "Accept: */*", and with a body a
  // form Content-Type and "Expect: 100-continue" (libcurl adds neither to a request without).
  // POST, PUT and PATCH announce an empty body with "Content-Length: 0"; others send none.
  bool send_body = !post_data.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!caller_accept) lines.emplace_back("Accept:");
  if (!caller_content_type && send_body) lines.emplace_back("Content-Type:");
  if (!caller_expect && send_body) lines.emplace_back("Expect:");
  gzip_requested = !caller_accept_encoding && !caller_range && method != "HEAD";
  if (gzip_requested) lines.emplace_back("Accept-Encoding: gzip");
  lines.push_back(fmt::format("User-Agent: {}", kUserAgent));
  // The lines for a hop to another origin: the same without the credentials.
  std::vector<std::string> foreign_lines;
  for (const std::string& line : lines) {
    if (std::ranges::find(credential_lines, line) == credential_lines.end()) {
      foreign_lines.push_back(line);
    }
  }
  if (!UseHeaderLines(std::move(lines))) {
    return {std::nullopt, ExchangeError(method, url, "out of memory")};
  }

  const std::string origin = OriginOf(url);
  std::string hop_url(url);
  std::string_view hop_method = method;
  std::string body;
  for (int hop = 0;; ++hop) {
    if (hop > 0) {
      const bool was_https = target->https;
      target = ParseTarget(method, hop_url);
      if (!target) return {std::nullopt, std::move(target.error())};
      if (was_https && !target->https) {
        return {std::nullopt,
                ExchangeError(method, hop_url, "refused a redirect from https to http")};
      }
      if (OriginOf(hop_url) != origin) {
        if (send_body && !post_data.empty()) {
          return {std::nullopt,
                  ExchangeError(method, hop_url,
                                "refused a redirect that would send the request body to "
                                "another origin")};
        }
        if (!credential_lines.empty() && !UseHeaderLines(std::move(foreign_lines))) {
          return {std::nullopt, ExchangeError(method, hop_url, "out of memory")};
        }
        credential_lines.clear();  // the list now holds none
      }
    }
    std::optional<std::string> pin;
    if (options.destinations != nullptr) {
      auto judged = JudgeHop(*options.destinations, hop_url, options.stop_requested);
      if (!judged && judged.error().kind == Error::Kind::kRefused) {
        return {std::nullopt, std::move(judged.error())};
      }
      if (!judged) return {std::nullopt, ExchangeError(method, hop_url, judged.error().text)};
      pin = std::move(*judged);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (limited && left.count() <= 0) {
      return {std::nullopt,
              ExchangeError(method, hop_url, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))};
    }
    if (auto configured_hop =
            Configure(hop_url, *target, hop_method, send_body, post_data,
                      limited ? static_cast<long>(left.count()) : 0L, header_list.get(), pin);
        !configured_hop) {
      return {std::nullopt, ExchangeError(method, hop_url, configured_hop.error().text)};
    }
    body.clear();
    body_out = &body;
    received = 0;
    reply = Reply{};
    decoding = decoder.Start(Coding::kIdentity);  // cannot fail: clears the last hop's fault
    const CURLcode rc = curl_easy_perform(easy.get());
    body_out = nullptr;
    if (stopped) return {std::nullopt, ExchangeError(method, hop_url, "context canceled")};

    if (reply.redirect) {
      // A fault while skipping a redirect's body does not stop the exchange, as the body is not
      // wanted; a time limit that ran out shows up at the next hop.
      if (hop == kMaxRedirects) {
        return {std::nullopt,
                ExchangeError(method, reply.location,
                              fmt::format("stopped after {} redirects", kMaxRedirects))};
      }
      char* next = nullptr;
      if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
          next == nullptr) {
        return {std::nullopt, ExchangeError(method, hop_url,
                                            fmt::format("failed to parse Location header \"{}\"",
                                                        reply.location))};
      }
      hop_url.assign(next);
      if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
        if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
        send_body = false;
      }
      continue;
    }
    if (rc != CURLE_OK) {
      if (!decoding) return {std::move(body), std::move(decoding.error()), reply.status};
      std::string text =
          RedactSettingsIn(rc == CURLE_URL_MALFORMAT ? UrlErrorText(hop_url)
                                                     : CurlErrorText(rc, error_buffer.data()),
                           hop_url);
      if (reply.head_done) return {std::move(body), Error(std::move(text)), reply.status};
      return {std::nullopt, ExchangeError(method, hop_url, text)};
    }
    if (auto finished = decoder.Finish(); !finished) {
      return {std::move(body), std::move(finished.error()), reply.status};
    }
    return {std::move(body), std::nullopt, reply.status};
  }
}

std::string ProxyFor(std::string_view url) {
  const auto target = ParseTarget("GET", url);
  return target ? ProxySetting(*target) : std::string();
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

HttpClient::~HttpClient() = default;

bool HttpClient::Impl::UseHeaderLines(std::vector<std::string> lines) {
  // Calls to one endpoint send the same header lines time after time: libcurl's list of them is
  // kept and made anew only when they change.
  if (lines == header_lines && header_list) return true;
  header_list.reset();
  header_lines.clear();
  for (const std::string& line : lines) {
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) {
      header_list.reset();
      return false;
    }
    if (!header_list) header_list.reset(head);
  }
  header_lines = std::move(lines);
  return true;
}

HttpResult HttpClient::Request(std::string_view url, std::string_view method,
                               std::string_view post_data, const HttpHeaders* headers,
                               const RequestOptions& options) {
  std::unique_ptr<Impl> handle;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<Impl>(settings_);
  handle->options = options;
  handle->body_limit =
      options.max_body_bytes > 0 ? options.max_body_bytes : handle->settings.max_body_bytes;
  handle->stopped = false;
  const auto started = std::chrono::steady_clock::now();
  HttpResult result = handle->Exchange(url, method, post_data, headers);
  handle->options = {};
  {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
  }
  if (settings_.watch) {
    settings_.watch({.status = result.status,
                     .failed = result.error.has_value(),
                     .took = std::chrono::steady_clock::now() - started});
  }
  return result;
}

// A failure of the global set-up leaves libcurl to try again at its first handle; a handle that
// cannot be made is reported where it is made.
HttpGlobal::HttpGlobal() { (void)curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpGlobal::~HttpGlobal() { curl_global_cleanup(); }

}  // namespace tarnwell::openapi
