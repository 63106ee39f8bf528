#include "server/bootstrap.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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
    options.tasks = extended::TaskJobs(settings.aes_encrypt_secret, [&env] { return env.now(); });
  }
  mcp::Server server(kServerName, kServerVersion, std::move(options));
  // Recovery is outermost; the access-token middleware wraps each tool's handler inside it.
  server.Use(middleware::Recovery);
  // With several accounts every tool names the one its call runs as.
  std::vector<std::string> account_names;
  if (settings.extended && settings.accounts.size() > 1) {
    for (const config::AccountEntry& account : settings.accounts) {
      account_names.push_back(account.name);
    }
  }
  const extended::Settings extended_settings =
      settings.extended ? extended::LoadSettings(settings) : extended::Settings();
  const auto add = [&](const tools::Tool& tool) {
    mcp::ToolDefinition definition = tools::Definition(tool);
    mcp::ContentTyper typer;
    if (settings.extended) {
      extended::Annotate(definition, tool);
      extended::LiftRequired(definition);
      typer = extended::Type(definition, tool);
      extended::OfferTask(definition, extended_settings);
    }
    if (!account_names.empty()) {
      extended::AddAccountArgument(definition, account_names, middleware::kAccountArgument);
    }
    tools::Handler handler = tools::HandlerOf(tool);
    if (settings.extended && extended_settings.ask_before_spending &&
        extended::SpendsCredits(tool.name)) {
      handler = extended::AskBeforeSpending(std::move(handler), settings.aes_encrypt_secret,
                                            [&env] { return env.now(); });
    }
    server.AddTool(std::move(definition),
                   middleware::GetAccessTokenStdioMiddleware(env, std::move(handler)),
                   std::move(typer));
  };
  for (const tools::Tool& tool : tools::Catalogue()) add(tool);
  if (settings.extended) {
    if (settings.hosted) {
      add(extended::WaitForTaskTool(extended_settings));
    } else {
      for (const tools::Tool& tool : extended::Tools(extended_settings)) add(tool);
    }
  }
  if (!account_names.empty()) {
    mcp::ToolDefinition definition = extended::ListAccountsDefinition();
    mcp::ContentTyper typer = extended::Type(definition, extended::kListAccountsAnswer);
    server.AddTool(std::move(definition), middleware::WithAccountBook(extended::ListAccounts),
                   std::move(typer));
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

std::shared_ptr<const openapi::AccountBook> StdioAccounts(const config::Config& settings,
                                                          const openapi::ClientEnv& env) {
  // The standard mode keeps the environment's one account, as its listing does.
  if (settings.extended && settings.accounts_error) {
    return std::make_shared<const openapi::AccountBook>(*settings.accounts_error);
  }
  if (!settings.extended || settings.accounts.empty()) {
    return openapi::AccountBook::Of(
        std::make_shared<const openapi::Account>(StdioAccount(settings, env)));
  }
  std::vector<openapi::NamedAccount> accounts;
  for (const config::AccountEntry& entry : settings.accounts) {
    accounts.push_back(
        {.name = entry.name,
         .account = std::make_shared<const openapi::Account>(openapi::Account{
             .app_id = entry.app_id,
             .app_secret = entry.app_secret,
             .platform = [platform = entry.platform] { return platform; },
             .token_folder = entry.token_folder,
             .tokens = env.token_stores.For(entry.token_folder),
         })});
  }
  return std::make_shared<const openapi::AccountBook>(std::move(accounts));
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
  // The buffers of large replies, kept from one call to the next.
  BufferPool buffers;
  // A platform call that a stop comes during is finished and answered first: its time limit
  // bounds the wait.
  openapi::HttpClient http({.timeout_seconds = timeout_seconds, .buffers = &buffers});
  // File transfers have no overall limit, since a large file takes its time, but a connection
  // must be made within 30 s and a transfer during which nothing moves for 60 s ends. (One that a
  // stop or the client's cancellation comes during ends as well: the call asks as it goes.)
  openapi::HttpClient transfers(
      {.timeout_seconds = 0, .connect_timeout_seconds = 30, .stall_seconds = 60});
  const openapi::ClientEnv env = StdioClientEnv(settings, http, &transfers, logger);

  // The accounts the stdio server's calls run as. An accounts file that cannot be used is told
  // at start, and the server serves all the same: every call then answers why, which the user
  // sees in the assistant, where a server that ended at start would show only that it ended.
  const auto accounts = StdioAccounts(settings, env);
  if (settings.accounts_error) logger.Log(settings.accounts_error->text);

  const mcp::Server server = AssembleServer(settings, env);
  logger.Plain(kBanner);
  const auto served =
      mcp::ServeStdio(server, mcp::Principal(accounts), stop_signal, logger, &buffers);
  if (!served) logger.Plain("Server error: " + served.error().text);
  return 0;
}

}  // namespace tarnwell::server
