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

// The --help text: what the program is, the settings it reads and a host configuration naming
// `executable` (JSON-escaped as it goes in), with the token folder under `home` when known.
[[nodiscard]] std::string HelpText(const std::string& executable,
                                   const std::optional<std::string>& home);

}  // namespace tarnwell::server
