#include "hosted/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "hosted/metrics.h"
#include "hosted/oauth/crypto.h"
#include "hosted/oauth/grant_tenants.h"
#include "hosted/oauth/oauth_server.h"
#include "hosted/session_id.h"
#include "mcp/session.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::hosted {

// A call the tenant's limits did not admit (limits.h), apart from the refusal lines below.
using LimitRefusal = Refusal;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

bool Contains(std::string_view text, std::string_view part) {
  return Lower(text).find(part) != std::string::npos;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A JSON-RPC error with no id, the body of a refusal the transport makes before any message is
// read.
std::string Refusal(int code, std::string_view message) {
  return mcp::ErrorLine(bj::value(), code, message);
}

// The code of a reply line that is an error; nothing for a result.
std::optional<int> ErrorCodeOf(std::string_view line) {
  // Error lines are small and written by mcp::ErrorLine; results are never parsed.
  if (line.find(",\"error\":{\"code\":") == std::string_view::npos || line.size() > 64 * 1024) {
    return std::nullopt;
  }
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* error = json::FindMember(parsed->get_object(), "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const bj::value* code = json::FindMember(error->get_object(), "code");
  if (code == nullptr || !code->is_int64()) return std::nullopt;
  return static_cast<int>(code->get_int64());
}

// The HTTP status of a reply line: refusals of what could not be read as a message are 400, and
// in the stateless era an unknown method is 404 and an unsupported version, a missing capability
// or a header mismatch 400.
int StatusOf(std::string_view line, bool stateless) {
  const std::optional<int> code = ErrorCodeOf(line);
  if (!code) return 200;
  if (*code == mcp::kParseError) return 400;
  if (line.starts_with(R"({"jsonrpc":"2.0","id":null,)")) return 400;
  if (!stateless) return 200;
  if (*code == mcp::kMethodNotFound) return 404;
  if (*code == mcp::kUnsupportedProtocolVersion || *code == mcp::kHeaderMismatch ||
      *code == mcp::kMissingRequiredClientCapability) {
    return 400;
  }
  return 200;
}

// A header value of the stateless era as it stands, or the text it encodes as "=?base64?...?=".
std::optional<std::string> HeaderValue(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  if (value.size() >= kPrefix.size() + kSuffix.size() && value.starts_with(kPrefix) &&
      value.ends_with(kSuffix)) {
    auto decoded =
        DecodeBase64(value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::string(value);
}

std::string_view StringMember(const bj::object* object, std::string_view key) {
  if (object == nullptr) return {};
  const bj::value* value = json::FindMember(*object, key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string())
                                                : std::string_view();
}

const bj::object* ObjectMember(const bj::object* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const bj::value* value = json::FindMember(*object, key);
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// Why the headers of a stateless request disagree with its body; nothing when they agree.
std::optional<std::string> HeaderMismatch(const http::request<http::string_body>& request,
                                          const bj::object& message) {
  const std::string_view method = StringMember(&message, "method");
  const bj::object* params = ObjectMember(&message, "params");
  const std::string_view body_version =
      StringMember(ObjectMember(params, "_meta"), mcp::kProtocolVersionKey);
  const auto version = request.find("MCP-Protocol-Version");
  if (version == request.end()) return "Header mismatch: MCP-Protocol-Version header is missing";
  if (version->value() != body_version && !(body_version.empty() && method == "server/discover")) {
    return fmt::format(
        "Header mismatch: MCP-Protocol-Version header value '{}' does not match body value '{}'",
        std::string_view(version->value()), body_version);
  }
  const auto method_header = request.find("Mcp-Method");
  if (method_header == request.end()) return "Header mismatch: Mcp-Method header is missing";
  if (method_header->value() != method) {
    return fmt::format("Header mismatch: Mcp-Method header value '{}' does not match body value "
                       "'{}'",
                       std::string_view(method_header->value()), method);
  }
  std::string_view name_member;
  if (method == "tools/call" || method == "prompts/get") name_member = "name";
  if (method == "resources/read") name_member = "uri";
  if (name_member.empty()) return std::nullopt;
  const std::string_view body_name = StringMember(params, name_member);
  const auto name_header = request.find("Mcp-Name");
  if (name_header == request.end()) return "Header mismatch: Mcp-Name header is missing";
  const std::optional<std::string> name = HeaderValue(name_header->value());
  if (!name || *name != body_name) {
    return fmt::format("Header mismatch: Mcp-Name header value '{}' does not match body value "
                       "'{}'",
                       std::string_view(name_header->value()), body_name);
  }
  return std::nullopt;
}

// A notification line (with its line feed) as a call sends it.
std::string NotificationLine(std::string_view method, const bj::object& params) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  json::Append(line, params);
  line += "}\n";
  return line;
}

class Connection;

// A tool call in flight: the session made for its request and the call it accepted.
struct Call {
  std::unique_ptr<mcp::Session> session;
  std::unique_ptr<mcp::Session::Pending> pending;
  // Its request's id, and the tenant it runs as.
  bj::value id;
  std::string tenant;
  // Why the tenant's limits did not admit it; then it did not run.
  std::optional<LimitRefusal> refused;
};

// What every connection shares: the server, the options, the tenants, the figures, the workers
// and the connections open.
class Hub {
 public:
  Hub(const mcp::Server& served, HttpOptions taken, std::shared_ptr<const TenantTable> tenants,
      const Logger& log)
      : server(served), options(std::move(taken)), logger(log),
        metrics(*options.metrics), tenants_(std::move(tenants)), workers(options.workers) {}

  const mcp::Server& server;
  const HttpOptions options;
  const Logger& logger;
  Metrics& metrics;
  std::atomic<bool> draining{false};

  [[nodiscard]] std::shared_ptr<const TenantTable> tenants() const {
    const std::lock_guard lock(mutex_);
    return tenants_;
  }
  void SetTenants(std::shared_ptr<const TenantTable> tenants) {
    const std::lock_guard lock(mutex_);
    tenants_ = std::move(tenants);
  }

  // Whether one more connection from `address` is taken; loopback peers (a proxy on this
  // machine) are not counted.
  [[nodiscard]] bool Admit(const std::shared_ptr<Connection>& connection,
                           const asio::ip::address& address) {
    const std::lock_guard lock(mutex_);
    if (!address.is_loopback()) {
      std::size_t& count = per_client_[address.to_string()];
      if (count >= options.connections_per_client) return false;
      ++count;
    }
    connections_.insert(connection.get());
    return true;
  }
  void Leave(Connection* connection, const asio::ip::address& address) {
    const std::lock_guard lock(mutex_);
    connections_.erase(connection);
    if (address.is_loopback()) return;
    auto found = per_client_.find(address.to_string());
    if (found != per_client_.end() && --found->second == 0) per_client_.erase(found);
  }
  // Runs `action` on every connection open (each on its own strand).
  void ForEach(const std::function<void(Connection&)>& action);
  [[nodiscard]] std::size_t open() const {
    const std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // The calls in flight here by the session they came in, so that a cancellation sent in a
  // request of its own finds its call (on this instance; closing the call's stream cancels it
  // wherever it runs).
  void Track(const std::string& session_id, const std::shared_ptr<Call>& call);
  void Untrack(const std::string& session_id, const Call* call);
  // Hands a cancellation of the session `session_id` to each of its calls in flight.
  void Cancel(const std::string& session_id, std::string_view line);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TenantTable> tenants_;
  std::map<std::string, std::size_t> per_client_;
  std::set<Connection*> connections_;
  std::mutex calls_mutex_;
  std::multimap<std::string, std::weak_ptr<Call>, std::less<>> calls_;

 public:
  // Last, so that it goes first: a call that holds a connection ends before what it reads.
  asio::thread_pool workers;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Hub& hub)
      : socket_(std::move(socket)), hub_(hub), read_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()), keep_alive_timer_(socket_.get_executor()) {
    ErrorCode ignored;
    address_ = socket_.remote_endpoint(ignored).address();
  }
  ~Connection() {
    if (admitted_) hub_.Leave(this, address_);
  }

  [[nodiscard]] const asio::ip::address& address() const { return address_; }
  // Counted among its client's connections (Hub::Admit), to be let go of when it goes.
  void Admitted() { admitted_ = true; }
  [[nodiscard]] auto executor() { return socket_.get_executor(); }

  void Start() { Next(); }
  // Serving stops: an idle connection closes, an open event stream ends (a subscription with its
  // result), a call in flight is let finish.
  void Drain();
  // The drain took too long: a call in flight is told to end, and answered with what it has.
  void EndCall() {
    if (exchange_ && exchange_->call) exchange_->call->session->InterruptAll(/*answered=*/true);
  }

 private:
  enum class Kind { kPlain, kCall, kIdleStream, kListen };
  // One request being answered.
  struct Exchange {
    Clock::time_point start = Clock::now();
    std::string http_method;
    std::string path;
    std::string tenant;
    std::string rpc;
    int status = 0;
    bool keep_alive = false;
    bool stateless = false;
    Kind kind = Kind::kPlain;
    bool streaming = false;
    bool complete = false;  // the whole response is queued
    std::shared_ptr<Call> call;
    std::string session_id;  // the handshake eras' session the request came in
    bool accepts_stream = false;  // the request's Accept names text/event-stream
    std::string closing;  // a subscription's result, sent when serving stops
  };

  void Next();
  void ReadSome(bool idle);
  void OnSome(const ErrorCode& error, std::size_t bytes);
  void ReadRequest();
  void OnRequest(const ErrorCode& error);
  void Handle();
  void Mcp(const Tenant& tenant);
  void Post(const Tenant& tenant);
  // The sign-in's routes, and /mcp with an access token rather than an API key: on a worker,
  // then back here.
  void SignInRoute();
  void ByAccessToken();
  [[nodiscard]] oauth::WebRequest WebRequestOf(bool with_body) const;
  void RespondWeb(const oauth::WebResponse& response);
  // Keeps the client's answer to a request a call of its session put to it, where the call,
  // on whichever instance it runs, looks for it; then 202.
  void KeepAnswer(std::string id);
  void RunCall(std::shared_ptr<Call> call, std::unique_ptr<mcp::Session::Pending> pending,
               bool stream);
  void OnCallDone(std::string line);
  // The handshake eras' session, for GET and DELETE; nothing after answering a refusal.
  std::optional<mcp::Negotiated> SessionOf(const Tenant& tenant);

  void Respond(int status, std::string_view content_type, std::string_view body,
               std::string_view headers = {});
  void RespondJson(int status, std::string_view line, std::string_view headers = {}) {
    Respond(status, "application/json", line, headers);
  }
  void StartStream();
  void Event(std::string_view line);
  void KeepAlive();
  void EndStream();
  void Send(std::string bytes);
  void Write();
  void Finish();
  // Closes after an answer that ends the connection.
  void Linger();
  void Close();
  void LogExchange();
  void Arm(asio::steady_timer& timer, std::chrono::milliseconds after);
  static void Disarm(asio::steady_timer& timer) { timer.expires_at(Clock::time_point::max()); }

  tcp::socket socket_;
  Hub& hub_;
  // The request waits for its access token's check (ByAccessToken): its parser stays.
  bool deferred_ = false;
  asio::ip::address address_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer keep_alive_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<std::string> out_;
  std::size_t out_bytes_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool admitted_ = false;
  bool lingering_ = false;
  std::optional<Exchange> exchange_;
};

void Hub::Track(const std::string& session_id, const std::shared_ptr<Call>& call) {
  const std::lock_guard lock(calls_mutex_);
  calls_.emplace(session_id, call);
}

void Hub::Untrack(const std::string& session_id, const Call* call) {
  const std::lock_guard lock(calls_mutex_);
  auto [from, to] = calls_.equal_range(session_id);
  for (auto it = from; it != to;) {
    const auto held = it->second.lock();
    it = held == nullptr || held.get() == call ? calls_.erase(it) : std::next(it);
  }
}

void Hub::Cancel(const std::string& session_id, std::string_view line) {
  // Under the lock: the sessions' reading of a line is theirs alone, one line at a time.
  const std::lock_guard lock(calls_mutex_);
  auto [from, to] = calls_.equal_range(session_id);
  for (auto it = from; it != to; ++it) {
    if (const auto call = it->second.lock()) (void)call->session->Accept(line);
  }
}

void Hub::ForEach(const std::function<void(Connection&)>& action) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard lock(mutex_);
    for (Connection* connection : connections_) {
      // A connection whose last owner is letting go of it is skipped.
      if (auto held = connection->weak_from_this().lock()) open.push_back(std::move(held));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection, action] { action(*connection); });
  }
}

void Connection::Arm(asio::steady_timer& timer, std::chrono::milliseconds after) {
  timer.expires_after(after);
  timer.async_wait([self = shared_from_this(), &timer](const ErrorCode&) {
    // A timer re-armed or disarmed since has a later expiry: only a real expiry closes.
    if (timer.expiry() <= Clock::now()) self->Close();
  });
}

void Connection::Next() {
  if (closed_) return;
  if (hub_.draining) return Linger();
  if (buffer_.size() > 0) return ReadRequest();
  if (reading_) {
    // The read that watched the call in flight waits for the next request now.
    Arm(read_timer_, hub_.options.idle_time);
    return;
  }
  ReadSome(/*idle=*/true);
}

void Connection::ReadSome(bool idle) {
  // A large request's room is given back while the connection waits.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  reading_ = true;
  if (idle) Arm(read_timer_, hub_.options.idle_time);
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](const ErrorCode& error, std::size_t bytes) {
                            self->OnSome(error, bytes);
                          });
}

void Connection::OnSome(const ErrorCode& error, std::size_t bytes) {
  reading_ = false;
  if (closed_) return;
  if (lingering_) {
    if (error) return Close();
    buffer_.commit(bytes);
    return Linger();
  }
  if (exchange_) {
    // The read watches a response in progress: an end or a failure is the client gone, which
    // cancels its call; bytes are the next request, read once this one is answered.
    if (error) return Close();
    buffer_.commit(bytes);
    return;
  }
  Disarm(read_timer_);
  if (error) return Close();
  buffer_.commit(bytes);
  ReadRequest();
}

void Connection::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(hub_.options.header_limit));
  parser_->body_limit(hub_.options.body_limit);
  Arm(read_timer_, hub_.options.request_time);
  http::async_read_header(
      socket_, buffer_, *parser_, [self = shared_from_this()](const ErrorCode& error, std::size_t) {
        if (error || self->closed_) return self->OnRequest(error);
        const auto read_body = [self] {
          http::async_read(self->socket_, self->buffer_, *self->parser_,
                           [self](const ErrorCode& failed, std::size_t) { self->OnRequest(failed); });
        };
        // A client that waits to be told to send its body (curl, past 1 KiB) is told at once.
        if (!Contains(self->parser_->get()[http::field::expect], "100-continue")) return read_body();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(self->socket_, asio::buffer(kContinue),
                          [self, read_body](const ErrorCode& failed, std::size_t) {
                            if (failed) return self->OnRequest(failed);
                            read_body();
                          });
      });
}

void Connection::OnRequest(const ErrorCode& error) {
  Disarm(read_timer_);
  if (closed_) return;
  if (error) {
    int status = 400;
    std::string_view text = "Bad Request: the request could not be read";
    if (error == http::error::header_limit) {
      status = 431;
      text = "Request Header Fields Too Large";
    } else if (error == http::error::body_limit) {
      status = 413;
      text = "Content Too Large: a message may take at most 4 MiB";
    } else if (error == http::error::end_of_stream || error == asio::error::eof ||
               error == asio::error::operation_aborted || error == http::error::partial_message) {
      return Close();
    }
    exchange_.emplace();
    // The request line, when it was read before the fault.
    exchange_->http_method = std::string(parser_->get().method_string());
    if (exchange_->http_method.empty()) exchange_->http_method = "-";
    const std::string_view target = parser_->get().target();
    exchange_->path = std::string(target.substr(0, target.find('?')));
    exchange_->keep_alive = false;
    return RespondJson(status, Refusal(mcp::kInvalidRequest, text));
  }
  const auto& request = parser_->get();
  exchange_.emplace();
  exchange_->http_method = std::string(request.method_string());
  const std::string_view target = request.target();
  exchange_->path = std::string(target.substr(0, target.find('?')));
  exchange_->keep_alive = request.keep_alive();
  Handle();
  // The request is read whole by now: while its call or stream lasts, it holds no memory. A
  // request whose access token is being checked keeps it until it is served.
  if (!deferred_) parser_.reset();
}

void Connection::Handle() {
  const auto& request = parser_->get();
  Exchange& exchange = *exchange_;
  const bool get = request.method() == http::verb::get;
  if (exchange.path == "/healthz" || exchange.path == "/readyz" || exchange.path == "/metrics") {
    if (!get) return Respond(405, "text/plain", "method not allowed\n", "Allow: GET\r\n");
    if (exchange.path == "/healthz") return Respond(200, "text/plain", "ok\n");
    if (exchange.path == "/readyz") {
      if (hub_.draining) return Respond(503, "text/plain", "stopping\n");
      if (hub_.options.state == nullptr) return Respond(200, "text/plain", "ready\n");
      // The shared state is asked on a worker: it may take its time to answer.
      auto self = shared_from_this();
      asio::post(hub_.workers, [self] {
        Status answered = self->hub_.options.state->Ping();
        asio::post(self->executor(), [self, answered = std::move(answered)] {
          if (self->closed_ || !self->exchange_) return;
          if (answered) return self->Respond(200, "text/plain", "ready\n");
          self->Respond(503, "text/plain", answered.error().text + "\n");
        });
      });
      return;
    }
    return Respond(200, "text/plain; version=0.0.4",
                   hub_.metrics.Text(hub_.tenants()->size(), hub_.options.tokens->Requests()));
  }
  oauth::OAuthServer* const sign_in = hub_.options.oauth;
  const bool sign_in_route = sign_in != nullptr && sign_in->Owns(exchange.path);
  if (exchange.path != "/mcp" && !sign_in_route) return Respond(404, "text/plain", "not found\n");

  // A page of another site that reaches this server under a name of its own (DNS rebinding)
  // sends that name as Host, and its own origin.
  const std::string host = Lower(request[http::field::host]);
  if (std::ranges::find(hub_.options.allowed_hosts, host) == hub_.options.allowed_hosts.end()) {
    return RespondJson(403, Refusal(mcp::kInvalidRequest, "Forbidden: Host header not allowed"));
  }
  // The sign-in checks the Origin of its form itself; its other routes serve any origin.
  if (sign_in_route) return SignInRoute();
  if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string value = Lower(origin->value());
    bool allowed = false;
    if (!hub_.options.allowed_origins.empty()) {
      allowed = std::ranges::find(hub_.options.allowed_origins, value) !=
                hub_.options.allowed_origins.end();
    } else if (const std::size_t scheme = value.find("://"); scheme != std::string::npos) {
      const std::string origin_host = value.substr(scheme + 3);
      allowed = (value.starts_with("http://") || value.starts_with("https://")) &&
                std::ranges::find(hub_.options.allowed_hosts, origin_host) !=
                    hub_.options.allowed_hosts.end();
    }
    if (!allowed) {
      return RespondJson(403, Refusal(mcp::kInvalidRequest, "Forbidden: Origin not allowed"));
    }
  }

  const std::shared_ptr<const TenantTable> tenants = hub_.tenants();
  const Tenant* tenant = nullptr;
  const std::string_view authorization = request[http::field::authorization];
  if (authorization.size() > 7 && Lower(authorization.substr(0, 7)) == "bearer ") {
    tenant = tenants->Match(authorization.substr(7));
  }
  if (tenant == nullptr && sign_in != nullptr && hub_.options.grant_tenants != nullptr) {
    return ByAccessToken();
  }
  if (tenant == nullptr) {
    const std::string headers = fmt::format("WWW-Authenticate: {}\r\n", kRealm);
    return RespondJson(401, Refusal(mcp::kInvalidRequest, "Unauthorized: a valid API key is "
                                                          "required (Authorization: Bearer KEY)"),
                       headers);
  }
  exchange.tenant = tenant->id;
  // The tenant stays valid while its table is held, which is while the request is read: a call
  // holds its book itself.
  Mcp(*tenant);
}

// Whether a version header names a version a handshake takes: an era with one, or 2025-03-26,
// which a handshake answers with the era before it.
bool HandshakeVersion(std::string_view version) {
  if (version == "2025-03-26") return true;
  const std::optional<mcp::Era> era = mcp::EraOf(version);
  return era && mcp::RulesOf(*era).handshake;
}

oauth::WebRequest Connection::WebRequestOf(bool with_body) const {
  const auto& request = parser_->get();
  oauth::WebRequest web;
  web.method = std::string(request.method_string());
  web.path = exchange_->path;
  const std::string_view target = request.target();
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    // A query that is not one form (a parameter twice) is taken as none: refused as such.
    if (auto query = oauth::ParseForm(target.substr(question + 1))) web.query = std::move(*query);
  }
  for (const auto& field : request) web.headers[Lower(field.name_string())] = field.value();
  if (with_body) web.body = request.body();
  web.peer = address_.to_string();
  // Behind a proxy on this machine the client is the address the proxy added last.
  if (const auto forwarded = web.headers.find("x-forwarded-for");
      address_.is_loopback() && forwarded != web.headers.end()) {
    std::string_view last(forwarded->second);
    last = last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    if (!last.empty()) web.peer = std::string(last);
  }
  return web;
}

void Connection::RespondWeb(const oauth::WebResponse& response) {
  std::string content_type;
  std::string headers;
  for (const auto& [name, value] : response.headers) {
    if (json::EqualsIgnoreAsciiCase(name, "Content-Type")) {
      content_type = value;
    } else {
      headers += fmt::format("{}: {}\r\n", name, value);
    }
  }
  Respond(response.status, content_type, response.body, headers);
}

void Connection::SignInRoute() {
  auto self = shared_from_this();
  asio::post(hub_.workers, [self, web = WebRequestOf(/*with_body=*/true)] {
    oauth::WebResponse response = self->hub_.options.oauth->Handle(web);
    asio::post(self->executor(), [self, response = std::move(response)] {
      if (self->closed_ || !self->exchange_) return;
      self->RespondWeb(response);
    });
  });
}

void Connection::ByAccessToken() {
  deferred_ = true;
  auto self = shared_from_this();
  // The grant's look at the shared state and its secret are store reads: off the socket threads.
  asio::post(hub_.workers, [self, web = WebRequestOf(/*with_body=*/false)] {
    using Outcome = std::expected<std::shared_ptr<const Tenant>, oauth::WebResponse>;
    const auto find = [&]() -> Outcome {
      oauth::Authenticated grant = self->hub_.options.oauth->Authenticate(web);
      if (!grant) return std::unexpected(std::move(grant.error()));
      auto tenant = self->hub_.options.grant_tenants->For(*grant);
      if (tenant) return std::move(*tenant);
      const bool gone = tenant.error().IsNotFound();
      oauth::WebResponse refused{gone ? 401 : 503,
                                 {{"Content-Type", "application/json"}},
                                 Refusal(mcp::kInvalidRequest, tenant.error().text)};
      if (gone) {
        refused.headers.emplace_back("WWW-Authenticate", self->hub_.options.oauth->Challenge());
      }
      return std::unexpected(std::move(refused));
    };
    asio::post(self->executor(), [self, outcome = find()] {
      self->deferred_ = false;
      if (!self->closed_ && self->exchange_) {
        if (outcome) {
          self->exchange_->tenant = (*outcome)->id;
          self->Mcp(**outcome);
        } else {
          self->RespondWeb(outcome.error());
        }
      }
      self->parser_.reset();
    });
  });
}

std::optional<mcp::Negotiated> Connection::SessionOf(const Tenant& tenant) {
  const auto& request = parser_->get();
  const std::string_view id = request["Mcp-Session-Id"];
  if (id.empty()) {
    RespondJson(400, Refusal(mcp::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"));
    return std::nullopt;
  }
  std::optional<mcp::Negotiated> negotiated =
      OpenSessionId(hub_.options.cache_key, tenant.id, id);
  if (!negotiated) {
    RespondJson(404, Refusal(mcp::kInvalidRequest, "Session not found"));
    return std::nullopt;
  }
  // The session's era decides every answer; a client may name any version a handshake takes
  // (the official clients send their own latest on some requests), but not one unknown here.
  const std::string_view version = request["MCP-Protocol-Version"];
  if (!version.empty() && !HandshakeVersion(version)) {
    RespondJson(400, Refusal(mcp::kInvalidRequest,
                             fmt::format("Bad Request: Unsupported protocol version: {}", version)));
    return std::nullopt;
  }
  return negotiated;
}

// Whether a version header names an era without a handshake.
bool StatelessVersion(std::string_view version) {
  const std::optional<mcp::Era> era = mcp::EraOf(version);
  return era && !mcp::RulesOf(*era).handshake;
}

void Connection::Mcp(const Tenant& tenant) {
  const auto& request = parser_->get();
  const bool stateless_header = StatelessVersion(request["MCP-Protocol-Version"]);
  switch (request.method()) {
    case http::verb::post:
      return Post(tenant);
    case http::verb::get: {
      if (stateless_header) return Respond(405, "text/plain", "method not allowed\n", "Allow: POST\r\n");
      if (!SessionOf(tenant)) return;
      if (!Contains(request[http::field::accept], "text/event-stream")) {
        return RespondJson(406, Refusal(mcp::kInvalidRequest,
                                        "Not Acceptable: the client must accept text/event-stream"));
      }
      // Nothing is sent here but keep-alives: the server sends no requests or notifications of
      // its own. The read watches for the client going.
      exchange_->kind = Kind::kIdleStream;
      StartStream();
      if (!reading_) ReadSome(/*idle=*/false);
      return;
    }
    case http::verb::delete_:
      if (stateless_header) return Respond(405, "text/plain", "method not allowed\n", "Allow: POST\r\n");
      if (!SessionOf(tenant)) return;
      // A session is a sealed value that no instance keeps: there is nothing to end.
      return Respond(405, "text/plain", "a session cannot be ended: it is kept by no server\n",
                     "Allow: GET, POST\r\n");
    default:
      return Respond(405, "text/plain", "method not allowed\n", "Allow: GET, POST, DELETE\r\n");
  }
}

void Connection::Post(const Tenant& tenant) {
  const auto& request = parser_->get();
  Exchange& exchange = *exchange_;
  if (!Contains(request[http::field::content_type], "application/json")) {
    return RespondJson(415, Refusal(mcp::kInvalidRequest,
                                    "Unsupported Media Type: the body must be application/json"));
  }
  exchange.accepts_stream = Contains(request[http::field::accept], "text/event-stream");
  const std::string& body = request.body();
  auto parsed = json::Parse(body);
  const bj::object* message = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const std::string_view method = StringMember(message, "method");
  exchange.rpc = std::string(method);
  const bj::object* meta = ObjectMember(ObjectMember(message, "params"), "_meta");
  const bool handshake = method == "initialize";
  mcp::Negotiated negotiated;
  if (message != nullptr && !handshake) {
    const bool carries_version =
        meta != nullptr && json::FindMember(*meta, mcp::kProtocolVersionKey) != nullptr;
    if (carries_version || StatelessVersion(request["MCP-Protocol-Version"])) {
      exchange.stateless = true;
      if (auto mismatch = HeaderMismatch(request, *message)) {
        const bj::value* id = json::FindMember(*message, "id");
        return RespondJson(400, mcp::ErrorLine(id != nullptr ? *id : bj::value(),
                                               mcp::kHeaderMismatch, *mismatch));
      }
    } else {
      std::optional<mcp::Negotiated> session = SessionOf(tenant);
      if (!session) return;
      negotiated = std::move(*session);
      exchange.session_id = std::string(request["Mcp-Session-Id"]);
      if (method == "notifications/cancelled") {
        hub_.Cancel(exchange.session_id, body);
        return Respond(202, "", "");
      }
      if (const bj::value* id = json::FindMember(*message, "id");
          method.empty() && id != nullptr && id->is_string() && hub_.options.state != nullptr &&
          (json::FindMember(*message, "result") != nullptr ||
           json::FindMember(*message, "error") != nullptr)) {
        return KeepAnswer(std::string(id->get_string()));
      }
    }
  }
  auto call = std::make_shared<Call>();
  call->session = std::make_unique<mcp::Session>(hub_.server, mcp::Principal(tenant.book),
                                                 std::move(negotiated));
  call->tenant = tenant.id;
  if (const bj::value* id = message != nullptr ? json::FindMember(*message, "id") : nullptr) {
    call->id = *id;
  }
  mcp::Session::Arrival arrival = call->session->Accept(body);
  if (arrival.call) {
    const bool notifies = (meta != nullptr && json::FindMember(*meta, "progressToken") != nullptr) ||
                          method == "tasks/result";
    const bool stream = notifies && Contains(request[http::field::accept], "text/event-stream");
    return RunCall(std::move(call), std::move(arrival.call), stream);
  }
  std::string line = arrival.reply.Joined();
  if (exchange.stateless && method == "subscriptions/listen") {
    std::vector<std::string> closing = call->session->CloseSubscriptions();
    if (!closing.empty()) {
      // The acknowledgment, then nothing but keep-alives until the client goes or serving stops.
      exchange.kind = Kind::kListen;
      exchange.closing = std::move(closing.front());
      StartStream();
      Event(line);
      if (!reading_) ReadSome(/*idle=*/false);
      return;
    }
  }
  if (line.empty()) return Respond(202, "", "");
  const int status = StatusOf(line, exchange.stateless);
  std::string headers;
  if (handshake && status == 200 && !ErrorCodeOf(line)) {
    const mcp::Negotiated& made = call->session->negotiated();
    if (made.rules().handshake) {
      auto id = SealSessionId(hub_.options.cache_key, tenant.id, made);
      if (!id) {
        return RespondJson(200, mcp::ErrorLine(*json::FindMember(*message, "id"),
                                               mcp::kInternalError, id.error().text));
      }
      headers = fmt::format("Mcp-Session-Id: {}\r\n", *id);
    }
  }
  RespondJson(status, line, headers);
}

// Where the answer to request `id` of a session is kept: under the session id's digest, so that
// only a client of that session answers for its calls.
std::string AnswerKey(std::string_view session_id, std::string_view id) {
  return fmt::format("tarnwell:answer:{}:{}", HexOf(DigestOf(session_id)), id);
}

// How long an answer is kept for the call that waits for it.
constexpr std::chrono::minutes kAnswerKept{10};

void Connection::KeepAnswer(std::string id) {
  auto self = shared_from_this();
  asio::post(hub_.workers, [self, key = AnswerKey(exchange_->session_id, id),
                            body = parser_->get().body()] {
    Status kept = self->hub_.options.state->Set(key, body, kAnswerKept);
    asio::post(self->executor(), [self, kept = std::move(kept)] {
      if (self->closed_ || !self->exchange_) return;
      if (kept) return self->Respond(202, "", "");
      self->RespondJson(503, Refusal(mcp::kInternalError, kept.error().text));
    });
  });
}

void Connection::RunCall(std::shared_ptr<Call> call, std::unique_ptr<mcp::Session::Pending> pending,
                         bool stream) {
  exchange_->kind = Kind::kCall;
  exchange_->call = call;
  call->pending = std::move(pending);
  if (!exchange_->session_id.empty()) hub_.Track(exchange_->session_id, call);
  if (stream) StartStream();
  // A call of a session may ask its client (the credit question) on an event stream, started
  // when it first asks; the answer comes in a request of its own, to any instance, which keeps
  // it in the shared state.
  if (StateStore* state = hub_.options.state;
      state != nullptr && !exchange_->session_id.empty() && exchange_->accepts_stream) {
    auto prefix = oauth::RandomToken(9);
    if (prefix) {
      auto self = shared_from_this();
      mcp::Session::ClientRequests requests;
      requests.send = [self](std::string_view line) -> Status {
        asio::post(self->executor(), [self, line = std::string(line)] {
          if (self->closed_ || !self->exchange_ || self->exchange_->complete) return;
          if (!self->exchange_->streaming) self->StartStream();
          self->Event(line);
        });
        return {};
      };
      requests.lookup = [state, session = exchange_->session_id](
                            std::string_view id) -> Result<std::optional<bj::object>> {
        const std::string key = AnswerKey(session, id);
        auto kept = state->Get(key);
        if (!kept) return Fail(std::move(kept.error()));
        if (!*kept) return std::optional<bj::object>();
        (void)state->DeleteIfEqual(key, **kept);
        auto parsed = json::Parse(**kept);
        if (!parsed || !parsed->is_object()) return Fail("the client's answer is no JSON object");
        return std::optional<bj::object>(std::move(parsed->get_object()));
      };
      requests.id_prefix = "tarnwell-" + *prefix + "-";
      call->session->SendRequestsWith(std::move(requests));
    }
  }
  hub_.metrics.CallStarted();
  auto self = shared_from_this();
  mcp::Notifier notifier;
  if (stream) {
    notifier = [self](std::string_view method, const bj::object& params) {
      asio::post(self->executor(), [self, line = NotificationLine(method, params)] {
        self->Event(line);
      });
    };
  }
  asio::post(hub_.workers, [self, call, notifier = std::move(notifier)] {
    // The tenant's slot among its calls in flight is held while the call runs.
    Slot slot;
    if (Limits* limits = self->hub_.options.limits) {
      auto admitted = limits->Admit(call->tenant, /*call=*/true);
      if (!admitted) {
        call->refused = std::move(admitted.error());
        const int code = call->refused->why == LimitRefusal::Why::kState ? mcp::kInternalError
                                                                     : mcp::kInvalidRequest;
        std::string line = mcp::ErrorLine(call->id, code, call->refused->text);
        asio::post(self->executor(), [self, line = std::move(line)]() mutable {
          self->OnCallDone(std::move(line));
        });
        return;
      }
      slot = std::move(*admitted);
    }
    const mcp::CallContext base(notifier, {});
    std::string line = call->session->Run(*call->pending, base).Joined();
    asio::post(self->executor(), [self, line = std::move(line)]() mutable {
      self->OnCallDone(std::move(line));
    });
  });
  // The read watches for the client going, which cancels the call.
  if (!reading_) ReadSome(/*idle=*/false);
}

void Connection::OnCallDone(std::string line) {
  hub_.metrics.CallEnded();
  if (!exchange_ || !exchange_->call) return;
  if (!exchange_->session_id.empty()) hub_.Untrack(exchange_->session_id, exchange_->call.get());
  exchange_->call->pending.reset();
  if (closed_) {
    // The client went before the call ended: it was cancelled, and is logged now that it ended.
    exchange_->status = 499;
    LogExchange();
    exchange_.reset();
    return;
  }
  // Cancelled by its client: nothing more is sent for it.
  if (line.empty()) return exchange_->streaming ? EndStream() : Close();
  if (exchange_->streaming) {
    Event(line);
    return EndStream();
  }
  if (const std::optional<LimitRefusal>& refused = exchange_->call->refused) {
    if (refused->why == LimitRefusal::Why::kState) return RespondJson(503, line);
    return RespondJson(429, line,
                       fmt::format("Retry-After: {}\r\n", refused->retry_after.count()));
  }
  RespondJson(StatusOf(line, exchange_->stateless), line);
}

void Connection::Drain() {
  if (closed_) return;
  if (!exchange_) return Close();
  if (exchange_->kind == Kind::kListen && exchange_->streaming && !exchange_->complete) {
    Event(exchange_->closing);
    return EndStream();
  }
  if (exchange_->kind == Kind::kIdleStream && exchange_->streaming && !exchange_->complete) {
    return EndStream();
  }
}

void Connection::Respond(int status, std::string_view content_type, std::string_view body,
                         std::string_view headers) {
  Exchange& exchange = *exchange_;
  exchange.status = status;
  if (hub_.draining) exchange.keep_alive = false;
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  if (!content_type.empty()) bytes += fmt::format("Content-Type: {}\r\n", content_type);
  bytes += fmt::format("Content-Length: {}\r\n", body.size());
  bytes += headers;
  if (!exchange.keep_alive) bytes += "Connection: close\r\n";
  bytes += "\r\n";
  bytes += body;
  exchange.complete = true;
  Send(std::move(bytes));
}

void Connection::StartStream() {
  Exchange& exchange = *exchange_;
  exchange.status = 200;
  exchange.streaming = true;
  hub_.metrics.StreamOpened();
  Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n");
  KeepAlive();
}

// One chunk of the chunked body.
std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

void Connection::Event(std::string_view line) {
  if (closed_ || !exchange_ || !exchange_->streaming || exchange_->complete) return;
  if (line.ends_with('\n')) line.remove_suffix(1);
  Send(Chunk(fmt::format("event: message\ndata: {}\n\n", line)));
}

void Connection::KeepAlive() {
  keep_alive_timer_.expires_after(hub_.options.keep_alive_interval);
  keep_alive_timer_.async_wait([self = shared_from_this()](const ErrorCode& error) {
    if (error || self->closed_ || !self->exchange_ || !self->exchange_->streaming ||
        self->exchange_->complete) {
      return;
    }
    self->Send(Chunk(": keep-alive\n\n"));
    self->KeepAlive();
  });
}

void Connection::EndStream() {
  if (!exchange_ || !exchange_->streaming || exchange_->complete) return;
  keep_alive_timer_.cancel();
  hub_.metrics.StreamClosed();
  if (hub_.draining) exchange_->keep_alive = false;
  exchange_->complete = true;
  Send("0\r\n\r\n");
}

void Connection::Send(std::string bytes) {
  if (closed_) return;
  // A client that takes nothing while events pile up is dropped rather than kept in memory.
  constexpr std::size_t kMostQueued = 8 << 20;
  out_bytes_ += bytes.size();
  out_.push_back(std::move(bytes));
  if (out_bytes_ > kMostQueued) return Close();
  if (!writing_) Write();
}

void Connection::Write() {
  writing_ = true;
  Arm(write_timer_, hub_.options.write_time);
  asio::async_write(socket_, asio::buffer(out_.front()),
                    [self = shared_from_this()](const ErrorCode& error, std::size_t) {
                      Disarm(self->write_timer_);
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (error) return self->Close();
                      self->out_bytes_ -= self->out_.front().size();
                      self->out_.pop_front();
                      if (!self->out_.empty()) return self->Write();
                      if (self->exchange_ && self->exchange_->complete) self->Finish();
                    });
}

void Connection::Finish() {
  const bool keep_alive = exchange_->keep_alive && !hub_.draining;
  LogExchange();
  exchange_.reset();
  if (!keep_alive) return Linger();
  Next();
}

void Connection::Linger() {
  // What the client still sends (the rest of a body refused) is read and dropped until it ends
  // or a second passes: closing with bytes unread would reset the connection, and the client
  // might lose the answer before it read it.
  if (!lingering_) {
    lingering_ = true;
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(read_timer_, std::chrono::seconds(1));
  }
  if (reading_) return;
  buffer_.consume(buffer_.size());
  ReadSome(/*idle=*/false);
}

void Connection::LogExchange() {
  const Exchange& exchange = *exchange_;
  const auto took = Clock::now() - exchange.start;
  hub_.metrics.Request(exchange.http_method, exchange.rpc, exchange.status, took);
  const std::string status = std::to_string(exchange.status);
  const std::string duration = fmt::format(
      "{:.1f}", std::chrono::duration<double, std::milli>(took).count());
  if (hub_.options.log_json) {
    bj::object line;
    line["time"] = LogTimePrefix().substr(0, 19);
    line["method"] = exchange.http_method;
    line["path"] = exchange.path;
    line["tenant"] = exchange.tenant;
    line["rpc"] = exchange.rpc;
    line["status"] = exchange.status;
    line["duration_ms"] = std::chrono::duration<double, std::milli>(took).count();
    hub_.logger.Plain(json::Write(line));
    return;
  }
  hub_.logger.Log("request", {{"method", exchange.http_method},
                              {"path", exchange.path},
                              {"tenant", exchange.tenant},
                              {"rpc", exchange.rpc},
                              {"status", status},
                              {"duration_ms", duration}});
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  Disarm(read_timer_);
  Disarm(write_timer_);
  read_timer_.cancel();
  write_timer_.cancel();
  keep_alive_timer_.cancel();
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (!exchange_) return;
  if (exchange_->streaming && !exchange_->complete) hub_.metrics.StreamClosed();
  if (exchange_->call && exchange_->call->pending) {
    // A closed stream is the request's cancellation: the call ends with no reply, and is
    // logged when it has.
    exchange_->call->session->InterruptAll(/*answered=*/false);
    return;
  }
  // A response cut off is logged as the client's closing (499); an event stream that only waited
  // ends that way as a rule.
  if (!exchange_->complete && !exchange_->streaming) exchange_->status = 499;
  if (exchange_->status != 0) LogExchange();
  exchange_.reset();
}

// Accepts connections until serving stops.
class Listener {
 public:
  Listener(asio::io_context& io, Hub& hub, tcp::acceptor& acceptor)
      : io_(io), hub_(hub), acceptor_(acceptor) {}

  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](const ErrorCode& error,
                                                          tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!error && !hub_.draining) {
        auto connection = std::make_shared<Connection>(std::move(socket), hub_);
        // One past the bound is closed unanswered.
        if (hub_.Admit(connection, connection->address())) {
          connection->Admitted();
          asio::post(connection->executor(), [connection] { connection->Start(); });
        }
      }
      Accept();
    });
  }

 private:
  asio::io_context& io_;
  Hub& hub_;
  tcp::acceptor& acceptor_;
};

std::string HostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint endpoint;
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return Fail("--http: no host before the ':' in \"" + std::string(text) + "\"");
    endpoint.host = std::string(host);
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail("--http: \"" + std::string(text) + "\" is not [HOST:]PORT (a port 0 to 65535)");
  }
  endpoint.port = static_cast<std::uint16_t>(number);
  return endpoint;
}

Status ServeHttp(const mcp::Server& server, HttpOptions options,
                 std::shared_ptr<const TenantTable> tenants, TenantLoader reload,
                 const platform::StopSignal* stop, const Logger& logger) {
  // Declared before the io context, so that connections its handlers hold go first.
  std::optional<Hub> hub_slot;
  asio::io_context io(static_cast<int>(options.io_threads));
  ErrorCode error;
  asio::ip::address address = asio::ip::make_address(options.endpoint.host, error);
  if (error) {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(options.endpoint.host, "", error);
    if (error || found.empty()) {
      return Fail("--http: cannot resolve " + options.endpoint.host + ": " + error.message());
    }
    address = found.begin()->endpoint().address();
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, options.endpoint.port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return Fail("--http: cannot listen on " + HostPort(options.endpoint.host, options.endpoint.port) +
                ": " + error.message());
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  if (options.allowed_hosts.empty()) {
    options.allowed_hosts = {Lower(HostPort(options.endpoint.host, port)),
                             fmt::format("localhost:{}", port), fmt::format("127.0.0.1:{}", port)};
  }
  Hub& hub = hub_slot.emplace(server, std::move(options), std::move(tenants), logger);
  Listener listener(io, hub, acceptor);
  listener.Accept();
  logger.Plain(std::string(kListeningPrefix) + HostPort(hub.options.endpoint.host, port));

  // The signals are looked at a few times a second; a stop drains, a reload reads the tenants.
  asio::steady_timer watch(io);
  Clock::time_point drain_until{};
  bool calls_told = false;
  std::function<void()> look = [&] {
    watch.expires_after(std::chrono::milliseconds(50));
    watch.async_wait([&](const ErrorCode& waited) {
      if (waited) return;
      if (platform::TakeReload() && reload) {
        asio::post(hub.workers, [&] {
          auto loaded = reload();
          if (!loaded) {
            logger.Log("tenants not reloaded: " + loaded.error().text);
            return;
          }
          const std::size_t count = (*loaded)->size();
          hub.SetTenants(std::move(*loaded));
          logger.Log("tenants reloaded", {{"tenants", std::to_string(count)}});
        });
      }
      if (!hub.draining && stop != nullptr && stop->Requested()) {
        hub.draining = true;
        ErrorCode ignored;
        acceptor.close(ignored);
        drain_until = Clock::now() + hub.options.drain_time;
        logger.Log("stopping: no new connections; calls in flight may finish");
        hub.ForEach([](Connection& connection) { connection.Drain(); });
      }
      if (hub.draining) {
        if (hub.open() == 0 && hub.metrics.calls_in_flight() == 0) return io.stop();
        if (!calls_told && Clock::now() >= drain_until) {
          calls_told = true;
          hub.ForEach([](Connection& connection) { connection.EndCall(); });
        }
        if (Clock::now() >= drain_until + std::chrono::seconds(5)) return io.stop();
      }
      look();
    });
  };
  look();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < hub.options.io_threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  // Calls still running end within their exchange limits (they were told to end).
  hub.workers.join();
  return {};
}

}  // namespace tarnwell::hosted
