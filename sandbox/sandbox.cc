/*
 * Serves the platform's API from an HTTP server on the loopback address, with faults and counters
 * wrapped around it. A request enters Handle, which passes /sandbox/ paths to the debug endpoints
 * and otherwise counts the request, looks up a fault, gets an Outgoing from that fault or from
 * Route and Api, and writes it with Send. Worker threads share one Impl, whose counters sit behind
 * stats_mutex and whose stop flag sits behind stop_mutex. Start loads the state and configures the
 * server before it binds; Stop raises the flag, ends the connections, joins the serving thread and
 * then saves the state.
 */
#include "sandbox/sandbox.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "sandbox/media.h"
#include "sandbox/platform.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell::sandbox {

namespace bj = boost::json;

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kHost[] = "127.0.0.1";
// Handle sends paths under this prefix past the counters and the fault table, so a fault cannot
// block the request that clears it.
constexpr std::string_view kDebugPrefix = "/sandbox/";

using Operation = Reply (Platform::*)(const Args&);

// The platform's operation behind each tool the catalogue forwards.
constexpr std::array<std::pair<std::string_view, Operation>, 22> kOperations = {{
    {"get_user_info", &Platform::UserInfo},
    {"get_user_duration", &Platform::UserDuration},
    {"font_List", &Platform::FontList},
    {"video", &Platform::Video},
    {"video_list", &Platform::VideoList},
    {"create_video", &Platform::CreateVideo},
    {"delete_video", &Platform::DeleteVideo},
    {"create_audio_task", &Platform::CreateAudioTask},
    {"get_audio_task_state", &Platform::AudioTaskState},
    {"list_common_dp", &Platform::ListCommonPersons},
    {"customised_person", &Platform::CustomisedPerson},
    {"list_customised_person", &Platform::ListCustomisedPerson},
    {"create_customised_person", &Platform::CreateCustomisedPerson},
    {"delete_customised_person", &Platform::DeleteCustomisedPerson},
    {"list_common_audio", &Platform::ListCommonAudio},
    {"create_customised_audio", &Platform::CreateCustomisedAudio},
    {"delete_customised_audio", &Platform::DeleteCustomisedAudio},
    {"get_customised_audio", &Platform::CustomisedAudio},
    {"list_customised_audio", &Platform::ListCustomisedAudio},
    {"create_upload_url", &Platform::CreateUploadUrl},
    {"file_list", &Platform::FileList},
    {"delete_file", &Platform::DeleteFile},
}};

// Ties a method and path to the Platform member that answers them: Route matches the endpoint,
// then Api calls the operation.
struct EndpointRoute {
  tools::Endpoint endpoint;
  Operation operation;
};

// Every Open API endpoint the server calls: the token request, and the endpoint of each tool the
// catalogue forwards, as the tool's row names it. GET takes its arguments from the query, POST
// from a JSON body.
std::vector<EndpointRoute> Routes() {
  // The token route is put in by hand; the loop below adds routes just for catalogue rows that
  // hold a Forwarding.
  std::vector<EndpointRoute> routes = {{{"POST", kTokenPath}, &Platform::AccessToken}};
  for (const tools::Tool& tool : tools::Catalogue()) {
    const auto* forwarding = std::get_if<tools::Forwarding>(&tool.call);
    if (forwarding == nullptr) continue;
    // A forwarded tool needs a row in kOperations under exactly the same name, case included;
    // without one it gets no route here.
    for (const auto& [name, operation] : kOperations) {
      if (name == tool.name) routes.push_back({forwarding->endpoint, operation});
    }
  }
  return routes;
}

// A reply before it is encoded and written.
struct Outgoing {
  int status = 200;
  std::string body;
  std::string content_type = kJsonType;
  // API replies take the content coding the request accepts; downloads go out as they are.
  bool negotiable = true;
};

// Each thread seeds its own generator once, so no lock is needed. The two 64-bit numbers are
// padded to 16 hex digits each, which makes 32 characters: a half of 255 is written as
// 00000000000000ff.
std::string TraceId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

// The reply's HTTP status goes on the response while its own code goes in the body, so the two can
// differ. The content type and negotiable keep their defaults, so an envelope is JSON that Send
// may compress.
Outgoing Envelope(const Reply& reply) {
  const bj::object envelope{
      {"trace_id", TraceId()}, {"code", reply.code}, {"msg", reply.msg}, {"data", reply.data}};
  return Outgoing{reply.http_status, json::Write(envelope)};
}

// The result is a view into the caller's text and must not outlive it. Line breaks are not
// stripped.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether an Accept-Encoding header admits `coding`: named with a q above 0, or covered by "*".
bool Accepts(std::string_view header, std::string_view coding) {
  // Kept apart, and optional, so that "not mentioned" differs from "refused" and the order of the
  // items does not matter.
  std::optional<bool> named, star;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string_view name = Trim(item.substr(0, semicolon));
    double q = 1;
    if (semicolon != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semicolon + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        param.remove_prefix(2);
        // A q that cannot be read counts as 0 and refuses the coding; an item with no q keeps the
        // 1 set above.
        if (std::from_chars(param.data(), param.data() + param.size(), q).ec != std::errc()) q = 0;
      }
    }
    if (json::EqualsIgnoreAsciiCase(name, coding)) named = q > 0;
    if (name == "*") star = q > 0;
  }
  // The coding's own entry outweighs the star. For gzip, "gzip;q=0, *" gives named false and star
  // true, so the answer is false; "*;q=0.5" gives true, and "br" alone gives false.
  return named ? *named : star.value_or(false);
}

// The JSON object a POST carries; an empty body and "null" count as no arguments.
Result<bj::object> ParseBody(std::string_view body) {
  if (Trim(body).empty()) return bj::object();
  auto parsed = json::Parse(body);
  if (!parsed) return Fail("the request body is not valid JSON: " + parsed.error().text);
  if (parsed->is_null()) return bj::object();
  if (!parsed->is_object()) {
    return Fail(
        fmt::format("the request body must be a JSON object, not {}", json::TypeName(*parsed)));
  }
  // Moved out of the local parse result, which saves copying the whole object.
  return std::move(parsed->get_object());
}

// The connection pool, counting every accepted connection (each is one task).
class CountingQueue : public httplib::TaskQueue {
 public:
  // The counter is held by reference and belongs to Impl, so it must outlive the queue.
  CountingQueue(std::size_t threads, std::atomic<std::int64_t>& connections)
      : pool_(threads), connections_(connections) {}
  void enqueue(std::function<void()> fn) override {
    // Counted as the connection is queued, so one still waiting for a free worker is already
    // included.
    connections_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::int64_t>& connections_;
};

// Shuts down every TCP socket of this process whose local port is `port`: the connections the
// server accepted. A worker waiting on an idle keep-alive connection notices a stop only when
// its wait ends; this ends the wait at once.
void ShutdownConnections(int port) {
  // With the error_code overload, a directory that cannot be opened gives an empty walk instead of
  // an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Fails for descriptors that are not sockets, such as files and pipes, which are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(&address);
    // The port is stored in network byte order, hence ntohs. A client in this same process has
    // this port as its remote end, not its local one, so it is not matched. The socket is shut
    // down but not closed: the worker that owns it still closes it, and the number cannot be
    // reused while that worker holds it.
    if (ntohs(inet->sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::string StatsToJson(const Stats& stats) {
  bj::object by_path;
  // Requests are counted before they are routed, so a path that no route serves appears here too.
  for (const auto& [path, count] : stats.requests_by_path) by_path[path] = count;
  return json::Write(bj::object{{"token_requests", stats.token_requests},
                                {"tokens_issued", stats.tokens_issued},
                                {"connections", stats.connections},
                                {"requests_total", stats.requests},
                                {"requests", std::move(by_path)}});
}

struct Sandbox::Impl {
  // platform is built from the options member, since opts has been moved from by then; options
  // must therefore stay declared before platform.
  explicit Impl(Options opts) : options(std::move(opts)), platform(options) {}

  // The counters change under one lock, so a snapshot cannot show a total without its path. One
  // token request raises all three.
  void Count(const std::string& path) {
    const std::lock_guard lock(stats_mutex);
    ++counts.requests;
    ++counts.requests_by_path[path];
    if (path == kTokenPath) ++counts.token_requests;
  }

  Stats Snapshot() const {
    Stats stats;
    {
      const std::lock_guard lock(stats_mutex);
      stats = counts;
    }
    // These two are kept outside counts and read after the lock is released, so they can be
    // slightly newer than the rest of the snapshot.
    stats.connections = connections.load();
    stats.tokens_issued = platform.tokens_issued();
    return stats;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleDebug(const httplib::Request& req, httplib::Response& res);
  Outgoing Route(const httplib::Request& req);
  Outgoing Api(const httplib::Request& req, const EndpointRoute& route);
  // A null fault means that the reply goes out undisturbed.
  void Send(const httplib::Request& req, httplib::Response& res, Outgoing out,
            const Fault* fault) const;

  Options options;
  Platform platform;
  // Built once and const, so workers read it without a lock.
  const std::vector<EndpointRoute> routes = Routes();
  FaultTable faults;
  httplib::Server server;
  std::thread thread;
  // Stays -1 until Start tries to bind, and keeps its value after Stop.
  int port = -1;
  int listening = -1;  // the listening socket, once bound
  std::atomic<std::int64_t> connections{0};
  mutable std::mutex stats_mutex;
  Stats counts;
  // Wakes fault delays when the sandbox stops.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Guarded by stop_mutex and not reset once set, which is why Start refuses a stopped sandbox.
  bool stopping = false;
  // Set by the serving thread when listening ends, so that Start's wait finishes even if the
  // server does not come up.
  std::atomic<bool> listen_returned{false};
  // Start and Stop use this without a lock, so they must not run at the same time.
  bool started = false;
};

void Sandbox::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path.starts_with(kDebugPrefix)) {
    HandleDebug(req, res);
    return;
  }
  // Counted ahead of any fault, so delayed and failed requests show in the counters as well.
  Count(req.path);
  const std::optional<Fault> fault = faults.Take(req.path);
  if (fault && fault->delay_ms > 0) {
    std::unique_lock lock(stop_mutex);
    // The wait gives up the lock while it sleeps and ends early on a stop: with a delay of 5000 ms
    // and a Stop after one second, the request goes on after one second.
    stop_cv.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [&] { return stopping; });
  }
  Outgoing out;
  // A fault's body comes before its code, and either one replaces the real work: the platform is
  // not called and its state stays as it was.
  if (fault && fault->body) {
    out.body = *fault->body;
    if (!fault->content_type.empty()) out.content_type = fault->content_type;
  } else if (fault && fault->code) {
    out = Envelope(ErrorReply(*fault->code, fault->msg));
  } else {
    out = Route(req);
  }
  // A fault that sets just a status still runs the request. With 503 alone, a create operation
  // does its work and its normal envelope goes out under 503.
  if (fault && fault->status != 0) out.status = fault->status;
  // The pointer refers to the local fault, so it is valid only during this call; Send copies what
  // its content provider needs later.
  Send(req, res, std::move(out), fault ? &*fault : nullptr);
}

Outgoing Sandbox::Impl::Route(const httplib::Request& req) {
  const std::string& path = req.path;
  // Remembers a route whose path fits but whose method does not, so that the caller gets a 405
  // naming the right method instead of a 404.
  const EndpointRoute* same_path = nullptr;
  for (const EndpointRoute& route : routes) {
    if (route.endpoint.path != path) continue;
    if (route.endpoint.method == req.method) return Api(req, route);
    same_path = &route;
  }
  if (same_path != nullptr) {
    return Envelope(ErrorReply(
        kCodeMethodNotAllowed,
        fmt::format("{} takes {}, not {}", path, same_path->endpoint.method, req.method), 405));
  }
  constexpr std::string_view kUpload = "/upload/";
  if (path.starts_with(kUpload)) {
    if (req.method != "PUT") {
      return Envelope(ErrorReply(kCodeMethodNotAllowed, "upload URLs take PUT", 405));
    }
    // The part after the prefix is passed as the file's id: /upload/abc gives "abc". The upload is
    // checked by its signature, as no access token is looked at on this branch.
    return Envelope(platform.Upload(std::string_view(path).substr(kUpload.size()),
                                    req.get_param_value("signature"), req.body));
  }
  if ((path.starts_with("/files/") || path.starts_with("/media/")) &&
      (req.method == "GET" || req.method == "HEAD")) {
    // Unlike Upload, Fetch gets the whole path with its prefix, so it can tell the two kinds
    // apart.
    auto download = platform.Fetch(path);
    if (!download) {
      return Envelope(ErrorReply(kCodeNotFound, fmt::format("no such file: {}", path), 404));
    }
    // A download is answered with the file's own bytes, not an envelope, and the false keeps Send
    // from choosing a coding for it.
    return Outgoing{200, std::move(download->bytes), std::move(download->content_type), false};
  }
  return Envelope(
      ErrorReply(kCodeNotFound, fmt::format("no such endpoint: {} {}", req.method, path), 404));
}

Outgoing Sandbox::Impl::Api(const httplib::Request& req, const EndpointRoute& route) {
  // The token request is the one that obtains a token, so it cannot be asked to present one.
  if (route.endpoint.path != kTokenPath) {
    // Header names are matched without regard to case.
    if (auto refused = platform.CheckToken(req.get_header_value("access_token"))) {
      return Envelope(*refused);
    }
  }
  Args args;
  if (route.endpoint.method == "GET") {
    bj::object query;
    for (const auto& [key, value] : req.params) {
      // For a repeated parameter the first value wins: ?page=1&page=2 gives page "1".
      if (!query.contains(key)) query[key] = value;
    }
    // Query values are JSON strings here, even numbers, so the flag tells Args that they came from
    // a query; a POST body passes false and keeps its JSON types.
    args = Args(std::move(query), true);
  } else {
    auto body = ParseBody(req.body);
    if (!body) return Envelope(ErrorReply(kCodeBadRequest, body.error().text));
    args = Args(std::move(*body), false);
  }
  return Envelope((platform.*route.operation)(args));
}

// Picks the coding, encodes, sets the headers and then cuts the body if a fault asks for it. A
// fault's encoding comes first, then the brotli option, and gzip is used if the request accepts
// it.
void Sandbox::Impl::Send(const httplib::Request& req, httplib::Response& res, Outgoing out,
                         const Fault* fault) const {
  std::string coding;
  if (fault != nullptr && !fault->encoding.empty()) {
    coding = fault->encoding == "identity" ? "" : fault->encoding;
  } else if (out.negotiable) {
    if (options.brotli) {
      coding = "br";
    } else if (Accepts(req.get_header_value("Accept-Encoding"), "gzip")) {
      coding = "gzip";
    }
  }
  if (!coding.empty()) {
    // Any coding other than "br" is encoded as gzip. If encoding fails, the body stays plain and
    // the coding is cleared, so the header does not claim it.
    auto encoded = coding == "br" ? BrotliEncode(out.body) : GzipEncode(out.body);
    if (encoded) {
      out.body = std::move(*encoded);
    } else {
      coding.clear();
    }
  }
  // A fault can make the header disagree with the real coding; an empty content_encoding drops the
  // header from an encoded body.
  const std::string claimed =
      fault != nullptr && fault->content_encoding ? *fault->content_encoding : coding;
  if (!claimed.empty()) res.set_header("Content-Encoding", claimed);
  // Set even on an uncompressed reply, because another Accept-Encoding could have given a
  // different one.
  if (out.negotiable) res.set_header("Vary", "Accept-Encoding");
  // Cut after encoding, so a compressed stream breaks off in the middle. The length sent is that
  // of the cut body: 1001 bytes become a complete transfer of 500.
  if (fault != nullptr && fault->truncate) out.body.resize(out.body.size() / 2);
  res.status = out.status;
  // Nothing is left for a provider to write, so a hangup has no effect on an empty body. A
  // one-byte body that was truncated ends up here too.
  if (out.body.empty()) {
    res.set_content(std::string(), out.content_type);
    return;
  }
  // A provider with a known length is written as it stands: the HTTP library compresses only
  // plain bodies and chunked streams, and a provider that gives up closes the connection.
  auto body = std::make_shared<const std::string>(std::move(out.body));
  const bool hangup = fault != nullptr && fault->hangup;
  // The provider runs after Send has returned, so it shares ownership of the bytes and holds its
  // own copy of the hangup flag.
  res.set_content_provider(
      body->size(), out.content_type,
      [body, hangup](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (hangup) {
          // The full size has been announced but just the first half is sent: of 100 bytes the
          // client gets 50 and then a closed connection. The test also keeps the unsigned
          // subtraction from wrapping when offset is past the half.
          if (offset < body->size() / 2)
            sink.write(body->data() + offset, body->size() / 2 - offset);
          return false;
        }
        sink.write(body->data() + offset, length);
        return true;
      });
}

// Answers in plain JSON without the envelope and does not go through Send, so neither faults nor
// compression touch these replies.
void Sandbox::Impl::HandleDebug(const httplib::Request& req, httplib::Response& res) {
  const auto reply = [&](int status, const bj::value& value) {
    res.status = status;
    res.set_content(json::Write(value), kJsonType);
  };
  const auto error = [&](int status, std::string_view text) {
    reply(status, bj::object{{"error", text}});
  };
  if (req.path == "/sandbox/stats") {
    if (req.method != "GET") return error(405, "/sandbox/stats takes GET");
    res.set_content(StatsToJson(Snapshot()), kJsonType);
    return;
  }
  if (req.path != "/sandbox/faults") return error(404, "no such debug endpoint");
  if (req.method == "GET") {
    bj::array list;
    for (const auto& [path, fault] : faults.List()) list.push_back(FaultToJson(path, fault));
    return reply(200, bj::object{{"faults", std::move(list)}});
  }
  if (req.method == "POST") {
    auto body = json::Parse(req.body);
    if (!body) return error(400, "the request body is not valid JSON: " + body.error().text);
    auto fault = ParseFault(*body);
    if (!fault) return error(400, fault.error().text);
    // Rendered before Set, because the next line moves the fault away.
    const bj::value shown = FaultToJson(fault->first, fault->second);
    faults.Set(std::move(fault->first), std::move(fault->second));
    return reply(200, bj::object{{"fault", shown}});
  }
  if (req.method == "DELETE") {
    // The test is for presence, so "?path=" with no value does not clear the whole table. The
    // reply is the same whether or not a fault was set.
    if (req.has_param("path")) {
      faults.Clear(req.get_param_value("path"));
    } else {
      faults.Clear();
    }
    return reply(200, bj::object{{"cleared", true}});
  }
  return error(405, "/sandbox/faults takes GET, POST or DELETE");
}

Sandbox::Sandbox(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// A std::thread destroyed while still joinable ends the process, so the serving thread must be
// joined first.
Sandbox::~Sandbox() { Stop(); }

// A failure up to and including the bind leaves started false, so a later Stop does nothing and
// writes no state file.
Result<void> Sandbox::Start() {
  Impl& s = *impl_;
  if (s.started) return Fail("the sandbox is already started");
  if (s.stopping) return Fail("a stopped sandbox does not start again; make a new one");
  if (auto loaded = s.platform.Load(); !loaded) return Fail(loaded.error());
  // A peer that goes away mid-reply must fail that write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The HTTP library takes ownership of the queue and deletes it when listening ends.
  s.server.new_task_queue = [&s] { return new CountingQueue(s.options.threads, s.connections); };
  const auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    s.Handle(req, res);
  };
  // One handler takes every path, which leaves the choice between 404 and 405 to Route. The
  // library passes HEAD requests to the Get handlers as well.
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Patch(".*", handler);
  // Failures the HTTP library answers by itself (an oversized or malformed request) get an
  // envelope too; replies of ours already carry a Content-Type.
  s.server.set_error_handler(httplib::Server::HandlerWithResponse([&s](const httplib::Request& req,
                                                                       httplib::Response& res) {
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    // These requests did not reach Handle, so they are counted here.
    s.Count(req.path);
    Reply reply;
    switch (res.status) {
      case 413:
        reply = ErrorReply(
            kCodePayloadTooLarge,
            fmt::format("the request body is larger than {} bytes", s.options.max_upload_bytes),
            413);
        break;
      case 404:
      case 405:
        reply =
            ErrorReply(kCodeNotFound, fmt::format("no such endpoint: {} {}", req.method, req.path),
                       res.status);
        break;
      default:
        reply = ErrorReply(kCodeBadRequest, fmt::format("malformed HTTP request ({})", res.status),
                           res.status);
    }
    // Just the envelope's body is used; the status the library chose is already on the response.
    res.set_content(Envelope(reply).body, kJsonType);
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(Envelope(ErrorReply(kCodeInternal, "internal error", 500)).body, kJsonType);
      });
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // sandbox share a fixed port and take half of its connections.
  s.server.set_socket_options([&s](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Kept for the second listen call below, which needs the descriptor itself.
    s.listening = sock;
  });
  s.server.set_payload_max_length(s.options.max_upload_bytes);
  // The library's default is far lower and would close a busy client's connection after a few
  // requests.
  s.server.set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes; without this the body waits for a delayed ACK.
  s.server.set_tcp_nodelay(true);

  if (s.options.port == 0) {
    s.port = s.server.bind_to_any_port(kHost);
  } else {
    // Turned into -1 on failure, as bind_to_any_port reports it, so that one test below covers
    // both cases.
    s.port = s.server.bind_to_port(kHost, s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) {
    return Fail(fmt::format("cannot listen on {}:{}", kHost, s.options.port));
  }
  // The HTTP library listens with a queue of 5: a burst of new connections (a server under test
  // growing its pool under load) overflowed it, and a connection whose handshake the kernel then
  // dropped waited out its caller's whole time limit with no answer. Listening again takes the
  // system's largest queue.
  if (s.listening >= 0) (void)::listen(s.listening, SOMAXCONN);
  // base_url reads the port, so this must follow the bind, and it comes before the thread can
  // serve a request.
  s.platform.SetBaseUrl(base_url());
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.listen_returned = true;
  });
  // Set before the wait, because Stop returns at once when this is false and the failure path
  // below needs it to join the thread.
  s.started = true;
  while (!s.server.is_running() && !s.listen_returned) std::this_thread::yield();
  if (!s.server.is_running()) {
    Stop();
    return Fail(fmt::format("the server on {}:{} stopped at once", kHost, s.port));
  }
  return {};
}

void Sandbox::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  // Cleared first, so a second call, such as the destructor's after an explicit Stop, returns
  // above.
  s.started = false;
  {
    // Without the lock, a worker that had just checked the flag but was not yet asleep could miss
    // the wake-up and sit out its whole delay.
    const std::lock_guard lock(s.stop_mutex);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  // Stopped before the connections are shut down, so that workers woken by the shutdown find the
  // server stopping and no new connections are taken on.
  s.server.stop();
  ShutdownConnections(s.port);
  // Listening returns after the library has joined its workers, so no request can change the state
  // while it is being saved.
  if (s.thread.joinable()) s.thread.join();
  if (auto saved = s.platform.Save(); !saved) {
    // Stop returns nothing, so a failed save can just be reported here.
    std::fprintf(stderr, "tarnwell-sandbox: %s\n", saved.error().text.c_str());
  }
}

int Sandbox::port() const { return impl_->port; }

std::string Sandbox::base_url() const { return fmt::format("http://{}:{}", kHost, impl_->port); }

Stats Sandbox::stats() const { return impl_->Snapshot(); }

void Sandbox::SetFault(std::string path, Fault fault) {
  impl_->faults.Set(std::move(path), std::move(fault));
}

void Sandbox::ClearFaults() { impl_->faults.Clear(); }

// The reference is valid for as long as the Sandbox lives.
Platform& Sandbox::platform() { return impl_->platform; }

}  // namespace tarnwell::sandbox
