// tarnwell-sandbox: serves a local stand-in for the platform's Open API until SIGINT or SIGTERM.
// The first line on standard output is the base URL, "http://127.0.0.1:PORT".
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "sandbox/sandbox.h"

// Turns the command line into one options struct, starts the sandbox server with it, and then
// parks the main thread until a stop signal arrives. The order matters: options are parsed first,
// the signals are blocked next, and only then is the server created and started, since its address
// can be printed only after a successful start. A failed signal block or start prints a message
// and exits with 1.
int main(int argc, char** argv) {
  // Each option writes straight into this struct, so a switch left out keeps the value the struct
  // began with, which capture_default_str also shows in the help.
  tarnwell::sandbox::Options options;
  CLI::App app{"A local stand-in for the platform's Open API, for tests and demos."};
  app.add_option("--port", options.port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--app-id", options.app_id, "The one app_id the token request accepts")
      ->capture_default_str();
  app.add_option("--app-secret", options.app_secret, "The secret_key that goes with it")
      ->capture_default_str();
  app.add_option("--token-ttl", options.token_ttl_seconds,
                 "Seconds after which an issued access_token is refused")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--expire-in-skew", options.expire_in_skew_seconds,
                 "Seconds added to the expire_in the token reply shows (not to the real lapse)")
      ->capture_default_str();
  app.add_option("--job-seconds", options.job_seconds,
                 "Seconds a speech task, a training or a video render takes")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--credits", options.credits,
                 "Starting balance of Tarnwell豆 (resi_total_bean); a video costs 1 per second")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-upload-bytes", options.max_upload_bytes,
                 "Largest upload (and request body) accepted")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--state", options.state_file,
                 "JSON file the state is loaded from at start and saved to after each change")
      ->capture_default_str();
  app.add_option("--threads", options.threads,
                 "Worker threads serving connections (each open keep-alive connection holds one)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_flag("--brotli", options.brotli,
               "Encode every API reply with Brotli (Content-Encoding: br), as the platform does; "
               "otherwise gzip when the request accepts it")
      ->capture_default_str();
  // The macro returns from main itself on a parse error or --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  // Stop signals are taken with sigwait; block them before any server thread starts so that
  // every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // This call returns its error number directly instead of setting errno.
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::fprintf(stderr, "tarnwell-sandbox: cannot block the stop signals\n");
    return 1;
  }

  tarnwell::sandbox::Sandbox sandbox(options);
  if (auto started = sandbox.Start(); !started) {
    std::fprintf(stderr, "tarnwell-sandbox: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", sandbox.base_url().c_str());
  // Standard output is fully buffered when piped, and main is about to block, so without the flush
  // a parent process would wait for the URL indefinitely.
  std::fflush(stdout);
  std::fprintf(stderr, "tarnwell-sandbox: serving %s (app id \"%s\", job %gs, token ttl %llds)\n",
               sandbox.base_url().c_str(), options.app_id.c_str(), options.job_seconds,
               static_cast<long long>(options.token_ttl_seconds));

  int signal_number = 0;
  // A nonzero return is an error, so the wait is repeated. A stop signal sent during startup stays
  // pending while blocked and is collected here.
  while (::sigwait(&stop, &signal_number) != 0) {
  }
  sandbox.Stop();
  std::fprintf(stderr, "tarnwell-sandbox: stopped by signal %d\n", signal_number);
  return 0;
}
