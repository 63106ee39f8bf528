// What ends a call in the real binary, and what then runs: in extended mode a cancellation of a
// call that waits its turn drops it, the end of input ends the calls and the server,
// cancellations name request ids exactly, and what waits is bounded; in either mode a stop ends
// a wait for the token folder's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::FakePlatform;
using testing::ServerCommand;

constexpr std::string_view kCreatePath = "/open/v1/create_audio_task";

std::string CreateAudioTaskLine(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"create_audio_task","arguments":{"audio_man":"cv_xiaoyun","speed":1,"text":{"text":"Hello."}}}})"
         "\n";
}

std::string CancelLine(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::string(id) + "}}\n";
}

std::string PingLine(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})" "\n";
}

// A server in extended mode, one call at a time (so that a call waits its turn behind the wait),
// whose platform never finishes speech task "t1" and counts the speech tasks it is asked to make.
class EndlessWait : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("POST", "/open/v1/access_token",
                    {.body = testing::TokenReplyBody("tok", std::time(nullptr) + 3600)});
    platform_.Reply("POST", "/open/v1/audio_task_state",
                    {.body = R"({"code":0,"msg":"ok","data":{"status":1}})"});
    platform_.Reply("POST", std::string(kCreatePath),
                    {.body = R"({"code":0,"msg":"ok","data":{"task_id":"t2"}})"});
  }

  // Starts the server, with `asan_options` added to its sanitizer's settings.
  void Start(std::string_view asan_options = "") {
    auto env = testing::ServerEnv(platform_.base_url(), dir_.path(),
                                  {{"TARNWELL_MODE", "extended"}, {"TARNWELL_PARALLEL_CALLS", "1"}});
    if (!asan_options.empty()) {
      std::string& asan = env["ASAN_OPTIONS"];
      asan += (asan.empty() ? "" : ":") + std::string(asan_options);
    }
    server_ = std::make_unique<ChildProcess>(ServerCommand(), env);
  }

  // Sends a wait for the task as request `id` (its JSON text), starting the server first if it
  // runs not yet; returns once the wait's first poll reported progress, so that it is under way.
  void StartWait(std::string_view id, int timeout_seconds = 600) {
    if (!server_) Start();
    ASSERT_TRUE(server_->Write(
        R"({"jsonrpc":"2.0","id":)" + std::string(id) +
        R"(,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"wait_for_task","arguments":{"kind":"audio_task","id":"t1","timeout_seconds":)" +
        std::to_string(timeout_seconds) + "}}}\n"));
    const auto progress = server_->ReadLine();
    ASSERT_TRUE(progress.has_value());
    ASSERT_NE(progress->find(R"("method":"notifications/progress")"), std::string::npos)
        << *progress;
  }

  // The id of the next reply line, past any progress notifications; nothing at the end of output.
  std::optional<std::string> NextReplyId() {
    while (auto line = server_->ReadLine()) {
      if (line->find(R"("method":"notifications/progress")") != std::string::npos) continue;
      const testing::Reply reply = testing::ParseReply(*line);
      EXPECT_TRUE(reply.valid) << *line;
      return reply.id;
    }
    return std::nullopt;
  }

  // How many speech tasks the platform was asked to make.
  [[nodiscard]] int Creations() const {
    int count = 0;
    for (const auto& request : platform_.requests()) count += request.path == kCreatePath;
    return count;
  }

  FakePlatform platform_;
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(EndlessWait, ACancelledWaitingRequestRunsNothingAndGetsNoReply) {
  StartWait("1");
  // The ping answered during the wait shows that the lines before it were taken.
  ASSERT_TRUE(server_->Write(CreateAudioTaskLine("2") + CancelLine("2") + PingLine("3")));
  EXPECT_EQ(NextReplyId(), "3");
  ASSERT_TRUE(server_->Write(CancelLine("1") + R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
                                               "\n"));
  // Neither the wait nor the speech task behind it is answered; what came next is.
  EXPECT_EQ(NextReplyId(), "4");
  server_->CloseStdin();
  EXPECT_EQ(NextReplyId(), std::nullopt);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_EQ(Creations(), 0);
}

TEST_F(EndlessWait, TheEndOfInputEndsItRunsNothingThatWaitedAndExitsCleanly) {
  StartWait("1");
  ASSERT_TRUE(server_->Write(CreateAudioTaskLine("2") + PingLine("3")));
  EXPECT_EQ(NextReplyId(), "3");
  server_->CloseStdin();
  // The wait had ten minutes to go: the process ends long before.
  EXPECT_EQ(server_->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(NextReplyId(), std::nullopt);
  EXPECT_EQ(Creations(), 0);
  // No log line and no final line, as at the end of input between calls.
  EXPECT_EQ(server_->Stderr().find("Error"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(server_->Stderr().find("Server error"), std::string::npos) << server_->Stderr();
}

TEST_F(EndlessWait, ACancellationNamesARequestIdExactly) {
  // 2^53 + 1 is not 2^53, though a 64-bit float cannot tell them apart.
  StartWait("9007199254740992");
  ASSERT_TRUE(server_->Write(CancelLine("9007199254740993") + CreateAudioTaskLine("4") +
                             PingLine(R"("p")")));
  EXPECT_EQ(NextReplyId(), R"("p")");
  // The wait still runs: the speech task waits its turn until the cancellation of the wait's own
  // id ends it, and the wait is never answered.
  ASSERT_TRUE(server_->Write(PingLine(R"("q")") + CancelLine("9007199254740992")));
  EXPECT_EQ(NextReplyId(), R"("q")");
  EXPECT_EQ(NextReplyId(), "4");
  server_->CloseStdin();
  EXPECT_EQ(NextReplyId(), std::nullopt);
  EXPECT_EQ(server_->Wait(), 0);
}

// 256 MiB of tool calls (one line of 8 MiB among them) sent while a wait runs: the server's peak
// memory must not grow by anything like it, and each call is still answered, in order, once the
// wait ended.
TEST_F(EndlessWait, WhatWaitsBehindItIsBounded) {
  constexpr std::size_t kLine = 1 << 20;
  constexpr int kLines = 248;
  platform_.Reply("POST", "/open/v1/user_info", {.body = R"({"code":0,"msg":"ok","data":{}})"});
  // A sanitized server holds freed memory back (256 MB of it by default) before it reuses it:
  // kept small here, so that the peak shows what the server holds, not what it let go.
  Start("quarantine_size_mb=16");
  StartWait("1", /*timeout_seconds=*/5);
  const std::int64_t before = testing::ProcStatusKb(server_->pid(), "VmHWM");
  // get_user_info sends no arguments: the padding only weighs on the server.
  const auto request = [](int id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"get_user_info","arguments":{"p":")";
    line.append(size - line.size() - 5, 'v');
    return line + "\"}}}\n";
  };
  // The writer is held up while the server reads no further; the replies are read meanwhile.
  std::thread writer([&] {
    bool written = server_->Write(request(100, 8 * kLine));
    for (int id = 101; written && id < 101 + kLines; ++id) {
      written = server_->Write(request(id, kLine));
    }
    EXPECT_TRUE(written && server_->Write(PingLine(R"("last")")));
  });
  std::vector<std::string> ids;
  while (ids.size() < kLines + 3u) {
    auto id = NextReplyId();
    if (!id) break;
    ids.push_back(*id);
  }
  const std::int64_t peak = testing::ProcStatusKb(server_->pid(), "VmHWM");
  // A server that stopped answering would hold the writer up for good.
  if (ids.size() < kLines + 3u) server_->Signal(SIGKILL);
  writer.join();
  if (testing::MemoryFiguresApply(server_->pid())) {
    std::printf("[ figures  ] 256 MiB sent during a wait: VmHWM %lld kB before, %lld kB after\n",
                static_cast<long long>(before), static_cast<long long>(peak));
    RecordProperty("VmHWM_kB", std::to_string(peak));
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 64 * 1024) << "what waited was held in memory";
  }
  ASSERT_EQ(ids.size(), kLines + 3u);
  EXPECT_EQ(ids.front(), "1");  // the wait, at its time limit
  // The calls in the order they came; the ping, answered as soon as it was read, among them.
  std::vector<std::string> calls;
  for (const std::string& id : ids) {
    if (id != "1" && id != R"("last")") calls.push_back(id);
  }
  ASSERT_EQ(calls.size(), kLines + 1u);
  for (int i = 0; i <= kLines; ++i) {
    EXPECT_EQ(calls[static_cast<std::size_t>(i)], std::to_string(100 + i));
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), R"("last")"), ids.end());
  server_->CloseStdin();
  EXPECT_EQ(server_->Wait(), 0);
}

// Holds a token folder's lock file as another server refreshing its token does: with flock, as
// the Linux server locks, and with a record lock, as Wine locks for a Windows server.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    held_ = fd_.valid() && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::fcntl(fd_.get(), F_SETLK, &record) == 0;
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

// Waits until a process opens the file at `path`; false after 20 s.
bool WaitForOpen(const UniqueFd& watch) {
  pollfd ready{watch.get(), POLLIN, 0};
  if (::poll(&ready, 1, 20000) != 1) return false;
  alignas(inotify_event) char events[4096];
  return ::read(watch.get(), events, sizeof events) > 0;
}

// A call that must refresh the token while another process holds the folder's lock for the
// whole exchange limit: a stop ends the wait at once, and the call with it, in either mode.
TEST(TokenLockWait, AStopEndsIt) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended mode" : "standard mode");
    FakePlatform platform;
    platform.Reply("POST", "/open/v1/access_token",
                   {.body = testing::TokenReplyBody("tok", std::time(nullptr) + 3600)});
    testing::TempDir dir;
    const std::string lock_path = dir.File("access_token.json.lock");
    const HeldLock other(lock_path);
    ASSERT_TRUE(other.held());
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), lock_path.c_str(), IN_OPEN), 0);

    ChildProcess server(
        ServerCommand(),
        testing::ServerEnv(platform.base_url(), dir.path(),
                           {{"TARNWELL_MODE", extended ? "extended" : "standard"}}));
    ASSERT_TRUE(server.Write(
        testing::ToolCallLine(1, "get_audio_task_state", R"({"task_id":"t1"})") + "\n"));
    // The server opened the lock file: it waits for the lock from now on.
    ASSERT_TRUE(WaitForOpen(watch));
    if (extended) {
      // Input is read while it waits.
      ASSERT_TRUE(server.Write(PingLine("2")));
      EXPECT_EQ(server.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    }
    server.Signal(testing::HostStopSignal());
    const auto reply = server.ReadLine(std::chrono::seconds(5));
    ASSERT_TRUE(reply.has_value());
    const testing::Reply answer = testing::ParseReply(*reply);
    EXPECT_EQ(answer.id, "1");
    EXPECT_TRUE(answer.is_error) << *reply;
    EXPECT_EQ(answer.text, "context canceled") << *reply;
    EXPECT_EQ(server.Wait(std::chrono::seconds(5)), 0);
    EXPECT_NE(server.Stderr().find("Server error: context canceled\n"), std::string::npos)
        << server.Stderr();
    EXPECT_TRUE(platform.requests().empty());
  }
}

}  // namespace
}  // namespace tarnwell
