/*
 * What the extended mode tells a client about itself is put together here, along with the settings
 * it runs under. Annotate derives a tool's hints from its effect, IconsJson wraps the drawing as a
 * data URI, and LoadSettings combines environment rows with the folder from the loaded
 * configuration. The pieces do not depend on one another and share only constants.
 */
#include "extended/extended.h"
#include "openapi/destinations.h"
#include "util/base64.h"

namespace tarnwell::extended {
namespace {

// The leading space separates this from the description it is appended to.
constexpr std::string_view kSpendsCredits =
    " Spends Tarnwell豆 credits: check the balance with get_user_duration first.";

}  // namespace

// Tools are named here as plain text, so a renamed tool must be changed here by hand.
const std::string_view kInstructions =
    "Tarnwell makes digital-human videos. A typical session: check credits with "
    "get_user_duration; pick a voice (list_common_audio) and a presenter (list_common_dp), or "
    "train your own: put the source file in the files folder, upload_file it, then "
    "create_customised_audio or create_customised_person with the returned full_path, and "
    "wait_for_task until training finishes. Then create_video (or create_audio_task for speech "
    "only), wait_for_task on the returned id, and download_result the video_url. Jobs take from "
    "seconds to minutes: wait_for_task returns before your host's time limit, and calling it "
    "again with the same id resumes the wait.";

const std::string_view kTitle = "Tarnwell digital humans";
const std::string_view kDescription =
    "Presenter videos, synthesised speech and trained voices and presenters on the Tarnwell "
    "platform, with waits that outlast a host's time limit and local file transfers.";
// A presenter's head and shoulders before a play mark, on the platform's blue. No script, no
// link, nothing fetched: a client may draw it as it stands.
const std::string_view kIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<rect width="64" height="64" rx="14" fill="#2f5bea"/>)"
    R"(<circle cx="26" cy="24" r="9" fill="#fff"/>)"
    R"(<path d="M10 52c0-10 7-16 16-16s16 6 16 16z" fill="#fff"/>)"
    R"(<path d="M44 22l12 8-12 8z" fill="#ffd23f"/></svg>)";

// The result is finished JSON text, an array of one icon. Base64 has no quotes or backslashes, so
// the data needs no escaping.
std::string IconsJson() {
  std::string out = R"([{"src":"data:image/svg+xml;base64,)";
  out += EncodeBase64(kIconSvg);
  out += R"(","mimeType":"image/svg+xml","sizes":["any"]}])";
  return out;
}

void Annotate(mcp::ToolDefinition& definition, const tools::Tool& tool) {
  using tools::Effect;
  definition.annotations.title = tool.title;
  definition.annotations.open_world = true;
  definition.annotations.read_only = tools::IsReadOnly(tool.effect);
  definition.annotations.destructive = tool.effect == Effect::kDelete;
  // Deleting twice leaves the same state as deleting once, whereas a repeated spending call could
  // spend again.
  definition.annotations.idempotent =
      tool.effect == Effect::kRead || tool.effect == Effect::kDelete;
  // This appends, so annotating the same definition twice would repeat the sentence.
  if (tool.effect == Effect::kSpend) definition.description += kSpendsCredits;
}

Settings LoadSettings(const config::Config& config) {
  Settings settings;
  settings.files_dir = config::kFilesDir.Read();
  if (settings.files_dir.empty()) {
    // A source folder of "/data" gives "/data/files"; with neither folder set, "files" is relative
    // to the working directory.
    settings.files_dir = config.source_dir.empty() ? "files" : config.source_dir + "/files";
  }
  // A bad size does not stop the loading: the error is stored in place of the number. The default
  // of 500 is stored as 524,288,000 bytes.
  settings.max_upload_bytes = config::kMaxUploadMebibytes.Read();
  settings.max_download_bytes = config::kMaxDownloadMebibytes.Read();
  settings.download_hosts = openapi::ParseHostList(config::kDownloadHosts.Read());
  settings.ask_before_spending = config::kAskBeforeSpending.Read();
  return settings;
}

}  // namespace tarnwell::extended
