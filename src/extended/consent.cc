// Credits spent only when the user agrees: the question a call that spends credits puts to its
// user before its request goes to the platform, and the sealed state that carries the question
// across a call made again in the stateless era.
#include <algorithm>
#include <array>
#include <utility>

#include "extended/extended.h"
#include "model/records.h"
#include "openapi/service.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

constexpr std::array kSpenders = {std::string_view("create_video"),
                                  std::string_view("create_customised_person"),
                                  std::string_view("create_customised_audio")};

constexpr std::string_view kStateKeyLabel = "tarnwell credit question 1";

const bj::object* ObjectAt(const bj::object& object, std::string_view key) {
  const bj::value* found = json::FindMember(object, key);
  return found != nullptr && found->is_object() ? &found->get_object() : nullptr;
}

// A member as the question shows it: a text as it stands, a number as JSON writes it; empty for
// anything else.
std::string Shown(const bj::object* object, std::string_view key) {
  if (object == nullptr) return {};
  const bj::value* found = json::FindMember(*object, key);
  if (found == nullptr) return {};
  if (found->is_string()) return std::string(found->get_string());
  if (found->is_number()) return json::Write(*found);
  return {};
}

// The characters (code points) of UTF-8 text.
std::size_t Characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// "label: value" for each value given, joined by "; ".
std::string Listed(std::initializer_list<std::pair<std::string_view, std::string>> items) {
  std::string out;
  for (const auto& [label, value] : items) {
    if (value.empty()) continue;
    if (!out.empty()) out += "; ";
    out += label;
    out += ": ";
    out += value;
  }
  return out;
}

// What a call of `tool` with `arguments` will make, in the words the user knows.
std::string WhatIsMade(std::string_view tool, const bj::object& arguments) {
  if (tool == "create_video") {
    const bj::object* person = ObjectAt(arguments, "person");
    const bj::object* audio = ObjectAt(arguments, "audio");
    const bj::object* tts = audio != nullptr ? ObjectAt(*audio, "tts") : nullptr;
    std::string length;
    if (tts != nullptr) {
      if (const bj::value* text = json::FindMember(*tts, "text");
          text != nullptr && text->is_array()) {
        std::size_t characters = 0;
        for (const bj::value& part : text->get_array()) {
          if (part.is_string()) characters += Characters(part.get_string());
        }
        length = std::to_string(characters) + " characters of text";
      }
    }
    std::string size;
    if (const std::string width = Shown(&arguments, "screen_width"); !width.empty()) {
      size = width + " x " + Shown(&arguments, "screen_height");
    }
    return "a presenter video (" +
           Listed({{"presenter", Shown(person, "id")},
                   {"voice", Shown(tts, "audio_man")},
                   {"speech", length},
                   {"audio file", Shown(audio, "wav_url")},
                   {"size", size}}) +
           ")";
  }
  if (tool == "create_customised_person") {
    std::string kind = Shown(&arguments, "train_type");
    return "a custom presenter trained from a video (" +
           Listed({{"name", Shown(&arguments, "name")},
                   {"video", Shown(&arguments, "material_video")},
                   {"training", kind.empty() ? std::string("both") : kind}}) +
           ")";
  }
  return "a custom voice trained from an audio file (" +
         Listed({{"name", Shown(&arguments, "name")},
                 {"audio", Shown(&arguments, "url")},
                 {"model", Shown(&arguments, "model_type")}}) +
         ")";
}

// The account's balance as get_user_duration reads it, or why it could not be read.
std::string Balance(openapi::TarnwellOpenApiService& service) {
  const openapi::RequestResult reply = service.Request(
      "GET", "/open/v1/user_duration", nullptr, &model::kGetUserDurationData, {.value = true});
  const bj::value* data = reply.data();
  if (reply.error || data == nullptr) {
    return "The balance could not be read (" +
           (reply.error ? reply.error->text : std::string("no data")) + ").";
  }
  return "Balance: " + std::to_string(model::IntField(*data, "resi_total_bean")) +
         " Tarnwell豆 (spent in the last 30 days: " +
         std::to_string(model::IntField(*data, "bean_day30")) + ").";
}

// The elicitation request of the question: a form with nothing to fill in, which the user
// accepts, declines or cancels.
bj::object Question(std::string_view tool, const bj::object& arguments,
                    openapi::TarnwellOpenApiService& service) {
  std::string message = std::string(tool) + " will spend Tarnwell豆 credits on " +
                        WhatIsMade(tool, arguments) + ". " + Balance(service) +
                        " Go ahead? / 此操作将消耗Tarnwell豆，是否继续？";
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = bj::object();
  bj::object params;
  params["mode"] = "form";
  params["message"] = std::move(message);
  params["requestedSchema"] = std::move(schema);
  return params;
}

// The key a question's state is sealed under: the account, the tool and the arguments, so that
// a state opens for the same call of the same account alone.
Result<std::string> StateKey(std::string_view cache_key,
                             const openapi::TarnwellOpenApiService& service,
                             std::string_view tool, const bj::object& arguments) {
  // The writer puts every object's members in byte order: the same arguments give the same text
  // whatever order the client wrote them in.
  return openapi::DeriveKey(cache_key, kStateKeyLabel,
                            {service.app_id, openapi::OriginOf(service.host), tool,
                             json::Write(arguments)});
}

// What a request state says once opened.
enum class StateCheck { kValid, kExpired, kForeign };

StateCheck CheckState(std::string_view key, std::string_view state, std::int64_t now) {
  auto sealed = DecodeBase64(state);
  // Only the state's own spelling opens: a text that decodes to the same bytes is another one.
  if (!sealed || EncodeBase64(*sealed) != state) return StateCheck::kForeign;
  auto plain = openapi::OpenToken(key, *sealed);
  if (!plain) return StateCheck::kForeign;
  auto parsed = json::Parse(*plain);
  if (!parsed || !parsed->is_object()) return StateCheck::kForeign;
  const bj::value* expiry = json::FindMember(parsed->get_object(), "x");
  if (expiry == nullptr || !expiry->is_int64()) return StateCheck::kForeign;
  return now < expiry->get_int64() ? StateCheck::kValid : StateCheck::kExpired;
}

mcp::ToolOutcome Refused(std::string text) {
  return mcp::ToolOutcome{mcp::CallResult{std::move(text), true}, std::nullopt};
}

// The outcome of the user's answer (an ElicitResult); nothing when it is an acceptance.
std::optional<mcp::ToolOutcome> Judged(std::string_view tool, const bj::value& answer) {
  const bj::value* action =
      answer.is_object() ? json::FindMember(answer.get_object(), "action") : nullptr;
  const std::string_view said =
      action != nullptr && action->is_string() ? std::string_view(action->get_string()) : "";
  if (said == "accept") return std::nullopt;
  const std::string nothing_sent = ": nothing was sent to the platform and no credits were spent";
  if (said == "decline") {
    return Refused("The user declined to spend credits on " + std::string(tool) + nothing_sent);
  }
  if (said == "cancel") {
    return Refused("The user cancelled the credit question of " + std::string(tool) +
                   nothing_sent);
  }
  return Refused("The client answered the credit question of " + std::string(tool) +
                 " with neither accept, decline nor cancel" + nothing_sent);
}

}  // namespace

bool SpendsCredits(std::string_view tool) {
  return std::find(kSpenders.begin(), kSpenders.end(), tool) != kSpenders.end();
}

tools::Handler AskBeforeSpending(tools::Handler next, std::string cache_key,
                                 std::function<std::int64_t()> now) {
  return [next = std::move(next), cache_key = std::move(cache_key), now = std::move(now)](
             const mcp::CallContext& ctx, openapi::TarnwellOpenApiService& service,
             mcp::CallRequest& request) -> mcp::ToolOutcome {
    const bj::object arguments = request.arguments.value_or(bj::object());
    const std::string& tool = request.name;
    switch (request.asking) {
      case mcp::Asking::kNone:
        return next(ctx, service, request);
      case mcp::Asking::kRequest: {
        Result<bj::value> answer =
            ctx.Ask("elicitation/create", Question(tool, arguments, service));
        if (!answer) {
          return Refused("The credit question of " + tool + " got no answer (" +
                         answer.error().text +
                         "): nothing was sent to the platform and no credits were spent");
        }
        if (auto refused = Judged(tool, *answer)) return std::move(*refused);
        return next(ctx, service, request);
      }
      case mcp::Asking::kResult:
        break;
    }
    auto key = StateKey(cache_key, service, tool, arguments);
    if (!key) return mcp::ToolOutcome::Failure(std::move(key.error()));
    if (request.request_state) {
      switch (CheckState(*key, *request.request_state, now())) {
        case StateCheck::kForeign:
          return Refused("The answer to the credit question does not belong to this call of " +
                         tool +
                         " (its request state was altered or made for another call or account): "
                         "nothing was sent to the platform; call the tool again to be asked");
        case StateCheck::kValid:
          if (request.input_responses) {
            if (const bj::value* answer =
                    json::FindMember(*request.input_responses, kCreditQuestion)) {
              if (auto refused = Judged(tool, *answer)) return std::move(*refused);
              return next(ctx, service, request);
            }
          }
          break;  // no answer came with the state: asked again
        case StateCheck::kExpired:
          break;
      }
    }
    bj::object state;
    state["x"] = now() + kCreditQuestionSeconds;
    auto sealed = openapi::SealToken(*key, json::Write(state));
    if (!sealed) return mcp::ToolOutcome::Failure(std::move(sealed.error()));
    bj::object question;
    question["method"] = "elicitation/create";
    question["params"] = Question(tool, arguments, service);
    mcp::InputRequired input;
    input.input_requests[kCreditQuestion] = std::move(question);
    input.request_state = EncodeBase64(*sealed);
    return mcp::ToolOutcome::NeedsInput(std::move(input));
  };
}

}  // namespace tarnwell::extended
