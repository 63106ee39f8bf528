#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "util/c_handles.h"

namespace tarnwell::testing {
namespace {

using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
using PKey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using X509Cert = CHandle<X509, X509_free>;
using X509Ext = CHandle<X509_EXTENSION, X509_EXTENSION_free>;
using Bio = CHandle<BIO, BIO_free_all>;
using SslContext = CHandle<SSL_CTX, SSL_CTX_free>;
using Ssl = CHandle<SSL, SSL_free>;

// Bytes announced but never sent by a reply that breaks off mid-body.
constexpr std::size_t kMissingBytes = 4096;
// A request head longer than this is refused.
constexpr std::size_t kMaxHead = 64 * 1024;

// Folds ASCII letters alone, whatever the locale: 'A' is 65 and 'a' is 97.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Texts of different length are unequal, so a mere prefix does not match.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

// Looks for a substring, not a list element: "Keep-Alive, Close" contains "close", but so does
// "closed".
bool ContainsFold(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The result points into the caller's text and is valid just as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "%2F" and the like to their bytes; anything else as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    // Both digits must be there and be consumed: "%2F" becomes a slash, while "%2G", where parsing
    // stops after one digit, and a "%2" at the end stay as they are. A plus sign is not turned
    // into a space.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The phrase is for readers, as HTTP clients go by the number; a status not listed gets the word
// "Status".
std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The answer to a request without a route. Serve records the request before it looks for one, so a
// test can still see what was asked.
ScriptedReply NotScripted() {
  return ScriptedReply{.status = 404, .body = R"({"code":404,"msg":"not scripted"})"};
}

// One accepted connection, plain or TLS, read through a buffer.
class Connection {
 public:
  // Owns neither handle: Run closes the descriptor and frees the TLS session. A null `ssl` means a
  // plain connection.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // One line without its line end; false at the end of the stream or past kMaxHead.
  bool ReadLine(std::string& line) {
    for (;;) {
      const auto end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        // A bare line feed is accepted as a line end as well as CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = end + 1;
        return true;
      }
      // The limit is checked between reads of up to 16 KiB, so a line can run somewhat past it
      // before it is refused.
      if (buffer_.size() - start_ > kMaxHead || !Fill()) return false;
    }
  }

  // Appends to `out`, which lets the chunks of one body collect there. When the stream ends too
  // early, `out` is unchanged.
  bool Read(std::size_t size, std::string& out) {
    while (buffer_.size() - start_ < size) {
      if (!Fill()) return false;
    }
    out.append(buffer_, start_, size);
    start_ += size;
    return true;
  }

  // SSL_write takes its length as an int, so TLS data goes out in pieces of at most 1 MiB.
  // MSG_NOSIGNAL turns a dropped plain connection into an error; for TLS, Run blocks SIGPIPE
  // instead.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n =
          ssl_ != nullptr
              ? SSL_write(ssl_, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
              : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        // errno is consulted for plain sockets alone, as OpenSSL reports its failures in its own
        // way.
        if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // Adds at least one byte or returns false, at the end of the stream, on an error or once Stop
  // has shut the socket down. Bytes past the current request stay in the buffer for the next one.
  bool Fill() {
    // The buffer is emptied when all of it has been handed out, so a connection that is kept alive
    // does not pile up old requests.
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
      const ssize_t n = ssl_ != nullptr
                            ? SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()))
                            : ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
      }
      if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  SSL* ssl_;
  std::string buffer_;
  // Bytes before this position have been handed out; it never passes the buffer's size.
  std::size_t start_ = 0;
};

// Run drops the connection without an answer on kClosed and sends a 400 first on kMalformed.
enum class ReadOutcome { kRequest, kClosed, kMalformed };

// Reads one request: request line, header lines, and a body framed by Content-Length or chunked.
ReadOutcome ReadRequest(Connection& connection, RecordedRequest& request, bool& keep_alive) {
  std::string line;
  // Blank lines ahead of the request line are skipped, since some clients send a spare line end
  // after a body.
  do {
    if (!connection.ReadLine(line)) return ReadOutcome::kClosed;
  } while (line.empty());
  // The target is what lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these
  // are at 3 and 10, so it is the six characters from 4 on. A line with fewer than two spaces is
  // refused.
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string::npos || first == last || first == 0) return ReadOutcome::kMalformed;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  const std::string version = line.substr(last + 1);
  if (!version.starts_with("HTTP/1.")) return ReadOutcome::kMalformed;
  const auto query = request.target.find('?');
  // The query is split off before decoding, so an encoded question mark stays part of the path.
  // raw_query is kept just as it was sent.
  request.path = PercentDecode(std::string_view(request.target).substr(0, query));
  if (query != std::string::npos) request.raw_query = request.target.substr(query + 1);

  // Counts the request line and the header lines without their line ends, so that many short lines
  // are limited as well as a single long one.
  std::size_t head_size = line.size();
  for (;;) {
    if (!connection.ReadLine(line)) return ReadOutcome::kClosed;
    if (line.empty()) break;
    head_size += line.size();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || head_size > kMaxHead) {
      return ReadOutcome::kMalformed;
    }
    request.headers.emplace(line.substr(0, colon),
                            std::string(Trim(std::string_view(line).substr(colon + 1))));
  }

  const std::string connection_header = request.Header("Connection");
  // HTTP/1.1 keeps a connection open unless told to close it; HTTP/1.0 closes it unless told to
  // keep it.
  keep_alive = version == "HTTP/1.1" ? !ContainsFold(connection_header, "close")
                                     : ContainsFold(connection_header, "keep-alive");
  // What follows a CONNECT would be tunnelled bytes, not another request to parse.
  if (request.method == "CONNECT") keep_alive = false;
  // A client that sends this header holds its body back until it gets the interim reply, so the
  // reply must go out before the body is read.
  if (EqualFold(request.Header("Expect"), "100-continue") &&
      !connection.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return ReadOutcome::kClosed;
  }

  // Chunked framing is checked first, as HTTP lets it override a Content-Length sent along with
  // it.
  if (ContainsFold(request.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!connection.ReadLine(line)) return ReadOutcome::kClosed;
      std::size_t size = 0;
      const auto* end = line.data() + line.size();
      // The size is hexadecimal, and parsing stops at the first other character, so an extension
      // is ignored: "1a;x=y" means 26 bytes.
      const auto parsed = std::from_chars(line.data(), end, size, 16);
      if (parsed.ec != std::errc()) return ReadOutcome::kMalformed;
      if (size == 0) break;
      // The second read takes the line end that follows the chunk's data; left there, it would be
      // parsed as the next size.
      if (!connection.Read(size, request.body) || !connection.ReadLine(line)) {
        return ReadOutcome::kClosed;
      }
    }
    do {  // trailers, up to the blank line
      if (!connection.ReadLine(line)) return ReadOutcome::kClosed;
    } while (!line.empty());
  } else if (const std::string length = request.Header("Content-Length"); !length.empty()) {
    std::size_t size = 0;
    const auto parsed = std::from_chars(length.data(), length.data() + length.size(), size);
    // The whole value must be a number, so "12, 12" is refused. A request with neither header has
    // no body.
    if (parsed.ec != std::errc() || parsed.ptr != length.data() + length.size()) {
      return ReadOutcome::kMalformed;
    }
    if (!connection.Read(size, request.body)) return ReadOutcome::kClosed;
  }
  return ReadOutcome::kRequest;
}

// Holds both parts or neither: MakeCertificate returns it empty when a step fails, so checking
// `cert` is enough.
struct Certificate {
  PKey key;
  X509Cert cert;
};

// A self-signed certificate for the address 127.0.0.1 and the name localhost (Wine's Schannel
// matches a name alone). Its key is RSA: Wine's Schannel refuses about one fresh ECDSA
// signature in two hundred as not valid (CERT_TRUST_IS_NOT_SIGNATURE_VALID), which made the
// Windows build's TLS tests fail now and then.
Certificate MakeCertificate() {
  Certificate made;
  made.key.reset(EVP_RSA_gen(2048));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  if (!made.key || cert == nullptr) return {};
  // Version 2 stands for X.509 v3, which the extensions need. The process id as serial number sets
  // the certificates of concurrent test programs apart. Validity begins an hour ago, to allow for
  // clocks that differ a little, and ends in a day.
  bool ok = X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr &&
            X509_set_pubkey(cert, made.key.get()) == 1;
  // The name belongs to the certificate, so it is changed in place and not freed. Using it as the
  // issuer too makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                        0) == 1;
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate. The key identifier "hash" is computed from its
  // public key, which must therefore be set by now.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
  };
  for (const auto& [nid, value] : extensions) {
    const X509Ext extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the handle still frees its own extension.
    ok = ok && extension && X509_add_ext(cert, extension.get(), -1) == 1;
  }
  // Signing comes last because the signature covers all the fields set above.
  ok = ok && X509_sign(cert, made.key.get(), EVP_sha256()) > 0;
  if (!ok) return {};
  return made;
}

bool WritePem(X509* cert, const std::filesystem::path& path) {
  const Bio file(BIO_new_file(path.c_str(), "w"));
  return file && PEM_write_bio_X509(file.get(), cert) == 1;
}

}  // namespace

// Gives the first match, and "" both for an absent header and for an empty one; HeaderCount tells
// the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& header) { return EqualFold(header.first, name); }));
}

// The threads hold pointers to this object, so it lives on the heap at a fixed address until Stop
// has joined them. The mutex guards the fields from `stopping` to `connections`. The listener,
// port, TLS context and certificate paths are set before the accepting thread starts and are just
// read while it runs.
struct FakePlatform::State {
  // An accepted connection and the thread that serves it.
  struct Peer {
    int fd = -1;  // closed (and -1) only under the mutex, so that Stop never hits a reused number
    std::thread thread;
  };

  int listener = -1;
  int port = -1;
  SslContext tls;
  std::filesystem::path temp_dir;
  std::string cert_file;
  std::string cert_dir;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Notified by Stop, to cut short the delays that connection threads sit out in Wait.
  std::condition_variable wake;
  bool stopping = false;
  // Keyed by method and decoded path without the query.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;
  // A list, since threads keep references to their Peer while others are added. Entries stay until
  // the State is destroyed, so Stop can join them all.
  std::list<Peer> peers;
  // Connections that delivered at least one whole request; one that never sent any is not counted.
  int connections = 0;

  void Start();
  void Accept();
  void Run(Peer& peer);
  // Answers one request; false when the connection is to be closed.
  bool Serve(Connection& connection, RecordedRequest request, bool keep_alive, bool& counted);
  // Waits `span`; false when the server began to stop in the meantime.
  bool Wait(std::chrono::milliseconds span);
  void Stop();
};

// Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
// back, so test programs can run side by side. On failure the test is marked failed and no thread
// is started.
void FakePlatform::State::Start() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  const bool ready = listener >= 0 &&
                     ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener, SOMAXCONN) == 0 &&
                     ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (!ready) {
    ADD_FAILURE() << "the fake platform cannot listen on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port = ntohs(address.sin_port);
  // The socket listens already: connections made before the thread runs wait in the backlog.
  acceptor = std::thread([this] { Accept(); });
}

void FakePlatform::State::Accept() {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // Sends small writes at once. Otherwise the second half of a stalled reply, for example, could
    // wait for the client's acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Checking `stopping` and adding the peer happen under one lock: either Stop finds the new
    // peer and shuts it down, or this thread sees the flag and drops the connection.
    const std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    Peer& peer = peers.emplace_back();
    peer.fd = fd;
    // Run first takes the mutex held here, so it goes no further until `fd` and `thread` are both
    // stored.
    peer.thread = std::thread([this, &peer] { Run(peer); });
  }
}

void FakePlatform::State::Run(Peer& peer) {
  // A write to a connection the client has dropped must fail, not raise SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask applies to this thread alone, so the rest of the test program keeps its own handling
  // of the signal.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int fd = -1;
  {
    const std::lock_guard lock(mutex);
    // The copy can be used without the lock from here on, because this same thread is the one that
    // closes the descriptor, at its end.
    fd = peer.fd;
  }
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  // The client's port lets a test tell whether two requests came over the same connection; 0 means
  // it could not be found out.
  const int remote_port = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0
                              ? ntohs(remote.sin_port)
                              : 0;
  Ssl ssl;
  bool open = true;
  // The handshake runs here and not in Accept, so a slow client does not hold up others. When it
  // fails, the loop is skipped and the connection is closed uncounted.
  if (tls) {
    ssl.reset(SSL_new(tls.get()));
    open = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  Connection connection(fd, ssl.get());
  // Kept across the loop so that Serve counts a connection once, however many requests it carries.
  bool counted = false;
  while (open) {
    RecordedRequest request;
    bool keep_alive = true;
    const ReadOutcome outcome = ReadRequest(connection, request, keep_alive);
    if (outcome == ReadOutcome::kClosed) break;
    if (outcome == ReadOutcome::kMalformed) {
      (void)connection.Write(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    request.remote_port = remote_port;
    open = Serve(connection, std::move(request), keep_alive, counted);
  }
  if (ssl) {
    // Sends TLS's closing message, so it has to come before the socket is closed.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }
  const std::lock_guard lock(mutex);
  ::close(peer.fd);
  peer.fd = -1;
}

// The handler is copied under the lock but called without it. It may therefore call back into the
// platform, to change a route or read the requests, without a deadlock, and a slow one does not
// hold up other connections. Handlers can run on several threads at once, so data they share needs
// its own lock.
bool FakePlatform::State::Serve(Connection& connection, RecordedRequest request, bool keep_alive,
                                bool& counted) {
  Handler handler;
  {
    const std::lock_guard lock(mutex);
    // Recorded before the reply is sent, so a test that has its answer finds the request in
    // requests().
    requests.push_back(request);
    if (!std::exchange(counted, true)) ++connections;
    auto route = routes.find({request.method, request.path});
    // A HEAD without a route of its own uses the GET route; the body is left out further down.
    if (route == routes.end() && request.method == "HEAD") {
      route = routes.find({"GET", request.path});
    }
    if (route != routes.end()) handler = route->second;
  }
  const ScriptedReply reply = handler ? handler(request) : NotScripted();
  if (reply.delay.count() > 0 && !Wait(reply.delay)) return false;

  const std::string_view body = reply.body;
  // HTTP allows no body with 204, 304 and the 1xx statuses, and a client would take one for the
  // start of the next reply.
  const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
  // A script that gives its own framing header has it sent unchanged, so it can also announce a
  // length that does not fit the body.
  const bool framed_by_script = std::ranges::any_of(reply.headers, [](const auto& header) {
    return EqualFold(header.first, "Content-Length") ||
           EqualFold(header.first, "Transfer-Encoding");
  });
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // Without a length, the end of the connection is what marks the end of the body.
  if (reply.until_close) keep_alive = false;
  if (!no_body && !framed_by_script && !reply.until_close) {
    // A body of 3 bytes with 3 copies announces 9; reset_mid_body adds the 4096 that are never
    // sent, which makes 4105.
    const std::uint64_t announced =
        body.size() * reply.body_copies + (reply.reset_mid_body ? kMissingBytes : 0);
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  // A HEAD reply keeps the Content-Length that a GET would have, without the bytes.
  if (no_body || request.method == "HEAD") return connection.Write(head) && keep_alive;
  if (reply.reset_mid_body) {
    (void)connection.Write(head + std::string(body));
    return false;  // the announced rest never comes
  }
  if (reply.stall_mid_body.count() > 0) {
    // Five bytes are sent as two, then, after the pause, three. The head goes with the first part,
    // so the client is already reading the body when it stalls.
    const std::size_t half = body.size() / 2;
    if (!connection.Write(head + std::string(body.substr(0, half)))) return false;
    if (!Wait(reply.stall_mid_body)) return false;
    return connection.Write(body.substr(half)) && keep_alive;
  }
  if (!connection.Write(head + std::string(body))) return false;
  // The first copy went out with the head, so counting starts at 1. Sending the same bytes again
  // produces a very large body without holding it in memory.
  for (std::uint64_t copy = 1; copy < reply.body_copies; ++copy) {
    if (!connection.Write(body)) return false;
  }
  return keep_alive;
}

// The condition is checked before sleeping and at each wake-up, so a stop that came earlier ends
// the wait at once and a stray wake-up does not shorten it.
bool FakePlatform::State::Wait(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, span, [this] { return stopping; });
}

// The order matters. The flag goes up first, then blocked reads, delays and the accept are woken.
// Once the accepting thread is joined no peer can be added, so the list is walked without the
// lock. The peers are joined outside the mutex because Run takes it to close its socket.
void FakePlatform::State::Stop() {
  {
    const std::lock_guard lock(mutex);
    stopping = true;
    // Wakes connections blocked in a read, idle kept-alive ones included.
    for (const Peer& peer : peers) {
      if (peer.fd >= 0) ::shutdown(peer.fd, SHUT_RDWR);
    }
  }
  wake.notify_all();
  // Shut down now but closed after the join, so the accepting thread never uses a number that has
  // been given to another file.
  if (listener >= 0) ::shutdown(listener, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor.joinable()) acceptor.join();
  if (listener >= 0) ::close(listener);
  for (Peer& peer : peers) {
    if (peer.thread.joinable()) peer.thread.join();
  }
}

FakePlatform::FakePlatform() : state_(std::make_unique<State>()) { state_->Start(); }

// The certificate files and the TLS context are ready before Start, so no connection meets half a
// setup. A failed step marks the test as failed and returns without starting the server.
FakePlatform::FakePlatform(Tls) : state_(std::make_unique<State>()) {
  // mkdtemp fills in the six X's in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-platform-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory: " << std::strerror(errno);
    return;
  }
  // Stored straight away, so the destructor removes the directory even when a later step fails.
  state_->temp_dir = pattern;
  const Certificate made = MakeCertificate();
  state_->tls.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to certificate and key, so `made` may go out of scope.
  if (!made.cert || !state_->tls ||
      SSL_CTX_use_certificate(state_->tls.get(), made.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(state_->tls.get(), made.key.get()) != 1) {
    ADD_FAILURE() << "cannot set up TLS with a self-signed certificate";
    return;
  }
  const auto file = state_->temp_dir / "cert.pem";
  const auto dir = state_->temp_dir / "certs";
  // OpenSSL looks a certificate up in a directory by the hash of its subject, as eight hex digits
  // and a counter: a hash of 1a2b gives "00001a2b.0". With the closing zero byte that is 11
  // characters of the 16.
  std::array<char, 16> hash_name{};
  std::snprintf(hash_name.data(), hash_name.size(), "%08lx.0",
                X509_subject_name_hash(made.cert.get()));
  std::error_code error;
  std::filesystem::create_directory(dir, error);
  // Written in both forms, for clients that trust a single file and for those that trust a
  // directory.
  if (error || !WritePem(made.cert.get(), file) ||
      !WritePem(made.cert.get(), dir / hash_name.data())) {
    ADD_FAILURE() << "cannot write the certificate to " << state_->temp_dir;
    return;
  }
  state_->cert_file = file.string();
  state_->cert_dir = dir.string();
  state_->Start();
}

// The threads are joined before the directory is removed.
FakePlatform::~FakePlatform() {
  state_->Stop();
  if (!state_->temp_dir.empty()) {
    std::error_code error;
    std::filesystem::remove_all(state_->temp_dir, error);
  }
}

std::string FakePlatform::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

int FakePlatform::port() const { return state_->port; }
std::string FakePlatform::cert_file() const { return state_->cert_file; }
std::string FakePlatform::cert_dir() const { return state_->cert_dir; }

// The same reply is given however often the request comes, until the route is replaced.
void FakePlatform::Reply(std::string method, std::string path, ScriptedReply reply) {
  Handle(std::move(method), std::move(path),
         [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// A second handler for the same method and path replaces the first. A request already being served
// keeps the copy it took.
void FakePlatform::Handle(std::string method, std::string path, Handler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

// Returns a copy, so the caller can go through it while connection threads record more.
std::vector<RecordedRequest> FakePlatform::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Leaves the count of connections and the routes as they are.
void FakePlatform::ClearRequests() {
  const std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

int FakePlatform::connections() const {
  const std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace tarnwell::testing
