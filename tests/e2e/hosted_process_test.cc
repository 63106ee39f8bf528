// The hosted mode in the real binary over real sockets, against the sandbox: keys, Host and
// Origin, both kinds of era, event streams, cancellation by a closed stream, reloading the
// tenants on SIGHUP and draining on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosted/tenants.h"
#include "support/child_process.h"
#include "support/target.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace tarnwell {
namespace {

using testing::BaseEnv;
using testing::ChildProcess;

// One HTTP/1.1 connection to the server, read as it comes: a response's head, then its body by
// its length or its chunks.
class Connection {
 public:
  // A failed connect is not reported here but kept for connected(). Send then returns false on the
  // unconnected socket, so a test that skips the check still gets an answer of status 0.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{20, 0};  // nothing hangs: a read that gets nothing for 20 s fails
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // May be called more than once: the descriptor is set to -1 after closing, so the destructor
  // does not close a number that may by then belong to another socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all the bytes, however many calls it takes, which matters for the body of 4 MiB.
  // MSG_NOSIGNAL turns a connection closed by the server into a false return; without it SIGPIPE
  // would end the test program.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Status 0 stands for no answer. Lower-case names let the tests look a header up whatever case
  // the server wrote it in.
  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // The next response's status line and headers; status 0 when none came.
  Head ReadHead() {
    // Has to come before any read of the body, since it sets how the body is framed. On one
    // connection the previous body must have been read to its end, or its rest would be taken for
    // this head.
    Head head;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return head;
    }
    const std::string text = buffer_.substr(0, end);
    // The blank line goes with the head. What was received after it stays in the buffer as the
    // start of the body.
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and a space position 8, so the code
    // is the three characters from 9.
    head.status = std::stoi(text.substr(9, 3));
    std::size_t line = text.find("\r\n");
    // Each round starts at the CRLF before a field. The blank line was cut off, so the last field
    // has no CRLF after it: next is then npos, the field runs to the end of the text and the loop
    // stops.
    while (line != std::string::npos) {
      const std::size_t next = text.find("\r\n", line + 2);
      const std::string field = text.substr(line + 2, next == std::string::npos ? next : next - line - 2);
      const std::size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and the one space expected after it: in "Content-Length: 5" the colon is
      // at 14 and the value starts at 16.
      head.headers[name] = field.substr(colon + 2);
      line = next;
    }
    // The lookup adds an empty entry when the header is absent, so a count of this name in the
    // returned map says nothing about the response.
    chunked_ = head.headers["transfer-encoding"] == "chunked";
    // A response with neither chunks nor a length counts as one with an empty body, which is what
    // a 202 needs: ReadPart then returns "" without waiting for bytes.
    length_ = chunked_ ? 0 : std::stoul(head.headers.count("content-length") != 0U
                                            ? head.headers["content-length"]
                                            : std::string("0"));
    return head;
  }
  // The body of a response whose head was read, to its end; nothing when the connection ended
  // first.
  std::optional<std::string> ReadBody() {
    // Joins parts until the empty one that marks the end. On an event stream that stays open this
    // does not return, so those are read with ReadUntil.
    std::string body;
    while (true) {
      auto part = ReadPart();
      if (!part) return std::nullopt;
      if (part->empty()) return body;
      body += *part;
    }
  }
  // The next part of the body (a chunk, or the body of a known length); empty at its end.
  std::optional<std::string> ReadPart() {
    // A body of known length is one part. Its length is set to 0 afterwards, so the next call
    // returns the empty part that ends ReadBody: "ok\n" of length 3 gives "ok\n" and then "".
    if (!chunked_) {
      while (buffer_.size() < length_) {
        if (!Fill()) return std::nullopt;
      }
      std::string body = buffer_.substr(0, length_);
      buffer_.erase(0, length_);
      length_ = 0;
      return body;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    // A chunk is its size in hexadecimal, CRLF, the data, CRLF. For "5\r\nhello\r\n" end is 1 and
    // size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there; the data starts at 3 and all 10 are
    // erased. The closing "0\r\n\r\n" gives the empty part.
    const std::size_t size = std::stoul(buffer_.substr(0, end), nullptr, 16);
    while (buffer_.size() < end + 2 + size + 2) {
      if (!Fill()) return std::nullopt;
    }
    std::string chunk = buffer_.substr(end + 2, size);
    buffer_.erase(0, end + 2 + size + 2);
    return chunk;
  }
  // Reads event-stream parts until one holds `text`: the parts read, up to it; nothing when the
  // stream ended first.
  std::optional<std::string> ReadUntil(std::string_view text) {
    // The search covers everything read so far, so a text split between two chunks is found as
    // well. The result holds the whole of the last part, and later events wait in the buffer for
    // the next read.
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto part = ReadPart();
      if (!part || part->empty()) return std::nullopt;
      seen += *part;
    }
    return seen;
  }

 private:
  // Adds whatever has arrived to the buffer. It returns false when the server closed the
  // connection, on an error and when the receive timeout ran out; the readers treat the three
  // alike. The timeout is per receive, so a stream with keep-alives can be read for longer than 20
  // s.
  bool Fill() {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received and not yet handed out. They outlive a call because one receive may bring the
  // end of one part and the start of the next.
  std::string buffer_;
  // How the current body is framed, set by ReadHead: by chunks, or by length_, the bytes of it
  // still to be returned.
  bool chunked_ = false;
  std::size_t length_ = 0;
};

constexpr std::string_view kKeyA = "team-a-key-Wombat-31";
// Unknown to the server at its start: the tests that need a second tenant add it to the file and
// reload.
constexpr std::string_view kKeyB = "team-b-key-Quokka-77";
constexpr std::string_view kCacheKey = "hosted-e2e-key-0123456789abcdefX";  // 32 bytes

// One entry of the tenants file. The key goes in as its digest, so the file does not contain the
// key the test sends.
std::string TenantJson(std::string_view id, std::string_view key, const std::string& platform) {
  return "{\"id\":\"" + std::string(id) + "\",\"key_sha256\":\"" +
         hosted::HexOf(hosted::DigestOf(key)) +
         "\",\"app_id\":\"sandbox-app\",\"app_secret\":\"sandbox-secret\",\"platform\":\"" +
         platform + "\"}";
}

// An initialize of the handshake era, which opens a session. It needs no session header, so it
// also serves as the plain request of the tests about keys, hosts and reloading.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"e2e","version":"1"}}})";

// The _meta of a stateless request.
constexpr std::string_view kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// An answer read whole. Status 0 means that the request could not be sent or no head came back.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A hosted server on a free port, with the tenant team-a, against its own sandbox.
class HostedServer {
 public:
  // Runs the sandbox, writes the tenants file and starts the server, in that order, since the file
  // contains the sandbox's URL. job_seconds is how long a task of the sandbox takes. A server that
  // never reports its address leaves port_ at 0, which the tests check before anything else.
  explicit HostedServer(int job_seconds = 60, const std::map<std::string, std::string>& extra = {})
      : sandbox_({TARNWELL_SANDBOX_BINARY, "--port", "0", "--job-seconds",
                  std::to_string(job_seconds)},
                 BaseEnv()) {
    // A cross-built server has no hosted mode: its tests skip, and nothing waits for it.
    if (testing::TargetIsAnotherBuild()) return;
    platform_ = sandbox_.ReadLine().value_or("");
    WriteTenants({TenantJson("team-a", kKeyA, platform_)});
    auto env = BaseEnv();
    env["TOKEN_CACHE_KEY"] = std::string(kCacheKey);
    env["TARNWELL_TENANTS"] = tenants_path_;
    env["SOURCE_DIR"] = dir_.path();
    // Keep-alives every second, far inside the 20 s a Connection waits, so a test can wait for one
    // on a quiet stream.
    env["TARNWELL_KEEPALIVE_SECONDS"] = "1";
    // Applied last, so a test's own settings win over the ones above.
    for (const auto& [name, value] : extra) env[name] = value;
    server_ = std::make_unique<ChildProcess>(testing::ServerCommand({"--http", "0"}), env);
    if (!server_->WaitForStderr("listening on http://127.0.0.1:")) return;
    // The line is whole once the port's digits are followed by the line feed.
    server_->WaitForStderr("\n");
    const std::string log = server_->Stderr();
    // 30 is the length of the text searched for, which puts the position on the port's first
    // digit; the number runs from there to the line feed.
    const std::size_t at = log.find("listening on http://127.0.0.1:") + 30;
    port_ = std::stoi(log.substr(at, log.find('\n', at) - at));
  }

  [[nodiscard]] int port() const { return port_; }
  // There is no process when the target is another build, since the constructor returns before
  // starting one. Callers have to rule that case out first.
  [[nodiscard]] ChildProcess& process() { return *server_; }
  [[nodiscard]] const std::string& platform() const { return platform_; }

  // Replaces the whole file; each string is one entry as JSON text. The new file is written beside
  // the old one and renamed over it, so a server that reloads at any moment reads either the old
  // list or the new one, not a half-written one.
  void WriteTenants(const std::vector<std::string>& tenants) {
    std::string text = "{\"tenants\":[";
    // A comma goes before every entry but the first: two entries give "a,b", one gives "a".
    for (std::size_t i = 0; i < tenants.size(); ++i) text += (i > 0 ? "," : "") + tenants[i];
    text += "]}";
    const std::string staged = tenants_path_ + ".new";
    std::ofstream(staged) << text;
    ::chmod(staged.c_str(), 0600);
    ::rename(staged.c_str(), tenants_path_.c_str());
  }

  // A request's bytes: `headers` are whole lines with their CRLF.
  [[nodiscard]] std::string Request(std::string_view method, std::string_view body,
                                    std::string_view headers) const {
    // The caller's lines are put in right after Host, so they must end in CRLF or the next header
    // would run on in the same line.
    std::string request = std::string(method) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) + "\r\n" + std::string(headers);
    // A POST states its length even when the body is empty; a GET or DELETE without a body has no
    // content headers.
    if (!body.empty() || method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    return request + "\r\n" + std::string(body);
  }

  // One request on a connection of its own, answered whole.
  Response Call(std::string_view method, std::string_view body, std::string_view headers) const {
    Connection connection(port_);
    return On(connection, method, body, headers);
  }
  // Reads the answer to its end before returning, which is what lets the next request use the same
  // connection. It suits answers that end, not a stream left open.
  Response On(Connection& connection, std::string_view method, std::string_view body,
              std::string_view headers) const {
    Response response;
    if (!connection.Send(Request(method, body, headers))) return response;
    Connection::Head head = connection.ReadHead();
    response.status = head.status;
    response.headers = std::move(head.headers);
    // A body that broke off gets a text of its own, so it cannot pass for an empty one.
    response.body = connection.ReadBody().value_or("<cut off>");
    return response;
  }

  // A 2025-11-25 session of team-a: its id.
  std::string Initialize() const {
    // The later requests of a session send this id back. Without one the result is "", which
    // callers check before going on.
    const Response response = Call("POST", kInitialize, Auth(kKeyA));
    EXPECT_EQ(response.status, 200) << response.body;
    const auto found = response.headers.find("mcp-session-id");
    return found == response.headers.end() ? "" : found->second;
  }

  static std::string Auth(std::string_view key) {
    return "Authorization: Bearer " + std::string(key) + "\r\n";
  }

 private:
  // The order matters twice: the file's path is made from the folder above it, and on destruction
  // the server goes before the sandbox and the folder it uses.
  testing::TempDir dir_;
  std::string tenants_path_ = dir_.File("tenants.json");
  ChildProcess sandbox_;
  std::string platform_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

// Text that is no JSON gives null. The tests can then print the body they got where a parse error
// would have thrown.
boost::json::value Json(std::string_view text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  return error ? boost::json::value() : value;
}

// The text of a tool result's content, as JSON.
boost::json::value EnvelopeOf(const boost::json::value& reply) {
  // A reply without a result, such as a JSON-RPC error, gives null. With one, the tool's answer is
  // JSON inside a string, so it is parsed a second time: the reply first, then the text of its
  // first content item.
  const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
  if (result == nullptr) return {};
  return Json(result->at("content").at(0).at("text").as_string());
}

std::string SessionHeaders(std::string_view session) {
  // Headers for a request within a session of team-a. The protocol version is the one kInitialize
  // asked for, and Accept allows both forms of answer, one JSON body or an event stream.
  return HostedServer::Auth(kKeyA) + "Mcp-Session-Id: " + std::string(session) +
         "\r\nMCP-Protocol-Version: 2025-11-25\r\nAccept: application/json, text/event-stream\r\n";
}

std::string StatelessHeaders(std::string_view method, std::string_view name = {}) {
  // Headers for a stateless request of team-a. The method repeats the body's, since the server
  // compares the two; the name is for tools/call and is left out for methods that have none.
  std::string headers = HostedServer::Auth(kKeyA) +
                        "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) +
                        "\r\nAccept: application/json, text/event-stream\r\n";
  if (!name.empty()) headers += "Mcp-Name: " + std::string(name) + "\r\n";
  return headers;
}

// Each test constructs this anew, so it has its own server and sandbox and the counters under
// /metrics start from zero. The exact figures the tests expect depend on that.
class HostedProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the port check: with another build no process was started, and the message of
    // that check would dereference a null pointer.
    if (testing::TargetIsAnotherBuild()) GTEST_SKIP() << "the hosted mode is this build's own server's";
    ASSERT_NE(server_.port(), 0) << server_.process().Stderr();
  }
  void TearDown() override {
    // TearDown runs after a skip as well, when there is no process whose log could be read.
    if (testing::TargetIsAnotherBuild()) return;
    // No key, secret or token reaches the log.
    const std::string log = server_.process().Stderr();
    EXPECT_EQ(log.find(kKeyA), std::string::npos) << log;
    EXPECT_EQ(log.find("sandbox-secret"), std::string::npos) << log;
  }

  // A speech task of the sandbox, which takes a minute: its id.
  std::string SpeechTask(std::string_view session) {
    // Only the creation is waited for, not the minute of the task, which leaves time to watch or
    // cancel a wait for it. An answer without an envelope fails the test and gives "".
    const Response created = server_.Call(
        "POST",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_audio_task","arguments":{"audio_man":"cv_xiaoyun","speed":1,"text":{"text":"Hello."}}}})",
        SessionHeaders(session));
    const boost::json::value envelope = EnvelopeOf(Json(created.body));
    EXPECT_TRUE(envelope.is_object()) << created.body;
    return envelope.is_object() ? std::string(envelope.at("data").at("task_id").as_string()) : "";
  }
  static std::string WaitLine(int id, std::string_view task) {
    // The id is that of the JSON-RPC request, the other one the task's. The progress token is what
    // gets the call an event stream for an answer. The timeout of 120 s is twice the sandbox's 60
    // s, so the task finishes before the wait gives up.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"wait_for_task","arguments":{"kind":"audio_task","id":")" +
           std::string(task) + R"(","timeout_seconds":120}}})";
  }

  HostedServer server_;
};

TEST_F(HostedProcess, RefusesMissingKeysOtherHostsAndOrigins) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // The unknown key is the right one without its last character, so a comparison that accepts a
  // prefix would show. The other refusals carry the right key wherever they expect 403: what
  // refuses them is the host or the origin.
  const std::vector<Case> cases = {
      {"no key", "", 401},
      {"unknown key", HostedServer::Auth("team-a-key-Wombat-3"), 401},
      {"other scheme", "Authorization: Basic " + std::string(kKeyA) + "\r\n", 401},
      {"rebound host", HostedServer::Auth(kKeyA) + "Host: evil.example:" +
                           std::to_string(server_.port()) + "\r\n", 403},
      {"other origin", HostedServer::Auth(kKeyA) + "Origin: http://evil.example\r\n", 403},
      {"null origin", HostedServer::Auth(kKeyA) + "Origin: null\r\n", 403},
      {"own origin", HostedServer::Auth(kKeyA) + "Origin: http://" + host + "\r\n", 200},
      {"localhost origin", HostedServer::Auth(kKeyA) + "Origin: http://localhost:" +
                               std::to_string(server_.port()) + "\r\n", 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string request = server_.Request("POST", kInitialize, row.headers);
    // Request has written a Host line already, and a second one would make the request malformed,
    // which is a different case.
    if (row.headers.find("Host: ") != std::string::npos) {
      // The case's Host takes the place of the right one.
      const std::size_t own = request.find("Host: 127.0.0.1");
      // Removes the line with its CRLF: with a port of five digits, 21 characters and 2 more, 23
      // in all.
      request.erase(own, request.find("\r\n", own) + 2 - own);
    }
    Connection connection(server_.port());
    ASSERT_TRUE(connection.Send(request));
    Connection::Head head = connection.ReadHead();
    EXPECT_EQ(head.status, row.status);
    const std::optional<std::string> body = connection.ReadBody();
    ASSERT_TRUE(body.has_value());
    if (row.status == 401) {
      // This server starts without TARNWELL_PUBLIC_URL, and its challenge names a realm, not the
      // metadata document the sign-in tests expect.
      EXPECT_EQ(head.headers["www-authenticate"], "Bearer realm=\"tarnwell-api-mcp\"");
    }
    // A refusal must come before the request is handled: no session id is handed out and nothing
    // of an initialize result appears in the body.
    if (row.status != 200) {
      EXPECT_EQ(head.headers.count("mcp-session-id"), 0U);
      EXPECT_EQ(body->find("protocolVersion"), std::string::npos) << *body;
    }
  }
}

TEST_F(HostedProcess, RefusesOversizedRequestsAndServesItsFigures) {
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    int status;
  };
  // The body is 4,194,305 bytes, one past the limit; the padding of 9,000 is past the 8,192
  // allowed for headers. The batch wraps a request that is valid alone, so the array is the one
  // thing wrong with it.
  const std::vector<Case> cases = {
      {"body past 4 MiB", std::string(4 * 1024 * 1024 + 1, ' '), HostedServer::Auth(kKeyA), 413},
      {"headers past 8 KiB", std::string(kInitialize),
       HostedServer::Auth(kKeyA) + "X-Padding: " + std::string(9000, 'p') + "\r\n", 431},
      {"not JSON", "{", HostedServer::Auth(kKeyA), 400},
      {"a batch", "[" + std::string(kInitialize) + "]", HostedServer::Auth(kKeyA), 400},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(server_.Call("POST", row.body, row.headers).status, row.status);
  }
  // The figures and the health need no key; the figures name no key.
  const auto get = [this](std::string_view path) {
    // Sends a Host that /mcp would not be asked under, and no key: these pages have to answer all
    // the same, as a probe may reach them by another name.
    Connection connection(server_.port());
    EXPECT_TRUE(connection.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response response;
    response.status = connection.ReadHead().status;
    response.body = connection.ReadBody().value_or("");
    return response;
  };
  EXPECT_EQ(get("/healthz").body, "ok\n");
  EXPECT_EQ(get("/readyz").status, 200);
  const Response figures = get("/metrics");
  EXPECT_EQ(figures.status, 200);
  // One request above was refused with 413, and this server has served nobody else: the figure is
  // exactly 1, and it shows that refused requests are counted too.
  EXPECT_NE(figures.body.find("tarnwell_http_requests_total{method=\"POST\",status=\"413\"} 1"),
            std::string::npos)
      << figures.body;
  EXPECT_NE(figures.body.find("tarnwell_http_request_duration_seconds_bucket{le=\"+Inf\"}"),
            std::string::npos);
  // Looks for the key's digest, the form in which the tenants file names it.
  EXPECT_EQ(figures.body.find(hosted::HexOf(hosted::DigestOf(kKeyA))), std::string::npos);
  EXPECT_EQ(get("/elsewhere").status, 404);
}

TEST_F(HostedProcess, ServesASessionOfTheHandshakeEra) {
  const std::string session = server_.Initialize();
  ASSERT_FALSE(session.empty());
  // Requests of the session, one after another on one kept-alive connection.
  Connection connection(server_.port());
  // A notification has no id and so gets no JSON-RPC answer: 202 and an empty body. Its body must
  // still be framed properly for the next request on this connection to be read.
  Response notified = server_.On(connection, "POST",
                                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 SessionHeaders(session));
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
  const Response listed = server_.On(
      connection, "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      SessionHeaders(session));
  EXPECT_EQ(listed.status, 200);
  // Without a progress token the answer is one JSON body, not an event stream.
  EXPECT_EQ(listed.headers.at("content-type"), "application/json");
  const boost::json::value tools = Json(listed.body);
  ASSERT_TRUE(tools.is_object()) << listed.body;
  // The session's era: tools carry output schemas and their task support.
  EXPECT_NE(listed.body.find("\"name\":\"get_user_duration\""), std::string::npos);
  EXPECT_NE(listed.body.find("\"taskSupport\":\"optional\""), std::string::npos);
  // The files folder is the server's, shared by every tenant: no tool reaches it.
  EXPECT_NE(listed.body.find("\"name\":\"wait_for_task\""), std::string::npos);
  EXPECT_EQ(listed.body.find("\"name\":\"upload_file\""), std::string::npos);
  EXPECT_EQ(listed.body.find("\"name\":\"download_result\""), std::string::npos);
  const Response called = server_.On(
      connection, "POST",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_user_duration","arguments":{}}})",
      SessionHeaders(session));
  EXPECT_EQ(called.status, 200);
  const boost::json::value reply = Json(called.body);
  EXPECT_EQ(EnvelopeOf(reply).at("code"), 0) << called.body;
  EXPECT_TRUE(reply.at("result").as_object().contains("structuredContent")) << called.body;

  // A session id that is missing, forged, altered or another tenant's.
  server_.WriteTenants({TenantJson("team-a", kKeyA, server_.platform()),
                        TenantJson("team-b", kKeyB, server_.platform())});
  // The signal returns at once. Until the log line appears the second key is still unknown, and
  // its row below would get 401, not the 404 it expects.
  server_.process().Signal(SIGHUP);
  ASSERT_TRUE(server_.process().WaitForStderr("tenants reloaded"));
  std::string altered = session;
  // Puts an A at position 5, or a B where an A stood already, so the altered id differs from the
  // real one in every run.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  const std::string ping = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // A missing id is a bad request, while an id that does not hold for this tenant is 404, as if
  // there were no such session. Among versions, one of the handshake era is accepted even if it is
  // not the one agreed on; an unknown one and the stateless one are 400.
  const std::vector<Case> cases = {
      {"none", HostedServer::Auth(kKeyA), 400},
      {"forged", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: forged-session\r\n", 404},
      {"altered", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: " + altered + "\r\n", 404},
      {"another tenant's", HostedServer::Auth(kKeyB) + "Mcp-Session-Id: " + session + "\r\n", 404},
      {"an unknown version", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: " + session +
                                 "\r\nMCP-Protocol-Version: 2025-01-01\r\n", 400},
      {"the stateless version", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: " + session +
                                    "\r\nMCP-Protocol-Version: 2026-07-28\r\n", 400},
      {"another handshake version", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: " + session +
                                        "\r\nMCP-Protocol-Version: 2025-03-26\r\n", 200},
      {"its own", SessionHeaders(session), 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Response response = server_.Call("POST", ping, row.headers);
    EXPECT_EQ(response.status, row.status) << response.body;
    if (row.status == 200) {
      // An empty object is the whole result of a ping.
      EXPECT_EQ(Json(response.body).at("result"), boost::json::object());
    }
  }

  // GET opens a stream that carries keep-alives; DELETE ends nothing, since nothing is kept.
  Connection listening(server_.port());
  ASSERT_TRUE(listening.Send(server_.Request("GET", "", SessionHeaders(session))));
  Connection::Head head = listening.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  // Tells a proxy that buffers answers to pass the events on as they come.
  EXPECT_EQ(head.headers["x-accel-buffering"], "no");
  EXPECT_EQ(head.headers["cache-control"], "no-cache");
  EXPECT_TRUE(listening.ReadUntil(": keep-alive").has_value());
  // The id is checked before a stream is opened, so a listener with an unknown one gets 404 and no
  // stream.
  EXPECT_EQ(server_.Call("GET", "", HostedServer::Auth(kKeyA) + "Mcp-Session-Id: x\r\n").status,
            404);
  EXPECT_EQ(server_.Call("DELETE", "", SessionHeaders(session)).status, 405);
}

TEST_F(HostedProcess, ServesTheStatelessEraRequestByRequest) {
  const std::string call =
      std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_user_duration","arguments":{},)") +
      std::string(kStatelessMeta) + "}}";
  const Response called = server_.Call("POST", call, StatelessHeaders("tools/call", "get_user_duration"));
  EXPECT_EQ(called.status, 200) << called.body;
  // Nothing ties this request to a later one: no initialize came before it and no session id comes
  // back.
  EXPECT_EQ(called.headers.count("mcp-session-id"), 0U);
  const boost::json::value reply = Json(called.body);
  EXPECT_EQ(reply.at("result").at("resultType"), "complete") << called.body;
  EXPECT_EQ(EnvelopeOf(reply).at("code"), 0) << called.body;
  // The name may come encoded.
  EXPECT_EQ(server_.Call("POST", call,
                         StatelessHeaders("tools/call", "=?base64?Z2V0X3VzZXJfZHVyYXRpb24=?="))
                .status,
            200);

  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    int status;
    int code;  // the JSON-RPC error's
  };
  // The header and the body agree on this method, so the refusal comes from the method itself and
  // not from a mismatch.
  const std::string unknown = std::string(R"({"jsonrpc":"2.0","id":6,"method":"nothing/here","params":{)") +
                              std::string(kStatelessMeta) + "}}";
  // The first four rows send the same valid body and vary its headers: one that differs or is
  // missing is 400. The last is 404 with -32601, JSON-RPC's code for an unknown method.
  const std::vector<Case> cases = {
      {"other name", call, StatelessHeaders("tools/call", "video_list"), 400, -32020},
      {"no name", call, StatelessHeaders("tools/call"), 400, -32020},
      {"other method", call, StatelessHeaders("tools/list", "get_user_duration"), 400, -32020},
      {"no version header",
       call, HostedServer::Auth(kKeyA) + "Mcp-Method: tools/call\r\nMcp-Name: get_user_duration\r\n",
       400, -32020},
      {"unknown method", unknown, StatelessHeaders("nothing/here"), 404, -32601},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Response response = server_.Call("POST", row.body, row.headers);
    EXPECT_EQ(response.status, row.status) << response.body;
    EXPECT_EQ(Json(response.body).at("error").at("code"), row.code) << response.body;
  }
  // Without sessions there is no stream to reopen and nothing to end, so both methods are refused
  // as such.
  EXPECT_EQ(server_.Call("GET", "", StatelessHeaders("")).status, 405);
  EXPECT_EQ(server_.Call("DELETE", "", StatelessHeaders("")).status, 405);

  // A subscription holds its stream open: the acknowledgment, then keep-alives.
  Connection listening(server_.port());
  ASSERT_TRUE(listening.Send(server_.Request(
      "POST",
      std::string(R"({"jsonrpc":"2.0","id":7,"method":"subscriptions/listen","params":{"notifications":{},)") +
          std::string(kStatelessMeta) + "}}",
      StatelessHeaders("subscriptions/listen"))));
  Connection::Head head = listening.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  // The text returned is everything up to the first keep-alive, so finding the acknowledgment in
  // it also shows that it did not come later.
  const std::optional<std::string> events = listening.ReadUntil(": keep-alive");
  ASSERT_TRUE(events.has_value());
  EXPECT_NE(events->find("notifications/subscriptions/acknowledged"), std::string::npos) << *events;
}

TEST_F(HostedProcess, CountsItsPlatformExchangesAndTokenRequests) {
  const std::string call =
      std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_user_duration","arguments":{},)") +
      std::string(kStatelessMeta) + "}}";
  const auto ask = [&] {
    return server_.Call("POST", call, StatelessHeaders("tools/call", "get_user_duration"));
  };
  // The first call has to fetch a platform token, and the second uses the one kept: two calls, one
  // token request.
  EXPECT_EQ(ask().status, 200);
  EXPECT_EQ(ask().status, 200);
  // The platform's next answer is a 500 that says no more.
  const std::string platform = server_.platform();
  // The port is what follows the last colon of the sandbox's URL. The fault is set on the sandbox
  // directly, so this exchange does not enter the server's figures.
  Connection sandbox(std::stoi(platform.substr(platform.rfind(':') + 1)));
  // Matches any path and holds for one request, so it meets the call that follows and nothing
  // after it.
  const std::string fault = R"({"path":"*","status":500,"body":"busy","times":1})";
  ASSERT_TRUE(sandbox.Send("POST /sandbox/faults HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(fault.size()) + "\r\n\r\n" + fault));
  ASSERT_EQ(sandbox.ReadHead().status, 200);
  const Response failed = ask();
  // The platform's failure is a failed tool call, not a failed HTTP exchange: 200 outside, isError
  // inside.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Json(failed.body).at("result").at("isError"), true) << failed.body;

  Connection connection(server_.port());
  ASSERT_TRUE(connection.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(connection.ReadHead().status, 200);
  // The token request and two calls make 3 answers of 2xx, the failed call 1 of 5xx, and the
  // durations count all 4. A retry of the failed call would raise these numbers. The line feed
  // after each keeps 3 from matching 30.
  const std::string figures = connection.ReadBody().value_or("");
  // One token request, then three calls, the last answered 500.
  for (const char* line : {"tarnwell_platform_requests_total{outcome=\"2xx\"} 3\n",
                           "tarnwell_platform_requests_total{outcome=\"5xx\"} 1\n",
                           "tarnwell_platform_request_duration_seconds_count 4\n",
                           "tarnwell_platform_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
                           "tarnwell_token_requests_total 1\n"}) {
    EXPECT_NE(figures.find(line), std::string::npos) << line << " not in\n" << figures;
  }
}

TEST_F(HostedProcess, StreamsProgressAndAClosedStreamCancelsTheCall) {
  const std::string session = server_.Initialize();
  const std::string task = SpeechTask(session);
  ASSERT_FALSE(task.empty());
  Connection stream(server_.port());
  ASSERT_TRUE(stream.Send(server_.Request("POST", WaitLine(8, task), SessionHeaders(session))));
  Connection::Head head = stream.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  EXPECT_EQ(head.headers["x-accel-buffering"], "no");
  const std::optional<std::string> progress = stream.ReadUntil("notifications/progress");
  ASSERT_TRUE(progress.has_value());
  // An event is its type, then the JSON on one data line, with a bare line feed between them.
  EXPECT_NE(progress->find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\""),
            std::string::npos)
      << *progress;
  // The token of the request comes back in its progress, which is how a client tells which call it
  // belongs to.
  EXPECT_NE(progress->find("\"progressToken\":7"), std::string::npos) << *progress;
  // The wait would last a minute; closing its stream ends it, and its log line comes then.
  stream.Close();
  // 499 is the status logged for a call that was cancelled before its answer. The task still runs
  // in the sandbox, so this line cannot come from a wait that finished.
  EXPECT_TRUE(server_.process().WaitForStderr("rpc=\"tools/call\" status=\"499\""))
      << server_.process().Stderr();
}

TEST_F(HostedProcess, ACancellationOfTheSessionEndsItsCall) {
  const std::string session = server_.Initialize();
  const std::string task = SpeechTask(session);
  ASSERT_FALSE(task.empty());
  // A wait without a progress token is answered as JSON, so no stream of its own can be closed.
  std::string wait = WaitLine(10, task);
  // Has to match the text WaitLine writes, character for character: if it is not found, erase
  // throws at the position npos.
  constexpr std::string_view kProgress = R"("_meta":{"progressToken":7},)";
  wait.erase(wait.find(kProgress), kProgress.size());
  Connection waiting(server_.port());
  ASSERT_TRUE(waiting.Send(server_.Request("POST", wait, SessionHeaders(session))));
  // Once the wait is in flight (a cancellation before finds nothing), the cancellation ends it.
  const auto in_flight = [this] {
    // Asks on a new connection, since the one that waits is busy with its call. The request for
    // the figures is not itself counted as a call in flight, so the wait alone makes the figure 1.
    Connection connection(server_.port());
    connection.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)connection.ReadHead();
    return connection.ReadBody().value_or("").find("tarnwell_calls_in_flight 1\n") !=
           std::string::npos;
  };
  while (!in_flight()) {
  }
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":10}})";
  // Comes on another connection than the wait: the session and the request id 10, the one given to
  // WaitLine, are what connect the two. As a notification it gets 202.
  EXPECT_EQ(server_.Call("POST", cancel, SessionHeaders(session)).status, 202);
  EXPECT_TRUE(server_.process().WaitForStderr("rpc=\"tools/call\" status=\"499\""))
      << server_.process().Stderr();
  // It gets no answer.
  EXPECT_EQ(waiting.ReadHead().status, 0);
}

TEST(HostedStop, SigtermLetsTheCallInFlightFinishThenExits) {
  if (testing::TargetIsAnotherBuild()) GTEST_SKIP() << "the hosted mode is this build's own server's";
  // The task takes 2 s: long enough to be running when the signal comes, short enough for the test
  // to see it end.
  HostedServer server(/*job_seconds=*/2, {{"TARNWELL_LOG_JSON", "true"}});
  ASSERT_NE(server.port(), 0);
  const std::string session = server.Initialize();
  const Response created = server.Call(
      "POST",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_audio_task","arguments":{"audio_man":"cv_xiaoyun","speed":1,"text":{"text":"Hello."}}}})",
      SessionHeaders(session));
  const std::string task(EnvelopeOf(Json(created.body)).at("data").at("task_id").as_string());
  Connection stream(server.port());
  ASSERT_TRUE(stream.Send(server.Request(
      "POST",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"wait_for_task","arguments":{"kind":"audio_task","id":")" +
          task + R"(","timeout_seconds":120}}})",
      SessionHeaders(session))));
  ASSERT_EQ(stream.ReadHead().status, 200);
  // The first progress shows that the call is running. A signal sent before that could arrive
  // while the request was still being taken up.
  ASSERT_TRUE(stream.ReadUntil("notifications/progress").has_value());
  server.process().Signal(SIGTERM);
  // The server writes this when it begins to stop; a connection tried earlier might still be
  // accepted.
  ASSERT_TRUE(server.process().WaitForStderr("stopping"));
  // No new connection is taken, and the call in flight ends with its result.
  Connection late(server.port());
  EXPECT_FALSE(late.connected());
  // Matches a result with the id of the wait, so a call answered with an error would not satisfy
  // it.
  const std::optional<std::string> rest = stream.ReadUntil("\"id\":9,\"result\"");
  ASSERT_TRUE(rest.has_value());
  // The status stands in the JSON text inside the result, so its quotes arrive with a backslash.
  EXPECT_NE(rest->find("\\\"status\\\":3"), std::string::npos) << *rest;
  // The input was not closed, so the signal alone ends the process, and it counts as a normal
  // exit.
  EXPECT_EQ(server.process().Wait(), 0);
  // Its log line, as JSON.
  EXPECT_NE(server.process().Stderr().find(
                R"(,"method":"POST","path":"/mcp","rpc":"tools/call","status":200,"tenant":"team-a",)"),
            std::string::npos)
      << server.process().Stderr();
}

// A tenant's calls past its rate are refused with 429 and Retry-After, before they run; its
// other requests are not counted. (Windows are fixed minutes: of three calls made at once, at
// least one falls in the window of the one before it.)
TEST(HostedLimits, CallsPastTheTenantsRateAreRefusedWithRetryAfter) {
  if (testing::TargetIsAnotherBuild()) GTEST_SKIP() << "the hosted mode is this build's own server's";
  HostedServer server(/*job_seconds=*/60, {{"TARNWELL_TENANT_REQUESTS_PER_MINUTE", "1"}});
  ASSERT_NE(server.port(), 0);
  const std::string session = server.Initialize();
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_user_duration","arguments":{}}})";
  // With a rate of 1 this call passes although an initialize came before it, so the handshake used
  // nothing of the allowance.
  const Response first = server.Call("POST", call, SessionHeaders(session));
  EXPECT_EQ(first.status, 200) << first.body;
  int refused = 0;
  for (int i = 0; i < 2; ++i) {
    const Response next = server.Call("POST", call, SessionHeaders(session));
    // If the minute turns between the first and the second call, the second opens a new window and
    // gets 200, and the third is refused: one refusal. Within a single minute both are refused.
    if (next.status == 200) continue;
    ++refused;
    EXPECT_EQ(next.status, 429) << next.body;
    ASSERT_EQ(next.headers.count("retry-after"), 1U);
    // At least a second, since a client told to wait 0 would be back in the same window.
    EXPECT_GE(std::stoi(next.headers.at("retry-after")), 1);
    const boost::json::value reply = Json(next.body);
    // The refusal is a JSON-RPC error with the id of the request, so a client can match it to its
    // call.
    EXPECT_EQ(reply.at("id"), 2) << next.body;
    EXPECT_NE(std::string(reply.at("error").at("message").as_string()).find(
                  "too many requests for this tenant"),
              std::string::npos)
        << next.body;
  }
  EXPECT_GE(refused, 1);
  // A listing is no call: it is served all the same.
  EXPECT_EQ(server.Call("POST", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
                        SessionHeaders(session))
                .status,
            200);
}

TEST_F(HostedProcess, ReloadsTheTenantsOnSighupKeepingConnections) {
  // Connected now and first used before the reload, so its second use shows that the reload did
  // not close it.
  Connection kept(server_.port());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The second key is refused first; its 200 after the reload can then only come from the new
  // file.
  EXPECT_EQ(server_.Call("POST", kInitialize, HostedServer::Auth(kKeyB)).status, 401);
  EXPECT_EQ(server_.On(kept, "POST", kInitialize, HostedServer::Auth(kKeyA)).status, 200);
  server_.WriteTenants({TenantJson("team-a", kKeyA, server_.platform()),
                        TenantJson("team-b", kKeyB, server_.platform())});
  server_.process().Signal(SIGHUP);
  ASSERT_TRUE(server_.process().WaitForStderr("tenants reloaded"));
  EXPECT_EQ(server_.Call("POST", kInitialize, HostedServer::Auth(kKeyB)).status, 200);
  // The connection opened before the reload still serves.
  EXPECT_EQ(server_.On(kept, "POST", kInitialize, HostedServer::Auth(kKeyA)).status, 200);
  // A file that cannot be used leaves the tenants as they were.
  server_.WriteTenants({"{}"});
  server_.process().Signal(SIGHUP);
  ASSERT_TRUE(server_.process().WaitForStderr("tenants not reloaded"));
  // This tenant exists only through the earlier reload, so the list kept is the last good one, not
  // the one from the start.
  EXPECT_EQ(server_.Call("POST", kInitialize, HostedServer::Auth(kKeyB)).status, 200);
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

TEST(HostedStart, RefusesToServeWithoutItsSettingsAndHashesKeys) {
  if (testing::TargetIsAnotherBuild()) GTEST_SKIP() << "the hosted mode is this build's own server's";
  const testing::TempDir dir;
  const std::string tenants = dir.File("tenants.json");
  // A tenants file that can be used, so the rows that name it fail for the cache key and not for
  // the file. The platform in it is not contacted, since no server gets that far.
  std::ofstream(tenants) << "{\"tenants\":[" << TenantJson("a", kKeyA, "http://127.0.0.1:9") << "]}";
  ::chmod(tenants.c_str(), 0600);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  // Each row leaves one thing wrong. The rows with a bad address name no tenants file and still
  // expect the message about the address, so that is checked first. The last row has no arguments:
  // the setting alone selects the hosted mode, and 99999 is past the highest port, 65535.
  const std::vector<Case> cases = {
      {"no cache key", {{"TARNWELL_TENANTS", tenants}}, {"--http", "0"}, "TOKEN_CACHE_KEY must be set"},
      {"the default cache key",
       {{"TARNWELL_TENANTS", tenants}, {"TOKEN_CACHE_KEY", "Wobbly-FernTorchLagoon77"}},
       {"--http", "0"}, "TOKEN_CACHE_KEY must be set"},
      {"no tenants file", {{"TOKEN_CACHE_KEY", std::string(kCacheKey)}}, {"--http", "0"},
       "TARNWELL_TENANTS must name the tenants file"},
      {"a bad address", {{"TOKEN_CACHE_KEY", std::string(kCacheKey)}}, {"--http=host:x"},
       "is not [HOST:]PORT"},
      {"from the setting",
       {{"TOKEN_CACHE_KEY", std::string(kCacheKey)}, {"TARNWELL_HTTP", "99999"}}, {},
       "is not [HOST:]PORT"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto env = BaseEnv();
    env["SOURCE_DIR"] = dir.path();
    for (const auto& [name, value] : row.env) env[name] = value;
    ChildProcess server(testing::ServerCommand(row.args), env);
    // A server that started over stdin by mistake would see its input end and exit, so Wait
    // returns and the wrong status is reported.
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.Stderr().find(row.message), std::string::npos) << server.Stderr();
  }
  ChildProcess hash(testing::ServerCommand({"--hash-key"}), BaseEnv());
  // The key is read from the input as a line, and its line feed is not part of what is hashed: the
  // digest expected below is that of the key alone.
  ASSERT_TRUE(hash.Write(std::string(kKeyA) + "\n"));
  hash.CloseStdin();
  // The output is a member ready for an entry of the tenants file. It comes with the base
  // environment, so hashing needs none of the settings the rows above are refused for.
  EXPECT_EQ(hash.ReadToEnd().value_or(""),
            "\"key_sha256\": \"" + hosted::HexOf(hosted::DigestOf(kKeyA)) + "\"\n");
  EXPECT_EQ(hash.Wait(), 0);
}

}  // namespace
}  // namespace tarnwell
