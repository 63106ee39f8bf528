// Extended mode in the real binary: while wait_for_task waits or a download runs, other requests
// are answered at once, other calls run beside it, a cancellation or the end of input ends the
// call with no reply; a stop ends the wait, the reply is written first, and serving ends
// cleanly; downloads go to disk as they come, and servers sharing one files folder never lose
// each other's files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::BaseEnv;
using testing::ChildProcess;
using testing::FakePlatform;
using testing::Reply;
using testing::ServerCommand;

// Built with AddressSanitizer, the process's memory figures count the sanitizer's quarantine of
// freed blocks, so only a plain build's rise is held to a bound that depends on reuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A platform that signs in the end-to-end application.
void ScriptToken(FakePlatform& platform) {
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody("tok-e2e", std::time(nullptr) + 3600)});
}

// Calls download_result; the saved path as a host path, or "" with a failure.
std::string DownloadTo(ChildProcess& server, int id, const std::string& url) {
  const auto line =
      server.Call(testing::ToolCallLine(id, "download_result", R"({"url":")" + url + R"("})"));
  if (!line) {
    ADD_FAILURE() << "no reply to download_result";
    return "";
  }
  const Reply reply = testing::ParseReply(*line);
  EXPECT_FALSE(reply.error_code) << testing::Describe(reply);
  if (reply.error_code || !reply.text) return "";
  return testing::HostPath(json::Parse(*reply.text)->at("path").get_string());
}

// Whether the file holds exactly `size` copies of `byte`, read in pieces.
bool HoldsOnly(const std::string& path, char byte, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  std::uint64_t total = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    if (std::any_of(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                    [byte](char c) { return c != byte; })) {
      return false;
    }
    total += got;
  }
  return total == size;
}

// A server in extended mode against the sandbox, whose speech tasks take a minute here, with one
// task started; `parallel_calls` calls run at once.
class ExtendedWait : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(int parallel_calls = 8) {
    const auto base_url = sandbox_.ReadLine();
    ASSERT_TRUE(base_url.has_value());
    auto env = BaseEnv();
    env["TARNWELL_MODE"] = "extended";
    env["TARNWELL_PARALLEL_CALLS"] = std::to_string(parallel_calls);
    env["OPENAPI_HOST"] = *base_url;
    env["APP_ID"] = "sandbox-app";
    env["APP_SECRET"] = "sandbox-secret";
    env["SOURCE_DIR"] = testing::TargetPath(dir_.path());
    server_ = std::make_unique<ChildProcess>(ServerCommand(), env);
    const auto created = server_->Call(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_audio_task","arguments":{"audio_man":"cv_xiaoyun","speed":1,"text":{"text":"Hello."}}}})");
    ASSERT_TRUE(created.has_value());
    const auto envelope = json::Parse(
        json::Parse(*created)->at("result").at("content").at(0).at("text").get_string());
    ASSERT_TRUE(envelope.has_value()) << *created;
    task_ = envelope->at("data").at("task_id").get_string();
  }

  // Sends a wait for the task as request `id`, then `more` lines right behind it.
  void StartWait(int id, std::string_view more = "") {
    ASSERT_TRUE(server_->Write(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"wait_for_task","arguments":{"kind":"audio_task","id":")" +
        task_ + R"(","timeout_seconds":120}}})" "\n" + std::string(more)));
    // The first poll reports progress; the wait is under way from then on.
    const auto progress = server_->ReadLine();
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->rfind(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)", 0), 0u)
        << *progress;
    EXPECT_NE(progress->find(R"("progressToken":7,"total":100})"), std::string::npos) << *progress;
  }

  // The id of the next reply line, past any progress notifications; nothing at the end of output.
  std::optional<std::string> NextReplyId() {
    while (auto line = server_->ReadLine()) {
      if (line->find(R"("method":"notifications/progress")") != std::string::npos) continue;
      const Reply reply = testing::ParseReply(*line);
      EXPECT_TRUE(reply.valid) << *line;
      return reply.id;
    }
    return std::nullopt;
  }

  ChildProcess sandbox_{{TARNWELL_SANDBOX_BINARY, "--port", "0", "--job-seconds", "60"}, BaseEnv()};
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string task_;
};

TEST_F(ExtendedWait, AStopDuringAWaitAnswersFirstThenEnds) {
  // Other requests are answered while the wait runs, and another call runs beside it.
  StartWait(2);
  ASSERT_TRUE(server_->Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"
                             R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" "\n" +
                             testing::ToolCallLine(5, "list_common_dp", "{}") + "\n"));
  EXPECT_EQ(NextReplyId(), "3");
  EXPECT_EQ(NextReplyId(), "4");
  EXPECT_EQ(NextReplyId(), "5");
  server_->Signal(testing::HostStopSignal());
  const auto waited = server_->ReadLine();
  ASSERT_TRUE(waited.has_value());
  EXPECT_NE(waited->find(R"("id":2,"result")"), std::string::npos) << *waited;
  EXPECT_NE(waited->find(R"(\"timed_out\":true)"), std::string::npos) << *waited;
  EXPECT_NE(waited->find("the server is stopping"), std::string::npos) << *waited;
  EXPECT_EQ(server_->ReadLine(), std::nullopt);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_NE(server_->Stderr().find("Server error: context canceled\n"), std::string::npos);
  EXPECT_EQ(server_->Stderr().find("Error reading input"), std::string::npos) << server_->Stderr();
}

class OneCallAtATime : public ExtendedWait {
 protected:
  void SetUp() override { Start(/*parallel_calls=*/1); }
};

// One call at a time, so that the next call's answer shows that the cancelled one ended.
TEST_F(OneCallAtATime, ACancelledWaitEndsAtOnceWithNoReplyWhileOtherRequestsAreAnswered) {
  StartWait(2);
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Write(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n" +
      testing::ToolCallLine(6, "wait_for_task",
                            R"({"kind":"audio_task","id":")" + task_ + R"(","timeout_seconds":0})") +
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"stop"}})" "\n"));
  // The requests at once, in order; the wait ends with no reply, long before its job's minute,
  // and the call that waited its turn behind it is answered.
  EXPECT_EQ(NextReplyId(), "3");
  EXPECT_EQ(NextReplyId(), "4");
  EXPECT_EQ(NextReplyId(), "5");
  const auto next = server_->ReadLine();
  ASSERT_TRUE(next.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
  const Reply reply = testing::ParseReply(*next);
  EXPECT_EQ(reply.id, "6");
  ASSERT_TRUE(reply.text.has_value()) << *next;
  EXPECT_NE(reply.text->find(R"("timed_out":true)"), std::string::npos) << *reply.text;
  // Nothing else ever comes: the cancelled wait is never answered.
  server_->CloseStdin();
  EXPECT_EQ(NextReplyId(), std::nullopt);
  EXPECT_EQ(server_->Wait(), 0);
}

// The body is 256 MiB; the server's peak memory must not grow by anything like it.
TEST(ExtendedProcess, ALargeDownloadGoesToDiskAsItComes) {
  constexpr std::uint64_t kPiece = 1 << 20;
  constexpr std::uint64_t kPieces = 256;
  FakePlatform platform;
  ScriptToken(platform);
  platform.Reply("GET", "/small.mp4", {.body = "small", .content_type = "video/mp4"});
  platform.Reply(
      "GET", "/large.mp4",
      {.body = std::string(kPiece, 'v'), .content_type = "video/mp4", .body_copies = kPieces});
  testing::TempDir dir;
  ChildProcess server(ServerCommand(),
                      testing::ServerEnv(platform.base_url(), dir.path(),
                                         {{"TARNWELL_MODE", "extended"},
                                          {"TARNWELL_FILES_DIR", testing::TargetPath(dir.path())}}));
  ASSERT_FALSE(DownloadTo(server, 1, platform.base_url() + "/small.mp4").empty());
  const std::int64_t before = testing::ProcStatusKb(server.pid(), "VmHWM");

  const std::string saved = DownloadTo(server, 2, platform.base_url() + "/large.mp4");
  const std::int64_t peak = testing::ProcStatusKb(server.pid(), "VmHWM");
  EXPECT_TRUE(HoldsOnly(saved, 'v', kPiece * kPieces)) << saved;
  if (testing::MemoryFiguresApply(server.pid())) {
    std::printf("[ figures  ] 256 MiB download: VmHWM %lld kB before, %lld kB after\n",
                static_cast<long long>(before), static_cast<long long>(peak));
    RecordProperty("VmHWM_kB", std::to_string(peak));
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 32 * 1024) << "the body was held in memory";
  }
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
}

// A subscription of the stateless revision in the real binary: acknowledged at once, it stays
// open while other requests are answered, and a stop ends it with its result before the server
// exits; one its client cancelled gets nothing more.
TEST(ExtendedProcess, AStopEndsTheOpenSubscriptionsWithTheirResults) {
  testing::TempDir dir;
  ChildProcess server(ServerCommand(),
                      testing::ServerEnv("http://127.0.0.1:9", dir.path(), {{"TARNWELL_MODE", "extended"}}));
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  ASSERT_TRUE(server.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{},)" + meta + "}}\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{)" + meta + "}}\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)" + meta + "}}\n"));
  for (const std::string_view id : {"1", "2"}) {
    const auto acknowledged = server.ReadLine();
    ASSERT_TRUE(acknowledged.has_value());
    EXPECT_EQ(*acknowledged,
              R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                  std::string(id) + R"(},"notifications":{}}})");
  }
  const auto listed = server.ReadLine();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(testing::ParseReply(*listed).id, "3") << *listed;
  server.Signal(testing::HostStopSignal());
  EXPECT_EQ(server.ReadLine(),
            R"({"jsonrpc":"2.0","id":2,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"},"io.modelcontextprotocol/subscriptionId":2},"resultType":"complete"}})");
  EXPECT_EQ(server.ReadLine(), std::nullopt);
  EXPECT_EQ(server.Wait(), 0);
}

// A video list of 5 MiB in a session of typed results: the structured content is written from
// the reply's text, so the peak memory grows by less than 2.5 times the body (a tree of it took
// more than 11 times), and of its tens of thousands of addresses at most 100 become links.
TEST(ExtendedProcess, ATypedFiveMebibyteListStaysSmall) {
  constexpr std::size_t kBody = 5 << 20;
  constexpr std::size_t kMostLinks = 100;  // extended::kMostResourceLinks
  const auto list_body = [](std::size_t size) {
    std::string body = R"({"code":0,"msg":"ok","data":{"PageInfo":{"page":1,"size":10},"List":[)";
    for (int i = 0; body.size() < size; ++i) {
      if (i > 0) body += ',';
      body += R"({"id":"v)" + std::to_string(i) +
              R"(","status":2,"progress":100,"video_url":"https://cdn.example/v/)" +
              std::to_string(i) + R"(.mp4","create_time":1750000000,"duration":12})";
    }
    return body + "]}}";
  };
  const std::string small = list_body(1000);
  const std::string large = list_body(kBody);
  for (std::string_view version : {"2024-11-05", "2025-06-18"}) {
    SCOPED_TRACE(version);
    FakePlatform platform;
    ScriptToken(platform);
    // Served as bytes, so that the platform stand-in does not compress it.
    platform.Reply("POST", "/open/v1/video_list",
                   {.body = small, .content_type = "application/octet-stream"});
    testing::TempDir dir;
    ChildProcess server(ServerCommand(), testing::ServerEnv(platform.base_url(), dir.path(),
                                                            {{"TARNWELL_MODE", "extended"}}));
    const auto initialized = server.Call(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
        std::string(version) +
        R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    ASSERT_TRUE(initialized.has_value());
    const auto warm = server.Call(testing::ToolCallLine(1, "video_list", R"({"page":1})"));
    ASSERT_TRUE(warm.has_value());
    const std::int64_t before = testing::ProcStatusKb(server.pid(), "VmHWM");

    platform.Reply("POST", "/open/v1/video_list",
                   {.body = large, .content_type = "application/octet-stream"});
    const auto line = server.Call(testing::ToolCallLine(2, "video_list", R"({"page":1})"));
    const std::int64_t peak = testing::ProcStatusKb(server.pid(), "VmHWM");
    ASSERT_TRUE(line.has_value());
    const auto reply = json::Parse(*line);
    ASSERT_TRUE(reply.has_value());
    const auto& result = reply->at("result").get_object();
    const auto& content = result.at("content").get_array();
    EXPECT_TRUE(content.at(0).at("text").get_string() == large);
    const bool typed = version == "2025-06-18";
    EXPECT_EQ(content.size(), typed ? 1 + kMostLinks : 1);
    if (typed) {
      EXPECT_TRUE(result.at("structuredContent") == *json::Parse(large));
      EXPECT_EQ(content.at(kMostLinks).at("uri"), "https://cdn.example/v/99.mp4");
    }
    if (testing::MemoryFiguresApply(server.pid())) {
      const double rise = static_cast<double>(peak - before) * 1024 / kBody;
      std::printf("[ figures  ] %s session, 5 MiB video_list: VmHWM %lld kB before, %lld kB "
                  "after, rise %.2fx the body\n",
                  std::string(version).c_str(), static_cast<long long>(before),
                  static_cast<long long>(peak), rise);
      RecordProperty(typed ? "typed_VmHWM_rise_x_body" : "VmHWM_rise_x_body",
                     std::to_string(rise));
      ASSERT_GT(before, 0);
      if (!kSanitized) {
        EXPECT_LT(rise, 2.5);
      }
    }
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0);
  }
}

// Two servers share one files folder and finish a download of the same name at the same moment,
// round after round: each must keep its own file, whole, under a name of its own.
TEST(ExtendedProcess, TwoServersFinishingOneNameAtOnceKeepBothFiles) {
  constexpr int kRounds = 10;
  constexpr std::size_t kSize = 1 << 20;
  // Each request waits for its partner of the round, so that both bodies come at once; the first
  // of a pair gets 'a' bytes, the second 'b'. (Declared before the platform, which outlives its
  // handlers' waits.)
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  FakePlatform platform;
  ScriptToken(platform);
  platform.Handle("GET", "/result.mp4", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    const int number = ++requests;
    arrived.notify_all();
    const int pair_complete = (number + 1) / 2 * 2;
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return requests >= pair_complete; });
    return testing::ScriptedReply{.body = std::string(kSize, number % 2 == 1 ? 'a' : 'b'),
                                  .content_type = "video/mp4"};
  });
  testing::TempDir files;
  testing::TempDir first_dir;
  testing::TempDir second_dir;
  const auto env = [&](const testing::TempDir& source) {
    return testing::ServerEnv(
        platform.base_url(), source.path(),
        {{"TARNWELL_MODE", "extended"}, {"TARNWELL_FILES_DIR", testing::TargetPath(files.path())}});
  };
  ChildProcess first(ServerCommand(), env(first_dir));
  ChildProcess second(ServerCommand(), env(second_dir));

  const std::string url = platform.base_url() + "/result.mp4";
  std::set<std::string> names;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string line =
        testing::ToolCallLine(round, "download_result", R"({"url":")" + url + R"("})") + "\n";
    ASSERT_TRUE(first.Write(line));
    ASSERT_TRUE(second.Write(line));
    std::vector<std::string> saved;
    for (ChildProcess* server : {&first, &second}) {
      const auto reply_line = server->ReadLine();
      ASSERT_TRUE(reply_line.has_value());
      const Reply reply = testing::ParseReply(*reply_line);
      ASSERT_TRUE(reply.text && !reply.error_code) << testing::Describe(reply);
      saved.push_back(testing::HostPath(json::Parse(*reply.text)->at("path").get_string()));
    }
    ASSERT_NE(saved[0], saved[1]) << "both servers saved under one name";
    // One file holds the 'a' body and the other the 'b' body, each whole.
    EXPECT_TRUE((HoldsOnly(saved[0], 'a', kSize) && HoldsOnly(saved[1], 'b', kSize)) ||
                (HoldsOnly(saved[0], 'b', kSize) && HoldsOnly(saved[1], 'a', kSize)));
    for (const std::string& path : saved) names.insert(path.substr(path.rfind('/') + 1));
  }
  // Nothing else is left in the folder: no temporary file.
  const auto left = testing::DirectoryNames(files.path());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), names);
  EXPECT_EQ(names.size(), 2u * kRounds);
}

// A download under way in a server in extended mode: the platform has sent the head and half
// the body, then nothing for a minute.
class StalledDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("POST", "/open/v1/access_token",
                    {.body = testing::TokenReplyBody("tok", std::time(nullptr) + 3600)});
    platform_.Handle("GET", "/result.mp4", [this](const testing::RecordedRequest&) {
      const std::lock_guard lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      return testing::ScriptedReply{.body = std::string(4096, 'v'),
                                    .content_type = "video/mp4",
                                    .stall_mid_body = std::chrono::seconds(60)};
    });
    std::filesystem::create_directory(dir_.File("files"));
    std::filesystem::permissions(dir_.File("files"), std::filesystem::perms::owner_all);
    // One call at a time, so that a call behind the download shows when the download ended.
    server_ = std::make_unique<ChildProcess>(
        ServerCommand(), testing::ServerEnv(platform_.base_url(), dir_.path(),
                                            {{"TARNWELL_MODE", "extended"},
                                             {"TARNWELL_PARALLEL_CALLS", "1"}}));
    ASSERT_TRUE(server_->Write(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download_result","arguments":{"url":")" +
        platform_.base_url() + R"(/result.mp4"}}})" "\n"));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_; }));
  }

  // Declared before the platform, which outlives its handlers.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  testing::FakePlatform platform_;
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(StalledDownload, AStopEndsItAtOnce) {
  server_->Signal(testing::HostStopSignal());
  const auto reply = server_->ReadLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("id":1,"result")"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("isError":true)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("context canceled"), std::string::npos) << *reply;
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_NE(server_->Stderr().find("Server error: context canceled\n"), std::string::npos);
  EXPECT_EQ(testing::DirectoryNames(dir_.File("files")), std::vector<std::string>{});
}

TEST_F(StalledDownload, ACancellationEndsItAtOnceWithNoReply) {
  ASSERT_TRUE(server_->Write(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n" +
      testing::ToolCallLine(2, "get_user_duration", "{}") + "\n"));
  // The call behind the download runs once the download ended: within seconds, not when the
  // platform goes on in a minute.
  const auto next = server_->ReadLine(std::chrono::seconds(5));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(testing::ParseReply(*next).id, "2") << *next;
  EXPECT_EQ(testing::DirectoryNames(dir_.File("files")), std::vector<std::string>{});
  server_->CloseStdin();
  EXPECT_EQ(server_->ReadLine(), std::nullopt);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_EQ(server_->Stderr().find("Server error"), std::string::npos) << server_->Stderr();
}

TEST_F(StalledDownload, TheEndOfInputEndsItAndTheServerWithNoReply) {
  server_->CloseStdin();
  // Within seconds, not when the platform goes on in a minute.
  EXPECT_EQ(server_->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(server_->ReadLine(), std::nullopt);
  EXPECT_EQ(testing::DirectoryNames(dir_.File("files")), std::vector<std::string>{});
  // No log line and no final line, as at the end of input between calls.
  EXPECT_EQ(server_->Stderr().find("Error"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(server_->Stderr().find("Server error"), std::string::npos) << server_->Stderr();
}

// The credit question over real pipes: while a render waits for its user's answer, other
// requests are answered; the answer, read like any line, decides whether the render is sent.
TEST(ExtendedProcess, ARenderWaitsForItsCreditQuestionWhileOtherRequestsAreAnswered) {
  ChildProcess sandbox({TARNWELL_SANDBOX_BINARY, "--port", "0"}, BaseEnv());
  const auto base_url = sandbox.ReadLine();
  ASSERT_TRUE(base_url.has_value());
  testing::TempDir dir;
  auto env = BaseEnv();
  env["TARNWELL_MODE"] = "extended";
  env["OPENAPI_HOST"] = *base_url;
  env["APP_ID"] = "sandbox-app";
  env["APP_SECRET"] = "sandbox-secret";
  env["SOURCE_DIR"] = testing::TargetPath(dir.path());
  ChildProcess server(ServerCommand(), env);
  ASSERT_TRUE(server.Call(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"t","version":"1"}}})"));
  const auto presenters = server.Call(testing::ToolCallLine(1, "list_common_dp", "{}"));
  ASSERT_TRUE(presenters.has_value());
  const auto listed = json::Parse(*testing::ParseReply(*presenters).text);
  ASSERT_TRUE(listed.has_value()) << *presenters;
  const auto& person = listed->at("data").at("list").at(0);
  const std::string arguments =
      R"({"person":{"id":")" + std::string(person.at("id").get_string()) +
      R"(","x":0,"y":480,"width":1080,"height":1920,"figure_type":")" + std::string(person.at("figures").at(0).at("type").get_string()) +
      R"("},"audio":{"type":"tts","tts":{"text":["Hi."],"speed":1,"audio_man":"cv_xiaoyun"}},"screen_width":1080,"screen_height":1920})";

  const struct {
    const char* answer;
    bool rendered;
  } rows[] = {{R"({"action":"decline"})", false}, {R"({"action":"accept","content":{}})", true}};
  int id = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    ASSERT_TRUE(server.Write(testing::ToolCallLine(id, "create_video", arguments) + "\n"));
    const auto question = server.ReadLine();
    ASSERT_TRUE(question.has_value());
    const auto asked = json::Parse(*question);
    ASSERT_TRUE(asked.has_value() && asked->as_object().contains("id")) << *question;
    EXPECT_EQ(asked->at("method"), "elicitation/create") << *question;
    const std::string asked_id = json::Write(asked->at("id"));
    // A ping while the question waits is answered at once.
    ASSERT_TRUE(server.Write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"));
    EXPECT_EQ(server.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    ASSERT_TRUE(server.Write(R"({"jsonrpc":"2.0","id":)" + asked_id + R"(,"result":)" +
                             row.answer + "}\n"));
    const auto answered = server.ReadLine();
    ASSERT_TRUE(answered.has_value());
    const Reply reply = testing::ParseReply(*answered);
    EXPECT_EQ(reply.id, std::to_string(id));
    ASSERT_TRUE(reply.text.has_value()) << *answered;
    EXPECT_EQ(reply.is_error, !row.rendered) << *reply.text;
    if (!row.rendered) {
      EXPECT_NE(reply.text->find("declined"), std::string::npos) << *reply.text;
    }
    ++id;
  }
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace tarnwell
