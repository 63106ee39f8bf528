// Renders, speech tasks and trainings as tasks: a task id is the platform job itself, sealed
// for the account that started it, so that no task is kept anywhere.
#include <array>
#include <memory>
#include <utility>

#include "extended/extended.h"
#include "middleware/get_access_token.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// The tool that starts each kind of job, where its reply names the job, and the tool that
// deletes one (cancelling a render or a training deletes it, which is what its owner means by
// stopping it; the platform has no way to stop a speech task).
struct TaskKind {
  std::string_view starter;
  std::string_view kind;  // as wait_for_task names it
  std::string_view id_member;  // the member of the reply's "data" that holds the id; empty: "data"
  std::string_view stopper;
  std::string_view noun;
};

constexpr std::array kTaskKinds = {
    TaskKind{"create_video", "video", "", "delete_video", "video render"},
    TaskKind{"create_audio_task", "audio_task", "task_id", "", "speech task"},
    TaskKind{"create_customised_person", "customised_person", "", "delete_customised_person",
             "presenter training"},
    TaskKind{"create_customised_audio", "customised_audio", "", "delete_customised_audio",
             "voice training"},
};

constexpr std::string_view kTaskKeyLabel = "tarnwell task id 1";

const TaskKind* KindOf(std::string_view kind) {
  for (const TaskKind& candidate : kTaskKinds) {
    if (candidate.kind == kind) return &candidate;
  }
  return nullptr;
}

[[nodiscard]] Result<std::string> TaskKey(std::string_view cache_key,
                                          const openapi::Account& account, std::string_view kind) {
  const std::string origin = openapi::OriginOf(account.platform ? account.platform() : "");
  return openapi::DeriveKey(cache_key, kTaskKeyLabel, {account.app_id, origin, kind});
}

Error NotFound() { return Error(std::string(mcp::kTaskNotFound), Error::Kind::kNotFound); }

// The job id a start's reply names.
std::optional<std::string> JobIdOf(const TaskKind& kind, std::string_view text) {
  auto reply = json::Parse(text);
  if (!reply || !reply->is_object()) return std::nullopt;
  const bj::value* data = json::FindMember(reply->get_object(), "data");
  if (data != nullptr && !kind.id_member.empty()) {
    data = data->is_object() ? json::FindMember(data->get_object(), kind.id_member) : nullptr;
  }
  if (data == nullptr) return std::nullopt;
  if (data->is_string() && !data->get_string().empty()) return std::string(data->get_string());
  if (data->is_int64() || data->is_uint64()) return json::Write(*data);
  return std::nullopt;
}

}  // namespace

bool StartsJob(std::string_view tool) {
  for (const TaskKind& kind : kTaskKinds) {
    if (kind.starter == tool) return true;
  }
  return false;
}

Result<std::string> SealTaskId(std::string_view cache_key, const openapi::Account& account,
                               const SealedJob& job) {
  if (KindOf(job.kind) == nullptr) return Fail("no task follows a job of kind " + job.kind);
  auto key = TaskKey(cache_key, account, job.kind);
  if (!key) return Fail(std::move(key.error()));
  bj::object plain;
  plain["j"] = job.id;
  plain["c"] = job.created_at;
  if (job.progress_token) plain["p"] = *job.progress_token;
  auto sealed = openapi::SealToken(*key, json::Write(plain));
  if (!sealed) return Fail(std::move(sealed.error()));
  return job.kind + "." + EncodeBase64(*sealed);
}

Result<SealedJob> OpenTaskId(std::string_view cache_key, const openapi::Account& account,
                             std::string_view task_id) {
  const std::size_t dot = task_id.find('.');
  if (dot == std::string_view::npos) return Fail(NotFound());
  const std::string_view kind = task_id.substr(0, dot);
  if (KindOf(kind) == nullptr) return Fail(NotFound());
  // Only the id's own spelling opens: a text that decodes to the same bytes is another id.
  auto sealed = DecodeBase64(task_id.substr(dot + 1));
  if (!sealed || EncodeBase64(*sealed) != task_id.substr(dot + 1)) return Fail(NotFound());
  auto key = TaskKey(cache_key, account, kind);
  if (!key) return Fail(std::move(key.error()));
  auto plain = openapi::OpenToken(*key, *sealed);
  if (!plain) return Fail(NotFound());
  auto parsed = json::Parse(*plain);
  if (!parsed || !parsed->is_object()) return Fail(NotFound());
  const bj::object& object = parsed->get_object();
  const bj::value* id = json::FindMember(object, "j");
  const bj::value* created = json::FindMember(object, "c");
  if (id == nullptr || !id->is_string() || created == nullptr || !created->is_int64()) {
    return Fail(NotFound());
  }
  SealedJob job{std::string(kind), std::string(id->get_string()), created->get_int64(), {}};
  if (const bj::value* token = json::FindMember(object, "p")) job.progress_token = *token;
  return job;
}

void OfferTask(mcp::ToolDefinition& definition, const Settings& settings) {
  if (!StartsJob(definition.name)) return;
  definition.task_support = true;
  if (!definition.output_schema) return;
  // A client checks a task's result against the tool's output schema: it is the call's answer
  // or, from a task, what wait_for_task answers once the job ended.
  mcp::ToolDefinition follower;
  (void)Type(follower, WaitForTaskTool(settings));
  if (!follower.output_schema) return;
  bj::object schema;
  schema["type"] = "object";
  schema["anyOf"] = bj::array{*definition.output_schema, *follower.output_schema};
  definition.task_output_schema = std::move(schema);
}

std::shared_ptr<const mcp::TaskJobs> TaskJobs(std::string cache_key,
                                              std::function<std::int64_t()> now) {
  auto jobs = std::make_shared<mcp::TaskJobs>();
  jobs->now = now;
  jobs->seal = [cache_key, now](const mcp::CallContext& ctx, const mcp::CallRequest& call,
                                std::string_view text) -> Result<std::string> {
    const TaskKind* kind = nullptr;
    for (const TaskKind& candidate : kTaskKinds) {
      if (candidate.starter == call.name) kind = &candidate;
    }
    const auto* book = ctx.principal().As<openapi::AccountBook>();
    if (kind == nullptr || book == nullptr) return Fail("the call starts no job a task follows");
    std::optional<std::string_view> name;
    if (book->Several() && call.arguments) {
      if (const bj::value* named = json::FindMember(*call.arguments, middleware::kAccountArgument);
          named != nullptr && named->is_string()) {
        name = named->get_string();
      }
    }
    auto account = book->Find(name);
    if (!account) return Fail(std::move(account.error()));
    std::optional<std::string> id = JobIdOf(*kind, text);
    if (!id) return Fail("the platform's reply names no job: " + std::string(text));
    return SealTaskId(cache_key, **account,
                      SealedJob{std::string(kind->kind), *id, now(), call.progress_token});
  };
  jobs->open = [cache_key](const mcp::CallContext& ctx,
                           std::string_view task_id) -> Result<mcp::TaskJob> {
    const auto* book = ctx.principal().As<openapi::AccountBook>();
    if (book == nullptr) return Fail(NotFound());
    // The id opens under the key of the account that started it, and no other's.
    for (const openapi::NamedAccount& named : book->accounts()) {
      auto job = OpenTaskId(cache_key, *named.account, task_id);
      if (!job) {
        if (job.error().IsNotFound()) continue;
        return Fail(std::move(job.error()));
      }
      const TaskKind& kind = *KindOf(job->kind);
      mcp::TaskJob task;
      task.follower.tool = "wait_for_task";
      task.follower.arguments = {{"kind", job->kind}, {"id", job->id}};
      if (book->Several()) task.follower.arguments[middleware::kAccountArgument] = named.name;
      if (!kind.stopper.empty()) {
        mcp::ToolInvocation stop{std::string(kind.stopper), {{"id", job->id}}};
        if (book->Several()) stop.arguments[middleware::kAccountArgument] = named.name;
        task.stopper = std::move(stop);
      }
      task.noun = kind.noun;
      task.created_at = job->created_at;
      task.progress_token = std::move(job->progress_token);
      return task;
    }
    return Fail(NotFound());
  };
  return jobs;
}

}  // namespace tarnwell::extended
