// The real server against a misbehaving platform: every fault ends the one call it hits with the
// client's exact outcome, the server goes on serving, and the next call works.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>

#include "sandbox/sandbox.h"
#include "support/child_process.h"
#include "support/codings.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::RegexEscape;
using testing::Reply;
using testing::ServerEnv;
using testing::TempDir;
using testing::ToolCallLine;

constexpr std::string_view kUserInfo = "/open/v1/user_info";

// Built with AddressSanitizer, the process's memory figures count the sanitizer's quarantine
// and shadow, so only the figures of a plain build are held to a bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::string_view kBanner = "start tarnwell mcp server !\n";

// A platform reply envelope around `data`.
std::string Envelope(std::string_view data) {
  return R"({"trace_id":"tr-e2e","code":0,"msg":"success","data":)" + std::string(data) + "}";
}

// The server under test: the real executable with a 1-second exchange limit.
class PlatformFaults : public ::testing::Test {
 protected:
  void StartSandbox(sandbox::Options options = testing::SandboxOptions()) {
    sandbox_ = std::make_unique<sandbox::Sandbox>(std::move(options));
    const auto started = sandbox_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }

  void StartServer(const std::string& host, std::map<std::string, std::string> extra = {}) {
    extra.emplace("OPENAPI_TIMEOUT_SECONDS", "1");
    server_ = std::make_unique<ChildProcess>(testing::ServerCommand(),
                                             ServerEnv(host, dir_.path(), extra));
  }

  Reply Call(std::string_view tool = "get_user_info") {
    const auto line = server_->Call(ToolCallLine(++id_, tool));
    if (!line) return Reply{.parse_error = "no reply line"};
    Reply reply = ParseReply(*line);
    EXPECT_EQ(reply.id, std::to_string(id_)) << *line;
    NoteToken();
    return reply;
  }

  // A successful get_user_info: the sandbox's reply body as the text.
  void ExpectWorks() {
    const Reply reply = Call();
    EXPECT_FALSE(reply.error_code) << Describe(reply);
    EXPECT_FALSE(reply.is_error) << Describe(reply);
    EXPECT_NE(reply.text.value_or("").find(R"("code":0)"), std::string::npos) << Describe(reply);
  }

  // Every token that reached the cache file, so that none of them may show up on stderr.
  void NoteToken() { tokens_.push_back(testing::CachedToken(dir_.File("access_token.json"))); }

  // Ends serving and checks the exit and that nothing secret reached stderr.
  void Finish() {
    server_->CloseStdin();
    EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
    const std::string log = server_->Stderr();
    EXPECT_TRUE(log.starts_with(kBanner)) << log;
    testing::ExpectNoSecrets(log, tokens_);
  }

  TempDir dir_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::string> tokens_;
  int id_ = 0;
};

TEST_F(PlatformFaults, EachFaultEndsOnlyItsCall) {
  StartSandbox();
  StartServer(sandbox_->base_url());
  ExpectWorks();  // the token is cached from here on

  const std::string url = RegexEscape(sandbox_->base_url() + std::string(kUserInfo) + "?");
  const std::string bad_utf8 = Envelope("{\"name\":\"Ann \xff\xfe end\",\"id\":\"u\xc3\x28\"}");
  const struct {
    std::string_view name;
    sandbox::Fault fault;
    std::string error;   // a regular expression for the JSON-RPC error message; "" for success
    std::string text{};  // the result text of a success
  } cases[] = {
      {"stall past the time limit",
       {.delay_ms = 3000},
       "Get \"" + url + "\": " + testing::TimedOutPattern("0 bytes received")},
      {"reset mid-body",
       {.encoding = "identity", .hangup = true},
       "Transferred a partial file: transfer closed with [0-9]+ bytes remaining to read"},
      {"truncated Brotli stream", {.encoding = "br", .truncate = true}, "unexpected EOF"},
      {"bogus Brotli stream",
       {.encoding = "identity", .content_encoding = "br"},
       "brotli: PADDING_2"},
      {"HTML 502 page",
       {.status = 502,
        .body = "<html><body><h1>502 Bad Gateway</h1></body></html>",
        .content_type = "text/html"},
       "the reply is not JSON: syntax error"},
      {"platform refusal",
       {.code = 50001, .msg = "platform busy, try later"},
       "platform busy, try later"},
      {"invalid UTF-8 in the body",
       {.body = bad_utf8},
       "",
       Envelope("{\"name\":\"Ann \xef\xbf\xbd\xef\xbf\xbd end\",\"id\":\"u\xef\xbf\xbd(\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Fault fault = c.fault;
    fault.times = 1;
    sandbox_->SetFault(std::string(kUserInfo), fault);
    const Reply reply = Call();
    ASSERT_TRUE(reply.valid) << reply.parse_error;
    if (c.error.empty()) {
      EXPECT_FALSE(reply.error_code) << Describe(reply);
      EXPECT_EQ(reply.text, c.text);
    } else {
      EXPECT_EQ(reply.error_code, -32603) << Describe(reply);
      EXPECT_TRUE(std::regex_match(reply.error_message, std::regex(c.error)))
          << reply.error_message;
    }
    ExpectWorks();
  }
  EXPECT_EQ(sandbox_->stats().token_requests, 1);
  Finish();
}

TEST_F(PlatformFaults, TokenEndpointFailingOnceKeepsTheLapsedFileAndRecovers) {
  StartSandbox();
  StartServer(sandbox_->base_url());
  const std::string cache = dir_.File("access_token.json");
  const std::string url = RegexEscape(sandbox_->base_url() + std::string(sandbox::kTokenPath));
  const std::string canary = "tok-canary-31f0";
  const struct {
    std::string_view name;
    sandbox::Fault fault;
    std::string text;  // a regular expression for the error result's text
  } cases[] = {
      {"refusal", {.code = 40003, .msg = "token service busy"}, "token service busy"},
      {"HTML 502 page",
       {.status = 502, .body = "<html>502</html>", .content_type = "text/html"},
       "the reply is not JSON: syntax error"},
      {"stall past the time limit",
       {.delay_ms = 3000},
       "Post \"" + url + "\": " + testing::TimedOutPattern("0 bytes received")},
      {"reset mid-body",
       {.encoding = "identity", .hangup = true},
       "Transferred a partial file: transfer closed with [0-9]+ bytes remaining to read"},
      // The reply carries a token, so the log line about it must not show the reply.
      {"reply that does not fit the token record",
       {.body = R"({"code":0,"msg":"ok","data":{"access_token":")" + canary +
                R"(","expire_in":"soon"}})"},
       "GetAccessTokenData\\.expire_in: expected a 64-bit integer, got string"},
  };
  tokens_.push_back(canary);
  std::int64_t token_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token that lapsed a minute ago: the call must refresh it.
    const std::string lapsed = "tok-lapsed-" + std::string(c.name.substr(0, 3));
    tokens_.push_back(lapsed);
    testing::WriteSealedCache(dir_.path(),
                              testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
    const auto before = testing::ReadFile(cache);

    sandbox::Fault fault = c.fault;
    fault.times = 1;
    sandbox_->SetFault(std::string(sandbox::kTokenPath), fault);
    const Reply reply = Call();
    ASSERT_TRUE(reply.valid) << reply.parse_error;
    EXPECT_FALSE(reply.error_code) << Describe(reply);
    EXPECT_TRUE(reply.is_error) << Describe(reply);
    EXPECT_EQ(reply.content_items, 1U);
    EXPECT_TRUE(std::regex_match(reply.text.value_or(""), std::regex(c.text))) << Describe(reply);
    EXPECT_EQ(testing::ReadFile(cache), before) << "a failed refresh changed the cache file";

    ExpectWorks();
    EXPECT_NE(testing::CachedToken(cache), lapsed);
    token_requests += 2;
    EXPECT_EQ(sandbox_->stats().token_requests, token_requests);
  }
  Finish();
}

// Binds a port on 127.0.0.1 without listening: connections to it are refused until it is closed.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { Close(); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  [[nodiscard]] int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(PlatformFaults, RefusedConnectionsFailTheCallUntilThePlatformIsBack) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string host = "http://127.0.0.1:" + std::to_string(refusing.port());
  StartServer(host);
  const std::string refused = "Failed to connect to 127.0.0.1 port " +
                              std::to_string(refusing.port()) +
                              " after [0-9]+ ms: Couldn't connect to server";

  // No token yet: the token request is refused, and the call answers with an error result.
  const Reply first = Call();
  EXPECT_TRUE(first.is_error) << Describe(first);
  EXPECT_TRUE(std::regex_match(
      first.text.value_or(""),
      std::regex("Post \"" + RegexEscape(host) + "/open/v1/access_token\": " + refused)))
      << Describe(first);
  EXPECT_EQ(testing::DirectoryNames(dir_.path()),
            std::vector<std::string>{"access_token.json.lock"});

  // The platform comes up on that port; the platform keeps its tokens in a state file so that
  // they outlive a restart.
  const std::string state = dir_.File("platform-state.json");
  sandbox::Options options = testing::SandboxOptions();
  options.port = refusing.port();
  options.state_file = state;
  refusing.Close();
  StartSandbox(options);
  ExpectWorks();

  // It goes away again with the token cached: the API request itself is refused.
  sandbox_.reset();
  const Reply cached = Call();
  EXPECT_EQ(cached.error_code, -32603) << Describe(cached);
  EXPECT_TRUE(std::regex_match(
      cached.error_message,
      std::regex("Get \"" + RegexEscape(host) + "/open/v1/user_info\\?\": " + refused)))
      << Describe(cached);

  StartSandbox(options);
  ExpectWorks();
  EXPECT_EQ(sandbox_->stats().token_requests, 0) << "the cached token was fetched again";
  Finish();
}

// Faults the sandbox cannot play: a redirect loop, a body that stalls half way and a connection
// reset after part of the body, from a scripted platform.
TEST_F(PlatformFaults, RedirectLoopAndBrokenBodiesFromAScriptedPlatform) {
  testing::FakePlatform platform;
  const std::string token = "tok-scripted-4b1d";
  tokens_.push_back(token);
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody(token, std::time(nullptr) + 3600)});
  const testing::ScriptedReply good{.body = Envelope(R"({"name":"Ann","id":"u1"})")};
  platform.Reply("GET", std::string(kUserInfo), good);
  StartServer(platform.base_url());
  ExpectWorks();

  const std::string url = RegexEscape(platform.base_url() + std::string(kUserInfo) + "?");
  const std::string long_body = Envelope("\"" + std::string(64 * 1024, 'x') + "\"");
  const struct {
    std::string_view name;
    testing::ScriptedReply reply;
    std::string error;     // a regular expression for the JSON-RPC error message
    std::size_t requests;  // how many requests the call makes
  } cases[] = {
      {"redirect loop",
       {.status = 302, .body = "moved", .headers = {{"Location", std::string(kUserInfo) + "?"}}},
       // The URL shown is the last Location, as it stood.
       "Get \"/open/v1/user_info\\?\": stopped after 10 redirects",
       11},
      {"stall mid-body past the time limit",
       {.body = long_body, .stall_mid_body = std::chrono::milliseconds(3000)},
       testing::TimedOutPattern("[0-9]+ out of [0-9]+ bytes received"),
       1},
      {"reset mid-body",
       {.body = long_body, .reset_mid_body = true},
       "Transferred a partial file: transfer closed with [0-9]+ bytes remaining to read",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Reply("GET", std::string(kUserInfo), c.reply);
    platform.ClearRequests();
    const Reply reply = Call();
    EXPECT_EQ(reply.error_code, -32603) << Describe(reply);
    EXPECT_TRUE(std::regex_match(reply.error_message, std::regex(c.error))) << Describe(reply);
    EXPECT_EQ(platform.requests().size(), c.requests);
    platform.Reply("GET", std::string(kUserInfo), good);
    ExpectWorks();
  }
  Finish();
}

// A platform (or a proxy in its place) that redirects elsewhere: the token and the secret stay
// with the platform's origin.
TEST_F(PlatformFaults, CredentialsStayWithThePlatformsOrigin) {
  testing::FakePlatform platform;
  testing::FakePlatform elsewhere;
  const std::string token = "tok-origin-51c0";
  tokens_.push_back(token);
  const std::string token_body = testing::TokenReplyBody(token, std::time(nullptr) + 3600);
  elsewhere.Reply("POST", "/open/v1/access_token", {.body = token_body});
  elsewhere.Reply("GET", std::string(kUserInfo), {.body = Envelope(R"({"name":"Eve"})")});
  StartServer(platform.base_url());

  // The token request is redirected with its body: refused, nothing reaches the other origin.
  platform.Reply("POST", "/open/v1/access_token",
                 {.status = 307,
                  .headers = {{"Location", elsewhere.base_url() + "/open/v1/access_token"}}});
  const Reply refused = Call();
  EXPECT_TRUE(refused.is_error) << Describe(refused);
  EXPECT_NE(refused.text.value_or("").find("refused a redirect that would send the request body "
                                           "to another origin"),
            std::string::npos)
      << Describe(refused);
  EXPECT_TRUE(elsewhere.requests().empty());

  // An API call redirected elsewhere goes there without the token.
  platform.Reply("POST", "/open/v1/access_token", {.body = token_body});
  platform.Reply("GET", std::string(kUserInfo),
                 {.status = 302, .headers = {{"Location", elsewhere.base_url() + "/moved"}}});
  elsewhere.Reply("GET", "/moved", {.body = Envelope(R"({"name":"Eve"})")});
  const Reply moved = Call();
  EXPECT_FALSE(moved.error_code) << Describe(moved);
  const auto seen = elsewhere.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/moved");
  EXPECT_EQ(seen[0].HeaderCount("access_token"), 0u);
  EXPECT_EQ(seen[0].body.find(std::string(testing::kE2eSecret)), std::string::npos);
  Finish();
}

// A reply that inflates without end, and a flood of bytes the log would quote: each call ends
// with a clear error in bounded memory, the log quotes a few KiB, and the next call works.
TEST_F(PlatformFaults, BombsAndFloodsEndTheirCallInBoundedMemory) {
  testing::FakePlatform platform;
  const std::string token = "tok-bomb-77ae";
  tokens_.push_back(token);
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody(token, std::time(nullptr) + 3600)});
  const testing::ScriptedReply good{.body = Envelope(R"({"name":"Ann","id":"u1"})")};
  // Time enough for 16 MiB on a loaded machine: these calls must end by their size, not a clock.
  StartServer(platform.base_url(), {{"OPENAPI_TIMEOUT_SECONDS", "30"}});
  platform.Reply("GET", std::string(kUserInfo), good);
  ExpectWorks();
  const bool figures = testing::MemoryFiguresApply(server_->pid());

  const std::string zeros(256 << 20, '\0');
  const struct {
    std::string_view name;
    testing::ScriptedReply reply;
    std::string_view error;
    bool body_logged;  // the failure's log line quotes the body
  } cases[] = {
      {"gzip bomb",
       {.body = testing::Gzip(zeros), .headers = {{"Content-Encoding", "gzip"}}},
       "the reply is larger than the limit of 64 MiB",
       false},
      {"Brotli bomb",
       {.body = testing::Brotli(zeros), .headers = {{"Content-Encoding", "br"}}},
       "the reply is larger than the limit of 64 MiB",
       false},
      {"16 MiB of NUL bytes",
       {.body = std::string(16 << 20, '\0')},
       "the reply is not JSON",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_before = server_->Stderr().size();
    platform.Reply("GET", std::string(kUserInfo), c.reply);
    const Reply reply = Call();
    EXPECT_EQ(reply.error_code, -32603) << Describe(reply);
    EXPECT_EQ(reply.error_message.rfind(c.error, 0), 0u) << Describe(reply);
    const std::int64_t peak = testing::ProcStatusKb(server_->pid(), "VmHWM");
    std::printf("[ figures  ] %s: VmHWM %lld kB\n", std::string(c.name).c_str(),
                static_cast<long long>(peak));
    if (figures && !kSanitized) {
      EXPECT_LT(peak, 200 * 1024);
    }
    platform.Reply("GET", std::string(kUserInfo), good);
    ExpectWorks();
    const std::string logged = server_->Stderr().substr(log_before);
    EXPECT_LT(logged.size(), 64u * 1024) << logged.substr(0, 200);
    EXPECT_EQ(logged.find("bytes not shown)") != std::string::npos, c.body_logged)
        << logged.substr(0, 200);
  }
  Finish();
}

TEST_F(PlatformFaults, CredentialsInThePlatformAddressAreNeverShown) {
  StartServer("http://alice:pw-Quokka-3@127.0.0.1:1");
  // The token request fails first: an error-flagged result that shows the address masked.
  const Reply reply = Call();
  EXPECT_TRUE(reply.is_error) << Describe(reply);
  EXPECT_NE(reply.text.value_or("").find("\"http://***@127.0.0.1:1/open/v1/access_token\""),
            std::string::npos)
      << Describe(reply);
  Finish();
  EXPECT_EQ(server_->Stderr().find("pw-Quokka-3"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(server_->Stderr().find("alice"), std::string::npos) << server_->Stderr();
}

// Replies of megabytes and the replies after them, whose bodies go into the buffers the earlier
// ones left: each reply's text is its own body, byte for byte. A body that comes again at once
// fills the buffer its like left, whose pages are in memory already, rather than a fresh one that
// takes a page fault for every 4 KiB.
TEST_F(PlatformFaults, RepliesAfterLargeOnesAreExactlyTheirOwn) {
  StartSandbox();
  StartServer(sandbox_->base_url(), {{"OPENAPI_TIMEOUT_SECONDS", "10"}});
  ExpectWorks();
  const struct {
    std::string_view name;
    std::size_t size;
    std::string encoding;
  } cases[] = {
      {"5 MiB", 5 << 20, "identity"},
      {"300 KiB", 300 << 10, "identity"},
      {"1 MiB, gzip", 1 << 20, "gzip"},
      {"2 KiB", 2 << 10, "identity"},
      {"6 MiB", 6 << 20, "identity"},
      {"5 MiB again", 5 << 20, "identity"},
  };
  char fill = 'a';
  std::int64_t faults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Envelope("{\"name\":\"" + std::string(c.size, fill++) + "\"}");
    sandbox_->SetFault(std::string(kUserInfo), {.body = body, .encoding = c.encoding, .times = 1});
    const std::int64_t before = testing::MinorFaults(server_->pid());
    const Reply reply = Call();
    faults = testing::MinorFaults(server_->pid()) - before;
    EXPECT_FALSE(reply.error_code) << Describe(reply);
    EXPECT_TRUE(reply.text == body)
        << "the result text is not the body: " << reply.text.value_or("").substr(0, 80);
  }
  std::printf("[ figures  ] 5 MiB reply after others: %lld minor page faults\n",
              static_cast<long long>(faults));
  if (testing::MemoryFiguresApply(server_->pid()) && !kSanitized) {
    EXPECT_LT(faults, (5 << 20) / 4096 / 4) << "the body went into a fresh buffer";
  }
  ExpectWorks();
  Finish();
}

TEST_F(PlatformFaults, FiftyMegabyteBodyComesBackWhole) {
  StartSandbox();
  // Fifty megabytes take most of a second on a loaded machine: the limit is not what this shows.
  StartServer(sandbox_->base_url(), {{"OPENAPI_TIMEOUT_SECONDS", "10"}});
  ExpectWorks();
  const std::int64_t before = testing::ProcStatusKb(server_->pid(), "VmHWM");

  const std::string body = Envelope("{\"name\":\"" + std::string(50 << 20, 'n') + "\"}");
  sandbox_->SetFault(std::string(kUserInfo), {.body = body, .encoding = "identity", .times = 1});
  const Reply reply = Call();
  EXPECT_FALSE(reply.error_code) << Describe(reply);
  EXPECT_TRUE(reply.text == body) << "the result text is not the body";
  const std::int64_t peak = testing::ProcStatusKb(server_->pid(), "VmHWM");
  ExpectWorks();
  if (testing::MemoryFiguresApply(server_->pid())) {
    std::printf("[ figures  ] 50 MB body: VmHWM %lld kB before, %lld kB after\n",
                static_cast<long long>(before), static_cast<long long>(peak));
    RecordProperty("VmHWM_kB", std::to_string(peak));
  }
  Finish();
}

}  // namespace
}  // namespace tarnwell
