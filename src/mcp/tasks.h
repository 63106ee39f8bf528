// Tool calls that run as tasks: what the server needs from the layers above to follow the
// platform job a call started. The server keeps no task of its own: a task's id is the job,
// sealed by those layers, and every question about a task is asked of the platform afresh, so
// that any process of the server answers for any task of the same account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/types.h"
#include "util/result.h"

namespace tarnwell::mcp {

// Fixed messages of the task methods; the platform's own text follows the colon of the first two.
inline constexpr std::string_view kTaskNotFound = "Failed to retrieve task: Task not found";
inline constexpr std::string_view kTaskUnreadable = "Failed to retrieve task: ";
inline constexpr std::string_view kCannotCancelTerminal =
    "Cannot cancel task: already in terminal status ";
inline constexpr std::string_view kCannotStop = "Cannot cancel task: the platform cannot stop a ";
inline constexpr std::string_view kTaskStopping =
    "the server is stopping before the task ended: ask for its result again";
inline constexpr std::string_view kTaskAccepted = "The platform accepted the job";
inline constexpr std::string_view kTaskCancelled = "The task was cancelled: the platform deleted its job";
// How often a client is asked to poll, in milliseconds.
inline constexpr std::int64_t kTaskPollIntervalMs = 5000;

// A call of a registered tool: its name and arguments.
struct ToolInvocation {
  std::string tool;
  bj::object arguments;
};

// The job behind a task id.
struct TaskJob {
  // The call that follows the job: a tool that, given these arguments and "timeout_seconds",
  // polls the job up to that long and answers a JSON object with "finished" and "failed"
  // (booleans) and "message" (how the job stands); its result once the job ended is the task's.
  ToolInvocation follower;
  // The call that deletes the job, which is what cancelling it does; none: the platform cannot
  // stop such a job. Its noun ("speech task") names it in the refusal.
  std::optional<ToolInvocation> stopper;
  std::string noun;
  // When the task was created, seconds since 1970 (UTC).
  std::int64_t created_at = 0;
  // The progress token of the call that created the task, which its progress keeps going to.
  std::optional<bj::value> progress_token;
};

// What tasks need from above. Each runs with the context of the request it serves (whom it runs
// as).
struct TaskJobs {
  // The task id of the job that `call`'s successful result `text` reports started; an error when
  // the text names no job.
  std::function<Result<std::string>(const CallContext&, const CallRequest& call,
                                    std::string_view text)>
      seal;
  // The job of a task id; an error of Kind::kNotFound for an id that is no task of the
  // context's account (forged, altered, another account's).
  std::function<Result<TaskJob>(const CallContext&, std::string_view task_id)> open;
  // The time now, seconds since 1970 (UTC).
  std::function<std::int64_t()> now;
};

// An ISO 8601 time in UTC to the second ("2025-11-25T10:30:00Z").
[[nodiscard]] std::string IsoTime(std::int64_t seconds_since_epoch);

}  // namespace tarnwell::mcp
