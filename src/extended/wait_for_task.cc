// wait_for_task: polls one job until it finishes, fails or the time is up, telling the client
// how it moves.
#include <boost/json/object.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "extended/extended.h"
#include "model/records.h"
#include "openapi/service.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;

constexpr double kDefaultTimeoutSeconds = 50;
// Longer requests are cut to this. The figure 600 is also written out in the timeout_seconds
// description in WaitForTaskTool, so the two have to change together.
constexpr double kMaxTimeoutSeconds = 600;
constexpr milliseconds kLongestPause{5000};

// Which catalogue tool reads each kind of job, under which argument name. The platform reports a
// job's state with "status" (1 queued, 2 running, 3 done, 4 failed), a "progress" percentage
// where the record has one, a result URL once done and an error text once failed.
struct JobKind {
  // Matched exactly against the caller's "kind" and compared again as a literal in ReadState,
  // where a name without its own branch is read like customised_audio.
  std::string_view kind;
  std::string_view reader;
  // The name under which the job's id goes into the reader's query: "task_id" for a speech task,
  // "id" for the other kinds. The caller passes "id" whichever it is.
  std::string_view id_argument;
  std::string_view noun;
};

// A new kind needs more than a row here: the Enum list in WaitForTaskTool, the refusal text in
// Wait and, if its members differ, a branch in ReadState.
constexpr std::array kKinds = {
    JobKind{"video", "video", "id", "video"},
    JobKind{"audio_task", "get_audio_task_state", "task_id", "speech task"},
    JobKind{"customised_person", "customised_person", "id", "presenter training"},
    JobKind{"customised_audio", "get_customised_audio", "id", "voice training"},
};

// The answer's members; "last_reply", the reader's reply as it came, is left unconstrained.
constexpr model::Field kWaitAnswerFields[] = {
    {"kind", &model::kText},        {"id", &model::kText},          {"status", &model::kInt64},
    {"progress", &model::kInt64},   {"finished", &model::kBool},    {"failed", &model::kBool},
    {"timed_out", &model::kBool},   {"waited_seconds", &model::kFloat64},
    {"message", &model::kText},     {"result_url", &model::kUrl},
};
// The tool's answer declaration keeps a pointer to this shape, so it needs static storage.
constinit const model::Shape kWaitAnswer{
    .name = "WaitAnswer", .kind = model::Kind::kRecord, .fields = kWaitAnswerFields};

constexpr int kStatusDone = 3;
constexpr int kStatusFailed = 4;

// One poll's reading, the same for every kind. finished and failed are never both true, and a
// default state has neither set, which keeps the wait going.
struct JobState {
  std::int64_t status = 0;
  std::int64_t progress = 0;
  bool finished = false;
  bool failed = false;
  std::string error;
  std::string result_url;  // the video's or the speech's address, once there is one
};

// The state of a job from its reader's checked "data" (the fields its record declares).
JobState ReadState(std::string_view kind, const bj::value& data) {
  JobState state;
  if (!data.is_object()) return state;
  state.status = model::IntField(data, model::kStatusKey);
  state.progress = std::clamp<std::int64_t>(model::IntField(data, model::kProgressKey), 0, 100);
  std::string result;
  if (kind == "video") {
    result = model::TextField(data, model::kVideoUrlKey);
    if (state.status == kStatusFailed) state.error = model::TextField(data, model::kMsgKey);
  } else if (kind == "audio_task") {
    if (const bj::value* full = model::RecordField(data, model::kFullKey)) {
      result = model::TextField(*full, model::kUrlKey);
    }
    state.error = model::TextField(data, model::kErrMsgKey);
    if (state.error.empty()) state.error = model::TextField(data, model::kErrReasonKey);
    // Speech tasks report no percentage: running counts as half way.
    state.progress = state.status >= 2 ? 50 : 0;
  } else if (kind == "customised_person") {
    state.error = model::TextField(data, model::kPersonErrReasonKey);
  } else {
    state.error = model::TextField(data, model::kVoiceErrMsgKey);
  }
  state.failed = state.status == kStatusFailed || !state.error.empty();
  state.finished =
      !state.failed && (state.status == kStatusDone || !result.empty() || state.progress >= 100);
  if (state.finished) state.progress = 100;
  state.result_url = std::move(result);
  return state;
}

std::string Describe(const JobKind& kind, std::string_view id, const JobState& state) {
  std::string text = std::string(kind.noun) + " " + std::string(id) + ": ";
  if (state.failed) return text + "failed" + (state.error.empty() ? "" : " (" + state.error + ")");
  if (state.finished) return text + "done";
  // Status 0, meaning none was read, counts as queued too. Status 1 with progress 0 gives "video
  // 7: queued, 0%", and status 1 with progress 5 gives "video 7: running, 5%".
  return text + (state.status <= 1 && state.progress == 0 ? "queued" : "running") + ", " +
         std::to_string(state.progress) + "%";
}

mcp::ToolOutcome Wait(const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
                      mcp::CallRequest& request, const Settings& settings) {
  const bj::object empty;
  const bj::object& arguments = request.arguments ? *request.arguments : empty;
  const bj::value* kind_value = json::FindMember(arguments, "kind");
  const bj::value* id_value = json::FindMember(arguments, "id");
  const JobKind* kind = nullptr;
  for (const JobKind& candidate : kKinds) {
    if (kind_value && kind_value->is_string() && kind_value->get_string() == candidate.kind) {
      kind = &candidate;
    }
  }
  if (kind == nullptr) {
    return mcp::ToolOutcome::Failure(Error(
        "\"kind\" must be one of video, audio_task, customised_person, customised_audio"));
  }
  if (id_value == nullptr || !id_value->is_string() || id_value->get_string().empty()) {
    return mcp::ToolOutcome::Failure(Error("\"id\" must be the job's id, a non-empty text"));
  }
  const std::string id(id_value->get_string());
  double timeout = kDefaultTimeoutSeconds;
  if (const bj::value* t = json::FindMember(arguments, "timeout_seconds"); t && t->is_number()) {
    timeout = std::clamp(json::NumberAsDouble(*t), 0.0, kMaxTimeoutSeconds);
  }

  const auto start = ctx.Now();
  const auto deadline = start + milliseconds(static_cast<long>(timeout * 1000));
  const bool report = request.progress_token.has_value() && ctx.notifier() != nullptr;
  std::int64_t reported = -1;
  milliseconds pause = settings.first_poll_interval;
  bj::object query;
  query[kind->id_argument] = id;
  const tools::Forwarding& read = tools::ForwardingOf(kind->reader);

  bj::value last_reply;
  JobState state;
  bool stopped = false;
  bool token_replaced = false;  // a token the platform refuses is replaced once per call
  while (true) {
    // The token is taken afresh for each poll: a wait may outlast the one the call began with.
    openapi::TokenResult token = service.GetAccessTokenStdio();
    if (token.error) return mcp::ToolOutcome::Failure(std::move(*token.error));
    // The state is read from the checked reply, kept as a value: a job's state is small.
    openapi::RequestResult reply = service.Request(read.endpoint.method, read.endpoint.path,
                                                   &query, read.reply, {.value = true});
    // A read changes nothing: polled again at once, it takes a new token.
    if (reply.token_refused && !std::exchange(token_replaced, true)) continue;
    if (reply.error) return mcp::ToolOutcome::Failure(std::move(*reply.error));
    const bj::value* data = reply.data();
    state = ReadState(kind->kind, data != nullptr ? *data : bj::value());
    last_reply = std::move(reply.reply);
    // A job that ended is reported whole, failed or done, before the result: the client then
    // sees the wait end at 100 of 100 with the outcome.
    const bool ended = state.finished || state.failed;
    const std::int64_t progress = ended ? 100 : state.progress;
    if (report && progress > reported) {
      // Progress only ever grows, as the protocol asks.
      reported = progress;
      bj::object params;
      params["progressToken"] = *request.progress_token;
      params["progress"] = progress;
      params["total"] = 100;
      params["message"] = Describe(*kind, id, state);
      ctx.notifier()("notifications/progress", params);
    }
    if (ended) break;
    const auto now = ctx.Now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    if (ctx.WaitOrStop(std::min(pause, left))) {
      stopped = true;
      break;
    }
    pause = std::min(kLongestPause, pause * 3 / 2);
  }

  const auto waited = std::chrono::duration<double>(ctx.Now() - start);
  bj::object answer;
  answer["kind"] = kind->kind;
  answer["id"] = id;
  answer["status"] = state.status;
  answer["progress"] = state.progress;
  answer["finished"] = state.finished;
  answer["failed"] = state.failed;
  answer["timed_out"] = !state.finished && !state.failed;
  answer["waited_seconds"] = std::round(waited.count() * 10) / 10;
  if (state.finished && !state.result_url.empty()) answer["result_url"] = state.result_url;
  answer["last_reply"] = std::move(last_reply);
  if (state.failed) {
    answer["message"] = Describe(*kind, id, state) + ".";
  } else if (state.finished) {
    answer["message"] = Describe(*kind, id, state) + ".";
  } else {
    answer["message"] = Describe(*kind, id, state) +
                        (stopped ? "; the server is stopping." : "; still in progress.") +
                        " Call wait_for_task again with the same kind and id to keep waiting.";
  }
  return mcp::ToolOutcome::Success(json::Write(answer));
}

}  // namespace

tools::Tool WaitForTaskTool(const Settings& settings) {
  // Every kind's reader is looked up once here, so that a reader missing from the catalogue
  // stops the assembly of the server rather than a call.
  for (const JobKind& kind : kKinds) (void)tools::ForwardingOf(kind.reader);
  return {
      .name = "wait_for_task",
      .title = "Wait for a job to finish",
      .effect = tools::Effect::kRead,
      .definition =
          {tools::WithDescription(
               "Wait until a video render, speech task, presenter training or voice training "
               "finishes or fails, reporting progress as it moves. Returns before the time limit "
               "with the last state; calling again with the same kind and id resumes the wait."),
           tools::WithString("kind", {tools::Required(),
                                      tools::Enum({"video", "audio_task", "customised_person",
                                                   "customised_audio"}),
                                      tools::Description("What the id names")}),
           tools::WithString("id", {tools::Required(),
                                    tools::Description("The job's id (a speech task's task_id)")}),
           tools::WithNumber("timeout_seconds",
                             {tools::DefaultNumber(kDefaultTimeoutSeconds),
                              tools::Description("How long to wait at most, up to 600 seconds")})},
      .call = [settings](const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
                         mcp::CallRequest& request) { return Wait(ctx, service, request, settings); },
      .answer = {.record = &kWaitAnswer, .enveloped = false}};
}

}  // namespace tarnwell::extended
