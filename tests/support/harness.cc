/*
 * Builds a server inside the test process and feeds it JSON-RPC lines, with its HTTP calls going
 * to a scripted platform. Requests enter through Handle, which CallTool also uses, and run in one
 * session for one account. The server is assembled while env is still unset, so the constructor
 * body fills env before a test can send a line. Log output goes to an anonymous in-memory file
 * that Log reads back.
 */
#include "support/harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "server/bootstrap.h"

namespace tarnwell::testing {
namespace {

int LogFile() { return ::memfd_create("tarnwell-log", MFD_CLOEXEC); }

}  // namespace

// The token is spliced in unescaped, so it must not hold quotes or backslashes.
std::string TokenReply(std::string_view token, std::int64_t expire_in) {
  return R"({"trace_id":"t-1","code":0,"msg":"ok","data":{"access_token":")" + std::string(token) +
         R"(","expire_in":)" + std::to_string(expire_in) + "}}";
}

ServerHarness::ServerHarness(FakePlatform& platform, std::string host, Mode mode)
    : settings{std::string(kAppId), std::string(kAppSecret), dir.path(),
               std::string(config::kDefaultTokenCacheKey), mode == Mode::kExtended},
      http(openapi::HttpSettings{5}),
      account(std::make_shared<openapi::Account>(openapi::Account{
          .app_id = settings.app_id,
          .app_secret = settings.app_secret,
          .platform = [url = host.empty() ? platform.base_url() : std::move(host)] { return url; },
          .token_folder = settings.source_dir})),
      server(server::AssembleServer(settings, env)),
      session(server, mcp::Principal(openapi::AccountBook::Of(account))),
      platform_(platform),
      log_fd_(LogFile()) {
  if (mode == Mode::kExtended) {
    // The user's alone, as a files folder must be.
    std::filesystem::create_directory(dir.File("files"));
    std::filesystem::permissions(dir.File("files"), std::filesystem::perms::owner_all);
  }
  logger = Logger([fd = log_fd_](std::string_view line) {
    // A failed or short write aborts the process, so a test cannot go on with log lines missing.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  });
  env.http = &http;
  env.logger = &logger;
  // Reads the member on each call, so a test that changes `now` moves the clock.
  env.now = [this] { return now; };
  env.token_cache_key = settings.aes_encrypt_secret;
}

ServerHarness::~ServerHarness() { ::close(log_fd_); }

void ServerHarness::ScriptToken(std::string_view token) {
  // The expiry is a point in time, not a duration: with the clock at 1750000000 the reply carries
  // 1750003600.
  platform_.Reply("POST", "/open/v1/access_token", {.body = TokenReply(token, now + 3600)});
}

std::string ServerHarness::Handle(std::string_view line) {
  std::string reply = session.HandleLine(line, {}).Joined();
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

std::string ServerHarness::CallTool(std::string_view name, std::string_view arguments_json) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                     std::string(name) + "\"";
  // With no text the "arguments" key is left out altogether, which differs from sending an empty
  // object.
  if (!arguments_json.empty()) line += ",\"arguments\":" + std::string(arguments_json);
  line += "}}";
  return Handle(line);
}

std::string ServerHarness::Log() const {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  while (true) {
    // pread takes its own offset and leaves the file position alone, so later log writes still
    // append.
    const ssize_t n = ::pread(log_fd_, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace tarnwell::testing
