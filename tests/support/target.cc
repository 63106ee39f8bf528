/*
 * Settles once per process which server executable the tests run and how, then turns that choice
 * into command lines, launcher settings, a stop signal and paths. The environment is read at the
 * first TestTarget() call and kept, so later changes to those variables have no effect. The other
 * functions take their answers from that one Target, which keeps command, signal and path form in
 * step.
 */
#include "support/target.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace tarnwell::testing {
namespace {

// The launchers' own variables, passed on to the child: Wine's, and qemu-user's QEMU_ prefix.
constexpr std::string_view kLauncherNames[] = {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES",
                                               "WINESERVER"};
constexpr std::string_view kLauncherPrefix = "QEMU_";

// Wine's drive that maps the host's root folder.
constexpr std::string_view kRootDrive = "Z:";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to nothing both come back as "", so callers treat them alike.
  return value == nullptr ? "" : value;
}

Target ReadTarget() {
  Target target;
  target.server = Env("TARNWELL_TARGET_SERVER");
  if (target.server.empty()) target.server = TARNWELL_SERVER_BINARY;
  std::istringstream words(Env("TARNWELL_TARGET_LAUNCHER"));
  // Splits on whitespace and knows no quoting: a launcher path with a space in it becomes two
  // words.
  for (std::string word; words >> word;) target.launcher.push_back(word);
  const std::string system = Env("TARNWELL_TARGET_SYSTEM");
  if (system == "windows") {
    target.system = TargetSystem::kWindows;
  } else if (!system.empty() && system != "linux") {
    std::fprintf(stderr, "TARNWELL_TARGET_SYSTEM is \"%s\": \"linux\" or \"windows\" expected\n",
                 system.c_str());
    std::exit(2);
  }
  return target;
}

}  // namespace

const Target& TestTarget() {
  static const Target target = ReadTarget();
  return target;
}

std::vector<std::string> ServerCommand(const std::vector<std::string>& args) {
  const Target& target = TestTarget();
  std::vector<std::string> command = target.launcher;
  command.push_back(target.server);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> ServerCommandInShell(std::string_view script) {
  // The last "sh" fills $0. Without it the shell would take the first word of the server command
  // as $0 and leave it out of "$@".
  std::vector<std::string> command{"/bin/sh", "-c", std::string(script), "sh"};
  for (std::string& word : ServerCommand()) command.push_back(std::move(word));
  return command;
}

std::map<std::string, std::string> LauncherEnv() {
  std::map<std::string, std::string> env;
  if (!TargetIsLaunched()) return env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    bool passed = name.starts_with(kLauncherPrefix);
    for (const std::string_view launcher_name : kLauncherNames) passed |= name == launcher_name;
    if (passed) env.emplace(name, text.substr(equals + 1));
  }
  return env;
}

int HostStopSignal() { return TargetIsWindows() ? SIGINT : SIGTERM; }

std::string TargetPath(std::string_view host_path) {
  if (!TargetIsWindows() || !host_path.starts_with('/')) return std::string(host_path);
  std::string path(kRootDrive);
  for (const char c : host_path) path += c == '/' ? '\\' : c;
  return path;
}

std::string HostPath(std::string_view reported) {
  if (!TargetIsWindows()) return std::string(reported);
  const bool on_root_drive =
      reported.size() >= 2 && (reported[0] == 'Z' || reported[0] == 'z') && reported[1] == ':';
  if (!on_root_drive) return std::string(reported);
  std::string path;
  for (const char c : reported.substr(kRootDrive.size())) path += c == '\\' ? '/' : c;
  // "z:\tmp\x" gives "/tmp/x"; a bare "Z:" leaves nothing after the drive, which means the root.
  return path.empty() ? "/" : path;
}

// Compares the paths as text, so another spelling of the same file counts as another build.
bool TargetIsAnotherBuild() { return TestTarget().server != TARNWELL_SERVER_BINARY; }

}  // namespace tarnwell::testing
