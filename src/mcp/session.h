// One client's session with the server: what it negotiated, whom its calls run as, and its calls
// in flight. A transport makes one for each client it serves (the stdio transport one for the
// process) and hands it that client's lines; the server behind it is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "mcp/types.h"

namespace tarnwell::mcp {

// How one call in flight is told to end: its client cancelled it (it is answered with nothing,
// since no one waits for the reply) or serving is being stopped (it ends its waits and transfers
// and is answered with what it has). Safe for use from any thread.
class CallControl {
 public:
  // Ends the call's waits; `answered`: its reply still goes out.
  void Interrupt(bool answered);
  // Pauses up to `duration`; true as soon as the call is to end.
  [[nodiscard]] bool Wait(std::chrono::milliseconds duration);
  [[nodiscard]] bool interrupted() const;
  // The client cancelled the call: it is answered with nothing.
  [[nodiscard]] bool cancelled() const;

  // A request put to the client for this call: Answer gives the client's answer to it, and
  // AwaitAnswer waits for that answer (at most `most`, when given); nothing when the call is to
  // end first or the time is up.
  void Answer(Result<bj::value> answer);
  [[nodiscard]] std::optional<Result<bj::value>> AwaitAnswer(
      std::optional<std::chrono::milliseconds> most = std::nullopt);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
  bool cancelled_ = false;
  std::optional<Result<bj::value>> answer_;
};

// How many subscriptions a session keeps open at once, and the refusal of one more.
inline constexpr std::size_t kMostSubscriptions = 64;
inline constexpr std::string_view kTooManySubscriptions =
    "64 subscriptions are open: cancel one before opening another";

class Session {
 public:
  explicit Session(const Server& server, Principal principal = {});
  // A session that goes on from what an earlier initialize negotiated (a transport that keeps
  // the negotiation with its client rather than the session, as HTTP does between requests).
  Session(const Server& server, Principal principal, Negotiated negotiated);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one line (without its line feed) to its reply, a tool call run to its end first:
  // strictly one message after another, and notifications, cancellations among them, have no
  // effect. `base` gives the call its notifier, wait and clock.
  [[nodiscard]] LineReply HandleLine(std::string_view line, const CallContext& base);

  // A tool call accepted for running later (Run), in flight until it is destroyed.
  class Pending {
   public:
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

    // The bytes of the line it came in.
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    // Its client cancelled it: it is to run nothing and get no reply.
    [[nodiscard]] bool cancelled() const { return control_->cancelled(); }

   private:
    friend class Session;
    Pending(Session& session, ToolCall call, std::size_t bytes);

    Session& session_;
    ToolCall call_;
    std::size_t bytes_;
    std::shared_ptr<CallControl> control_ = std::make_shared<CallControl>();
    std::list<std::pair<bj::value, std::shared_ptr<CallControl>>>::iterator entry_;
  };

  // What a line that came is, for a transport that runs calls at once.
  struct Arrival {
    // Sent at once; empty when there is nothing to send.
    LineReply reply;
    // A tool call to run, set instead of a reply.
    std::unique_ptr<Pending> call{};
  };
  // Reads one line: a tools/call of a registered tool comes back to be run, in flight from now
  // on; a cancellation ends the call in flight or the subscription whose id it names (compared
  // exactly: 7 names 7.0 but not "7") with no reply; every other message is answered at once, a
  // subscriptions/listen with its acknowledgment, the subscription open from then on. Called
  // from one thread.
  [[nodiscard]] Arrival Accept(std::string_view line);
  // Runs an accepted call to its reply line; nothing when the client cancelled it, before or
  // while it ran. `base` gives the notifier and the clock; the call pauses on its own control
  // and, when the transport sends requests (SendRequestsWith), may put requests to the client.
  // Safe to call from any thread, for several calls at once.
  [[nodiscard]] LineReply Run(Pending& call, const CallContext& base);

  // Writes one line (with its line feed) to the client, between the lines of replies.
  using LineSender = std::function<Status(std::string_view line)>;
  // Looks for the answer to the request of id `id` where the transport keeps answers that
  // arrive elsewhere (another connection, another instance): the client's answer message, or
  // nothing yet.
  using AnswerLookup = std::function<Result<std::optional<bj::object>>(std::string_view id)>;
  // How calls put requests to the client (CallContext::Ask): written with `send`; the answer, a
  // message with the request's id and a result or an error, comes through Accept, or is found by
  // `lookup` (asked every kAnswerLookupPause while the call waits). With `id_prefix` the ids are
  // texts that start with it (unique where several sessions serve one client), numbers
  // otherwise. Set before serving begins; a transport that cannot read while a call runs leaves
  // it unset.
  struct ClientRequests {
    LineSender send;
    AnswerLookup lookup{};
    std::string id_prefix{};
  };
  static constexpr std::chrono::milliseconds kAnswerLookupPause{200};
  void SendRequestsWith(LineSender send) { requests_ = {std::move(send)}; }
  void SendRequestsWith(ClientRequests requests) { requests_ = std::move(requests); }
  // Ends every call in flight: `answered` (serving stops) lets their replies go out with what
  // they have, otherwise (the client is gone) they get none.
  void InterruptAll(bool answered);
  // Ends the subscriptions open, as serving stops: the lines that end them, to be sent.
  [[nodiscard]] std::vector<std::string> CloseSubscriptions();

  // What the client negotiated. Read and written only where lines are handled.
  [[nodiscard]] const Negotiated& negotiated() const { return negotiated_; }

 private:
  // Puts a request to the client for the call of `control` and waits for the answer.
  [[nodiscard]] Result<bj::value> Ask(const std::shared_ptr<CallControl>& control,
                                      std::string_view method, const bj::object& params);
  // Hands the client's answer in `message` to the call that asked, when `id` is one of the
  // requests put to the client and still waiting; false otherwise.
  bool Deliver(const bj::value& id, const bj::object& message);

  // The server's answer, a subscription it opens kept (or refused when too many are open).
  [[nodiscard]] Server::Answer Respond(std::string_view method, const bj::value& id,
                                       const bj::object& message);

  const Server& server_;
  Principal principal_;
  Negotiated negotiated_;
  // The calls in flight by request id, in the order they came.
  std::mutex mutex_;
  std::list<std::pair<bj::value, std::shared_ptr<CallControl>>> in_flight_;
  // The subscriptions open, in the order they came; read and written where lines are handled.
  std::list<Subscription> subscriptions_;
  // Requests put to the client, by their ids, with the calls waiting for their answers; under
  // `mutex_`.
  ClientRequests requests_;
  std::uint64_t next_request_ = 1;
  std::map<std::uint64_t, std::shared_ptr<CallControl>> asked_;
};

}  // namespace tarnwell::mcp
