// The shapes shared by the MCP layer, the middlewares and the tool catalogue.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mcp/era.h"
#include "util/result.h"

namespace tarnwell::mcp {

namespace bj = boost::json;

// Sends one server-initiated notification (a progress update) to the client while a call runs.
// `params` is the notification's parameters object.
using Notifier = std::function<void(std::string_view method, const bj::object& params)>;

// Waits up to the given time; returns true as soon as the call is to end (serving is being
// stopped, or the client cancelled the call).
using CancellableWait = std::function<bool(std::chrono::milliseconds)>;

// The time that long-running calls measure their waits by.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Puts a request to the client (an elicitation) while a call runs and waits for the client's
// answer: the result the client sent, or an error for its error reply, or for the call's end
// (cancellation, stop, the client gone) before any answer came.
using Asker = std::function<Result<bj::value>(std::string_view method, const bj::object& params)>;

// Whom a session's calls run as (an account), as the transport that made the session says. This
// layer carries it without reading it: the layers above know what it is and ask for it by type.
class Principal {
 public:
  Principal() = default;
  template <class T>
  explicit Principal(std::shared_ptr<const T> value)
      : value_(std::move(value)), type_(&typeid(T)) {}

  // The value, when it is a T; nullptr otherwise.
  template <class T>
  [[nodiscard]] const T* As() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get())
                                                   : nullptr;
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// Travels with one tool call: whom it runs as, how it notifies its client, how it pauses and the
// clock it measures by. Copies share what they were made from, so copying one is cheap.
class CallContext {
 public:
  CallContext() = default;
  // Empty callbacks stand for the real ones: no notification, a plain sleep, the steady clock.
  CallContext(Notifier notifier, CancellableWait wait, SteadyClock clock = {})
      : callbacks_(std::make_shared<const Callbacks>(
            Callbacks{std::move(notifier), std::move(wait), std::move(clock), {}})) {}

  [[nodiscard]] CallContext WithPrincipal(Principal principal) const {
    CallContext next = *this;
    next.principal_ = std::move(principal);
    return next;
  }
  // The same, but pausing with `wait`.
  [[nodiscard]] CallContext WithWait(CancellableWait wait) const {
    Callbacks changed = callbacks_ ? *callbacks_ : Callbacks();
    changed.wait = std::move(wait);
    return With(std::move(changed));
  }
  // The same, but able to put requests to its client with `asker`.
  [[nodiscard]] CallContext WithAsker(Asker asker) const {
    Callbacks changed = callbacks_ ? *callbacks_ : Callbacks();
    changed.asker = std::move(asker);
    return With(std::move(changed));
  }
  [[nodiscard]] const Principal& principal() const { return principal_; }

  [[nodiscard]] const Notifier& notifier() const {
    static const Notifier kNone;
    return callbacks_ ? callbacks_->notifier : kNone;
  }

  // Pauses a long-running call between its requests; true as soon as the call is to end: serving
  // is being stopped or the client cancelled the call. The call then ends with what it has.
  [[nodiscard]] bool WaitOrStop(std::chrono::milliseconds duration) const {
    if (callbacks_ && callbacks_->wait) return callbacks_->wait(duration);
    std::this_thread::sleep_for(duration);
    return false;
  }

  // Whether the call is to end now, as WaitOrStop tells it, without pausing: for a transfer to
  // ask as it goes.
  [[nodiscard]] bool EndRequested() const { return WaitOrStop(std::chrono::milliseconds(0)); }

  // Whether the call can put a request to its client (Ask).
  [[nodiscard]] bool CanAsk() const { return callbacks_ && callbacks_->asker; }
  // Puts a request to the client and waits for its answer (Asker); an error when the call
  // cannot ask.
  [[nodiscard]] Result<bj::value> Ask(std::string_view method, const bj::object& params) const {
    if (!CanAsk()) return Fail("this call cannot put a request to its client");
    return callbacks_->asker(method, params);
  }

  // The time now, on the clock the waits above pass.
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const {
    if (callbacks_ && callbacks_->clock) return callbacks_->clock();
    return std::chrono::steady_clock::now();
  }

 private:
  // What serving provides, shared by every context derived from it.
  struct Callbacks {
    Notifier notifier;
    CancellableWait wait;
    SteadyClock clock;
    Asker asker;
  };

  [[nodiscard]] CallContext With(Callbacks changed) const {
    CallContext next = *this;
    next.callbacks_ = std::make_shared<const Callbacks>(std::move(changed));
    return next;
  }

  std::shared_ptr<const Callbacks> callbacks_;
  Principal principal_;
};

// A tools/call request as the handler sees it.
struct CallRequest {
  std::string name;
  // The client's "arguments" object; absent when the member is missing or null. Handlers may
  // write into it.
  std::optional<bj::object> arguments;
  // `_meta.progressToken`, when the client sent one.
  std::optional<bj::value> progress_token;
  // Whether and how the call may ask its user (form elicitation, declared by the client).
  Asking asking = Asking::kNone;
  // With Asking::kResult, what a call made again after an input_required result carries: the
  // client's "inputResponses" and the "requestState" it was given, as they came (attacker
  // input: the handler checks the state before it believes the answers).
  std::optional<bj::object> input_responses{};
  std::optional<std::string> request_state{};
};

// An input_required result: the requests the client is to put to its user (keyed by names of
// the handler's choosing) and the state it hands back when it calls again.
struct InputRequired {
  bj::object input_requests;
  std::string request_state;
};

// A tool's result: every result in this server holds exactly one text item.
struct CallResult {
  std::string text;
  bool is_error = false;
};

// A result's address, listed after a result's text so that a host can offer it as a file.
struct ResourceLink {
  std::string uri;
  std::string name;
  // The field that held the address.
  std::string description;
};

// What a successful result carries beside its text for a client of typed results: the text's
// JSON object, which is its structured content as it stands, and the result addresses in it.
struct TypedContent {
  std::vector<ResourceLink> links;
  // The text holds JSON that is no object, which no output schema admits: the call is answered
  // with this text as an error-flagged result instead.
  std::optional<std::string> refusal{};
};

// Reads a successful result's text as typed content; nothing when the text is not JSON.
using ContentTyper = std::function<std::optional<TypedContent>(std::string_view text)>;

// What a tool handler hands back: a result, an error value, or both (never neither). An error
// value reaches the client as JSON-RPC error -32603 and the result is then not sent, unless the
// server answers failures as results (ServerOptions::failures_as_results).
struct ToolOutcome {
  std::optional<CallResult> result;
  std::optional<Error> error;
  // The handler could not go on with the call at all: recovery reports it as it reports a fault.
  bool abandoned = false;
  // Set instead of the others: the call needs its user's answer first (Asking::kResult).
  std::optional<InputRequired> input_required{};

  static ToolOutcome Success(std::string text) { return {CallResult{std::move(text), false}, {}}; }
  // A failure shown both ways: the error-flagged result and the error value.
  static ToolOutcome Failure(Error error) {
    CallResult flagged{error.text, true};
    return {std::move(flagged), std::move(error)};
  }
  static ToolOutcome Abandoned(Error error) { return {std::nullopt, std::move(error), true}; }
  static ToolOutcome NeedsInput(InputRequired input) {
    return {std::nullopt, std::nullopt, false, std::move(input)};
  }
};

using ToolHandler = std::function<ToolOutcome(const CallContext&, CallRequest&)>;
using Middleware = std::function<ToolHandler(ToolHandler)>;

// Behaviour hints listed with a tool. Only true hints and a non-empty title are listed.
struct ToolAnnotations {
  std::string title;
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
  bool open_world = true;
};

// A tool as the client is shown it.
struct ToolDefinition {
  std::string name;
  std::string description;
  // The input schema's "properties": parameter name to its schema.
  bj::object properties;
  // The input schema's "required": names in declaration order.
  std::vector<std::string> required;
  ToolAnnotations annotations;
  // The schema of the structured content of the tool's results, listed to clients of typed
  // results only; none: its results carry none.
  std::optional<bj::object> output_schema;
  // The tool starts a platform job that a task can follow to its end: in the eras with tasks it
  // is listed with "execution":{"taskSupport":"optional"}, and its output schema is
  // `task_output_schema` (what the call answers, or what its task ends with) when that is set.
  bool task_support = false;
  std::optional<bj::object> task_output_schema;
};

// The listing form of one definition: compact JSON, members in byte order of their names, the
// annotations in their fixed order. The output schema is listed only `with_output`,
// `icons_json` (a JSON array) as "icons" only when not empty, and the task support only
// `with_tasks`.
[[nodiscard]] std::string ToolDefinitionJson(const ToolDefinition& tool, bool with_output = false,
                                             std::string_view icons_json = {},
                                             bool with_tasks = false);

}  // namespace tarnwell::mcp
