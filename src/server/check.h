// `tarnwell-api-mcp --check`: what a person runs when a tool call fails. It reads the settings as
// a served session reads them and takes a call's steps one at a time -- the settings, the token
// folder and the files folder, the proxy, the platform's address over verified TLS, the token, the
// credit balance -- printing one line per check with its verdict, in plain words.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwell::server {

// A line's verdict, first on the line, padded to one width: "ok   settings: APP_ID is ...".
inline constexpr std::string_view kCheckPassed = "ok";
inline constexpr std::string_view kCheckFailed = "FAIL";
// Not tried, as a check it needs failed.
inline constexpr std::string_view kCheckSkipped = "skip";

// The checks' names, after the verdict.
inline constexpr std::string_view kCheckSettings = "settings";
inline constexpr std::string_view kCheckTokenFolder = "token folder";
inline constexpr std::string_view kCheckFilesFolder = "files folder";
inline constexpr std::string_view kCheckProxy = "proxy";
inline constexpr std::string_view kCheckPlatform = "platform";
inline constexpr std::string_view kCheckToken = "token";
inline constexpr std::string_view kCheckCredits = "credits";

// The last line when every check passed.
inline constexpr std::string_view kAllChecksPassed = "all checks passed";

// Takes each line of the report, line feed included, as soon as its check is done.
using CheckWriter = std::function<void(std::string_view line)>;

// Runs every check in turn, each line to `write`, the service's log lines (as a served session
// writes them) to standard error. No line holds APP_SECRET, an own TOKEN_CACHE_KEY, a proxy's or
// the platform address's password, or the access token; none is a protocol message. A token
// folder or files folder that is missing is made, as the first call would make it, and a token
// fetched is kept in the cache as a served session keeps it. Returns the exit status: 0 when every
// check passed, 1 otherwise.
[[nodiscard]] int RunCheck(const CheckWriter& write);

// Whether NO_PROXY's text names `host` (lower case, without brackets), as libcurl reads it:
// "*" names every host; an entry names itself and the hosts below it ("example.com" names
// www.example.com but not notexample.com), in any letter case, a leading or trailing dot aside.
[[nodiscard]] bool NoProxyNames(const std::string& no_proxy, std::string_view host);

}  // namespace tarnwell::server
