// Extended mode (TARNWELL_MODE=extended): an opt-in layer over the catalogue for assistants
// whose hosts cut calls off after about a minute. It adds waits with progress notifications,
// local file upload and download, honest annotations with titles, and a short workflow guide.
// With the mode off, nothing here is used and the listing and every answer stay as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tasks.h"
#include "mcp/types.h"
#include "openapi/account_book.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/result.h"

namespace tarnwell::extended {

struct Settings {
  // The one folder upload_file reads from and download_result writes to: TARNWELL_FILES_DIR,
  // or SOURCE_DIR/files.
  std::string files_dir;
  // The largest file upload_file sends: TARNWELL_MAX_UPLOAD_MB (default 500) mebibytes. A value
  // that is not a whole number in range is kept as the error the tool reports at each call.
  Result<std::uint64_t> max_upload_bytes = config::DefaultBytes(config::kMaxUploadMebibytes);
  // The largest result download_result keeps: TARNWELL_MAX_DOWNLOAD_MB (default 2048) mebibytes,
  // read like TARNWELL_MAX_UPLOAD_MB.
  Result<std::uint64_t> max_download_bytes = config::DefaultBytes(config::kMaxDownloadMebibytes);
  // The hosts download_result reaches whatever their addresses are, besides the platform's own
  // origin (a private CDN): TARNWELL_DOWNLOAD_HOSTS, comma-separated names, in lower case.
  std::vector<std::string> download_hosts;
  // The first pause between two polls of wait_for_task; later pauses grow up to 5 s.
  std::chrono::milliseconds first_poll_interval{1000};
  // TARNWELL_ASK_BEFORE_SPENDING: a client that can show a form is asked before a call spends
  // credits (AskBeforeSpending).
  bool ask_before_spending = true;
};

[[nodiscard]] Settings LoadSettings(const config::Config& config);

// The real path of the files folder `folder`, made for the user alone when it is not there yet
// (its parent must be), as the token folder is, and refused unless it is the user's own
// (platform::CheckPrivate). Every file tool goes through it first.
[[nodiscard]] Result<std::string> FilesFolder(const std::string& folder);

// The workflow guide written into the initialize result.
extern const std::string_view kInstructions;

// The server's title and description, listed with its identity from protocol 2025-11-25 on.
extern const std::string_view kTitle;
extern const std::string_view kDescription;
// The server's icon, an SVG of its own: listed with its identity and with every tool there.
extern const std::string_view kIconSvg;
// The icons list (mcp::ServerOptions::icons_json): the icon as a data URI, scalable.
[[nodiscard]] std::string IconsJson();

// Gives the definition of a tool its row's title and honest hints (read-only, destructive,
// idempotent), and tells on the tools that spend credits.
void Annotate(mcp::ToolDefinition& definition, const tools::Tool& tool);

// Moves each "required" list that stands in the schema of a member other than an object to where
// it means something: the member's own name goes to the enclosing object's "required" list (the
// tool's, at the top), other names are dropped. Strict schema compilers then accept the listing.
void LiftRequired(mcp::ToolDefinition& definition);

// Gives the definition the output schema of what the tool answers and returns the typer of its
// results: the answer's JSON object as structured content, and the result addresses in it that
// are links (IsLinkUri), at most kMostResourceLinks, as resource links named by LinkName. An
// answer that is JSON but no object is refused with kNoObjectAnswer. A tool that answers no
// record gets neither.
[[nodiscard]] mcp::ContentTyper Type(mcp::ToolDefinition& definition, const tools::Tool& tool);
// The same for a tool that answers `answer`.
[[nodiscard]] mcp::ContentTyper Type(mcp::ToolDefinition& definition, const tools::Answer& answer);

// The most resource links one result lists; the text and the structured content hold every
// address all the same.
inline constexpr std::size_t kMostResourceLinks = 100;
// The longest name a resource link is given, in bytes.
inline constexpr std::size_t kMostLinkNameBytes = 120;
// The error text of a typed result whose answer is JSON but no object (the platform answered
// null, say): its tool's output schema admits nothing else.
inline constexpr std::string_view kNoObjectAnswer =
    "the platform answered without a JSON object, which this tool's results must be; nothing "
    "was returned";

// Whether a result's address is offered as a resource link: an absolute http or https URI of
// URI characters only (no blank, no control character, "%" before two hex digits) with a host.
[[nodiscard]] bool IsLinkUri(std::string_view uri);
// The name of a link to `uri` (one IsLinkUri accepts): the last segment of its path, or
// `otherwise` when that is empty, cleaned as download names are (SafeFileName) and cut at a
// character to at most kMostLinkNameBytes.
[[nodiscard]] std::string LinkName(std::string_view uri, std::string_view otherwise);

// The rows of the tools the mode adds: wait_for_task, upload_file, download_result.
[[nodiscard]] std::vector<tools::Tool> Tools(const Settings& settings);
[[nodiscard]] tools::Tool WaitForTaskTool(const Settings& settings);
[[nodiscard]] tools::Tool UploadFileTool(const Settings& settings);
[[nodiscard]] tools::Tool DownloadResultTool(const Settings& settings);

// ---- Several accounts (TARNWELL_ACCOUNTS)

inline constexpr std::string_view kListAccounts = "list_accounts";

// Gives the definition the optional string `argument` by which a call names its account: one of
// `names` (at least one), the first by default.
void AddAccountArgument(mcp::ToolDefinition& definition, std::span<const std::string> names,
                        std::string_view argument);

// list_accounts, listed with more than one account: its definition (with its title and hints),
// what it answers, and its handler, which needs no token. It answers {"accounts":[{"name",
// "platform","default"}...]} in the book's order, each platform address as RedactUrl shows it
// and never a secret.
[[nodiscard]] mcp::ToolDefinition ListAccountsDefinition();
extern const tools::Answer kListAccountsAnswer;
[[nodiscard]] mcp::ToolOutcome ListAccounts(const openapi::AccountBook& book,
                                            mcp::CallRequest& request);

// ---- Jobs as tasks

// Whether a tool starts a platform job that a task can follow (create_video, create_audio_task,
// create_customised_person, create_customised_audio).
[[nodiscard]] bool StartsJob(std::string_view tool);
// Gives the definition of such a tool its task support, and the output schema that admits its
// answer and what its task ends with (wait_for_task's answer).
void OfferTask(mcp::ToolDefinition& definition, const Settings& settings);

// What a task id seals: the job's kind (as wait_for_task names it), its id, when the task was
// created (seconds since 1970) and the progress token of the call that started it.
struct SealedJob {
  std::string kind;
  std::string id;
  std::int64_t created_at = 0;
  std::optional<boost::json::value> progress_token;
};
// The task id of a job: "<kind>." and the job sealed with AES-GCM (openapi::SealToken) under a
// key derived from the token cache key for the account's app id, its platform's origin and the
// kind (openapi::DeriveKey). Any process with the same key opens it for the same account alone.
[[nodiscard]] Result<std::string> SealTaskId(std::string_view cache_key,
                                             const openapi::Account& account,
                                             const SealedJob& job);
// The job of a task id; Kind::kNotFound (mcp::kTaskNotFound) for an id that is not one of the
// account's: forged, altered, another account's or another platform's.
[[nodiscard]] Result<SealedJob> OpenTaskId(std::string_view cache_key,
                                           const openapi::Account& account,
                                           std::string_view task_id);
// The jobs behind tasks, for mcp::ServerOptions::tasks: the account a task runs as is the call's
// (its principal, an openapi::AccountBook, and the account it names), each task followed by
// wait_for_task and cancelled by the deletion of its job where the platform has one.
[[nodiscard]] std::shared_ptr<const mcp::TaskJobs> TaskJobs(std::string cache_key,
                                                            std::function<std::int64_t()> now);

// ---- Credits spent only when the user agrees

// Whether a tool spends the account's credits once its request is sent (create_video,
// create_customised_person, create_customised_audio).
[[nodiscard]] bool SpendsCredits(std::string_view tool);

// The name of the question in an input_required result, and how long its request state lasts.
inline constexpr std::string_view kCreditQuestion = "spend_credits";
inline constexpr std::int64_t kCreditQuestionSeconds = 600;

// Wraps the handler of a tool that spends credits: before its request is sent, a call whose
// client can show a form (mcp::Asking) puts the question to the user, saying what will be made
// and the account's balance (get_user_duration's reply): by a request to the client, or in the
// stateless era by an input_required result whose request state is sealed under a key derived
// from `cache_key` for the account (app id, platform origin), the tool and the call's arguments,
// and lasts kCreditQuestionSeconds by `now`. Accept goes on; decline, cancel or no answer end
// the call with an error-flagged result, nothing sent. A state that does not open for the call
// (forged, altered, another account's, tool's or arguments') ends it the same way; an expired
// one, or a call again without the answer, is asked afresh. A call that cannot ask goes on as
// without the question. Each call asks at most once.
[[nodiscard]] tools::Handler AskBeforeSpending(tools::Handler next, std::string cache_key,
                                               std::function<std::int64_t()> now);

// A file name that every system stores as it stands: only valid UTF-8, without separators,
// control or bidirectional-control characters, the characters Windows refuses (<>:"|?*), leading
// dots (no "..", no hidden file) and trailing dots and blanks; cut at a character boundary to at
// most 200 bytes; a device's name on Windows ("CON", "COM1.txt") gets a "_" before it; "download"
// when nothing is left. One rule on every system, so that names travel between them.
[[nodiscard]] std::string SafeFileName(std::string_view name);

}  // namespace tarnwell::extended
