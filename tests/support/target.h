// The server the end-to-end tests drive: the native build's executable, or a cross-built one run
// through a launcher (Wine, qemu-user). Chosen when the tests start, from
//   TARNWELL_TARGET_SERVER    the executable (default: the native build's),
//   TARNWELL_TARGET_LAUNCHER  the command that runs it, split on spaces (".../scripts/wine-run",
//                             "qemu-aarch64"; default: none, it runs by itself),
//   TARNWELL_TARGET_SYSTEM    "linux" (default) or "windows".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/skip_note.h"

namespace tarnwell::testing {

enum class TargetSystem { kLinux, kWindows };

struct Target {
  std::string server;
  std::vector<std::string> launcher;  // empty: the server runs by itself
  TargetSystem system = TargetSystem::kLinux;
};

// The target as the environment names it, read once. A value of TARNWELL_TARGET_SYSTEM other than
// "linux" or "windows" ends the test program with a message.
const Target& TestTarget();

// Whether the server under test is a Windows program (run under Wine).
inline bool TargetIsWindows() { return TestTarget().system == TargetSystem::kWindows; }

// Whether the server under test runs through a launcher.
inline bool TargetIsLaunched() { return !TestTarget().launcher.empty(); }
// Whether the server under test is another build's executable (a cross-built server, or a
// release archive's) rather than this build's own: one without the hosted mode, which only this
// build's own Linux server has.
[[nodiscard]] bool TargetIsAnotherBuild();

// The command line that starts the server under test with `args`: the launcher's words, then the
// server, then `args`.
std::vector<std::string> ServerCommand(const std::vector<std::string>& args = {});

// `/bin/sh -c SCRIPT`, where "$@" in SCRIPT stands for ServerCommand() ("exec \"$@\" < /").
std::vector<std::string> ServerCommandInShell(std::string_view script);

// The launcher's own settings from the test's environment (WINEPREFIX, WINEDEBUG,
// WINEDLLOVERRIDES, WINESERVER, QEMU_*); none without a launcher.
std::map<std::string, std::string> LauncherEnv();

// The signal a host sends to stop the server: SIGTERM, or for a Windows program SIGINT, which
// reaches its Ctrl-C handler (Wine ends a Windows program at SIGTERM without running anything).
int HostStopSignal();

// Why a case that sends SIGTERM cannot run for a Windows program.
inline constexpr std::string_view kNoSigtermOnWindows =
    "Windows has no SIGTERM, and Wine ends a Windows program at SIGTERM without a handler";

// A host path as the server under test names it: unchanged on Linux, "Z:\tmp\x" for "/tmp/x" on
// Windows (Wine's drive Z: is the host's root).
std::string TargetPath(std::string_view host_path);

// A path the server reported, as a host path: the inverse of TargetPath. A Windows path on
// another drive than Z: comes back unchanged.
std::string HostPath(std::string_view reported);

}  // namespace tarnwell::testing
