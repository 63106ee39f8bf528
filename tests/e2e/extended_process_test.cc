// Extended mode in the real binary: a stop that arrives while wait_for_task is waiting ends the
// wait, the reply is written first, and serving ends cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::BaseEnv;
using testing::ChildProcess;

TEST(ExtendedProcess, AStopDuringAWaitAnswersFirstThenEnds) {
  ChildProcess sandbox(TARNWELL_SANDBOX_BINARY, BaseEnv(), {"--port", "0", "--job-seconds", "60"});
  const auto base_url = sandbox.ReadLine();
  ASSERT_TRUE(base_url.has_value());
  testing::TempDir dir;
  auto env = BaseEnv();
  env["TARNWELL_MODE"] = "extended";
  env["OPENAPI_HOST"] = *base_url;
  env["APP_ID"] = "sandbox-app";
  env["APP_SECRET"] = "sandbox-secret";
  env["SOURCE_DIR"] = dir.path();
  ChildProcess server(TARNWELL_SERVER_BINARY, env);

  // A speech task takes a minute here; the wait is cut short by the stop.
  const auto created = server.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_audio_task","arguments":{"audio_man":"cv_xiaoyun","speed":1,"text":{"text":"Hello."}}}})");
  ASSERT_TRUE(created.has_value());
  const auto envelope = json::Parse(
      json::Parse(*created)->at("result").at("content").at(0).at("text").get_string());
  ASSERT_TRUE(envelope.has_value()) << *created;
  const std::string task(envelope->at("data").at("task_id").get_string());

  ASSERT_TRUE(server.Write(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"wait_for_task","arguments":{"kind":"audio_task","id":")" +
      task + R"(","timeout_seconds":120}}})" "\n"));
  ASSERT_TRUE(server.Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"));
  // The first poll reports progress; the wait is under way from then on.
  const auto progress = server.ReadLine();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->rfind(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)", 0), 0u)
      << *progress;
  EXPECT_NE(progress->find(R"("progressToken":7,"total":100})"), std::string::npos) << *progress;
  server.Signal(SIGTERM);
  const auto waited = server.ReadLine();
  ASSERT_TRUE(waited.has_value());
  EXPECT_NE(waited->find(R"(\"timed_out\":true)"), std::string::npos) << *waited;
  EXPECT_NE(waited->find("the server is stopping"), std::string::npos) << *waited;
  EXPECT_EQ(server.ReadLine(), std::nullopt);  // the ping after it is not served
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(server.Stderr().find("Server error: context canceled\n"), std::string::npos);
  EXPECT_EQ(server.Stderr().find("Error reading input"), std::string::npos) << server.Stderr();
}

TEST(ExtendedProcess, AStopEndsAStalledDownloadAtOnce) {
  // The platform sends the head and half the body, then nothing for a minute.
  testing::FakePlatform platform;
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody("tok", std::time(nullptr) + 3600)});
  platform.Handle("GET", "/result.mp4", [&](const testing::RecordedRequest&) {
    const std::lock_guard lock(mutex);
    arrived = true;
    changed.notify_all();
    return testing::ScriptedReply{.body = std::string(4096, 'v'),
                                  .content_type = "video/mp4",
                                  .stall_mid_body = std::chrono::seconds(60)};
  });
  testing::TempDir dir;
  std::filesystem::create_directory(dir.File("files"));
  auto env = testing::ServerEnv(platform.base_url(), dir.path(), {{"TARNWELL_MODE", "extended"}});
  ChildProcess server(TARNWELL_SERVER_BINARY, env);
  ASSERT_TRUE(server.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download_result","arguments":{"url":")" +
      platform.base_url() + R"(/result.mp4"}}})" "\n"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; }));
  }
  server.Signal(SIGTERM);
  const auto reply = server.ReadLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("id":1,"error")"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("context canceled"), std::string::npos) << *reply;
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(server.Stderr().find("Server error: context canceled\n"), std::string::npos);
  EXPECT_EQ(testing::DirectoryNames(dir.File("files")), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwell
