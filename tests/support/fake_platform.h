// An in-process stand-in for the platform's Open API: an HTTP (or HTTPS) server on 127.0.0.1
// that answers scripted replies and records every request it receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;       // decoded, without the query
  std::string raw_query;  // as sent, without the "?"
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent, in arrival order per name
  int remote_port = 0;
  std::string target;  // the request target as sent: "/open/v1/user_info?" keeps its bare "?"

  // The first value of a header, its name compared without regard to case; "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // How many lines of a header arrived, its name compared without regard to case.
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
};

// What the server answers: the status line, "Content-Type" (unless empty), the extra headers,
// "Content-Length" (unless the extra headers frame the body themselves) and the body byte for
// byte. Nothing is compressed: a test that wants a coded body scripts the coded bytes and the
// Content-Encoding header.
struct ScriptedReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra: Content-Encoding, Location
  std::chrono::milliseconds delay{0};                          // before answering
  // Announces a Content-Length beyond the body, sends the body, then closes the connection.
  bool reset_mid_body = false;
  // Sends the first half of the body, waits this long, then the rest (for a non-empty body).
  std::chrono::milliseconds stall_mid_body{0};
  // Sends the body this many times over, one copy after another (a large body from a small
  // script); Content-Length counts them all.
  std::uint64_t body_copies = 1;
  // Sends no Content-Length and closes the connection after the body, which is how the client
  // learns where it ends.
  bool until_close = false;
};

// Selects the HTTPS variant.
struct Tls {};

// A server on 127.0.0.1 at a free port, serving each connection on its own thread from
// construction to destruction (which stops it, closes the connections still open, idle kept-alive
// ones included, and joins). It speaks HTTP/1.1 itself rather than through a library, so that it
// takes any method token ("post" included) and records header lines exactly as they arrived,
// empty values included. Connections are kept alive for any number of requests; a CONNECT is
// answered (404 unless scripted) and its connection closed. Unscripted paths answer 404 with
// {"code":404,"msg":"not scripted"}.
class FakePlatform {
 public:
  FakePlatform();
  // HTTPS with a self-signed certificate for 127.0.0.1 and localhost, made afresh in a temporary
  // directory.
  explicit FakePlatform(Tls);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:PORT" (or "https://...").
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const;
  // HTTPS only: the certificate as a PEM file (for SSL_CERT_FILE), and a directory holding it
  // under its OpenSSL hash name (for SSL_CERT_DIR). Empty for plain HTTP.
  [[nodiscard]] std::string cert_file() const;
  [[nodiscard]] std::string cert_dir() const;

  // Scripts the reply for a method and an exact path (without query); a later script for the
  // same method and path replaces the earlier one. A HEAD request falls back to the GET script.
  void Reply(std::string method, std::string path, ScriptedReply reply);
  void Handle(std::string method, std::string path,
              std::function<ScriptedReply(const RecordedRequest&)> handler);

  // Every request received, in order of arrival; CONNECT requests (to a proxy) included.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void ClearRequests();
  // Distinct TCP connections that carried a request since the start.
  [[nodiscard]] int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell::testing
