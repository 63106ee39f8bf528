/*
 * Drives the fake platform over bare TCP sockets, so that the tests choose the exact request bytes
 * and compare the exact reply bytes. Each test scripts its replies first, then connects, sends
 * literal HTTP/1.1 text and reads the answer from the same socket. Reading to the end works only
 * once the server closes the connection, so a request asks for that, a reply is scripted to be cut
 * short, or the server is destroyed first.
 */
#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

namespace tarnwell::testing {
namespace {

// A raw client connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // connection is recorded here and the test runs on.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes) {
    // One call must take all the bytes; a short count fails the test and is not retried.
    // MSG_NOSIGNAL makes a write to a closed connection return an error where SIGPIPE would end
    // the process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything up to the server's close.
  std::string ReadAll() {
    std::string all;
    std::array<char, 4096> chunk{};
    // Stops at 0 (closed by the peer) and at an error alike. On a connection that the server keeps
    // alive this blocks.
    for (ssize_t n; (n = ::recv(fd_, chunk.data(), chunk.size(), 0)) > 0;) {
      all.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return all;
  }
  // At least `size` bytes.
  std::string Read(std::size_t size) {
    std::string some;
    std::array<char, 4096> chunk{};
    // One recv may bring only part of a reply, hence the loop. The result can exceed `size`, and
    // falls short of it only when the connection ends or fails.
    while (some.size() < size) {
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      some.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return some;
  }

 private:
  int fd_;
};

TEST(FakePlatform, RecordsRequestsExactlyAsSent) {
  FakePlatform platform;
  platform.Reply("post", "/p q", {.status = 201, .body = "first"});
  // Takes the place of the script above, which has the same method and path: the reply expected
  // below is 200 with the echo, not 201 with "first".
  platform.Handle("post", "/p q", [](const RecordedRequest& request) {
    return ScriptedReply{.body = "echo " + request.body};
  });
  RawClient client(platform.port());
  // Three requests go out back to back, so the server must find where each body ends, by
  // Content-Length or by chunks, before it can read the next.
  client.Send(
      "post /p%20q?b=2&a=%20 HTTP/1.1\r\nHost: h\r\nX-Empty:\r\naccess_token:  tok \r\n"
      "X-Twice: 1\r\nx-twice: 2\r\nContent-Length: 7\r\n\r\npayload"
      "PUT /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n!!\r\n0\r\n\r\n"
      "HEAD /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string replies = client.ReadAll();
  // The HEAD reply announces the 33 bytes of the 404 body but stops after the blank line.
  EXPECT_EQ(replies,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
            "echo payload"
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n"
            R"({"code":404,"msg":"not scripted"})"
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n");

  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "post");
  EXPECT_EQ(requests[0].target, "/p%20q?b=2&a=%20");
  EXPECT_EQ(requests[0].path, "/p q");
  EXPECT_EQ(requests[0].raw_query, "b=2&a=%20");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[0].Header("X-EMPTY"), "");
  EXPECT_EQ(requests[0].HeaderCount("x-empty"), 1u);
  // The multimap's find is case-sensitive, so this also checks the name as sent; the blanks around
  // the value are gone.
  EXPECT_EQ(requests[0].headers.find("access_token")->second, "tok");
  EXPECT_EQ(requests[0].HeaderCount("X-Twice"), 2u);
  EXPECT_EQ(requests[0].Header("X-Twice"), "1");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "xyz!!");
  EXPECT_EQ(requests[2].method, "HEAD");
  EXPECT_EQ(platform.connections(), 1);

  platform.ClearRequests();
  EXPECT_TRUE(platform.requests().empty());
}

TEST(FakePlatform, WritesScriptedRepliesByteForByte) {
  FakePlatform platform;
  platform.Reply("GET", "/coded",
                 {.body = "not really gzip", .headers = {{"Content-Encoding", "gzip"}}});
  platform.Reply("GET", "/cut", {.body = "part", .content_type = "", .reset_mid_body = true});
  platform.Reply("GET", "/moved", {.status = 302, .headers = {{"Location", "/there"}}});

  RawClient coded(platform.port());
  coded.Send("GET /coded HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(coded.ReadAll(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\nnot really gzip");

  RawClient cut(platform.port());
  cut.Send("GET /cut HTTP/1.1\r\n\r\n");
  // 4100 is the 4 bytes of "part" plus 4096 that never arrive.
  EXPECT_EQ(cut.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 4100\r\n\r\npart");

  RawClient moved(platform.port());
  moved.Send("GET /moved HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(moved.ReadAll(),
            "HTTP/1.1 302 Found\r\nContent-Type: application/json\r\nLocation: /there\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(platform.connections(), 3);
}

TEST(FakePlatform, StopsPromptlyWhileAClientKeepsItsConnection) {
  auto platform = std::make_unique<FakePlatform>();
  platform->Reply("GET", "/x", {.body = "x", .content_type = ""});
  RawClient client(platform->port());
  client.Send("GET /x HTTP/1.1\r\n\r\n");
  // 17 bytes of status line, 19 of Content-Length, 2 of blank line and 1 of body make 39. ReadAll
  // would block here, as the connection stays open.
  EXPECT_EQ(client.Read(39), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");

  const auto start = std::chrono::steady_clock::now();
  platform.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(client.ReadAll(), "");  // closed by the server
}

}  // namespace
}  // namespace tarnwell::testing
