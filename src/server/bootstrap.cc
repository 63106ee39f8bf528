#include "server/bootstrap.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "extended/extended.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "middleware/get_access_token.h"
#include "middleware/recovery.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/log.h"

namespace tarnwell::server {
namespace {

// SIGINT and SIGTERM are taken from a signalfd so that a stop while idle or mid-call is seen by
// the serving loop; SIGPIPE is ignored so that a closed stdout is a write error, not a death.
// Runs before any thread starts, so every later thread inherits the blocked mask.
int OpenStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return ::signalfd(-1, &stop, SFD_CLOEXEC);
}

// A longer exchange limit is taken as this one (24 days), so that it stays in range in every
// unit it is converted to.
constexpr long kLongestTimeoutSeconds = 24L * 24 * 3600;

// The exchange limit in seconds: OPENAPI_TIMEOUT_SECONDS, 60 when unset or not a positive number.
long TimeoutSeconds() {
  const std::string text = config::ConfigValue("openapi.timeout.seconds");
  char* end = nullptr;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || seconds <= 0) return 60;
  return std::min(seconds, kLongestTimeoutSeconds);
}

}  // namespace

mcp::Server AssembleServer(const config::Config& settings) {
  mcp::ServerOptions options;
  if (settings.extended) options.instructions = extended::kInstructions;
  mcp::Server server(kServerName, kServerVersion, std::move(options));
  server.Use(middleware::Recovery);
  server.Use(middleware::GetAccessTokenStdioMiddleware(settings));
  const auto add = [&](const tools::Tool& tool) {
    mcp::ToolDefinition definition = tools::Definition(tool);
    if (settings.extended) extended::Annotate(definition, tool);
    server.AddTool(std::move(definition), tools::Handler(tool));
  };
  for (const tools::Tool& tool : tools::Catalogue()) add(tool);
  if (settings.extended) {
    for (const tools::Tool& tool : extended::Tools(extended::LoadSettings(settings))) add(tool);
  }
  return server;
}

namespace {

// Standard streams closed at start would be taken by the next descriptors opened (the stop
// signals' among them, which would then be read as input). Each is put on /dev/null, read-only:
// input then ends at once and output fails, as with the stream closed.
void FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      (void)::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// Replies go to a pipe or socket without blocking, so that a stop ends a write that the host
// does not take (WriteAll waits for room or the stop). A terminal or a file is left as it is.
void MakeOutputNonBlocking() {
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
    return;
  }
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags != -1) (void)::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

int StdioInit() {
  FillClosedStandardStreams();
  // Buffers from 256 KiB up (a reply of megabytes, its reply line) are mapped on their own and
  // unmapped when freed, so that memory returns to the system after a large reply. Left to
  // itself, glibc raises this threshold after the first large free and keeps later large
  // buffers in the heap, resident for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Below that, up to 512 KiB of free heap is kept rather than given back after every call: a
  // reply of some hundred kilobytes would otherwise fault its pages in anew each time.
  ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
  const config::Config settings = config::StdioInit();
  const int stop_fd = OpenStopSignals();
  // A reply line of megabytes goes into a pipe to the host 1 MiB at a time rather than the
  // default 64 KiB, so it takes a few wake-ups of the host, not a hundred. Not a pipe, or not
  // allowed: the pipe stays as it is.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  MakeOutputNonBlocking();
  const Logger logger(STDERR_FILENO);

  const openapi::HttpGlobal http_global;
  const long timeout_seconds = TimeoutSeconds();
  // A platform call that a stop comes during is finished and answered first: its time limit
  // bounds the wait.
  openapi::HttpClient http({.timeout_seconds = timeout_seconds});
  // File transfers have no overall limit, since a large file takes its time, but a connection
  // must be made within 30 s, a transfer during which nothing moves for 60 s ends, and so does
  // one that a stop comes during.
  openapi::HttpClient transfers({.timeout_seconds = 0,
                                 .connect_timeout_seconds = 30,
                                 .stall_seconds = 60,
                                 .stop_requested = [stop_fd] { return mcp::Cancelled(stop_fd); }});
  const openapi::ClientEnv env{
      .http = &http,
      .transfer_http = &transfers,
      .logger = &logger,
      .now = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
      .token_cache_key = settings.aes_encrypt_secret,
      .max_reply_bytes = config::MebibyteSetting("OPENAPI_MAX_REPLY_MB", 64),
      .open_api_host = config::GetOpenAPIHost,
      .token_lock_wait = std::chrono::seconds(timeout_seconds),
  };

  mcp::Server server = AssembleServer(settings);
  logger.Plain(kBanner);
  const auto error = mcp::ServeStdio(server, {STDIN_FILENO, STDOUT_FILENO, stop_fd}, logger,
                                     mcp::CallContext().WithClientEnv(&env));
  if (error) logger.Plain("Server error: " + error->text);
  if (stop_fd >= 0) ::close(stop_fd);
  return 0;
}

}  // namespace tarnwell::server
