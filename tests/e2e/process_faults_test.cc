// The real server under faults of its own process: stop signals and a closed input while a call
// is in flight, huge lines, and a burst of requests written at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "sandbox/sandbox.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::Reply;
using testing::ServerCommand;
using testing::ServerEnv;
using testing::TempDir;
using testing::ToolCallLine;

constexpr std::string_view kBanner = "start tarnwell mcp server !\n";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":"p","result":{}})";
constexpr std::string_view kUserInfo = "/open/v1/user_info";
const std::string kToken = "tok-process-9c2e";
const std::string kUserInfoBody =
    R"({"trace_id":"tr","code":0,"msg":"success","data":{"name":"Ann","id":"u1"}})";

// Built with AddressSanitizer, the process's memory figures count the sanitizer's quarantine
// and shadow, so only the figures of a plain build are held to a bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Where a scripted platform's handler waits, so that a test acts while a call is in flight.
class Gate {
 public:
  // In the handler: tells the test the request arrived, then waits until the gate opens.
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  [[nodiscard]] bool WaitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Opens the gate when the test ends, whatever happened, so that the platform can stop.
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->Open(); }
};

// A platform whose token or user_info reply waits at a gate.
struct GatedPlatform {
  explicit GatedPlatform(bool gate_token) {
    const auto gate_copy = gate;
    const std::string token_body = testing::TokenReplyBody(kToken, std::time(nullptr) + 3600);
    platform.Handle("POST", "/open/v1/access_token",
                    [gate_copy, gate_token, token_body](const testing::RecordedRequest&) {
                      if (gate_token) gate_copy->Arrive();
                      return testing::ScriptedReply{.body = token_body};
                    });
    platform.Handle("GET", std::string(kUserInfo),
                    [gate_copy, gate_token](const testing::RecordedRequest&) {
                      if (!gate_token) gate_copy->Arrive();
                      return testing::ScriptedReply{.body = kUserInfoBody};
                    });
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  testing::FakePlatform platform;
  GateOpener opener{gate};  // destroyed before the platform
};

TEST(ProcessFaults, StopSignalDuringACallAnswersItThenEnds) {
  const struct {
    std::string_view name;
    int signal_number;
    bool gate_token;  // the signal comes during the token request, else during the API request
  } cases[] = {
      {"SIGINT during the token request", SIGINT, true},
      {"SIGTERM during the API request", SIGTERM, false},
      {"SIGINT during the API request", SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signal_number == SIGTERM && testing::TargetIsWindows()) {
      testing::NoteSkipped(c.name, testing::kNoSigtermOnWindows);
      continue;
    }
    if (testing::TargetIsWindows()) {
      testing::NoteSkipped(c.name,
                           "Wine hands SIGINT to the program as Ctrl-C on a thread of its own, some "
                           "time later, so the stop cannot be placed before the call ends");
      continue;
    }
    TempDir dir;
    GatedPlatform gated(c.gate_token);
    ChildProcess server(ServerCommand(), ServerEnv(gated.platform.base_url(), dir.path()));
    // The call and a ping behind it arrive together; the stop comes while the call waits for
    // the platform.
    ASSERT_TRUE(server.Write(ToolCallLine(1, "get_user_info") + "\n" + std::string(kPing) + "\n"));
    ASSERT_TRUE(gated.gate->WaitForArrival());
    server.Signal(c.signal_number);
    gated.gate->Open();

    const auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value());
    const Reply reply = ParseReply(*line);
    EXPECT_EQ(reply.id, "1");
    EXPECT_EQ(reply.text, kUserInfoBody) << Describe(reply);
    EXPECT_EQ(server.ReadLine(), std::nullopt) << "the ping behind the call was answered";
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Stderr(), std::string(kBanner) + "Server error: context canceled\n");
    testing::ExpectNoSecrets(server.Stderr(), {kToken});
  }
}

TEST(ProcessFaults, AStopEndsAReplyThatTheHostDoesNotRead) {
  testing::FakePlatform platform;
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody(kToken, std::time(nullptr) + 3600)});
  // Eight megabytes: far more than the pipe holds.
  platform.Reply("GET", std::string(kUserInfo),
                 {.body = R"({"code":0,"msg":"success","data":{"name":")" +
                          std::string(8 << 20, 'n') + "\"}}"});
  TempDir dir;
  ChildProcess server(ServerCommand(), ServerEnv(platform.base_url(), dir.path()));
  ASSERT_TRUE(server.Write(ToolCallLine(1, "get_user_info") + "\n"));
  // The reply has begun; the host reads no more of it, and asks the server to stop.
  ASSERT_TRUE(server.WaitForStdoutBytes(1));
  server.Signal(testing::HostStopSignal());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), std::string(kBanner) + "Server error: context canceled\n");
}

TEST(ProcessFaults, InputClosedMidLineDuringACallStillAnswersIt) {
  TempDir dir;
  GatedPlatform gated(false);
  ChildProcess server(ServerCommand(), ServerEnv(gated.platform.base_url(), dir.path()));
  ASSERT_TRUE(server.Write(ToolCallLine(1, "get_user_info") + "\n" +
                           R"({"jsonrpc":"2.0","id":2,"method":"pi)"));
  ASSERT_TRUE(gated.gate->WaitForArrival());
  server.CloseStdin();
  gated.gate->Open();

  const auto line = server.ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(ParseReply(*line).text, kUserInfoBody) << *line;
  EXPECT_EQ(server.ReadLine(), std::nullopt) << "the unfinished line was answered";
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), kBanner);
}

TEST(ProcessFaults, SixtyFourMegabyteLinesAreServedAndTheirMemoryReturned) {
  ChildProcess server(ServerCommand(), testing::BaseEnv());
  ASSERT_EQ(server.Call(kPing), kPong);
  const bool figures = testing::MemoryFiguresApply(server.pid());
  const std::int64_t rss_before = testing::ProcStatusKb(server.pid(), "VmRSS");
  const std::size_t size = std::size_t{64} << 20;
  const struct {
    std::string_view name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"a ping carrying 64 MB",
       R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{"x":")" +
           std::string(size, 'a') + "\"}}}",
       std::string(kPong)},
      {"64 MB of no JSON", std::string(size, 'z'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Call(c.line), c.reply);
    EXPECT_EQ(server.Call(kPing), kPong);
  }
  const std::int64_t rss_after = testing::ProcStatusKb(server.pid(), "VmRSS");
  const std::int64_t peak = testing::ProcStatusKb(server.pid(), "VmHWM");
  std::printf("[ figures  ] 64 MB lines: VmRSS %lld kB before, %lld kB after, VmHWM %lld kB\n",
              static_cast<long long>(rss_before), static_cast<long long>(rss_after),
              static_cast<long long>(peak));
  if (figures && !kSanitized) {
    // The line buffer and the parsed text are given back once the lines are handled.
    EXPECT_LT(rss_after, rss_before + 16 * 1024);
  }
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), kBanner);
}

TEST(ProcessFaults, DeepestNestingIsEchoedAndForwarded) {
  // The reader takes up to 10000 levels; everything that writes JSON back out recurses through
  // them, so the deepest accepted message must not exhaust the stack (sanitized frames are big).
  sandbox::Sandbox platform(testing::SandboxOptions());
  ASSERT_TRUE(platform.Start().has_value());
  TempDir dir;
  ChildProcess server(ServerCommand(), ServerEnv(platform.base_url(), dir.path()));
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep_arguments = "{\"a\":" + nested(9997) + "}";  // 10000 levels in the line
  const struct {
    std::string_view name;
    std::string line;
    std::string expected;  // the reply line, or a prefix of it ending in "..."
  } cases[] = {
      {"an id 9998 levels deep",
       R"({"jsonrpc":"2.0","id":)" + nested(9998) + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + nested(9998) + R"(,"result":{}})"},
      {"arguments of a POST tool", ToolCallLine(1, "video_list", deep_arguments),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"code\":0,...)"},
      {"arguments of a GET tool: a query the platform refuses as too long",
       ToolCallLine(2, "video", deep_arguments),
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"malformed HTTP request (414)"}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = server.Call(c.line);
    ASSERT_TRUE(reply.has_value());
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(reply->starts_with(c.expected.substr(0, c.expected.size() - 3))) << *reply;
    } else {
      EXPECT_EQ(*reply, c.expected);
    }
    EXPECT_EQ(server.Call(kPing), kPong);
  }
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
  testing::ExpectNoSecrets(server.Stderr(), {testing::CachedToken(dir.File("access_token.json"))});
}

TEST(ProcessFaults, BurstOfTenThousandRequestsIsAnsweredInOrderInFlatMemory) {
  sandbox::Sandbox platform(testing::SandboxOptions());
  ASSERT_TRUE(platform.Start().has_value());
  TempDir dir;
  ChildProcess server(ServerCommand(), ServerEnv(platform.base_url(), dir.path()));

  // Every tenth request is a tool call that reaches the platform, every tenth a tool listing,
  // the rest pings.
  constexpr int kBurst = 10000;
  const auto burst = [&](int first_id) {
    std::string lines;
    for (int id = first_id; id < first_id + kBurst; ++id) {
      if (id % 10 == 0) {
        lines += ToolCallLine(id, "get_user_info");
      } else if (id % 10 == 1) {
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
      } else {
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
      }
      lines += '\n';
    }
    // Written all at once from a thread of its own while the replies are read here.
    std::thread writer([&server, &lines] { EXPECT_TRUE(server.Write(lines)); });
    int answered = 0;
    for (int id = first_id; id < first_id + kBurst; ++id) {
      const auto line = server.ReadLine();
      if (!line) break;
      const Reply reply = ParseReply(*line);
      if (reply.id != std::to_string(id) || reply.error_code ||
          (id % 10 == 0 && reply.text.value_or("").find(R"("code":0)") == std::string::npos)) {
        ADD_FAILURE() << "request " << id << ": " << *line;
        break;
      }
      ++answered;
    }
    writer.join();
    EXPECT_EQ(answered, kBurst);
  };

  const auto start = std::chrono::steady_clock::now();
  burst(1);
  const bool figures = testing::MemoryFiguresApply(server.pid());
  const std::int64_t rss_first = testing::ProcStatusKb(server.pid(), "VmRSS");
  burst(1 + kBurst);
  const std::int64_t rss_second = testing::ProcStatusKb(server.pid(), "VmRSS");
  const std::int64_t peak = testing::ProcStatusKb(server.pid(), "VmHWM");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf(
      "[ figures  ] 2 x %d requests in %lld ms: VmRSS %lld kB after the first burst, %lld kB "
      "after the second, VmHWM %lld kB\n",
      kBurst, static_cast<long long>(elapsed.count()), static_cast<long long>(rss_first),
      static_cast<long long>(rss_second), static_cast<long long>(peak));
  if (figures && !kSanitized) {
    // A second burst costs no more memory than the first left behind.
    EXPECT_LE(rss_second, rss_first + 512);
  }
  const sandbox::Stats stats = platform.stats();
  EXPECT_EQ(stats.token_requests, 1);
  EXPECT_EQ(stats.requests_by_path.at(std::string(kUserInfo)), 2 * kBurst / 10);

  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), kBanner);
  testing::ExpectNoSecrets(server.Stderr(), {testing::CachedToken(dir.File("access_token.json"))});
}

}  // namespace
}  // namespace tarnwell
