// download_result in the real binary, against a "secret" service that listens on loopback only
// (127.0.0.1 at a port other than the platform's): every way of naming it, and a redirect to it
// from the platform's own origin, is refused with the same text whether its port is open or
// closed, and nothing connects to it; TARNWELL_DOWNLOAD_HOSTS lets a named host through.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "openapi/destinations.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::FakePlatform;
using testing::Reply;

constexpr std::string_view kSecret = "secret of a loopback-only service";

class DownloadDestinations : public ::testing::Test {
 protected:
  DownloadDestinations() {
    platform_.Reply("POST", "/open/v1/access_token",
                    {.body = testing::TokenReplyBody("tok-e2e", std::time(nullptr) + 3600)});
    secret_.Reply("GET", "/secret",
                  {.body = std::string(kSecret), .content_type = "application/octet-stream"});
  }

  // A server in extended mode against the platform, with `extra` settings.
  std::unique_ptr<ChildProcess> StartServer(const std::map<std::string, std::string>& extra = {}) {
    auto env = testing::ServerEnv(platform_.base_url(), source_.path(), extra);
    env["TARNWELL_MODE"] = "extended";
    env["TARNWELL_FILES_DIR"] = testing::TargetPath(files_.path());
    return std::make_unique<ChildProcess>(testing::ServerCommand(), env);
  }

  Reply Download(ChildProcess& server, const std::string& url) {
    std::string arguments = R"({"url":)";
    json::AppendString(arguments, url);
    const auto line = server.Call(testing::ToolCallLine(++id_, "download_result", arguments + "}"));
    if (!line) {
      ADD_FAILURE() << "no reply to download_result";
      return {};
    }
    return testing::ParseReply(*line);
  }

  std::string SecretPort() const { return std::to_string(secret_.port()); }

  FakePlatform platform_;
  FakePlatform secret_;
  testing::TempDir source_;
  testing::TempDir files_;
  int id_ = 0;
};

TEST_F(DownloadDestinations, ALoopbackServiceIsRefusedHoweverItIsNamed) {
  // A port that was open a moment ago and is closed now.
  const std::string closed_port = [] {
    const FakePlatform gone;
    return std::to_string(gone.port());
  }();
  const std::string port = SecretPort();
  platform_.Reply(
      "GET", "/innocent.mp4",
      {.status = 302, .headers = {{"Location", "http://127.0.0.1:" + port + "/secret"}}});
  platform_.Reply(
      "GET", "/innocent-by-name.mp4",
      {.status = 307, .headers = {{"Location", "http://localhost:" + port + "/secret"}}});
  const struct {
    std::string url;
    std::string host;  // the host the refusal names: as libcurl reads it, where it would connect
  } cases[] = {
      {"http://127.0.0.1:" + port + "/secret", "127.0.0.1"},
      {"http://127.0.0.1:" + closed_port + "/secret", "127.0.0.1"},
      {"http://localhost:" + port + "/secret", "localhost"},
      {"http://LOCALHOST:" + closed_port + "/secret", "LOCALHOST"},
      {"http://127.1:" + port + "/secret", "127.0.0.1"},
      {"http://2130706433:" + port + "/secret", "127.0.0.1"},
      {"http://0x7f000001:" + port + "/secret", "127.0.0.1"},
      {"http://0177.0.0.1:" + port + "/secret", "127.0.0.1"},
      {"http://%31%32%37.0.0.1:" + port + "/secret", "127.0.0.1"},
      {"http://0.0.0.0:" + port + "/secret", "0.0.0.0"},
      {"http://[::1]:" + port + "/secret", "[::1]"},
      {"http://[::ffff:127.0.0.1]:" + port + "/secret", "[::ffff:127.0.0.1]"},
      {"https://127.0.0.1:" + port + "/secret", "127.0.0.1"},
      {"http://user:pw@127.0.0.1:" + port + "/secret", "127.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(platform_.port()) + "\\@127.0.0.1:" + port + "/secret",
       "127.0.0.1"},
      {platform_.base_url() + "/innocent.mp4", "127.0.0.1"},
      {platform_.base_url() + "/innocent-by-name.mp4", "localhost"},
  };
  const auto server = StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Reply reply = Download(*server, c.url);
    EXPECT_TRUE(reply.is_error) << testing::Describe(reply);
    EXPECT_EQ(reply.text.value_or(""), openapi::RefusedHostText(c.host));
  }
  EXPECT_EQ(secret_.connections(), 0);
  EXPECT_TRUE(secret_.requests().empty());
  EXPECT_EQ(testing::DirectoryNames(files_.path()), std::vector<std::string>{});
  // The platform saw the token request and the two first hops, nothing else.
  EXPECT_EQ(platform_.requests().size(), 3u);
}

TEST_F(DownloadDestinations, AHostTheUserListedIsReachedAndTheOthersStayRefused) {
  platform_.Reply("GET", "/result.mp4",
                  {.body = "platform bytes", .content_type = "application/octet-stream"});
  const auto server = StartServer({{"TARNWELL_DOWNLOAD_HOSTS", " cdn.example , LocalHost"}});
  const std::string port = SecretPort();
  const Reply listed = Download(*server, "http://localhost:" + port + "/secret");
  ASSERT_TRUE(listed.text && !listed.is_error) << testing::Describe(listed);
  const std::string saved = testing::HostPath(json::Parse(*listed.text)->at("path").get_string());
  EXPECT_EQ(testing::ReadFile(saved), std::optional<std::string>(kSecret));
  // The platform's own origin goes as before; the same service by another name does not.
  const Reply own = Download(*server, platform_.base_url() + "/result.mp4");
  ASSERT_TRUE(own.text && !own.is_error) << testing::Describe(own);
  EXPECT_EQ(testing::ReadFile(testing::HostPath(json::Parse(*own.text)->at("path").get_string())),
            std::optional<std::string>("platform bytes"));
  const Reply other = Download(*server, "http://127.0.0.1:" + port + "/secret");
  EXPECT_EQ(other.text.value_or(""), openapi::RefusedHostText("127.0.0.1"));
  EXPECT_EQ(secret_.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwell
