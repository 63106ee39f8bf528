/*
 * Answers the options a person types by hand and works out whether the hosted mode is asked for.
 * AnswerCommandLine looks at the first argument only and returns an exit status, or nothing when
 * the program should go on to serve. AskedForHosted scans all the arguments and falls back to the
 * environment setting when no flag is given. HelpText builds its text from the same settings table
 * the program reads, so names and defaults are not kept twice.
 */
#include "server/command_line.h"

#include <algorithm>

#include "config/settings.h"
#include "platform/platform.h"
#include "server/bootstrap.h"
#include "server/check.h"
#include "util/json.h"

namespace tarnwell::server {
namespace {

constexpr std::string_view kProgram = "tarnwell-api-mcp";

// Begins with a colon because HelpText puts it directly behind the program name and version.
constexpr std::string_view kAbout = R"(: an MCP server for the Tarnwell platform's Open API
(presenter videos, text-to-speech, custom voices and presenters, files, credits).

An assistant's host (Claude Desktop, VS Code, Cursor, a command-line agent) starts this program
and speaks the Model Context Protocol with it over standard input and output. Run by hand, it
waits for such messages; Ctrl-C ends it.

Usage:
  tarnwell-api-mcp             serve MCP on standard input and output
  tarnwell-api-mcp --help      print this text
  tarnwell-api-mcp --version   print the version
  tarnwell-api-mcp --check     check the settings and the way to the platform, step by step,
                               and print a verdict for each; run it first when a call fails
  tarnwell-api-mcp --http [HOST:]PORT
                               the hosted mode: serve Streamable HTTP to the tenants of
                               TARNWELL_TENANTS (Linux x86-64 builds)
  tarnwell-api-mcp --hash-key  print the key_sha256 line of the key read from standard input

)";

// Follows the settings.
constexpr std::string_view kHostConfiguration = R"(
A host configuration to paste (Claude Desktop, Cursor and most hosts; VS Code calls the outer
member "servers" and adds "type": "stdio"):
)";

// A line per row of the settings table: "  NAME  help (default X) (or name) (secret)", the help
// aligned.
void AppendSettings(std::string& text) {
  text += "Settings, read from the environment:\n";
  // A first pass finds the longest name, so the help texts start in one column. With a longest
  // name of 20, a name of 6 gets 20 + 2 - 6 = 16 blanks.
  std::size_t width = 0;
  for (const config::Setting* row : config::kSettings) width = std::max(width, row->name.size());
  for (const config::Setting* row : config::kSettings) {
    text += "  ";
    text += row->name;
    text.append(width + 2 - row->name.size(), ' ');
    text += row->help;
    if (!row->fallback.empty()) {
      text += " (default ";
      text += row->fallback;
      text += ')';
    }
    if (!row->also.empty()) {
      text += " (or ";
      text += row->also;
      text += ')';
    }
    if (row->secret) text += " (secret)";
    text += '\n';
  }
}

}  // namespace

std::string HelpText(const std::string& executable, const std::optional<std::string>& home) {
  std::string text(kProgram);
  text += ' ';
  text += kServerVersion;
  text += kAbout;
  AppendSettings(text);
  text += kHostConfiguration;
  // Writes one member of the env object, escaping name and value. The last one must be marked, as
  // JSON allows no comma after it.
  const auto member = [&text](std::string_view name, std::string_view value, bool last = false) {
    text += "        ";
    json::AppendString(text, name);
    text += ": ";
    json::AppendString(text, value);
    text += last ? "\n" : ",\n";
  };
  text += "{\n  \"mcpServers\": {\n    \"tarnwell\": {\n      \"command\": ";
  json::AppendString(text, executable);
  text += ",\n      \"env\": {\n";
  member(config::kAppId.name, "your-app-id");
  member(config::kAppSecret.name, "your-app-secret");
  member(config::kOpenApiHost.name, "https://open.tarnwell.example");
  // Without a known home folder a placeholder is shown, absolute because a relative one would
  // depend on where the host starts the server.
  member(config::kSourceDir.name,
         home ? platform::JoinPath(*home, ".tarnwell") : "/absolute/folder/.tarnwell");
  member(config::kMode.name, "extended", /*last=*/true);
  text += "      }\n    }\n  }\n}\n";
  return text;
}

std::optional<HostedAsk> AskedForHosted(std::span<const std::string> arguments) {
  HostedAsk ask;
  bool asked = false;
  // Starts at 1, as the first entry is the program itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--hash-key") {
      ask.hash_key = asked = true;
    } else if (argument == "--http") {
      asked = true;
      // Advancing the index consumes the value, so it is not examined as a flag in the next round.
      if (i + 1 < arguments.size()) ask.http = arguments[++i];
    } else if (argument.starts_with("--http=")) {
      asked = true;
      // The prefix "--http=" has 7 characters, so "--http=8080" leaves "8080".
      ask.http = argument.substr(7);
    }
  }
  if (asked) return ask;
  std::string setting = config::kHttp.Read();
  if (setting.empty()) return std::nullopt;
  ask.http = std::move(setting);
  return ask;
}

std::optional<int> AnswerCommandLine(std::span<const std::string> arguments) {
  // This also guards the reads of the first two entries below.
  if (arguments.size() < 2) return std::nullopt;
  std::string answer;
  if (arguments[1] == "--version") {
    answer = std::string(kProgram) + ' ' + kServerVersion + '\n';
  } else if (arguments[1] == "--help") {
    const std::string executable = platform::ExecutablePath().value_or(arguments[0]);
    answer = HelpText(executable, platform::HomeFolder());
  } else if (arguments[1] == "--check") {
    // The report is the answer asked for, as --help's text is: it goes to standard output,
    // where no host reads it, since no host starts the server so. Its lines are plain words,
    // never a JSON text, so nothing takes them for a message.
    bool written = true;
    const int status = RunCheck([&written](std::string_view line) {
      // The write stands before the && so that later lines are still tried after one has failed,
      // while the flag, once false, stays false.
      written = platform::WriteAll(platform::Stream::kOutput, line).has_value() && written;
    });
    // A report that could not be written in full gives 1 even if every check passed.
    return written ? status : 1;
  } else {
    return std::nullopt;
  }
  return platform::WriteAll(platform::Stream::kOutput, answer) ? 0 : 1;
}

}  // namespace tarnwell::server
