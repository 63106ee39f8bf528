// The assembled server, in-process, wired to a fake platform: a temporary SOURCE_DIR, a clock the
// test sets, and log lines captured for inspection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <memory>

#include "mcp/server.h"
#include "mcp/session.h"
#include "openapi/account.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "server/config.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace tarnwell::testing {

inline constexpr std::string_view kAppId = "app-1";
inline constexpr std::string_view kAppSecret = "secret-1";
inline constexpr std::int64_t kNow = 1'750'000'000;

// A token reply body as the platform sends it.
std::string TokenReply(std::string_view token, std::int64_t expire_in);

class ServerHarness {
 public:
  enum class Mode { kStandard, kExtended };

  // `host` is the Open API base URL; empty means the platform's base URL. The extended mode's
  // files folder is SOURCE_DIR/files (`dir`/files, made here) unless TARNWELL_FILES_DIR is set.
  explicit ServerHarness(FakePlatform& platform, std::string host = "",
                         Mode mode = Mode::kStandard);
  ~ServerHarness();

  // Scripts the token endpoint to hand out `token` valid for an hour from the clock.
  void ScriptToken(std::string_view token = "tok-1");
  // Handles one request line; returns the reply line without its line feed.
  std::string Handle(std::string_view line);
  // A tools/call of `name` with the arguments' JSON text ("" for none); the reply line.
  std::string CallTool(std::string_view name, std::string_view arguments_json = "");
  // Every log line written so far.
  [[nodiscard]] std::string Log() const;

  std::int64_t now = kNow;
  TempDir dir;
  config::Config settings;
  openapi::HttpClient http;
  Logger logger;
  openapi::ClientEnv env;
  // The account the session's calls run as: app id, secret and folder from `settings`, the
  // platform at `host`. Tests may change it between calls.
  std::shared_ptr<openapi::Account> account;
  mcp::Server server;
  mcp::Session session;

 private:
  FakePlatform& platform_;
  int log_fd_;
};

}  // namespace tarnwell::testing
