#include "mcp/session.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "util/json.h"

namespace tarnwell::mcp {
namespace {

const bj::value* Params(const bj::object& message) { return json::FindMember(message, "params"); }

// What a line is, read as every line is read.
struct Envelope {
  enum class Kind { kRefused, kNotification, kClientReply, kRequest };
  Kind kind = Kind::kRefused;
  // kRefused: the error reply the line gets; empty otherwise.
  LineReply refusal;
  // kRequest: its id, never null.
  const bj::value* id = nullptr;
  std::string_view method;
  const bj::value* params = nullptr;
};

// Reads the members that say what a message is. `parsed` is the line read as JSON (an error when
// it is not JSON); the literal null is made a message with no members.
Envelope ReadEnvelope(Result<bj::value>& parsed) {
  static const bj::value kNullId;
  Envelope envelope;
  if (!parsed) {
    envelope.refusal = {ErrorLine(kNullId, kParseError, "Parse error"), true};
    return envelope;
  }
  if (parsed->is_null()) *parsed = bj::object();
  if (!parsed->is_object()) {
    envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse message");
    return envelope;
  }
  const bj::object& message = parsed->get_object();

  const bj::value* jsonrpc = json::FindMember(message, "jsonrpc");
  const bj::value* method = json::FindMember(message, "method");
  const bj::value* id = json::FindMember(message, "id");
  const bj::value* result = json::FindMember(message, "result");
  const auto text_or_null = [](const bj::value* v) {
    return v == nullptr || v->is_null() || v->is_string();
  };
  if (!text_or_null(jsonrpc) || !text_or_null(method)) {
    envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse message");
    return envelope;
  }
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") {
    envelope.refusal =
        ErrorLine(id != nullptr ? *id : kNullId, kInvalidRequest, "Invalid JSON-RPC version");
    return envelope;
  }
  if (method != nullptr && method->is_string()) envelope.method = method->get_string();
  envelope.params = Params(message);
  if (id == nullptr || id->is_null()) {
    if (envelope.params != nullptr && !envelope.params->is_null() &&
        !envelope.params->is_object()) {
      envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse notification");
      return envelope;
    }
    envelope.kind = Envelope::Kind::kNotification;
    return envelope;
  }
  envelope.kind = result != nullptr && !result->is_null() ? Envelope::Kind::kClientReply
                                                          : Envelope::Kind::kRequest;
  envelope.id = id;
  return envelope;
}

// Whether two JSON numbers have the same value, exactly, whichever of int64, uint64 and double
// each was read as: 7 is 7.0, but 9007199254740993 is not 9007199254740992 (which a double
// cannot tell apart).
bool SameNumber(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double() || b.is_double()) {
    const double real = a.is_double() ? a.get_double() : b.get_double();
    const bj::value& whole = a.is_double() ? b : a;
    // A double equals an integer only when it is a whole number in the integer's range.
    if (real != std::trunc(real)) return false;  // NaN included
    if (whole.is_int64()) {
      return real >= -0x1p63 && real < 0x1p63 &&
             static_cast<std::int64_t>(real) == whole.get_int64();
    }
    return real >= 0 && real < 0x1p64 && static_cast<std::uint64_t>(real) == whole.get_uint64();
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // One of each: equal only when the signed one is not negative.
  const std::int64_t signed_one = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t unsigned_one = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  return signed_one >= 0 && static_cast<std::uint64_t>(signed_one) == unsigned_one;
}

// Whether a cancellation's request id names the request `id`: numbers by their exact value,
// anything else as equal JSON ("7" does not name 7).
bool SameId(const bj::value& named, const bj::value& id) {
  if (named.is_number() && id.is_number()) return SameNumber(named, id);
  return named == id;
}

}  // namespace

void CallControl::Interrupt(bool answered) {
  {
    const std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (!answered) cancelled_ = true;
  }
  changed_.notify_all();
}

bool CallControl::Wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, duration, [this] { return interrupted_; });
}

bool CallControl::interrupted() const {
  const std::lock_guard lock(mutex_);
  return interrupted_;
}

bool CallControl::cancelled() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

void CallControl::Answer(Result<bj::value> answer) {
  {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  changed_.notify_all();
}

std::optional<Result<bj::value>> CallControl::AwaitAnswer(
    std::optional<std::chrono::milliseconds> most) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return interrupted_ || answer_.has_value(); };
  if (most) {
    changed_.wait_for(lock, *most, ready);
  } else {
    changed_.wait(lock, ready);
  }
  if (!answer_) return std::nullopt;
  return std::exchange(answer_, std::nullopt);
}

Session::Session(const Server& server, Principal principal)
    : server_(server), principal_(std::move(principal)) {}

Session::Session(const Server& server, Principal principal, Negotiated negotiated)
    : server_(server), principal_(std::move(principal)), negotiated_(std::move(negotiated)) {}

LineReply Session::HandleLine(std::string_view line, const CallContext& base) {
  auto parsed = json::Parse(line);
  Envelope envelope = ReadEnvelope(parsed);
  // No notification has a handler, and replies from the client are ignored.
  if (envelope.kind != Envelope::Kind::kRequest) return std::move(envelope.refusal);
  Server::Answer answer = Respond(envelope.method, *envelope.id, parsed->get_object());
  if (!answer.call) return std::move(answer.reply);
  return server_.Run(*answer.call, base.WithPrincipal(principal_));
}

Session::Pending::Pending(Session& session, ToolCall call, std::size_t bytes)
    : session_(session), call_(std::move(call)), bytes_(bytes) {
  const std::lock_guard lock(session_.mutex_);
  entry_ = session_.in_flight_.emplace(session_.in_flight_.end(), call_.id, control_);
}

Session::Pending::~Pending() {
  const std::lock_guard lock(session_.mutex_);
  session_.in_flight_.erase(entry_);
}

Session::Arrival Session::Accept(std::string_view line) {
  auto parsed = json::Parse(line);
  Envelope envelope = ReadEnvelope(parsed);
  if (envelope.kind == Envelope::Kind::kNotification &&
      envelope.method == "notifications/cancelled" && envelope.params != nullptr &&
      envelope.params->is_object()) {
    if (const bj::value* named = json::FindMember(envelope.params->get_object(), "requestId")) {
      subscriptions_.remove_if(
          [named](const Subscription& subscription) { return SameId(*named, subscription.id); });
      const std::lock_guard lock(mutex_);
      for (auto& [id, control] : in_flight_) {
        if (SameId(*named, id)) control->Interrupt(/*answered=*/false);
      }
    }
    return {};
  }
  // The answer to a request put to the client, a result or an error, goes to the call that
  // waits for it; any other reply of the client is taken as it always was.
  if ((envelope.kind == Envelope::Kind::kClientReply ||
       (envelope.kind == Envelope::Kind::kRequest && envelope.method.empty())) &&
      Deliver(*envelope.id, parsed->get_object())) {
    return {};
  }
  if (envelope.kind != Envelope::Kind::kRequest) return {std::move(envelope.refusal)};
  Server::Answer answer = Respond(envelope.method, *envelope.id, parsed->get_object());
  if (!answer.call) return {std::move(answer.reply)};
  return {{}, std::unique_ptr<Pending>(new Pending(*this, std::move(*answer.call), line.size()))};
}

LineReply Session::Run(Pending& call, const CallContext& base) {
  const std::shared_ptr<CallControl> control = call.control_;
  if (control->cancelled()) return {};
  CallContext ctx =
      base.WithPrincipal(principal_).WithWait([control](std::chrono::milliseconds duration) {
        return control->Wait(duration);
      });
  if (requests_.send) {
    ctx = ctx.WithAsker([this, control](std::string_view method, const bj::object& params) {
      return Ask(control, method, params);
    });
  }
  LineReply reply = server_.Run(call.call_, ctx);
  // A cancelled call is answered with nothing: its client no longer waits for a reply.
  if (control->cancelled()) return {};
  return reply;
}

namespace {

// The result of the client's answer message, or its error's text.
Result<bj::value> AnswerOf(const bj::object& message) {
  if (const bj::value* result = json::FindMember(message, "result");
      result != nullptr && !result->is_null()) {
    return *result;
  }
  std::string text = "the client answered with an error";
  if (const bj::value* error = json::FindMember(message, "error");
      error != nullptr && error->is_object()) {
    if (const bj::value* said = json::FindMember(error->get_object(), "message");
        said != nullptr && said->is_string() && !said->get_string().empty()) {
      text += ": ";
      text += std::string_view(said->get_string());
    }
  }
  return Fail(std::move(text));
}

}  // namespace

Result<bj::value> Session::Ask(const std::shared_ptr<CallControl>& control,
                               std::string_view method, const bj::object& params) {
  std::uint64_t number = 0;
  {
    const std::lock_guard lock(mutex_);
    number = next_request_++;
    asked_.emplace(number, control);
  }
  const auto forget = [this, number] {
    const std::lock_guard lock(mutex_);
    asked_.erase(number);
  };
  bj::value id = number;
  if (!requests_.id_prefix.empty()) id = requests_.id_prefix + std::to_string(number);
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(line, id);
  line += ",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  json::Append(line, params);
  line += "}\n";
  if (auto sent = requests_.send(line); !sent) {
    forget();
    return Fail(std::move(sent.error()));
  }
  if (!requests_.lookup) {
    std::optional<Result<bj::value>> answer = control->AwaitAnswer();
    forget();
    if (!answer) return Fail(std::string(kContextCanceled));
    return std::move(*answer);
  }
  // The answer arrives elsewhere: looked for between the waits, until the call is to end.
  const std::string text_id = id.is_string() ? std::string(id.get_string()) : json::Write(id);
  while (true) {
    if (std::optional<Result<bj::value>> answer = control->AwaitAnswer(kAnswerLookupPause)) {
      forget();
      return std::move(*answer);
    }
    if (control->interrupted()) {
      forget();
      return Fail(std::string(kContextCanceled));
    }
    Result<std::optional<bj::object>> found = requests_.lookup(text_id);
    if (!found) {
      forget();
      return Fail(std::move(found.error()));
    }
    if (*found) {
      forget();
      return AnswerOf(**found);
    }
  }
}

bool Session::Deliver(const bj::value& id, const bj::object& message) {
  if (!id.is_int64() && !id.is_uint64()) return false;
  const std::uint64_t number =
      id.is_uint64() ? id.get_uint64() : static_cast<std::uint64_t>(id.get_int64());
  if (id.is_int64() && id.get_int64() < 0) return false;
  std::shared_ptr<CallControl> waiting;
  {
    const std::lock_guard lock(mutex_);
    const auto found = asked_.find(number);
    if (found == asked_.end()) return false;
    waiting = found->second;
    asked_.erase(found);
  }
  waiting->Answer(AnswerOf(message));
  return true;
}

Server::Answer Session::Respond(std::string_view method, const bj::value& id,
                                const bj::object& message) {
  Server::Answer answer = server_.Respond(negotiated_, method, id, message);
  if (answer.subscription) {
    if (subscriptions_.size() >= kMostSubscriptions) {
      return {ErrorLine(id, kInvalidRequest, kTooManySubscriptions)};
    }
    subscriptions_.push_back(std::move(*answer.subscription));
  }
  return answer;
}

std::vector<std::string> Session::CloseSubscriptions() {
  std::vector<std::string> closing;
  for (Subscription& subscription : subscriptions_) {
    closing.push_back(std::move(subscription.closing));
  }
  subscriptions_.clear();
  return closing;
}

void Session::InterruptAll(bool answered) {
  const std::lock_guard lock(mutex_);
  for (auto& [id, control] : in_flight_) control->Interrupt(answered);
}

}  // namespace tarnwell::mcp
