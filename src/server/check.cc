/*
 * Walks through the settings, folders, proxy, platform address, token and credit balance in the
 * order a tool call depends on them. RunCheck drives the steps and hands one Report to each; the
 * Report masks secrets, writes each line at once and counts failures and skips for the exit
 * status. The results for the credentials, the address, the token folder and the reply limit
 * decide whether a token is asked for, and the token decides whether the balance is. A secret must
 * be registered with the Report before any line that might quote it. NoProxyNames holds the
 * matching rule behind the proxy line.
 */
#include "server/check.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "extended/extended.h"
#include "openapi/destinations.h"
#include "openapi/service.h"
#include "openapi/transport.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "server/bootstrap.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/json.h"
#include "util/log.h"
#include "util/str_val.h"

namespace tarnwell::server {
namespace {

// Why the balance is not asked for.
constexpr std::string_view kNeedsToken = "not tried: it needs a token";

// The most of a page the address check reads: any reply at all tells that it answered.
constexpr std::uint64_t kProbeBodyBytes = std::uint64_t{1} << 20;

// The report: one line per check, every secret it knows of shown as "***".
class Report {
 public:
  explicit Report(const CheckWriter& write) : write_(write) {}

  // A text no line may show.
  void Hide(std::string secret) {
    // An empty text is found at every position, so masking it would insert "***" without end; it
    // is dropped here.
    if (!secret.empty()) secrets_.push_back(std::move(secret));
  }
  // A setting that holds a URL, whose user name and password no line may show.
  void HideUrlSecret(std::string url) {
    if (url.find('@') != std::string::npos) urls_.push_back(std::move(url));
  }

  void Plain(std::string_view text) { write_(Shown(std::string(text)) + '\n'); }
  void Pass(std::string_view check, std::string_view text) { Line(kCheckPassed, check, text); }
  void Fail(std::string_view check, std::string_view text) {
    // Counted before the line is written, as Finish derives both the exit status and the closing
    // line from the two counters.
    ++failed_;
    Line(kCheckFailed, check, text);
  }
  void Skip(std::string_view check, std::string_view text) {
    ++skipped_;
    Line(kCheckSkipped, check, text);
  }

  // The last line; the exit status.
  int Finish() {
    // A skipped check also rules out status 0, since nothing is known about it. With one failure
    // and two skips the last line begins "1 check failed and 2 not tried".
    if (failed_ == 0 && skipped_ == 0) {
      Plain(kAllChecksPassed);
      return 0;
    }
    const std::string not_tried =
        skipped_ == 0 ? "" : fmt::format(" and {} not tried", skipped_);
    Plain(fmt::format("{} {} failed{}: the lines marked {} say why", failed_,
                      failed_ == 1 ? "check" : "checks", not_tried, kCheckFailed));
    return 1;
  }

 private:
  void Line(std::string_view verdict, std::string_view check, std::string_view text) {
    // The verdict is padded to four characters, the length of "FAIL" and "skip", so the check
    // names line up. The line feed is added after Shown, which would otherwise turn it into a
    // blank.
    write_(Shown(fmt::format("{:<4} {}: {}", verdict, check, text)) + '\n');
  }

  // One line whatever the texts it quotes hold, every secret masked.
  std::string Shown(std::string line) const {
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    for (const std::string& url : urls_) line = openapi::RedactUrlIn(std::move(line), url);
    for (const std::string& secret : secrets_) {
      // The search resumes behind the three asterisks just written, so a secret that itself
      // consists of asterisks cannot match its own mask and loop forever.
      for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
        line.replace(at, secret.size(), "***");
      }
    }
    return line;
  }

  // A reference, not a copy: the writer must outlive the report. RunCheck's parameter does, as the
  // report is local to that call.
  const CheckWriter& write_;
  std::vector<std::string> secrets_;
  std::vector<std::string> urls_;
  int failed_ = 0;
  int skipped_ = 0;
};

// "NAME is N s", or `NAME "text" reads as N s` when the value is not taken as written.
void NumberLine(Report& report, const config::Row<long>& row, std::string_view unit) {
  const long value = row.Read();
  const std::string text = config::CurrentText(row);
  // The value is compared in its decimal form. For a value of 30, the text "30" gives the short
  // line, while any other text that reads as 30 is quoted beside it, so a replaced or adjusted
  // value is noticed. Both cases pass.
  if (text == std::to_string(value)) {
    report.Pass(kCheckSettings, fmt::format("{} is {}{}", row.name, value, unit));
  } else {
    report.Pass(kCheckSettings, fmt::format("{} \"{}\" reads as {}{}", row.name, text, value, unit));
  }
}

// A size in MiB: its value, or why every call that needs it fails.
bool MebibytesLine(Report& report, const config::Row<Result<std::uint64_t>>& row) {
  const Result<std::uint64_t> bytes = row.Read();
  if (!bytes) {
    report.Fail(kCheckSettings, bytes.error().text);
    return false;
  }
  // The row yields bytes, and shifting by 20 bits divides by 1048576: 8388608 bytes are shown as 8
  // MiB.
  report.Pass(kCheckSettings, fmt::format("{} is {} MiB", row.name, *bytes >> 20));
  return true;
}

// APP_ID and APP_SECRET are both set.
bool CheckCredentials(Report& report, const config::Config& settings) {
  // Both settings are examined even when the first is missing, so one run names everything that
  // has to be set.
  bool usable = true;
  if (settings.app_id.empty()) {
    report.Fail(kCheckSettings, fmt::format("{} is not set; every call fails until it is",
                                            config::kAppId.name));
    usable = false;
  } else {
    // Quoted, as blanks around it are taken as part of it.
    report.Pass(kCheckSettings, fmt::format("{} is \"{}\"", config::kAppId.name, settings.app_id));
  }
  if (settings.app_secret.empty()) {
    report.Fail(kCheckSettings, fmt::format("{} is not set; every call fails until it is",
                                            config::kAppSecret.name));
    usable = false;
  } else {
    report.Pass(kCheckSettings, fmt::format("{} is set (not shown)", config::kAppSecret.name));
  }
  return usable;
}

// OPENAPI_HOST is an absolute http or https address that calls can be made to.
bool CheckHost(Report& report, const std::string& host) {
  const std::string_view name = config::kOpenApiHost.name;
  if (host.empty()) {
    report.Fail(kCheckSettings, fmt::format("{} is not set; every call fails until it is", name));
    return false;
  }
  const std::string shown = openapi::RedactUrl(host);
  // Joins the token path to the host, so a host that cannot carry a path is refused before any
  // request is made. The error text may quote the host, hence it is redacted as well.
  const auto joined = openapi::JoinUrlPath(host, openapi::kTokenPath);
  if (!joined) {
    report.Fail(kCheckSettings, fmt::format("{} {} cannot be used: {}", name, shown,
                                            openapi::RedactUrlIn(joined.error().text, host)));
    return false;
  }
  // A successful join does not prove that the address has a usable scheme and host; an empty
  // origin is what reveals that.
  if (openapi::OriginOf(*joined).empty()) {
    report.Fail(kCheckSettings,
                fmt::format("{} {} is not an http or https address with a host (https://host, "
                            "optionally with a path)",
                            name, shown));
    return false;
  }
  report.Pass(kCheckSettings, fmt::format("{} is {}", name, shown));
  return true;
}

// Hosts often start servers in "/": a token folder given relative to where the server starts
// is where the cache cannot be written.
std::string_view FolderAdvice(const std::string& folder) {
  if (folder.empty()) {
    return "; SOURCE_DIR is empty, so the token cache is kept in the folder the server starts in, "
           "which a host may choose otherwise: give an absolute folder";
  }
  if (!platform::IsAbsolutePath(folder)) {
    return "; SOURCE_DIR is a relative path, taken from the folder the server starts in, which a "
           "host may choose otherwise: give an absolute folder";
  }
  return "";
}

// The token folder exists or is made now, as the first token refresh makes it, and is the user's
// own, as the token cache trusts only such a folder.
bool CheckTokenFolder(Report& report, const std::string& folder) {
  // An empty setting stands for the current folder. It is only opened, never made, which is why
  // the making step below requires a folder name.
  const std::string path = folder.empty() ? "." : folder;
  std::string made;
  auto opened = platform::OpenPrivateFolder(path);
  // Only a folder that is not found is made. Other failures, such as one that exists but is
  // refused, keep their own error and are reported further down.
  if (!opened && opened.error().IsNotFound() && !folder.empty()) {
    if (auto making = platform::MakePrivateFolder(folder); !making) {
      report.Fail(kCheckTokenFolder,
                  fmt::format("SOURCE_DIR {} cannot be made: {}", folder, making.error().text));
      return false;
    }
    made = " (made now, for you alone)";
    // Opened again after making, so a new folder has to pass the same test as an old one.
    opened = platform::OpenPrivateFolder(path);
  }
  if (!opened) {
    report.Fail(kCheckTokenFolder, opened.error().text);
    return false;
  }
  const auto real = opened->RealPath();
  report.Pass(kCheckTokenFolder,
              fmt::format("{}{} is yours, and no one else can write it{}",
                          real ? *real : path, made, FolderAdvice(folder)));
  return true;
}

// The host of an origin ("https://HOST:PORT"), without brackets.
std::string_view OriginHost(std::string_view origin) {
  std::string_view host = origin.substr(origin.find("://") + 3);
  host = host.substr(0, host.rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // A fully qualified "example.com." is compared as "example.com"; NoProxyNames drops the trailing
  // dot of its entries in the same way.
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// The proxy the platform's calls go through, masked; empty when they go direct. Names it.
std::string CheckProxy(Report& report, const std::string& host) {
  const std::string shown_host = openapi::RedactUrl(host);
  const std::string proxy = openapi::ProxyFor(host);
  if (proxy.empty()) {
    report.Pass(kCheckProxy, fmt::format("none for {}", shown_host));
    return {};
  }
  const std::string shown = openapi::RedactUrl(proxy);
  const std::string no_proxy = config::kNoProxy.Read();
  // ProxyFor may name a proxy even for a host that NO_PROXY exempts, so the exemption is tested
  // here. The empty result then keeps CheckPlatform from mentioning a proxy that is not used.
  if (NoProxyNames(no_proxy, OriginHost(openapi::OriginOf(host)))) {
    report.Pass(kCheckProxy, fmt::format("none for {}, which NO_PROXY names (the proxy {} is not "
                                         "used)",
                                         shown_host, shown));
    return {};
  }
  report.Pass(kCheckProxy, fmt::format("{} goes through the proxy {}", shown_host, shown));
  return shown;
}

// The platform's address answers; over https, after its certificate was verified.
bool CheckPlatform(Report& report, openapi::HttpClient& http, const std::string& host,
                   const std::string& proxy) {
  const std::string shown = openapi::RedactUrl(host);
  // The proxy only shapes the wording; it is not passed to the request.
  const std::string through = proxy.empty() ? "" : " through the proxy " + proxy;
  const openapi::HttpResult answer =
      http.Request(host, "GET", "", nullptr, {.max_body_bytes = kProbeBodyBytes});
  // Having a body, not the status, is what counts as an answer. A 404 for the bare address passes
  // too, as it shows that the way to the server works.
  if (!answer.body) {
    report.Fail(kCheckPlatform,
                fmt::format("{} does not answer{}: {}", shown, through,
                            answer.error ? answer.error->text : std::string("no reply")));
    return false;
  }
  if (openapi::OriginOf(host).starts_with("https:")) {
    report.Pass(kCheckPlatform,
                fmt::format("{} answers{} over TLS, its certificate verified (HTTP status {})",
                            shown, through, answer.status));
  } else {
    report.Pass(kCheckPlatform,
                fmt::format("{} answers{} in plain HTTP, unencrypted, with no certificate to "
                            "verify (HTTP status {})",
                            shown, through, answer.status));
  }
  return true;
}

// "2027-01-03 10:31" in local time.
std::string LocalMinute(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M}", platform::LocalTime(static_cast<std::time_t>(unix_seconds)));
}

// The app id and secret give a token, as a call's token lifecycle obtains it.
bool CheckToken(Report& report, openapi::TarnwellOpenApiService& service) {
  const openapi::TokenResult token = service.GetAccessTokenStdio();
  // Both copies are hidden before the first line of this check, as the error texts quoted below
  // come from the token exchange.
  report.Hide(token.data.access_token);
  report.Hide(service.access_token);
  // Success is judged by the token the service holds, not by the error: a token can arrive
  // together with an error, which is the next case.
  if (service.access_token.empty()) {
    report.Fail(kCheckToken,
                fmt::format("APP_ID \"{}\" and its secret got no token: {}", service.app_id,
                            token.error ? token.error->text : "the platform sent none"));
    return false;
  }
  if (token.error) {
    // The call goes on with the token, but every call fetches another.
    report.Fail(kCheckToken, fmt::format("the platform gave a token, but it cannot be kept: {}",
                                         token.error->text));
    // True although the line says FAIL: the balance can still be asked for with this token, while
    // the counted failure keeps the exit status at 1.
    return true;
  }
  // The expire_in value is used as a point in time in Unix seconds, not as a remaining duration.
  report.Pass(kCheckToken,
              fmt::format("APP_ID \"{}\" holds a token (not shown), valid until {}; fetched with "
                          "the secret, or kept in the token folder from before",
                          service.app_id, LocalMinute(token.data.expire_in)));
  return true;
}

// The credit balance, as get_user_duration answers it: each field of its record.
void CheckCredits(Report& report, openapi::TarnwellOpenApiService& service) {
  const tools::Forwarding& duration = tools::ForwardingOf("get_user_duration");
  const openapi::RequestResult reply =
      service.Request(duration.endpoint.method, duration.endpoint.path, nullptr, duration.reply);
  if (reply.error) {
    report.Fail(kCheckCredits, fmt::format("get_user_duration failed: {}", reply.error->text));
    return;
  }
  const auto envelope = json::Parse(reply.body);
  // Points into the parsed envelope, so it is valid only as long as that lives. It stays null when
  // the reply is not JSON, is not an object or has no data member, and one failure line covers all
  // of these.
  const boost::json::value* data = nullptr;
  if (envelope && envelope->is_object()) {
    data = json::FindMember(envelope->get_object(), model::kDataKey);
  }
  if (data == nullptr || !data->is_object()) {
    report.Fail(kCheckCredits, "get_user_duration answered without a balance");
    return;
  }
  std::string fields;
  // Follows the order of the reply's declared fields, not that of the JSON. A field the platform
  // left out is shown as "(none)" and does not fail the check.
  for (const model::Field& field : duration.reply->fields) {
    const boost::json::value* value = json::FindMember(data->get_object(), field.key);
    if (!fields.empty()) fields += ", ";
    fields += fmt::format("{} {}", field.key, value != nullptr ? StrVal(*value) : "(none)");
  }
  report.Pass(kCheckCredits, "get_user_duration answers " + fields);
}

}  // namespace

bool NoProxyNames(const std::string& no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  for (std::string name : openapi::ParseHostList(no_proxy)) {
    if (name.starts_with('.')) name.erase(0, 1);
    if (name.ends_with('.')) name.pop_back();
    // An entry that was only a dot is empty by now and names no host.
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int RunCheck(const CheckWriter& write) {
  // Declared first so that it is destroyed last, after the HTTP client and the service below.
  const openapi::HttpGlobal http_global;
  const Logger logger([](std::string_view line) {
    (void)platform::WriteAll(platform::Stream::kError, line);  // a lost log line is only lost
  });
  const config::Config settings = config::StdioInit();
  Report report(write);
  // Secrets and URL passwords are registered before the first line is written, since a line
  // already handed to the writer cannot be masked afterwards.
  report.Hide(settings.app_secret);
  if (settings.aes_encrypt_secret != config::kDefaultTokenCacheKey) {
    report.Hide(settings.aes_encrypt_secret);
  }
  report.HideUrlSecret(config::kOpenApiHost.Read());
  for (std::string proxy : config::ProxyTexts()) report.HideUrlSecret(std::move(proxy));
  report.Plain(fmt::format("tarnwell-api-mcp {}: the settings as a served session reads them, "
                           "and a call's steps one by one",
                           kServerVersion));

  // The settings.
  const bool credentials = CheckCredentials(report, settings);
  const std::string host = config::kOpenApiHost.Read();
  const bool host_usable = CheckHost(report, host);
  report.Pass(kCheckSettings,
              settings.aes_encrypt_secret == config::kDefaultTokenCacheKey
                  ? fmt::format("{} is the well-known default key; set your own",
                                config::kTokenCacheKey.name)
                  : fmt::format("{} is set (not shown)", config::kTokenCacheKey.name));
  NumberLine(report, config::kExchangeTimeoutSeconds, " s");
  // The reply limit is kept because the token and credits steps depend on it. The upload and
  // download limits below only add their lines and, when unusable, a failure to the count.
  const bool reply_limit = MebibytesLine(report, config::kMaxReplyMebibytes);
  // Filled only in the extended mode, so it also tells later whether there is a files folder to
  // check.
  std::optional<extended::Settings> extended_settings;
  if (settings.extended) {
    report.Pass(kCheckSettings, "the extended mode is on");
    extended_settings = extended::LoadSettings(settings);
    NumberLine(report, config::kParallelCalls, " calls at once");
    (void)MebibytesLine(report, config::kMaxUploadMebibytes);
    (void)MebibytesLine(report, config::kMaxDownloadMebibytes);
  } else {
    report.Pass(kCheckSettings, fmt::format("the standard mode ({} and {} leave the extended mode "
                                            "off)",
                                            config::kMode.name, config::kExtended.name));
  }

  // The folders.
  const bool token_folder = CheckTokenFolder(report, settings.source_dir);
  if (extended_settings) {
    if (const auto files = extended::FilesFolder(extended_settings->files_dir); files) {
      report.Pass(kCheckFilesFolder, *files + " is yours, and no one else can write it");
    } else {
      report.Fail(kCheckFilesFolder, files.error().text);
    }
  }

  // The way to the platform.
  openapi::HttpClient http({.timeout_seconds = config::kExchangeTimeoutSeconds.Read()});
  // Stays false when the host cannot be used, so the token step is then skipped as well.
  bool reached = false;
  if (host_usable) {
    const std::string proxy = CheckProxy(report, host);
    reached = CheckPlatform(report, http, host, proxy);
  } else {
    report.Skip(kCheckProxy, "not tried: OPENAPI_HOST cannot be used");
    report.Skip(kCheckPlatform, "not tried: OPENAPI_HOST cannot be used");
  }

  // A call's token and a call.
  std::vector<std::string_view> missing;
  if (!credentials) missing.push_back("APP_ID and APP_SECRET must be set");
  if (!reached) missing.push_back("the platform's address must answer");
  if (!token_folder) missing.push_back("the token folder must be usable");
  if (!reply_limit) missing.push_back("OPENAPI_MAX_REPLY_MB must be usable");
  if (!missing.empty()) {
    report.Skip(kCheckToken, fmt::format("not tried: {}", fmt::join(missing, "; ")));
    report.Skip(kCheckCredits, kNeedsToken);
    return report.Finish();
  }
  // The client and the logger are declared before the service and so outlive it.
  const openapi::ClientEnv env = StdioClientEnv(settings, http, nullptr, logger);
  openapi::TarnwellOpenApiService service =
      openapi::NewTarnwellOpenApiService(env, StdioAccount(settings, env));
  if (CheckToken(report, service)) {
    CheckCredits(report, service);
  } else {
    report.Skip(kCheckCredits, kNeedsToken);
  }
  return report.Finish();
}

}  // namespace tarnwell::server
