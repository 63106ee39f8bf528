#include "server/command_line.h"

#include "platform/platform.h"
#include "server/bootstrap.h"
#include "util/json.h"

namespace tarnwell::server {
namespace {

constexpr std::string_view kProgram = "tarnwell-api-mcp";

constexpr std::string_view kAbout = R"(: an MCP server for the Tarnwell platform's Open API
(presenter videos, text-to-speech, custom voices and presenters, files, credits).

An assistant's host (Claude Desktop, VS Code, Cursor, a command-line agent) starts this program
and speaks the Model Context Protocol with it over standard input and output. Run by hand, it
waits for such messages; Ctrl-C ends it.

Usage:
  tarnwell-api-mcp             serve MCP on standard input and output
  tarnwell-api-mcp --help      print this text
  tarnwell-api-mcp --version   print the version

Settings, read from the environment:
  APP_ID, APP_SECRET        your application's id and secret on the platform
  OPENAPI_HOST              the Open API address (https://host, optionally with a path)
  SOURCE_DIR                the folder of the token cache; give an absolute, writable folder
  TOKEN_CACHE_KEY           the token cache's AES key: 16, 24 or 32 bytes
  OPENAPI_TIMEOUT_SECONDS   the limit for one exchange with the platform (default 60)
  OPENAPI_MAX_REPLY_MB      the largest reply body taken, in MiB (default 64)
  HTTPS_PROXY, HTTP_PROXY, NO_PROXY   proxies, as usual
  SSL_CERT_FILE, SSL_CERT_DIR         further trusted certificate authorities
  TARNWELL_MODE=extended or TARNWELL_EXTENDED=true
                            the extended mode: long waits with progress, local files
  TARNWELL_FILES_DIR, TARNWELL_MAX_UPLOAD_MB, TARNWELL_MAX_DOWNLOAD_MB
                            the extended mode's file folder and size limits
  TARNWELL_DOWNLOAD_HOSTS   further hosts download_result may reach (comma-separated names)

A host configuration to paste (Claude Desktop, Cursor and most hosts; VS Code calls the outer
member "servers" and adds "type": "stdio"):
)";

}  // namespace

std::string HelpText(const std::string& executable, const std::optional<std::string>& home) {
  std::string text(kProgram);
  text += ' ';
  text += kServerVersion;
  text += kAbout;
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
  member("APP_ID", "your-app-id");
  member("APP_SECRET", "your-app-secret");
  member("OPENAPI_HOST", "https://open.tarnwell.example");
  member("SOURCE_DIR", home ? platform::JoinPath(*home, ".tarnwell") : "/absolute/folder/.tarnwell");
  member("TARNWELL_MODE", "extended", /*last=*/true);
  text += "      }\n    }\n  }\n}\n";
  return text;
}

std::optional<int> AnswerCommandLine(std::span<const std::string> arguments) {
  if (arguments.size() < 2) return std::nullopt;
  std::string answer;
  if (arguments[1] == "--version") {
    answer = std::string(kProgram) + ' ' + kServerVersion + '\n';
  } else if (arguments[1] == "--help") {
    const std::string executable = platform::ExecutablePath().value_or(arguments[0]);
    answer = HelpText(executable, platform::HomeFolder());
  } else {
    return std::nullopt;
  }
  return platform::WriteAll(platform::Stream::kOutput, answer) ? 0 : 1;
}

}  // namespace tarnwell::server
