// Server assembly and serving: the whole life of the process after main.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "openapi/account.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "server/config.h"
#include "util/log.h"

namespace tarnwell::server {

inline constexpr const char* kServerName = "Tarnwell MCP Server";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr const char* kBanner = "start tarnwell mcp server !";

// The MCP server with its identity, capabilities, the two tool-call middlewares (recovery
// outermost, then the access token) and a tool for every row of the catalogue, and in extended
// mode for the mode's own rows too. Its calls reach the platform through `env`, which must
// outlive it, as the account their session runs as (an openapi::AccountBook principal). With
// more than one account in `settings` (the extended mode's accounts file), every tool takes the
// argument that names its account, and list_accounts lists them.
[[nodiscard]] mcp::Server AssembleServer(const config::Config& settings,
                                         const openapi::ClientEnv& env);

// The process's resources for the stdio server's calls: the HTTP clients (`transfers` for file
// transfers, or null for `http` to serve them too), the logger, the system clock, the cache key
// and the reply limit of `settings`, the token lock's wait as the exchange limit. All must outlive
// it.
[[nodiscard]] openapi::ClientEnv StdioClientEnv(const config::Config& settings,
                                                openapi::HttpClient& http,
                                                openapi::HttpClient* transfers,
                                                const Logger& logger);

// The one account the stdio server's calls run as: APP_ID, APP_SECRET, OPENAPI_HOST (read afresh
// for each call) and SOURCE_DIR.
[[nodiscard]] openapi::Account StdioAccount(const config::Config& settings,
                                            const openapi::ClientEnv& env);

// The accounts the stdio server's session runs as, each with its folder's token store: in the
// extended mode with an accounts file its accounts, or when the file cannot be used a book whose
// every call fails with why; otherwise the one account of the environment.
[[nodiscard]] std::shared_ptr<const openapi::AccountBook> StdioAccounts(
    const config::Config& settings, const openapi::ClientEnv& env);

// Loads the configuration, assembles the MCP server with its middlewares and tools, writes the
// banner on standard error and serves stdio until the input ends or the process is told to
// stop. Returns the process's exit status, which is 0 whenever serving ends.
int StdioInit();

}  // namespace tarnwell::server
