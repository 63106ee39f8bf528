// upload_file and download_result: the bridge between the user's files and the platform, kept
// inside one folder.
#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "extended/extended.h"
#include "model/records.h"
#include "openapi/content_decoding.h"
#include "openapi/destinations.h"
#include "openapi/service.h"
#include "openapi/url.h"
#include "tools/catalogue.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/path.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// Removes a file when the scope ends, by whichever path it is left.
class RemovedAtExit {
 public:
  explicit RemovedAtExit(std::string path) : path_(std::move(path)) {}
  ~RemovedAtExit() { platform::RemoveName(path_); }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;

 private:
  std::string path_;
};

// "the N MiB upload_file sends (TARNWELL_MAX_UPLOAD_MB)"
std::string UploadLimitText(std::uint64_t limit) {
  return "the " + std::to_string(limit >> 20) + " MiB upload_file sends (TARNWELL_MAX_UPLOAD_MB)";
}

// "refused: PATH is outside the folder FOLDER ..."
std::string OutsideTheFolder(const std::string& path, const std::string& folder) {
  return "refused: " + path + " is outside the folder " + folder +
         " that the file tools may use (TARNWELL_FILES_DIR); copy the file there first";
}

// A file read for upload, and the real path it was read from.
struct LocalFile {
  std::string path;
  std::string bytes;
};

// Reads the file `path` names (relative paths are taken inside `base`). Its text must lead into
// the folder and name no device; then it is opened once and judged as opened: a final link is not
// followed, the opened file must be a regular file whose real path lies inside the real path of
// `base`, and what is read is that file, whatever is put in its place meanwhile. Opening does not
// block, so a FIFO is refused rather than waited on.
Result<LocalFile> ReadInside(const std::string& base, const std::string& path,
                             std::uint64_t limit) {
  const auto base_real = FilesFolder(base);
  if (!base_real) return Fail(base_real.error());
  // Nothing is opened before the text is judged: on Windows opening a share's path connects to
  // its host, and opening a device's name opens the device.
  const platform::JudgedPath judged = platform::JudgePath(*base_real, path);
  const std::string only_inside =
      " upload_file reads only files in the folder " + *base_real + " (TARNWELL_FILES_DIR)";
  switch (judged.verdict) {
    case platform::JudgedPath::Verdict::kInside:
      break;
    case platform::JudgedPath::Verdict::kOutside:
      return Fail(OutsideTheFolder(path, *base_real));
    case platform::JudgedPath::Verdict::kDevice:
      return Fail("refused: " + path + " names a device or a system namespace, not a file;" +
                  only_inside);
    case platform::JudgedPath::Verdict::kInvalid:
      return Fail("refused: " + path + " is not a valid file name on this system;" + only_inside);
  }
  auto file = platform::OpenForReading(judged.full);
  if (!file) {
    if (file.error().kind == Error::Kind::kIsLink) {
      return Fail("refused: " + path + " is a link; upload_file reads only files in the folder " +
                  *base_real + " itself (TARNWELL_FILES_DIR); copy the file there");
    }
    return Fail(std::move(file.error()));
  }
  auto real = file->RealPath();
  if (!real) return Fail("cannot tell where " + path + " lies: " + real.error().text);
  if (!platform::IsInside(*base_real, *real)) return Fail(OutsideTheFolder(path, *base_real));
  const auto info = file->Stat();
  if (!info || !info->regular) return Fail(*real + " is not a regular file");
  if (info->size > limit) {
    return Fail(*real + " is " + std::to_string(info->size) + " bytes, more than " +
                UploadLimitText(limit));
  }
  // Read to the end, which may come later than the size said if the file grows meanwhile: past
  // the limit, the read fails ("read PATH: file too large").
  auto bytes = file->ReadAll(limit);
  if (!bytes) return Fail(std::move(bytes.error()));
  return LocalFile{std::move(*real), std::move(*bytes)};
}

std::string TextArgument(const mcp::CallRequest& request, std::string_view key) {
  if (!request.arguments) return {};
  const bj::value* value = json::FindMember(*request.arguments, key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

void Progress(const mcp::CallContext& ctx, const mcp::CallRequest& request, double progress,
              std::string message) {
  if (!request.progress_token || !ctx.notifier()) return;
  bj::object params;
  params["progressToken"] = *request.progress_token;
  params["progress"] = progress;
  params["total"] = 100;
  params["message"] = std::move(message);
  ctx.notifier()("notifications/progress", params);
}

// One file transfer, on the client for them, which has no overall time limit. It ends as soon
// as the call is to end (a stop, or the client cancelled the call).
openapi::HttpResult Transfer(const mcp::CallContext& ctx, const openapi::ClientEnv& env,
                             std::string_view url, std::string_view method, std::string_view body,
                             const openapi::HttpHeaders* headers, openapi::RequestOptions options) {
  openapi::HttpClient& client = env.transfer_http != nullptr ? *env.transfer_http : *env.http;
  const openapi::StopCheck ended = [&ctx] { return ctx.EndRequested(); };
  options.stop_requested = &ended;
  return client.Request(url, method, body, headers, options);
}

// Reports a transfer's progress between `from` and 100 percent, at most once per whole percent.
openapi::TransferProgress ProgressBetween(const mcp::CallContext& ctx,
                                          const mcp::CallRequest& request, double from,
                                          bool sending, std::string what) {
  return [&ctx, &request, from, sending, what = std::move(what),
          reported = from](std::uint64_t sent, std::uint64_t send_total, std::uint64_t received,
                           std::uint64_t receive_total) mutable {
    const std::uint64_t done = sending ? sent : received;
    const std::uint64_t total = sending ? send_total : receive_total;
    if (total == 0 || done >= total) return;
    const double percent =
        std::floor(from + (100 - from) * static_cast<double>(done) / static_cast<double>(total));
    if (percent <= reported) return;
    reported = percent;
    Progress(ctx, request, percent,
             what + " " + std::to_string(done) + " of " + std::to_string(total) + " bytes");
  };
}

// The last segment of a URL's path.
std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The longest file name download_result gives, in bytes.
constexpr std::size_t kMostNameBytes = 200;

// Whether one character (one byte, or one valid UTF-8 sequence) is left out of a file name:
// what Windows refuses in names (separators, control characters, <>:"|?*; ":" would name an
// alternate stream of the file on NTFS), DEL, and the bidirectional controls that make a name
// read other than it is ("evil\u202Egnp.exe" shows as "evilexe.png").
bool IsDroppedFromNames(std::string_view character) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(character[k]); };
  if (character.size() == 1) return IsForbiddenInWindowsNames(character[0]) || byte(0) == 0x7F;
  if (character.size() == 2) {
    const unsigned code = (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    return (code >= 0x80 && code <= 0x9F) || code == 0x61C;  // C1 controls, Arabic letter mark
  }
  if (character.size() != 3) return false;
  const unsigned code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
  return code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

mcp::ToolOutcome Upload(const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
                        mcp::CallRequest& request, const Settings& settings) {
  const std::string path = TextArgument(request, "path");
  const std::string purpose = TextArgument(request, "service");
  if (path.empty()) return mcp::ToolOutcome::Failure(Error("\"path\" names the file to upload"));
  if (!settings.max_upload_bytes) {
    return mcp::ToolOutcome::Failure(settings.max_upload_bytes.error());
  }
  auto file = ReadInside(settings.files_dir, path, *settings.max_upload_bytes);
  if (!file) return mcp::ToolOutcome::Failure(std::move(file.error()));
  // The name alone, whichever separators the system's real path has.
  const std::string name = file->path.substr(platform::FolderOf(file->path).size());
  const std::uint64_t size = file->bytes.size();
  Progress(ctx, request, 0, "uploading " + name);

  bj::object query;
  query["service"] = purpose;
  query["name"] = name;
  const tools::Forwarding& ask = tools::ForwardingOf("create_upload_url");
  // The upload address is read from the checked reply, kept as a value (a small one).
  openapi::RequestResult slot =
      service.Request(ask.endpoint.method, ask.endpoint.path, &query, ask.reply, {.value = true});
  if (slot.error) return mcp::ToolOutcome::Failure(std::move(*slot.error));
  const bj::value* data = slot.data();
  if (data == nullptr || !data->is_object()) {
    return mcp::ToolOutcome::Failure(Error("the platform gave no upload URL: " + slot.body));
  }
  const auto text = [data](std::string_view key) { return model::TextField(*data, key); };
  const std::string sign_url = text(model::kSignUrlKey);
  if (sign_url.empty()) {
    return mcp::ToolOutcome::Failure(Error("the platform gave no upload URL: " + slot.body));
  }
  Progress(ctx, request, 10, "sending " + std::to_string(size) + " bytes");

  // The bytes go to the storage address alone: no access token travels with them.
  openapi::HttpHeaders headers;
  if (const std::string mime = text(model::kMimeTypeKey); !mime.empty()) {
    headers["Content-Type"] = mime;
  }
  const openapi::TransferProgress sending = ProgressBetween(ctx, request, 10, true, "sent");
  openapi::HttpResult put =
      Transfer(ctx, service.env(), sign_url, "PUT", file->bytes, &headers, {.progress = &sending});
  if (put.error) return mcp::ToolOutcome::Failure(Error("upload failed: " + put.error->text));
  if (put.status < 200 || put.status >= 300) {
    return mcp::ToolOutcome::Failure(Error("upload refused with HTTP status " +
                                           std::to_string(put.status) + ": " +
                                           put.body.value_or("")));
  }
  Progress(ctx, request, 100, "uploaded " + name);

  bj::object answer;
  answer["file_id"] = text(model::kFileIdKey);
  answer["full_path"] = text(model::kFullPathKey);
  answer["name"] = name;
  answer["bytes"] = size;
  answer["message"] =
      "Uploaded. Pass full_path as the material (material_video or url) when training.";
  return mcp::ToolOutcome::Success(json::Write(answer));
}

// Whether `url` starts with "http://" or "https://", the scheme in any letter case.
bool IsHttpUrl(std::string_view url) {
  const auto starts_with = [url](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char c, char lower) {
             return (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == lower;
           });
  };
  return starts_with("http://") || starts_with("https://");
}

// The temporary file a download is written to until it is whole: a hidden name in the files
// folder, so that it goes into place by a link on the same file system. SafeFileName never gives
// a name that starts with ".", so a download cannot take such a name.
constexpr std::string_view kPartFilePrefix = ".download-";

// The most numbered names tried for one download before giving up.
constexpr int kMostNumberedNames = 10000;

Error SaveFailed(const Error& cause) { return Error("cannot save the download: " + cause.text); }

// `name` for n = 0, else "stem (n).ext".
std::string NumberedName(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  return (has_ext ? name.substr(0, dot) : name) + " (" + std::to_string(n) + ")" +
         (has_ext ? name.substr(dot) : "");
}

// Gives the whole file `temp` the name `dir/name`, or `dir/stem (N).ext` with the first N free.
// A hard link fails on a name in use rather than replacing it, so no file is ever overwritten and
// two downloads that finish one name at the same moment each get a name of their own. Returns
// the path; `temp` stays for the caller to remove.
Result<std::string> LinkUnderFreeName(const std::string& temp, const std::string& dir,
                                      const std::string& name) {
  for (int n = 0; n <= kMostNumberedNames; ++n) {
    std::string target = platform::JoinPath(dir, NumberedName(name, n));
    const auto added = platform::AddName(temp, target);
    if (added) return target;
    if (added.error().kind != Error::Kind::kExists) return Fail(SaveFailed(added.error()));
  }
  return Fail("cannot save the download: " + std::to_string(kMostNumberedNames) + " names like " +
              name + " are in use in " + dir);
}

mcp::ToolOutcome Download(const mcp::CallContext& ctx,
                          const openapi::TarnwellOpenApiService& service,
                          mcp::CallRequest& request, const Settings& settings) {
  const std::string url = TextArgument(request, "url");
  if (!IsHttpUrl(url)) {
    return mcp::ToolOutcome::Failure(Error("\"url\" must be an http or https URL"));
  }
  if (!settings.max_download_bytes) {
    return mcp::ToolOutcome::Failure(settings.max_download_bytes.error());
  }
  const std::uint64_t limit = *settings.max_download_bytes;
  std::string name = TextArgument(request, "file_name");
  if (name.empty()) {
    std::string_view rest = std::string_view(url).substr(url.find("//") + 2);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    name = slash == std::string_view::npos ? "" : BaseName(rest.substr(slash));
  }
  name = SafeFileName(name);
  const auto base = FilesFolder(settings.files_dir);
  if (!base) return mcp::ToolOutcome::Failure(base.error());
  auto part = platform::CreatePrivateFile(*base, kPartFilePrefix);
  if (!part) return mcp::ToolOutcome::Failure(SaveFailed(part.error()));
  const std::string temp = part->path();
  const RemovedAtExit remove_temp(temp);

  // The body goes to the temporary file as it arrives; the transport stops it past the limit.
  std::uint64_t written = 0;
  Status saving;
  const openapi::BodySink save = [&](std::string_view piece) {
    if (auto stored = part->Write(piece); !stored) {
      saving = Fail(SaveFailed(stored.error()));
      return false;
    }
    written += piece.size();
    return true;
  };
  // The platform's own origin and the hosts the user listed are reached as they are; any other
  // host only at its public addresses.
  const openapi::DownloadDestinations destinations{
      .trusted_origin = openapi::OriginOf(service.host),
      .trusted_hosts = settings.download_hosts};
  Progress(ctx, request, 0, "downloading " + name);
  const openapi::TransferProgress receiving = ProgressBetween(ctx, request, 0, false, "received");
  const openapi::HttpResult got = Transfer(ctx, service.env(), url, "GET", "", nullptr,
                                           {.progress = &receiving,
                                            .sink = &save,
                                            .max_body_bytes = limit,
                                            .destinations = &destinations});
  if (!saving) return mcp::ToolOutcome::Failure(std::move(saving.error()));
  if (got.error && got.error->kind == Error::Kind::kRefused) {
    return mcp::ToolOutcome::Failure(*got.error);
  }
  if (got.error) {
    std::string why = got.error->text;
    if (why == openapi::BodyTooLarge(limit)) why += " (TARNWELL_MAX_DOWNLOAD_MB)";
    return mcp::ToolOutcome::Failure(Error("download failed: " + why));
  }
  if (got.status < 200 || got.status >= 300) {
    return mcp::ToolOutcome::Failure(
        Error("download refused with HTTP status " + std::to_string(got.status)));
  }
  if (auto closed = part->SyncAndClose(); !closed) {
    return mcp::ToolOutcome::Failure(SaveFailed(closed.error()));
  }
  auto target = LinkUnderFreeName(temp, *base, name);
  if (!target) return mcp::ToolOutcome::Failure(std::move(target.error()));
  // Makes the new name durable; the file is in place either way.
  platform::SyncFolder(*base);
  // The name as the file system keeps it, should it keep another than it was given.
  const std::string saved = platform::RealPath(*target).value_or(*target);
  Progress(ctx, request, 100, "saved " + saved);
  bj::object answer;
  answer["path"] = saved;
  answer["bytes"] = written;
  return mcp::ToolOutcome::Success(json::Write(answer));
}

}  // namespace

// Another user's folder would receive the downloads and supply the uploads.
Result<std::string> FilesFolder(const std::string& folder) {
  if (auto made = platform::MakePrivateFolder(folder); !made) {
    return Fail("the files folder " + folder + " cannot be made: " + made.error().text);
  }
  auto opened = platform::OpenPrivateFolder(folder);
  if (!opened) return Fail(std::move(opened.error()));
  return opened->RealPath();
}

std::string SafeFileName(std::string_view name) {
  // Invalid UTF-8 is replaced first, so that the name in a reply is the name on disk.
  std::string valid;
  json::AppendValidUtf8(valid, name);
  std::string safe;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = std::string_view(valid).substr(i, length);
    i += length;
    if (!IsDroppedFromNames(character)) safe += character;
  }
  while (safe.starts_with('.')) safe.erase(0, 1);  // no "..", no hidden files
  // Within the limit, cut before the character that crosses it, never inside it; then without
  // the dots and blanks at the end that Windows drops from a name.
  const auto fit = [&safe] {
    if (safe.size() > kMostNameBytes) {
      std::size_t cut = kMostNameBytes;
      while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
      safe.resize(cut);
    }
    while (safe.ends_with('.') || safe.ends_with(' ')) safe.pop_back();
  };
  fit();
  // A device's name ("NUL", "COM1.txt") would open the device on Windows.
  if (IsWindowsDeviceName(safe)) {
    safe.insert(0, "_");
    fit();
  }
  return safe.empty() ? "download" : safe;
}

// The answers' members.
constexpr model::Field kUploadAnswerFields[] = {
    {"file_id", &model::kText}, {"full_path", &model::kUrl}, {"name", &model::kText},
    {"bytes", &model::kInt64},  {"message", &model::kText},
};
constinit const model::Shape kUploadAnswer{
    .name = "UploadAnswer", .kind = model::Kind::kRecord, .fields = kUploadAnswerFields};
constexpr model::Field kDownloadAnswerFields[] = {
    {"path", &model::kText},
    {"bytes", &model::kInt64},
};
constinit const model::Shape kDownloadAnswer{
    .name = "DownloadAnswer", .kind = model::Kind::kRecord, .fields = kDownloadAnswerFields};

tools::Tool UploadFileTool(const Settings& settings) {
  return {
      .name = "upload_file",
      .title = "Upload a local file",
      .effect = tools::Effect::kCreate,
      .definition =
          {tools::WithDescription(
               "Upload a file from the files folder to the platform (for training a presenter or "
               "a voice). Returns file_id and full_path."),
           tools::WithString("path", {tools::Required(),
                                      tools::Description("The file, relative to the files folder "
                                                         "or an absolute path inside it")}),
           tools::WithString("service", {tools::Required(), tools::Enum({"customised_person"}),
                                         tools::Description("What the file is for")})},
      .call = [settings](const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
                         mcp::CallRequest& request) {
        return Upload(ctx, service, request, settings);
      },
      .answer = {.record = &kUploadAnswer, .enveloped = false}};
}

tools::Tool DownloadResultTool(const Settings& settings) {
  return {
      .name = "download_result",
      .title = "Download a result file",
      .effect = tools::Effect::kCreate,
      .definition = {tools::WithDescription(
                         "Download a result (a video_url, an audio url) into the files folder. "
                         "Never overwrites: a name in use gets a number."),
                     tools::WithString("url", {tools::Required(),
                                               tools::Description("An http or https URL")}),
                     tools::WithString("file_name",
                                       {tools::Description("The name to save under; taken from "
                                                           "the URL when left out")})},
      .call = [settings](const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
                         mcp::CallRequest& request) {
        return Download(ctx, service, request, settings);
      },
      .answer = {.record = &kDownloadAnswer, .enveloped = false}};
}

std::vector<tools::Tool> Tools(const Settings& settings) {
  return {WaitForTaskTool(settings), UploadFileTool(settings), DownloadResultTool(settings)};
}

}  // namespace tarnwell::extended
