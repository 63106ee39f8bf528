#include <array>

#include "extended/extended.h"

namespace tarnwell::extended {
namespace {

enum class Effect { kRead, kCreate, kSpend, kDelete };

struct Hint {
  std::string_view tool;
  std::string_view title;
  Effect effect;
};

constexpr std::array kHints = {
    Hint{"get_user_info", "Account profile and quotas", Effect::kRead},
    Hint{"get_user_duration", "Credit balance (Tarnwell豆)", Effect::kRead},
    Hint{"get_access_token", "Current access token", Effect::kRead},
    Hint{"font_List", "Subtitle fonts", Effect::kRead},
    Hint{"video", "Video status and result", Effect::kRead},
    Hint{"video_list", "List videos", Effect::kRead},
    Hint{"create_video", "Render a presenter video", Effect::kSpend},
    Hint{"delete_video", "Delete a video", Effect::kDelete},
    Hint{"create_audio_task", "Synthesise speech", Effect::kSpend},
    Hint{"get_audio_task_state", "Speech task status and audio", Effect::kRead},
    Hint{"list_common_dp", "List public presenters", Effect::kRead},
    Hint{"customised_person", "Custom presenter status", Effect::kRead},
    Hint{"list_customised_person", "List custom presenters", Effect::kRead},
    Hint{"create_customised_person", "Train a custom presenter", Effect::kSpend},
    Hint{"delete_customised_person", "Delete a custom presenter", Effect::kDelete},
    Hint{"list_common_audio", "List public voices", Effect::kRead},
    Hint{"create_customised_audio", "Train a custom voice", Effect::kSpend},
    Hint{"delete_customised_audio", "Delete a custom voice", Effect::kDelete},
    Hint{"get_customised_audio", "Custom voice status", Effect::kRead},
    Hint{"list_customised_audio", "List custom voices", Effect::kRead},
    Hint{"create_upload_url", "Get an upload URL", Effect::kCreate},
    Hint{"file_list", "List uploaded files", Effect::kRead},
    Hint{"delete_file", "Delete an uploaded file", Effect::kDelete},
    Hint{"wait_for_task", "Wait for a job to finish", Effect::kRead},
    Hint{"upload_file", "Upload a local file", Effect::kCreate},
    Hint{"download_result", "Download a result file", Effect::kCreate},
};

constexpr std::string_view kSpendsCredits =
    " Spends Tarnwell豆 credits: check the balance with get_user_duration first.";

}  // namespace

const std::string_view kInstructions =
    "Tarnwell makes digital-human videos. A typical session: check credits with "
    "get_user_duration; pick a voice (list_common_audio) and a presenter (list_common_dp), or "
    "train your own: put the source file in the files folder, upload_file it, then "
    "create_customised_audio or create_customised_person with the returned full_path, and "
    "wait_for_task until training finishes. Then create_video (or create_audio_task for speech "
    "only), wait_for_task on the returned id, and download_result the video_url. Jobs take from "
    "seconds to minutes: wait_for_task returns before your host's time limit, and calling it "
    "again with the same id resumes the wait.";

void Annotate(mcp::ToolDefinition& tool) {
  for (const Hint& hint : kHints) {
    if (hint.tool != tool.name) continue;
    tool.annotations.title = hint.title;
    tool.annotations.open_world = true;
    tool.annotations.read_only = hint.effect == Effect::kRead;
    tool.annotations.destructive = hint.effect == Effect::kDelete;
    tool.annotations.idempotent = hint.effect == Effect::kRead || hint.effect == Effect::kDelete;
    if (hint.effect == Effect::kSpend) tool.description += kSpendsCredits;
    return;
  }
}

Settings LoadSettings(const config::Config& config) {
  Settings settings;
  settings.files_dir = config::ConfigValue("tarnwell.files.dir");
  if (settings.files_dir.empty()) {
    settings.files_dir = config.source_dir.empty() ? "files" : config.source_dir + "/files";
  }
  settings.max_upload_bytes = config::MebibyteSetting("TARNWELL_MAX_UPLOAD_MB", 500);
  settings.max_download_bytes = config::MebibyteSetting("TARNWELL_MAX_DOWNLOAD_MB", 2048);
  return settings;
}

}  // namespace tarnwell::extended
