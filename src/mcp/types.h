// The shapes shared by the MCP layer, the middlewares and the tool catalogue.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tarnwell::openapi {
struct ClientEnv;
}

namespace tarnwell::mcp {

namespace bj = boost::json;

// What a call or serving that a stop (or the call's end) cut short ends with.
inline constexpr std::string_view kContextCanceled = "context canceled";

// Sends one server-initiated notification (a progress update) to the client while a call runs.
// `params` is the notification's parameters object.
using Notifier = std::function<void(std::string_view method, const bj::object& params)>;

// Waits up to the given time; returns true as soon as the call is to end (serving is being
// stopped, or the client cancelled the call).
using CancellableWait = std::function<bool(std::chrono::milliseconds)>;

// The time that long-running calls measure their waits by.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Travels with one tool call: named text values, the process's Open API resources and a way to
// notify the client. Adding a value yields a new context; a context is never changed in place.
// Contexts share the values they were made from, so adding one copies none.
class CallContext {
 public:
  CallContext() = default;
  // Empty callbacks stand for the real ones: no notification, a plain sleep, the steady clock.
  CallContext(Notifier notifier, CancellableWait wait, SteadyClock clock = {})
      : callbacks_(std::make_shared<const Callbacks>(
            Callbacks{std::move(notifier), std::move(wait), std::move(clock)})) {}

  [[nodiscard]] CallContext WithClientEnv(const openapi::ClientEnv* env) const {
    CallContext next = *this;
    next.client_env_ = env;
    return next;
  }
  [[nodiscard]] const openapi::ClientEnv* client_env() const { return client_env_; }

  [[nodiscard]] CallContext WithValue(std::string name, std::string value) const {
    CallContext next = *this;
    next.values_ = std::make_shared<const Named>(Named{std::move(name), std::move(value), values_});
    return next;
  }

  // The value most recently added under the name, or nullptr.
  [[nodiscard]] const std::string* Value(std::string_view name) const {
    for (const Named* named = values_.get(); named != nullptr; named = named->earlier.get()) {
      if (named->name == name) return &named->value;
    }
    return nullptr;
  }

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

  // The time now, on the clock the waits above pass.
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const {
    if (callbacks_ && callbacks_->clock) return callbacks_->clock();
    return std::chrono::steady_clock::now();
  }

 private:
  // One value, and those added before it.
  struct Named {
    std::string name;
    std::string value;
    std::shared_ptr<const Named> earlier;
  };

  // What serving provides, shared by every context derived from it, so that a context is cheap
  // to copy.
  struct Callbacks {
    Notifier notifier;
    CancellableWait wait;
    SteadyClock clock;
  };

  std::shared_ptr<const Named> values_;
  std::shared_ptr<const Callbacks> callbacks_;
  const openapi::ClientEnv* client_env_ = nullptr;
};

// A tools/call request as the handler sees it.
struct CallRequest {
  std::string name;
  // The client's "arguments" object; absent when the member is missing or null. Handlers may
  // write into it.
  std::optional<bj::object> arguments;
  // `_meta.progressToken`, when the client sent one.
  std::optional<bj::value> progress_token;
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

  static ToolOutcome Success(std::string text) { return {CallResult{std::move(text), false}, {}}; }
  // A failure shown both ways: the error-flagged result and the error value.
  static ToolOutcome Failure(Error error) {
    CallResult flagged{error.text, true};
    return {std::move(flagged), std::move(error)};
  }
  static ToolOutcome Abandoned(Error error) { return {std::nullopt, std::move(error), true}; }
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
};

// The listing form of one definition: compact JSON, members in byte order of their names, the
// annotations in their fixed order. The output schema is listed only `with_output`.
[[nodiscard]] std::string ToolDefinitionJson(const ToolDefinition& tool, bool with_output = false);

}  // namespace tarnwell::mcp
