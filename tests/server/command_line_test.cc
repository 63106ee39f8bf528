// The --help text's host configuration is JSON a person can paste, whatever the paths hold.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/platform.h"

namespace tarnwell::server {
namespace {

// The configuration: the text from the first line that opens an object to the end.
boost::json::object PastedConfiguration(const std::string& help) {
  // The match needs a line that holds nothing but "{", so a brace within the prose is passed over.
  // It begins at the line feed before that brace, which start + 1 skips.
  const auto start = help.find("\n{\n");
  if (start == std::string::npos) return {};
  // parse throws when anything but white space follows the object, so the configuration has to be
  // the last thing in the text.
  return boost::json::parse(help.substr(start + 1)).as_object();
}

// The second path holds backslashes, quotes and a non-ASCII letter, so it comes back equal only if
// HelpText escapes it as JSON. Without a home the folder is a fixed absolute placeholder.
TEST(HelpText, NamesTheExecutableAndAFolderInTheHomeAsValidJson) {
  const struct {
    std::string executable;
    std::optional<std::string> home;
    std::string source_dir;
  } cases[] = {
      {"/opt/tarnwell/tarnwell-api-mcp", "/home/ana", platform::JoinPath("/home/ana", ".tarnwell")},
      {R"(C:\Users\Zoë "Z"\tarnwell\tarnwell-api-mcp.exe)", std::nullopt,
       "/absolute/folder/.tarnwell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string help = HelpText(c.executable, c.home);
    EXPECT_TRUE(help.starts_with("tarnwell-api-mcp 1.0.0: ")) << help;
    const boost::json::object config = PastedConfiguration(help);
    // Stops here when no object was found, before the lookups below throw on a missing key.
    ASSERT_FALSE(config.empty()) << help;
    const auto& server = config.at("mcpServers").at("tarnwell").as_object();
    EXPECT_EQ(server.at("command").as_string(), c.executable);
    const auto& env = server.at("env").as_object();
    EXPECT_EQ(env.at("SOURCE_DIR").as_string(), c.source_dir);
    EXPECT_EQ(env.at("TARNWELL_MODE").as_string(), "extended");
    for (const char* name : {"APP_ID", "APP_SECRET", "OPENAPI_HOST"}) {
      EXPECT_TRUE(env.contains(name)) << name;
    }
  }
}

// Neither "-h" nor a "--help" that comes after another argument is answered, and a list without
// even a program name is accepted.
TEST(AnswerCommandLine, LeavesEveryOtherCommandLineToServing) {
  const std::vector<std::vector<std::string>> serving = {
      {"tarnwell-api-mcp"}, {"tarnwell-api-mcp", "--verbose"}, {"tarnwell-api-mcp", "-h"},
      {"tarnwell-api-mcp", "serve", "--help"}, {}};
  for (const auto& arguments : serving) {
    EXPECT_EQ(AnswerCommandLine(arguments), std::nullopt) << arguments.size();
  }
}

}  // namespace
}  // namespace tarnwell::server
