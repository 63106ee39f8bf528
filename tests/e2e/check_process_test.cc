// `tarnwell-api-mcp --check` in the real binary: against the sandbox every check passes with a
// line each and exit status 0; against scripted failures (a certificate not trusted, refused
// credentials, a proxy that refuses or cannot be reached, a folder that is not the user's own,
// settings that cannot be used) the failing check's line says why, the checks that need it are
// not tried, and the exit status is 1. No line is a protocol message or shows a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/service.h"
#include "platform/platform.h"
#include "server/check.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/file_access.h"
#include "support/skip_note.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::FakePlatform;
using testing::RegexEscape;

// What one --check run printed.
struct CheckRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string log;                 // standard error
};

CheckRun RunCheck(const std::map<std::string, std::string>& env) {
  ChildProcess check(testing::ServerCommand({"--check"}), env);
  check.CloseStdin();  // nothing is read: the check never waits for input
  CheckRun run;
  std::istringstream out(check.ReadToEnd().value_or(""));
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows program's text mode
    run.lines.push_back(line);
  }
  run.status = check.Wait();
  run.log = check.Stderr();
  return run;
}

// A verdict line as a pattern: the verdict, the check, then `text` (itself a pattern).
std::string Verdict(std::string_view verdict, std::string_view check, const std::string& text) {
  std::string tag(verdict);
  tag.resize(4, ' ');
  return RegexEscape(tag) + " " + RegexEscape(check) + ": " + text;
}
std::string Ok(std::string_view check, const std::string& text) {
  return Verdict(server::kCheckPassed, check, text);
}
std::string Failed(std::string_view check, const std::string& text) {
  return Verdict(server::kCheckFailed, check, text);
}
std::string Skipped(std::string_view check, const std::string& text) {
  return Verdict(server::kCheckSkipped, check, text);
}

// A folder as a line names it: its real path as the server names it.
std::string FolderPattern(const std::string& folder) {
  if (testing::TargetIsWindows()) return ".+";
  return RegexEscape(std::filesystem::canonical(folder).string());
}

const std::string kHeader =
    "tarnwell-api-mcp [0-9.]+: the settings as a served session reads them, and a call's steps "
    "one by one";

// Every line is the header, a verdict line or the summary: plain words, never a JSON text, and
// none shows the secret, a token or a password of `passwords`.
void ExpectPlainAndSecretFree(const CheckRun& run, const std::vector<std::string>& tokens,
                              const std::vector<std::string_view>& passwords = {}) {
  ASSERT_FALSE(run.lines.empty());
  EXPECT_TRUE(std::regex_match(run.lines.front(), std::regex(kHeader))) << run.lines.front();
  const std::regex verdict("(ok  |FAIL|skip) [a-z ]+: .+");
  for (std::size_t i = 1; i + 1 < run.lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(run.lines[i], verdict)) << run.lines[i];
  }
  for (const std::string& line : run.lines) {
    EXPECT_FALSE(json::Parse(line).has_value()) << line;
    EXPECT_EQ(line.find(testing::kE2eSecret), std::string::npos) << line;
    for (const std::string& token : tokens) {
      if (!token.empty()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
      }
    }
    for (const std::string_view password : passwords) {
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
  }
  testing::ExpectNoSecrets(run.log, tokens);
  for (const std::string_view password : passwords) {
    EXPECT_EQ(run.log.find(password), std::string::npos) << run.log;
  }
}

// The lines, one per row, each matched in full by its pattern in that order.
void ExpectLines(const CheckRun& run, const std::vector<std::string>& patterns) {
  ASSERT_EQ(run.lines.size(), patterns.size()) << ::testing::PrintToString(run.lines);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_TRUE(std::regex_match(run.lines[i], std::regex(patterns[i])))
        << run.lines[i] << "\n  is not\n" << patterns[i];
  }
}

// `pattern` matches one line in full.
void ExpectLine(const CheckRun& run, const std::string& pattern) {
  const std::regex wanted(pattern);
  for (const std::string& line : run.lines) {
    if (std::regex_match(line, wanted)) return;
  }
  ADD_FAILURE() << "no line is\n" << pattern << "\nin\n" << ::testing::PrintToString(run.lines);
}

const std::string kValidUntil = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}";
const std::string kMine = " is yours, and no one else can write it";

TEST(CheckProcess, AgainstTheSandboxEveryCheckPassesWithALineEach) {
  ChildProcess sandbox({TARNWELL_SANDBOX_BINARY, "--port", "0", "--app-id",
                        std::string(testing::kE2eAppId), "--app-secret",
                        std::string(testing::kE2eSecret)},
                       testing::BaseEnv());
  const auto base_url = sandbox.ReadLine();
  ASSERT_TRUE(base_url.has_value());
  const std::string host = RegexEscape(*base_url);
  const struct {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::vector<std::string> mode_lines;  // what the mode adds after the reply limit
    bool files_folder = false;
  } modes[] = {
      {"standard",
       {},
       {Ok("settings",
           R"(the standard mode \(TARNWELL_MODE and TARNWELL_EXTENDED leave the extended mode off\))")}},
      {"extended",
       {{"TARNWELL_MODE", "extended"}, {"TARNWELL_PARALLEL_CALLS", "x"}},
       {Ok("settings", "the extended mode is on"),
        Ok("settings", R"(TARNWELL_PARALLEL_CALLS "x" reads as 8 calls at once)"),
        Ok("settings", "TARNWELL_MAX_UPLOAD_MB is 500 MiB"),
        Ok("settings", "TARNWELL_MAX_DOWNLOAD_MB is 2048 MiB")},
       true},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const testing::TempDir dir;
    const std::string folder = dir.File("tarnwell");  // missing: the check makes it
    const CheckRun run = RunCheck(testing::ServerEnv(*base_url, folder, mode.env));
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = {
        kHeader,
        Ok("settings", R"(APP_ID is "e2e-app")"),
        Ok("settings", R"(APP_SECRET is set \(not shown\))"),
        Ok("settings", "OPENAPI_HOST is " + host),
        Ok("settings", "TOKEN_CACHE_KEY is the well-known default key; set your own"),
        Ok("settings", "OPENAPI_TIMEOUT_SECONDS is 60 s"),
        Ok("settings", "OPENAPI_MAX_REPLY_MB is 64 MiB"),
    };
    lines.insert(lines.end(), mode.mode_lines.begin(), mode.mode_lines.end());
    lines.push_back(Ok("token folder",
                       FolderPattern(dir.path()) + RegexEscape(testing::TargetIsWindows() ? "\\" : "/") +
                           R"(tarnwell \(made now, for you alone\))" + kMine));
    if (mode.files_folder) lines.push_back(Ok("files folder", ".+files" + kMine));
    lines.insert(
        lines.end(),
        {Ok("proxy", "none for " + host),
         Ok("platform", host +
                            R"( answers in plain HTTP, unencrypted, with no certificate to verify \(HTTP status 404\))"),
         Ok("token", R"(APP_ID "e2e-app" holds a token \(not shown\), valid until )" + kValidUntil +
                         "; fetched with the secret, or kept in the token folder from before"),
         Ok("credits", "get_user_duration answers bean_day30 0, resi_total_bean 10000"),
         RegexEscape(server::kAllChecksPassed)});
    ExpectLines(run, lines);
    // The token went into the cache as a served session keeps it, and shows nowhere.
    const std::string token = testing::CachedToken(folder + "/access_token.json");
    EXPECT_FALSE(token.empty());
    ExpectPlainAndSecretFree(run, {token});
    // Wine shows an owner-only access list as mode 0750.
    if (!testing::TargetIsWindows()) {
      EXPECT_EQ(testing::FileMode(folder), 0700);
    }
  }
}

TEST(CheckProcess, HelpNamesTheCheck) {
  ChildProcess help(testing::ServerCommand({"--help"}), testing::BaseEnv());
  const std::string text = help.ReadToEnd().value_or("");
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(text.find("tarnwell-api-mcp --check "), std::string::npos) << text;
  EXPECT_NE(text.find("run it first when a call fails"), std::string::npos) << text;
}

// A platform stand-in that signs the application in and tells its balance.
void ScriptSignIn(FakePlatform& platform) {
  platform.Reply("POST", std::string(openapi::kTokenPath),
                 {.body = testing::TokenReplyBody("tok-check-5c1e", std::time(nullptr) + 3600)});
  platform.Reply("GET", "/open/v1/user_duration",
                 {.body = R"({"code":0,"msg":"ok","data":{"bean_day30":12,"resi_total_bean":345}})"});
}

TEST(CheckProcess, AFailingCheckSaysWhyAndTheChecksThatNeedItAreNotTried) {
  FakePlatform secure(testing::Tls{});
  FakePlatform untrusted(testing::Tls{});  // its certificate is another's, not the platform's
  FakePlatform plain;
  FakePlatform refusing;
  FakePlatform proxy;
  for (FakePlatform* platform : {&secure, &plain}) ScriptSignIn(*platform);
  refusing.Reply("POST", std::string(openapi::kTokenPath),
                 {.body = R"({"code":40001,"msg":"app_id or secret_key is incorrect"})"});
  proxy.Reply("CONNECT", "platform.test:443", {.status = 403, .body = "no"});
  const std::string proxy_with_password =
      "http://alice:Pa55w0rd@127.0.0.1:" + std::to_string(proxy.port());
  const std::string shown_proxy = RegexEscape("http://***@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string credits = "get_user_duration answers bean_day30 12, resi_total_bean 345";

  const testing::TempDir dir;
  // A folder open to everyone, and one that another user owns.
  const std::string open_folder = dir.File("open");
  std::filesystem::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const std::string others_folder = dir.File("others");
  std::filesystem::create_directory(others_folder);
  const Status given = testing::GiveToAnotherUser(others_folder);

  // Wine's Schannel matches a certificate's name alone, not its address.
  const std::string secure_url = testing::TargetIsWindows()
                                     ? "https://localhost:" + std::to_string(secure.port())
                                     : secure.base_url();
  const std::string secure_host = RegexEscape(secure_url);
  const std::string no_token = "not tried: it needs a token";
  const struct {
    std::string_view name;
    std::string host;
    std::map<std::string, std::string> env;  // on top of the application's, SOURCE_DIR a new folder
    std::vector<std::string> lines;          // lines that must be among the report's
    int status;
    std::string_view not_on_windows = "";    // why the row does not run for a Windows program
    std::string_view not_here = "";          // why the row cannot run on this machine
  } cases[] = {
      {"a certificate its trusted roots verify",
       secure_url,
       {{"SSL_CERT_FILE", secure.cert_file()}},
       {Ok("platform",
           secure_host + R"( answers over TLS, its certificate verified \(HTTP status 404\))"),
        Ok("token", R"(APP_ID "e2e-app" holds a token \(not shown\), valid until .+)"),
        Ok("credits", credits)},
       0},
      {"a certificate no trusted root verifies",
       secure_url,
       {{"SSL_CERT_FILE", untrusted.cert_file()}},
       {Failed("platform",
               secure_host + " does not answer: " +
                   RegexEscape("Get \"" + secure_url +
                               "\": SSL peer certificate or SSH remote key was not OK: " +
                               (testing::TargetIsWindows()
                                    ? "schannel: CertGetCertificateChain trust error "
                                      "CERT_TRUST_IS_UNTRUSTED_ROOT"
                                    : "SSL certificate problem: self-signed certificate"))),
        Skipped("token", "not tried: the platform's address must answer"),
        Skipped("credits", no_token)},
       1},
      {"credentials the platform refuses",
       refusing.base_url(),
       {},
       {Failed("token",
               R"(APP_ID "e2e-app" and its secret got no token: app_id or secret_key is incorrect)"),
        Skipped("credits", no_token)},
       1},
      {"a proxy that refuses the tunnel",
       "https://platform.test",
       {{"HTTPS_PROXY", proxy_with_password}},
       {Ok("proxy", "https://platform\\.test goes through the proxy " + shown_proxy),
        Failed("platform", "https://platform\\.test does not answer through the proxy " +
                               shown_proxy + ": .*CONNECT tunnel failed, response 403"),
        Skipped("token", "not tried: the platform's address must answer")},
       1},
      {"a proxy that cannot be reached",
       "https://platform.test",
       {{"https_proxy", "http://127.0.0.1:1"}},
       {Ok("proxy", "https://platform\\.test goes through the proxy http://127\\.0\\.0\\.1:1"),
        Failed("platform", "https://platform\\.test does not answer through the proxy "
                           "http://127\\.0\\.0\\.1:1: .*127\\.0\\.0\\.1 port 1.*")},
       1},
      {"a host NO_PROXY names",
       "http://0.0.0.0:" + std::to_string(plain.port()),
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "example.com, 0.0.0.0"}},
       {Ok("proxy", "none for http://0\\.0\\.0\\.0:" + std::to_string(plain.port()) +
                        R"(, which NO_PROXY names \(the proxy http://127\.0\.0\.1:1 is not used\))"),
        Ok("credits", credits)},
       0,
       "Windows cannot connect to 0.0.0.0"},
      {"a password in the platform's address",
       "http://alice:Pa55w0rd@127.0.0.1:" + std::to_string(plain.port()),
       {},
       {Ok("settings", "OPENAPI_HOST is http://\\*\\*\\*@127\\.0\\.0\\.1:" +
                           std::to_string(plain.port())),
        Ok("credits", credits)},
       0},
      {"a token folder open to others",
       plain.base_url(),
       {{"SOURCE_DIR", open_folder}},
       {Failed("token folder", "refused: " + RegexEscape(open_folder) +
                                   R"( can be written by others \(mode 0777\))" +
                                   RegexEscape(platform::kNotPrivate) + "chmod go-w " +
                                   RegexEscape(open_folder)),
        Skipped("token", "not tried: the token folder must be usable"),
        Skipped("credits", no_token)},
       1,
       "Wine keeps no access list that mode 0777 would stand for"},
      {"a token folder another user owns",
       plain.base_url(),
       {{"SOURCE_DIR", others_folder}},
       {Failed("token folder", "refused: " + RegexEscape(others_folder) +
                                   R"( belongs to another user \(uid 65534\))" +
                                   RegexEscape(platform::kNotPrivate) + ".+"),
        Skipped("token", "not tried: the token folder must be usable")},
       1,
       "Wine has no owner of a folder but the user",
       given ? "" : "only root may give a folder away"},
      {"a files folder open to others",
       plain.base_url(),
       {{"TARNWELL_MODE", "extended"}, {"TARNWELL_FILES_DIR", open_folder}},
       {Failed("files folder", "refused: " + RegexEscape(open_folder) +
                                   R"( can be written by others \(mode 0777\).+)"),
        Ok("credits", credits)},
       1,
       "Wine keeps no access list that mode 0777 would stand for"},
      {"settings that cannot be used",
       "open.tarnwell.example",
       {{"APP_SECRET", ""}, {"OPENAPI_MAX_REPLY_MB", "64.5"}, {"OPENAPI_TIMEOUT_SECONDS", "-3"}},
       {Failed("settings", "APP_SECRET is not set; every call fails until it is"),
        Failed("settings", "OPENAPI_HOST open\\.tarnwell\\.example is not an http or https address "
                           R"(with a host \(https://host, optionally with a path\))"),
        Ok("settings", R"(OPENAPI_TIMEOUT_SECONDS "-3" reads as 60 s)"),
        Failed("settings", R"(OPENAPI_MAX_REPLY_MB must be a whole number of MiB from 1 to 1048576; it is "64\.5")"),
        Skipped("proxy", "not tried: OPENAPI_HOST cannot be used"),
        Skipped("platform", "not tried: OPENAPI_HOST cannot be used"),
        Skipped("token",
                "not tried: APP_ID and APP_SECRET must be set; the platform's address must "
                "answer; OPENAPI_MAX_REPLY_MB must be usable"),
        Skipped("credits", no_token),
        R"(3 checks failed and 4 not tried: the lines marked FAIL say why)"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.not_on_windows.empty() && testing::TargetIsWindows()) {
      testing::NoteSkipped(c.name, c.not_on_windows);
      continue;
    }
    if (!c.not_here.empty()) {
      testing::NoteSkipped(c.name, c.not_here);
      continue;
    }
    const testing::TempDir source;
    auto env = testing::ServerEnv(c.host, source.path());
    for (const auto& [name, value] : c.env) {
      // Paths as the server under test names them.
      const bool path = name.ends_with("_DIR") || name == "SSL_CERT_FILE";
      env[name] = path ? testing::TargetPath(value) : value;
    }
    const CheckRun run = RunCheck(env);
    EXPECT_EQ(run.status, c.status);
    ASSERT_FALSE(run.lines.empty()) << run.log;
    for (const std::string& line : c.lines) ExpectLine(run, line);
    if (c.status == 0) {
      EXPECT_EQ(run.lines.back(), server::kAllChecksPassed);
    } else {
      EXPECT_NE(run.lines.back().find("say why"), std::string::npos) << run.lines.back();
    }
    ExpectPlainAndSecretFree(run, {"tok-check-5c1e"}, {"alice", "Pa55w0rd"});
  }
  if (given) (void)testing::GiveToAnotherUser(others_folder, /*back=*/true);
}

}  // namespace
}  // namespace tarnwell
