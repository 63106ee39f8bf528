// The real server binary over real pipes: start, serve, and every way serving ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <regex>

#include "support/child_process.h"
#include "support/target.h"

namespace tarnwell {
namespace {

using testing::BaseEnv;
using testing::ChildProcess;
using testing::ServerCommand;
using testing::TargetIsWindows;

// Each test spawns its own server processes, drives their standard input and checks replies,
// stderr and exit status. The expected status is 0 for every ending, even after a signal or a
// failed read or write, so only stderr tells the endings apart: the banner alone after end of
// input, the banner and two error lines after a failure or stop signal. Replies are mostly
// compared as whole strings, so member order and spacing count.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
// Serves both as exact text and as the start of a regular expression, so it must stay free of
// characters special to one.
constexpr std::string_view kBannerLine = "start tarnwell mcp server !\n";
// Matches a stamp such as "2025/01/02 03:04:05 ". It has no capture group, so \1 in the patterns
// below means the group around the error text.
const std::string kTimePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(StdioProcess, ServesUntilEndOfInputWithNothingButTheBannerOnStderr) {
  // No environment at all, but for a launcher's own settings.
  ChildProcess server(ServerCommand(), testing::LauncherEnv());
  const auto reply = server.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(reply.has_value());
  // The client asked for 2025-06-18 and is answered with 2024-11-05: the server names its own
  // version instead of echoing the request's.
  EXPECT_EQ(*reply,
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}},"serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"}}})");
  const auto tools = server.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(tools.has_value());
  EXPECT_NE(tools->find(R"("name":"font_List")"), std::string::npos);
  // A last request without a line feed is dropped unhandled.
  ASSERT_TRUE(server.Write(kPing));
  server.CloseStdin();
  // No line before the end of output shows that the unterminated ping got no reply, not even an
  // error.
  EXPECT_EQ(server.ReadLine(), std::nullopt);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), kBannerLine);
}

TEST(StdioProcess, SurvivesHostileLinesAndServesTheNextOne) {
  ChildProcess server(ServerCommand(), BaseEnv());
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const struct {
    std::string name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"50 MB string", R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":")" +
                           std::string(50 << 20, 'a') + "\"}}",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"100000-deep nesting", std::string(100000, '[') + std::string(100000, ']'), parse_error},
      {"NUL bytes", std::string("{\"jsonrpc\":\"2.0\",\0\"id\":1}", 24), parse_error},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\x28\",\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":"\ufffd(","result":{}})"},
      {"CRLF", std::string(kPing) + "\r", std::string(kPong)},
      {"wrong member type", R"({"jsonrpc":"2.0","id":1,"method":["ping"]})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Call(c.line), c.reply);
    // The same process must answer a ping after each bad line. A second reply to that line would
    // turn up here in place of the pong.
    EXPECT_EQ(server.Call(kPing), kPong);
  }
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
}

TEST(StdioProcess, StopSignalWhileWaitingEndsWithTheCancellationLines) {
  const struct {
    int signal_number;
    // Left without a line feed, so the signal finds the server partway through a line; empty means
    // it is idle.
    std::string_view partial_line;
  } cases[] = {{SIGINT, ""}, {SIGTERM, ""}, {testing::HostStopSignal(), R"({"jsonrpc":"2.0",)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    if (c.signal_number == SIGTERM && TargetIsWindows()) {
      testing::NoteSkipped("SIGTERM while waiting", testing::kNoSigtermOnWindows);
      // Skips this case alone; GTEST_SKIP would end the whole test and lose the cases after it.
      continue;
    }
    ChildProcess server(ServerCommand(), BaseEnv());
    // The banner shows that the server is up. A signal sent earlier could meet a process not yet
    // ready to handle it.
    ASSERT_TRUE(server.WaitForStderr(kBannerLine));
    ASSERT_TRUE(server.Write(c.partial_line));
    server.Signal(c.signal_number);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(std::regex_match(
        server.Stderr(), std::regex(std::string(kBannerLine) + kTimePrefix +
                                    "Error reading input: context canceled\n"
                                    "Server error: context canceled\n")))
        << server.Stderr();
  }
}

// The failures below carry the system's own text; a Windows program words it differently, so
// there any text is taken, as long as both lines give the same one.
TEST(StdioProcess, ClosedStdoutIsAWriteErrorNotADeath) {
  ChildProcess server(ServerCommand(), BaseEnv());
  ASSERT_TRUE(server.WaitForStderr(kBannerLine));
  // Closed before the request goes out, so that the reply meets a pipe with no reader. Write is
  // used below because Call would wait for a reply that cannot come.
  server.CloseStdout();
  ASSERT_TRUE(server.Write(std::string(kPing) + "\n"));
  EXPECT_EQ(server.Wait(), 0);
  const std::string failure = TargetIsWindows() ? "[^\n]+" : "write /dev/stdout: broken pipe";
  // The group takes in "failed to write response: " too, so the second line must read "Server
  // error: failed to write response: " and then the same system text.
  EXPECT_TRUE(std::regex_match(
      server.Stderr(),
      std::regex(std::string(kBannerLine) + kTimePrefix +
                 "Error handling message: (failed to write response: " + failure +
                 ")\nServer error: \\1\n")))
      << server.Stderr();
}

TEST(StdioProcess, UnreadableStdinEndsServingWithTheReadError) {
  // Opening "/" for reading succeeds and only the read fails, so the server starts normally first.
  // With exec the server replaces the shell, and the status and stderr are its own.
  ChildProcess shell(testing::ServerCommandInShell("exec \"$@\" < /"), BaseEnv());
  EXPECT_EQ(shell.Wait(), 0);
  const std::string failure = TargetIsWindows() ? "[^\n]+" : "read /dev/stdin: is a directory";
  EXPECT_TRUE(std::regex_match(shell.Stderr(),
                               std::regex(std::string(kBannerLine) + kTimePrefix +
                                          "Error reading input: (" + failure +
                                          ")\nServer error: \\1\n")))
      << shell.Stderr();
}

TEST(StdioProcess, ClosedStdinAtStartEndsAsAtEndOfInput) {
  if (TargetIsWindows()) {
    GTEST_SKIP() << "Wine opens a folder of its own at the closed descriptor 0, so the Windows "
                    "program's input is that folder, not closed";
  }
  // "<&-" starts the server with descriptor 0 closed. The banner alone is expected, with no read
  // error as in the test above.
  ChildProcess shell(testing::ServerCommandInShell("exec \"$@\" <&-"), BaseEnv());
  EXPECT_EQ(shell.Wait(), 0);
  EXPECT_EQ(shell.Stderr(), kBannerLine);
}

TEST(StdioProcess, HelpAndVersionAnswerOnStdoutAndEndWhileOtherArgumentsServe) {
  // Input stays open: the answers must not wait for it.
  ChildProcess version(ServerCommand({"--version"}), BaseEnv());
  EXPECT_EQ(version.ReadToEnd(), "tarnwell-api-mcp 1.0.0\n");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Stderr(), "");

  ChildProcess help(ServerCommand({"--help"}), BaseEnv());
  const std::string text = help.ReadToEnd().value_or("");
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.Stderr(), "");
  EXPECT_TRUE(text.starts_with("tarnwell-api-mcp 1.0.0: an MCP server")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The configuration to paste names this very executable, as the system spells its path.
  const auto start = text.find("\n{\n");
  ASSERT_NE(start, std::string::npos) << text;
  // Skips the line feed that was matched, so parsing starts at "{". The parser rejects trailing
  // text, so the configuration must be the last thing in the help.
  const auto config = boost::json::parse(text.substr(start + 1)).as_object();
  const auto& command = config.at("mcpServers").at("tarnwell").at("command").as_string();
  // The last element of the command is the executable itself, as no arguments are passed here.
  EXPECT_EQ(testing::HostPath(command), ServerCommand().back()) << command;

  ChildProcess other(ServerCommand({"--verbose"}), BaseEnv());
  EXPECT_EQ(other.Call(kPing), kPong);
  other.CloseStdin();
  EXPECT_EQ(other.Wait(), 0);
  // The unknown argument leaves no warning: stderr is the same as without it.
  EXPECT_EQ(other.Stderr(), kBannerLine);
}

}  // namespace
}  // namespace tarnwell
