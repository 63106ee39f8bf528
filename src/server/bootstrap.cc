#include "server/bootstrap.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "extended/extended.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "middleware/get_access_token.h"
#include "middleware/recovery.h"
#include "openapi/account.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "platform/platform.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/log.h"

namespace tarnwell::server {
mcp::Server AssembleServer(const config::Config& settings, const openapi::ClientEnv& env) {
  mcp::ServerOptions options;
  if (settings.extended) {
    options.instructions = extended::kInstructions;
    options.failures_as_results = true;
    options.newest_era = mcp::Era::k2026_07_28;
    options.title = extended::kTitle;
    options.description = extended::kDescription;
    options.icons_json = extended::IconsJson();
    options.parallel_calls = static_cast<std::size_t>(config::kParallelCalls.Read());
  }
  mcp::Server server(kServerName, kServerVersion, std::move(options));
  // Recovery is outermost; the access-token middleware wraps each tool's handler inside it.
  server.Use(middleware::Recovery);
  const auto add = [&](const tools::Tool& tool) {
    mcp::ToolDefinition definition = tools::Definition(tool);
    mcp::ContentTyper typer;
    if (settings.extended) {
      extended::Annotate(definition, tool);
      extended::LiftRequired(definition);
      typer = extended::Type(definition, tool);
    }
    server.AddTool(std::move(definition),
                   middleware::GetAccessTokenStdioMiddleware(env, tools::HandlerOf(tool)),
                   std::move(typer));
  };
  for (const tools::Tool& tool : tools::Catalogue()) add(tool);
  if (settings.extended) {
    for (const tools::Tool& tool : extended::Tools(extended::LoadSettings(settings))) add(tool);
  }
  return server;
}

openapi::ClientEnv StdioClientEnv(const config::Config& settings, openapi::HttpClient& http,
                                  openapi::HttpClient* transfers, const Logger& logger) {
  return openapi::ClientEnv{
      .http = &http,
      .transfer_http = transfers,
      .logger = &logger,
      .now = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
      .token_cache_key = settings.aes_encrypt_secret,
      .max_reply_bytes = config::kMaxReplyMebibytes.Read(),
      .token_lock_wait = std::chrono::seconds(config::kExchangeTimeoutSeconds.Read()),
  };
}

openapi::Account StdioAccount(const config::Config& settings, const openapi::ClientEnv& env) {
  return openapi::Account{
      .app_id = settings.app_id,
      .app_secret = settings.app_secret,
      .platform = [] { return config::kOpenApiHost.Read(); },
      .token_folder = settings.source_dir,
      .tokens = env.token_stores.For(settings.source_dir),
  };
}

int StdioInit() {
  platform::PrepareProcess();
  const Logger logger([](std::string_view line) {
    (void)platform::WriteAll(platform::Stream::kError, line);  // a lost log line is only lost
  });
  const config::Config settings = config::StdioInit();
  // Without them the server still serves; a stop signal then ends it at once.
  auto stop = platform::StopSignal::Install();
  if (!stop) logger.Log(stop.error().text);
  const platform::StopSignal* stop_signal = stop ? stop->get() : nullptr;

  const openapi::HttpGlobal http_global;
  const long timeout_seconds = config::kExchangeTimeoutSeconds.Read();
  // A platform call that a stop comes during is finished and answered first: its time limit
  // bounds the wait.
  // The buffers of large replies, kept from one call to the next.
  BufferPool buffers;
  openapi::HttpClient http({.timeout_seconds = timeout_seconds, .buffers = &buffers});
  // File transfers have no overall limit, since a large file takes its time, but a connection
  // must be made within 30 s and a transfer during which nothing moves for 60 s ends. (One that a
  // stop or the client's cancellation comes during ends as well: the call asks as it goes.)
  openapi::HttpClient transfers(
      {.timeout_seconds = 0, .connect_timeout_seconds = 30, .stall_seconds = 60});
  const openapi::ClientEnv env = StdioClientEnv(settings, http, &transfers, logger);
  const auto account = std::make_shared<const openapi::Account>(StdioAccount(settings, env));

  const mcp::Server server = AssembleServer(settings, env);
  logger.Plain(kBanner);
  const auto served =
      mcp::ServeStdio(server, mcp::Principal(account), stop_signal, logger, &buffers);
  if (!served) logger.Plain("Server error: " + served.error().text);
  return 0;
}

}  // namespace tarnwell::server
