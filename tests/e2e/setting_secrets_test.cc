// The real server with a password in a mistyped setting: neither the tool's result, which the
// model reads, nor the log on standard error shows it, in either mode.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::Reply;

TEST(SettingSecretsProcess, AMistypedSettingShowsItsPasswordNowhere) {
  const struct {
    std::string_view name;
    std::map<std::string, std::string> settings;
    std::string_view shown;
  } settings[] = {
      {"a proxy port libcurl cannot use",
       {{"OPENAPI_HOST", "https://platform.test"},
        {"HTTPS_PROXY", "http://alice:Pa55w0rd@127.0.0.1:99999"}},
       "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
      {"an unknown proxy scheme",
       {{"OPENAPI_HOST", "https://platform.test"},
        {"https_proxy", "htp://alice:Pa55w0rd@127.0.0.1:8080"}},
       "'htp://***@127.0.0.1:8080'"},
      {"a \"/\" in the platform address's password",
       {{"OPENAPI_HOST", "http://alice:Pa55/w0rd@127.0.0.1:1"}},
       R"(parse "http://***@127.0.0.1:1": invalid port "***" after host)"},
  };
  const struct {
    std::string_view name;
    std::map<std::string, std::string> env;
  } modes[] = {{"standard", {}}, {"extended", {{"TARNWELL_MODE", "extended"}}}};
  for (const auto& mode : modes) {
    for (const auto& setting : settings) {
      SCOPED_TRACE(std::string(mode.name) + ": " + std::string(setting.name));
      const testing::TempDir dir;
      std::map<std::string, std::string> extra = mode.env;
      extra.insert(setting.settings.begin(), setting.settings.end());
      ChildProcess server(testing::ServerCommand(),
                          testing::ServerEnv(extra.at("OPENAPI_HOST"), dir.path(), extra));
      const auto line = server.Call(testing::ToolCallLine(1, "get_user_info"));
      ASSERT_TRUE(line.has_value());
      const Reply reply = ParseReply(*line);
      ASSERT_TRUE(reply.is_error) << Describe(reply);
      const std::string text = reply.text.value_or("");
      EXPECT_NE(text.find(setting.shown), std::string::npos) << text;
      server.CloseStdin();
      EXPECT_EQ(server.Wait(), 0);
      const std::string log = server.Stderr();
      for (const std::string_view secret : {"alice", "Pa55", "w0rd"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell
