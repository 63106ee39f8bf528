/*
 * Prepares what an end-to-end test gives the server and checks what comes back. The environment
 * and the request lines go in through a child process; reply lines are parsed into a Reply, which
 * Describe turns into text for failure messages. Token files are sealed and opened under the
 * default cache key, so a test can plant a token or look up the one the server stored. Further
 * helpers read files and /proc, and two check groups of expectations about recorded requests and
 * logs.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "openapi/token_file.h"
#include "server/config.h"
#include "support/child_process.h"
#include "util/json.h"

namespace tarnwell::testing {

namespace bj = boost::json;

sandbox::Options SandboxOptions() {
  sandbox::Options options;
  options.app_id = kE2eAppId;
  options.app_secret = kE2eSecret;
  return options;
}

// `extra` is applied last, so it can replace any variable set before it, the credentials included.
std::map<std::string, std::string> ServerEnv(const std::string& host, const std::string& source_dir,
                                             const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = BaseEnv();
  env["APP_ID"] = kE2eAppId;
  env["APP_SECRET"] = kE2eSecret;
  env["SOURCE_DIR"] = TargetPath(source_dir);
  env["OPENAPI_HOST"] = host;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Name and arguments are pasted in unescaped, so a test can also send arguments that are not valid
// JSON. Id 3, name "list" and arguments "{}" end the line with
// "params":{"name":"list","arguments":{}}}.
std::string ToolCallLine(int id, std::string_view name, std::string_view arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"";
  if (!arguments.empty()) line += ",\"arguments\":" + std::string(arguments);
  return line + "}}";
}

// Text that is not JSON, or lacks the version or the id, comes back as not valid. Past that point
// a wrongly shaped member, such as an error without a code, makes the JSON library throw, which
// fails the test too.
Reply ParseReply(std::string_view line) {
  Reply reply;
  boost::system::error_code error;
  // Default options: invalid UTF-8 and nesting past 32 levels are failures.
  const bj::value value = bj::parse(line, error);
  if (error) {
    reply.parse_error = error.message();
    return reply;
  }
  const bj::object* object = value.if_object();
  if (object == nullptr || !object->contains("jsonrpc") || object->at("jsonrpc") != "2.0" ||
      !object->contains("id")) {
    reply.parse_error = "not a reply";
    return reply;
  }
  reply.valid = true;
  reply.id = json::Write(object->at("id"));
  // An error wins over a result: when both are present, the result is not looked at.
  if (const bj::value* found = object->if_contains("error")) {
    const bj::object& fault = found->as_object();
    reply.error_code = fault.at("code").to_number<std::int64_t>();
    reply.error_message = fault.at("message").as_string();
    return reply;
  }
  const bj::value* result = object->if_contains("result");
  // Such a reply still counts as valid, and Describe calls it "result without content".
  if (result == nullptr || !result->is_object()) return reply;
  if (const bj::value* content = result->as_object().if_contains("content")) {
    const bj::array& items = content->as_array();
    // Just the first item's text is kept; the count lets a test notice further ones.
    reply.content_items = items.size();
    if (!items.empty()) reply.text = std::string(items.at(0).at("text").as_string());
  }
  if (const bj::value* flag = result->as_object().if_contains("isError")) {
    reply.is_error = flag->as_bool();
  }
  return reply;
}

// The checks run in the order ParseReply fills the fields. Text past 300 bytes is cut to keep
// failure messages readable.
std::string Describe(const Reply& reply) {
  if (!reply.valid) return "invalid: " + reply.parse_error;
  if (reply.error_code)
    return "error " + std::to_string(*reply.error_code) + ": " + reply.error_message;
  if (!reply.text) return "result without content";
  const std::string text =
      reply.text->size() > 300 ? reply.text->substr(0, 300) + "..." : *reply.text;
  return (reply.is_error ? "isError: " : "ok: ") + text;
}

std::string RegexEscape(std::string_view text) {
  // In the replacement, $& stands for the matched character and the backslash is literal: "a.b"
  // becomes "a\.b". The expression is static, so it is compiled once.
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), kSpecial, R"(\$&)");
}

// `received` goes in as part of the expression, so special characters in it keep their meaning.
std::string TimedOutPattern(std::string_view received) {
  return "Timeout was reached: Operation timed out after [0-9]+ milliseconds with " +
         std::string(received);
}

// The token is not escaped, so it must hold no quote or backslash. TokenOf reads it back from such
// a body.
std::string TokenReplyBody(std::string_view token, std::int64_t expire_in) {
  return R"({"trace_id":"t-e2e","code":0,"msg":"ok","data":{"access_token":")" +
         std::string(token) + R"(","expire_in":)" + std::to_string(expire_in) + "}}";
}

// The directory must exist already; a failure to seal or write throws, so a test does not go on
// without its file.
void WriteSealedCache(const std::string& dir, std::string_view plaintext) {
  auto sealed = openapi::SealToken(config::kDefaultTokenCacheKey, plaintext);
  if (!sealed) throw std::runtime_error(sealed.error().text);
  WriteFile(dir + "/access_token.json", *sealed);
}

std::optional<std::string> OpenCacheFile(const std::string& path) {
  const auto sealed = ReadFile(path);
  if (!sealed) return std::nullopt;
  auto plain = openapi::OpenToken(config::kDefaultTokenCacheKey, *sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// An empty file gives an empty string, not nothing: copying no bytes marks `out` as failed, but
// its text can still be taken. Binary mode keeps line ends as they are.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A directory that cannot be opened gives an empty list, the same as an empty one. Sorting is
// needed because the system lists names in no fixed order.
std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the set-id and sticky bits, so a private file compares
// equal to octal 0600.
int FileMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777U);
}

std::int64_t ProcStatusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon makes the whole name match, so "VmR" does not find "VmRSS".
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    // stoll skips the blanks in front and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

// The last parenthesis is searched for because a command's name may itself hold spaces and
// parentheses, as in "42 (a) b) S 1". An unreadable file leaves nothing to parse and ends in -1.
std::int64_t MinorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command's name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  for (int i = 0; i < 7; ++i) fields >> skipped;
  std::int64_t faults = -1;
  fields >> faults;
  return stat.empty() || !fields ? -1 : faults;
}

// The process must have answered already: between fork and exec its link still names the test
// program.
bool MemoryFiguresApply(pid_t pid) {
#if defined(__SANITIZE_THREAD__)
  NoteSkipped("memory bounds",
              "ThreadSanitizer's shadow, several bytes for each byte the server touches, counts in "
              "its memory figures");
  return false;
#endif
  std::error_code error;
  const std::filesystem::path running =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  // Comparing the files themselves rather than their paths accepts a server reached through a
  // symbolic link or another spelling of its path.
  if (!error && std::filesystem::equivalent(running, TestTarget().server, error) && !error) {
    return true;
  }
  NoteSkipped("memory bounds", "process " + std::to_string(pid) + " runs " + running.string() +
                                   ", not the server: its memory figures are not the server's");
  return false;
}

// A missing file, one that does not open and one without a token all give "".
std::string CachedToken(const std::string& path) {
  const auto plain = OpenCacheFile(path);
  return plain ? TokenOf(*plain) : "";
}

// Types are checked at each level, so a body of another shape gives "" and does not throw.
std::string TokenOf(std::string_view reply_body) {
  boost::system::error_code error;
  const bj::value value = bj::parse(reply_body, error);
  if (error || !value.is_object()) return "";
  const bj::value* data = value.as_object().if_contains("data");
  if (data == nullptr || !data->is_object()) return "";
  const bj::value* token = data->as_object().if_contains("access_token");
  return token != nullptr && token->is_string() ? std::string(token->as_string()) : "";
}

// No requests at all also fails, since one sign-in is expected. A token request whose body is no
// JSON object ends this function at once, but the calling test goes on.
void ExpectOneApplication(const std::vector<RecordedRequest>& requests, std::string_view app_id,
                          std::string_view secret, std::string_view token,
                          const std::string& folder) {
  int sign_ins = 0;
  for (const RecordedRequest& request : requests) {
    if (request.path == "/open/v1/access_token") {
      const auto body = json::Parse(request.body);
      ASSERT_TRUE(body && body->is_object()) << request.body;
      EXPECT_EQ(body->at("app_id").as_string(), app_id);
      EXPECT_EQ(body->at("secret_key").as_string(), secret);
      ++sign_ins;
    } else {
      // Header gives "" for an absent header, so a request without a token fails here unless
      // `token` is empty.
      EXPECT_EQ(request.Header("access_token"), token) << request.path;
    }
  }
  EXPECT_EQ(sign_ins, 1);
  EXPECT_EQ(CachedToken(folder + "/access_token.json"), token);
}

void ExpectNoSecrets(std::string_view log, const std::vector<std::string>& tokens) {
  EXPECT_EQ(log.find(kE2eSecret), std::string_view::npos) << "APP_SECRET on stderr:\n" << log;
  for (const std::string& token : tokens) {
    // An empty string is found in any text, so searching for it would fail every log.
    if (token.empty()) continue;
    EXPECT_EQ(log.find(token), std::string_view::npos)
        << "access token " << token << " on stderr:\n"
        << log;
  }
}

}  // namespace tarnwell::testing
