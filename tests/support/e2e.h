// Helpers for end-to-end tests that run the real server executable against a platform stand-in:
// its environment, request lines, a strict reading of its reply lines, the token cache file and
// the process's memory figures. Which executable, and how it is started, is support/target.h's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/options.h"
#include "support/fake_platform.h"
#include "support/target.h"

namespace tarnwell::testing {

// The application the end-to-end tests sign in as. The secret is distinctive so that a leak of
// it into a log is found by a plain search.
inline constexpr std::string_view kE2eAppId = "e2e-app";
inline constexpr std::string_view kE2eSecret = "e2e-Secret-Pangolin-7f3a91";

// A sandbox that signs in that application.
sandbox::Options SandboxOptions();

// The server's environment: BaseEnv(), the application's credentials, SOURCE_DIR (as the target
// names `source_dir`) and OPENAPI_HOST; `extra` adds or replaces variables.
std::map<std::string, std::string> ServerEnv(const std::string& host, const std::string& source_dir,
                                             const std::map<std::string, std::string>& extra = {});

// A "tools/call" request line (without line feed); `arguments` is a JSON text or "" for none.
std::string ToolCallLine(int id, std::string_view name, std::string_view arguments = "");

// One reply line, read with a strict JSON parser (invalid UTF-8 is a failure).
struct Reply {
  bool valid = false;         // one JSON object with "jsonrpc":"2.0"
  std::string parse_error{};  // why not, when not valid
  std::string id{};           // the id's compact JSON text
  // A JSON-RPC error:
  std::optional<std::int64_t> error_code{};
  std::string error_message{};
  // A tool result: the text of its one content item and its error flag.
  std::optional<std::string> text{};
  bool is_error = false;
  std::size_t content_items = 0;
};
Reply ParseReply(std::string_view line);

// "error CODE: MESSAGE", "isError: TEXT", "ok: TEXT" or "invalid: WHY" -- one line that names
// the outcome, for failure messages.
std::string Describe(const Reply& reply);

// `text` with the special characters of a regular expression escaped.
std::string RegexEscape(std::string_view text);

// A regular expression for libcurl's text when the exchange limit runs out, ending in `received`
// ("0 bytes received"). The milliseconds it names are what was left of the limit when the
// transfer started, so they vary.
std::string TimedOutPattern(std::string_view received);

// The token reply body as the platform sends it.
std::string TokenReplyBody(std::string_view token, std::int64_t expire_in);

// Writes `plaintext` sealed under the default cache key as DIR/access_token.json, without the
// companion that says whom it is for (as a file written before companions were).
void WriteSealedCache(const std::string& dir, std::string_view plaintext);
// Reads a cache file and opens it under the default key; nothing when absent or unreadable.
std::optional<std::string> OpenCacheFile(const std::string& path);

// Whole-file helpers.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
// The names in a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& path);
// The permission bits of a file, or -1.
int FileMode(const std::string& path);

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
std::int64_t ProcStatusKb(pid_t pid, std::string_view field);
// The minor page faults process `pid` took so far (/proc/PID/stat); -1 when unreadable.
std::int64_t MinorFaults(pid_t pid);
// Whether server process `pid` (one that has answered) runs the server's executable itself, so
// that its /proc figures are the server's: not when it is a loader or an emulator around it (Wine,
// qemu-user), nor in a build with ThreadSanitizer. When not, notes in the test's output that
// bounds on them are left out.
bool MemoryFiguresApply(pid_t pid);

// The "access_token" of a token reply body, or "" when there is none.
std::string TokenOf(std::string_view reply_body);
// The "access_token" of the token reply sealed in a cache file, or "" when there is none.
std::string CachedToken(const std::string& path);

// Fails the current test unless every request in `requests` runs as one application, and its
// token folder `folder` holds its token: each token request signs in `app_id` with `secret`,
// exactly once, and every other request carries `token`.
void ExpectOneApplication(const std::vector<RecordedRequest>& requests, std::string_view app_id,
                          std::string_view secret, std::string_view token,
                          const std::string& folder);

// Fails the current test when `log` (a server's standard error) holds the application secret or
// any of `tokens`.
void ExpectNoSecrets(std::string_view log, const std::vector<std::string>& tokens);

}  // namespace tarnwell::testing
