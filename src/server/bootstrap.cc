#include "server/bootstrap.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "mcp/server.h"
#include "mcp/stdio.h"
#include "server/config.h"
#include "util/log.h"

namespace tarnwell::server {
namespace {

// SIGINT and SIGTERM are taken from a signalfd so that a stop while idle or mid-call is seen by
// the serving loop; SIGPIPE is ignored so that a closed stdout is a write error, not a death.
int OpenStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return ::signalfd(-1, &stop, SFD_CLOEXEC);
}

}  // namespace

int StdioInit() {
  const config::Config settings = config::StdioInit();
  (void)settings;
  const int stop_fd = OpenStopSignals();
  const Logger logger(STDERR_FILENO);

  mcp::Server server(kServerName, kServerVersion, mcp::ServerOptions{});

  logger.Plain(kBanner);
  const auto error = mcp::ServeStdio(server, {STDIN_FILENO, STDOUT_FILENO, stop_fd}, logger);
  if (error) logger.Plain("Server error: " + error->text);
  if (stop_fd >= 0) ::close(stop_fd);
  return 0;
}

}  // namespace tarnwell::server
