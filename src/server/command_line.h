// What the program does with its command line. A host starts it without arguments; a person who
// runs it by hand can ask what it is (--help), which version it is (--version) and whether its
// settings and the way to the platform work (--check).
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tarnwell::server {

// For `--help`, `--version` or `--check` as the first argument: writes the answer on standard
// output and gives the exit status (for --check, 0 when every check passed). For anything else, nothing: the program serves, arguments aside.
[[nodiscard]] std::optional<int> AnswerCommandLine(std::span<const std::string> arguments);

// What the command line asks of the hosted mode: to serve Streamable HTTP (`--http [HOST:]PORT`,
// `--http=[HOST:]PORT`, or TARNWELL_HTTP set; the flag wins) or to print the digest of a key read
// from standard input (`--hash-key`). Nothing when it asks neither.
struct HostedAsk {
  bool hash_key = false;
  // The [HOST:]PORT to serve; empty after a --http with no value.
  std::string http;
};
[[nodiscard]] std::optional<HostedAsk> AskedForHosted(std::span<const std::string> arguments);

// The answer of a build without the hosted mode (the Windows and arm64 builds) to either.
inline constexpr std::string_view kNoHostedMode =
    "this build has no hosted mode (--http, --hash-key): it is the Linux x86-64 server's";

// The --help text: what the program is, the settings it reads and a host configuration naming
// `executable` (JSON-escaped as it goes in), with the token folder under `home` when known.
[[nodiscard]] std::string HelpText(const std::string& executable,
                                   const std::optional<std::string>& home);

}  // namespace tarnwell::server
