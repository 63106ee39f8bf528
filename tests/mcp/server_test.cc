/*
 * Feeds single JSON-RPC lines to a Session over a real Server and compares the exact bytes that
 * come back, so member order, message wording and the closing newline are all pinned. The fixture
 * registers small tools, and further tests add their own to the same server after the session
 * exists. Plain request tests go through Handle, which answers a line in one step. The
 * cancellation tests use the two-step path: Accept gives either an immediate reply or a pending
 * call, and Run later yields that call's reply. What ends a pending call in between, a
 * cancellation line, its destruction or InterruptAll, decides what Run returns.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/session.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

// Compared byte for byte with the reply to the first table row, where the client asks for version
// 2099-01-01 and is still offered 2024-11-05. The empty "tools" member is there because the
// fixture registers tools; a server without any leaves it out, as ServerOptionsTest checks.
constexpr std::string_view kInitializeResult =
    R"({"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}},"serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"}})";

// Gives every tool the same description, so a definition can be rebuilt from its name alone. The
// expected tool listing relies on this: it calls Definition("fail") again and must get the JSON of
// the tool registered in the fixture.
ToolDefinition Definition(std::string name) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = "d";
  return tool;
}

// A server with three tools whose handlers need no network: "echo" returns its arguments' JSON,
// "fail" returns an error value, "flagged" an error-flagged result.
class ServerTest : public testing::Test {
 protected:
  // The handlers show the three ways a call can end: a text, an error value and a result that is
  // itself marked as an error. The table test expects a different form of reply for each.
  ServerTest() : server_("Tarnwell MCP Server", "1.0.0", ServerOptions{}) {
    server_.AddTool(Definition("echo"), [](const CallContext&, CallRequest& request) {
      // The arguments are optional and are tested before they are read. A call with
      // "arguments":null also arrives without them and so answers "absent", not "null".
      std::string text = request.arguments ? json::Write(*request.arguments) : "absent";
      return ToolOutcome::Success(text);
    });
    server_.AddTool(Definition("fail"), [](const CallContext&, CallRequest&) {
      // An error value becomes a JSON-RPC error with code -32603 and this text as its message, not
      // a result.
      return ToolOutcome::Failure(Error("platform said no"));
    });
    server_.AddTool(Definition("flagged"), [](const CallContext&, CallRequest&) {
      // The true marks the result as an error. The reply is then an ordinary result with
      // "isError":true beside the content, unlike the error object that the "fail" tool leads to.
      return ToolOutcome{CallResult{"token trouble", true}, std::nullopt};
    });
  }

  // Joins the parts of the reply into one string, which is empty when the line calls for no reply.
  std::string Handle(std::string_view line) { return session_.HandleLine(line, {}).Joined(); }

  // Must stay declared before session_. Members are built in the order of declaration and
  // destroyed in reverse, so the session is made from a finished server and is gone before it.
  Server server_;
  Session session_{server_};
};

// The rows share one session and run in order. The error code tells how far a line got: -32700 for
// text that cannot be read as a message, -32600 for a wrong version or parameters of the wrong
// type, -32601 for an unknown method or an unsupported feature, -32602 for a value that is
// refused, such as a bad cursor or an unknown tool, and -32603 for a handler's failure.
TEST_F(ServerTest, AnswersEachLineAsTheProtocolFixes) {
  // The cursor of a listing is the base64 of a tool name, and the page starts after that name.
  // With "echo" as the cursor, "fail" and "flagged" are left, and no further cursor follows them.
  const std::string tools_after_echo =
      R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)" +
      ToolDefinitionJson(Definition("fail")) + "," + ToolDefinitionJson(Definition("flagged")) +
      "]}}\n";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kInitializeResult) + "}\n"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"a":[2],"b":1},"result":{}})" "\n"},
      {R"({"JSONRPC":"2.0","ID":5,"Method":"ping"})", R"({"jsonrpc":"2.0","id":5,"result":{}})" "\n"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} {}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})" "\n"},
      {"\"text\"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})" "\n"},
      {"null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})" "\n"},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})" "\n"},
      {R"({"id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})" "\n"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"fail"}})", ""},
      {R"({"jsonrpc":"2.0","method":"x","params":[1]})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":4})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method  not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/subscribe"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method resources/subscribe not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"Ping"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method Ping not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":7})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"prompts not supported"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list","params":{"cursor":"!!!!"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})", R"({"jsonrpc":"2.0","id":4,"result":{"resourceTemplates":[]}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"file:///a"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"handler not found for resource URI 'file:///a': resource not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"logging/setLevel","params":{"level":"warning"}})", R"({"jsonrpc":"2.0","id":4,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"logging/setLevel","params":{"level":"loud"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid log level \"loud\": expected one of debug, info, notice, warning, error, critical, alert, emergency"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"clientInfo":{"name":3}}})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"unparsable initialize request: params.clientInfo.name: expected string, got number"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"unparsable tools/call request: params.arguments: expected object, got array"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":"x"})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"unparsable tools/list request: params: expected object, got string"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":")" + EncodeBase64("echo") + R"("}})", tools_after_echo},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"!!!!"}})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tool 'x' not found: tool not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tool '' not found: tool not found"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"z":1.0,"a":"<&>","n":null}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"a\":\"\\u003c\\u0026\\u003e\",\"n\":null,\"z\":1}"}]}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":null}})", R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"absent"}]}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail"}})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"platform said no"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"flagged"}})", R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"token trouble"}],"isError":true}})" "\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":"\ufffd","result":{}})" "\n"},
  };
  for (const auto& c : cases) {
    // Names the input line in a failure message, since all rows share the one check below.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Handle(c.in), c.out);
  }
}

// Compares the positions at which the names appear in the reply text, so the order is checked
// without pinning the rest of the listing.
TEST_F(ServerTest, ListsToolsSortedByName) {
  const std::string reply = Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const auto echo = reply.find("\"name\":\"echo\"");
  const auto fail = reply.find("\"name\":\"fail\"");
  const auto flagged = reply.find("\"name\":\"flagged\"");
  // Stops the test here if the first name is missing, because the comparisons below would then say
  // nothing about order.
  ASSERT_NE(echo, std::string::npos);
  EXPECT_LT(echo, fail);
  EXPECT_LT(fail, flagged);
  // All the tools fit on one page, so no cursor for a next page is offered.
  EXPECT_EQ(reply.find("nextCursor"), std::string::npos);
}

TEST_F(ServerTest, RunsTheChainWithTheFirstMiddlewareOutermost) {
  std::string trace;
  // Three layers: a tag gives a middleware, and a middleware given the next handler gives the
  // wrapped handler. The tag and `next` are captured by value because the inner functions are used
  // after the outer ones have returned; `trace` is a reference to the local string, which outlives
  // the single call made here.
  const auto tracer = [&trace](std::string tag) {
    return [&trace, tag](ToolHandler next) -> ToolHandler {
      return [&trace, tag, next](const CallContext& ctx, CallRequest& request) {
        // Writes on both sides of the inner call, so that the brackets in the trace nest just as
        // the handlers do.
        trace += tag + "(";
        ToolOutcome outcome = next(ctx, request);
        trace += ")";
        return outcome;
      };
    };
  };
  // The order of the Use calls is what the test is about: the first one added ends up outermost.
  // Swapping these two lines would give "token(recovery(tool))".
  server_.Use(tracer("recovery"));
  server_.Use(tracer("token"));
  server_.AddTool(Definition("probe"), [&trace](const CallContext&, CallRequest&) {
    trace += "tool";
    return ToolOutcome::Success("ok");
  });
  (void)Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"probe"}})");
  EXPECT_EQ(trace, "recovery(token(tool))");
}

// Calls accepted to run later: a cancellation ends the one whose id it names, compared exactly,
// and leaves it without a reply; every other line is answered at once and ends nothing.
TEST_F(ServerTest, ACancellationEndsTheAcceptedCallItNamesExactly) {
  // Tells through its text whether an end was requested by the time it ran. The replies below
  // expect "done", so a line that names another call must leave no trace on this one.
  server_.AddTool(Definition("pause"), [](const CallContext& ctx, CallRequest&) {
    return ToolOutcome::Success(ctx.EndRequested() ? "ended" : "done");
  });
  // Cannot be mistaken for a reply, as it is not JSON. It separates two outcomes that both send
  // nothing: this one expects the running call to be cancelled, while "" expects it to go on.
  const std::string kCancels = "(cancels the call)";
  // Ids are given as JSON text, so that numbers reach the parser exactly as spelt. 7 and 7.0 are
  // the same id, but 7 and "7" are not. 9007199254740993 is 2^53 + 1, which a 64-bit float rounds
  // to 9007199254740992, so comparing as floats would cancel the wrong call. Likewise -1 must not
  // match 18446744073709551615, which has the same 64 bits, nor may 1.8446744073709552e19, which
  // is 2^64 and one more.
  const struct {
    std::string running_id;
    std::string line;
    std::string outcome;  // the reply sent at once ("" for none), or kCancels
  } cases[] = {
      {"1", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n"},
      {"1", R"({"JSONRPC":"2.0","ID":2,"Method":"ping","params":{"_meta":{}}})", R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"1", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"unparsable ping request: params: expected object, got string"}})" "\n"},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"stop"}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.0}})", kCancels},
      {R"("a")", R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{"requestId":"a"}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})", ""},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740993}})", ""},
      {"9007199254740993", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740992.0}})", ""},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740992}})", kCancels},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9.007199254740992e15}})", kCancels},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1}})", ""},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":18446744073709551615}})", kCancels},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.8446744073709552e19}})", ""},
      {"-3", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-3.0}})", kCancels},
      {"0", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-0.0}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.5}})", ""},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})", ""},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
      {"7", R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":7}})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method notifications/cancelled not found"}})" "\n"},
      {"7", R"({"jsonrpc":"1.0","method":"notifications/cancelled","params":{"requestId":7}})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})" "\n"},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"7", "{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The pending call belongs to this round and is destroyed at its end, so the next row can use
    // the same id again on the same session.
    Session::Arrival call = session_.Accept(R"({"jsonrpc":"2.0","id":)" + c.running_id +
                                            R"(,"method":"tools/call","params":{"name":"pause"}})");
    // The pointer is read further down, so the test has to stop here if the call was not accepted.
    ASSERT_NE(call.call, nullptr);
    EXPECT_EQ(call.reply.Joined(), "");
    const Session::Arrival arriving = session_.Accept(c.line);
    // No line in the table is a valid tool call, so none may leave a second call pending.
    EXPECT_EQ(arriving.call, nullptr);
    EXPECT_EQ(arriving.reply.Joined(), c.outcome == kCancels ? "" : c.outcome);
    EXPECT_EQ(call.call->cancelled(), c.outcome == kCancels);
    // A cancelled call runs nothing and is answered with nothing; any other runs, its id echoed
    // as ever (as a 64-bit float).
    const std::string result = R"({"jsonrpc":"2.0","id":)" +
                               json::Write(*json::Parse(c.running_id)) +
                               R"(,"result":{"content":[{"type":"text","text":"done"}]}})" "\n";
    // Run is called for cancelled calls as well: the caller need not check first, and an empty
    // reply is how it learns that nothing is to be sent.
    EXPECT_EQ(session_.Run(*call.call, {}).Joined(), c.outcome == kCancels ? "" : result);
  }
  // A call no longer in flight is not found by a cancellation of its id.
  Session::Arrival first = session_.Accept(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pause"}})");
  // Destroying the pending call takes it out of flight. The cancellation of id 1 then has no
  // target, and it must not fall on call 2, the one still pending.
  first.call.reset();
  Session::Arrival second = session_.Accept(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pause"}})");
  (void)session_.Accept(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_FALSE(second.call->cancelled());
}

// Calls of one session run at once: a cancellation ends only the call it names, which is then
// answered with nothing, while the others go on; a stop ends the rest with their replies.
TEST_F(ServerTest, CallsRunAtOnceAndACancellationEndsOnlyItsOwn) {
  // Raised from several threads without the mutex, hence atomic, whereas `started` is guarded by
  // the mutex because the condition variable waits on it.
  std::atomic<int> ended{0};
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  server_.AddTool(Definition("hold"), [&](const CallContext& ctx, CallRequest&) {
    {
      // Held only for the count. If the lock were kept during the long wait below, the other
      // handlers could not add themselves and `started` would never reach 3.
      const std::lock_guard lock(mutex);
      ++started;
    }
    changed.notify_all();
    // Nothing but its own end, or the server's, ends this wait.
    const bool cut_short = ctx.WaitOrStop(std::chrono::hours(1));
    // Counted before the handler returns, so once a thread has been joined its call is included.
    ++ended;
    return ToolOutcome::Success(cut_short ? "cut short" : "waited");
  });
  // Owns the pending calls while the threads run them through references, so it has to outlive
  // those threads.
  std::vector<std::unique_ptr<Session::Pending>> calls;
  for (int id = 1; id <= 3; ++id) {
    calls.push_back(session_
                        .Accept(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":{"name":"hold"}})")
                        .call);
    ASSERT_NE(calls.back(), nullptr);
  }
  // Sized before the threads start, so each writes its own element and nothing is moved under
  // them. An element is read only after its thread has been joined.
  std::vector<std::string> replies(3);
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < 3; ++i) {
    // The index is copied because the loop goes on changing it; everything else is shared by
    // reference.
    running.emplace_back([&, i] { replies[i] = session_.Run(*calls[i], {}).Joined(); });
  }
  {
    std::unique_lock lock(mutex);
    // Waits until all the handlers are really running. A cancellation sent sooner could reach call
    // 2 before its handler had begun; it would then never run, and `ended` would stay 0. The
    // condition is checked under the lock, so a notification sent before this wait is not lost.
    changed.wait(lock, [&] { return started == 3; });
  }
  // A ping is answered while all three run.
  EXPECT_EQ(session_.Accept(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").reply.Joined(),
            R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n");
  (void)session_.Accept(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  // Index 1 holds the call with id 2, since ids start at 1. The join returns only because the
  // cancellation cut the handler's wait short.
  running[1].join();
  EXPECT_EQ(replies[1], "");
  EXPECT_EQ(ended, 1) << "a call that was not cancelled ended";
  // With `answered` true the interrupted calls still give their replies, in contrast to the
  // cancelled one: they return from the wait and report "cut short".
  session_.InterruptAll(/*answered=*/true);
  running[0].join();
  running[2].join();
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_EQ(replies[i], R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                              R"(,"result":{"content":[{"type":"text","text":"cut short"}]}})" "\n");
  }
}

// Looks for members in the finished initialize result, since both "tools" and "instructions"
// depend on how the server was set up.
TEST(ServerOptionsTest, WritesInstructionsOnlyWhenGiven) {
  Server plain("n", "v", ServerOptions{});
  EXPECT_EQ(plain.initialize_result().find("tools"), std::string::npos);  // no tool registered
  EXPECT_EQ(plain.initialize_result().find("instructions"), std::string::npos);
  ServerOptions options;
  options.instructions = "Pick a voice.";
  Server guided("n", "v", options);
  // The leading comma and the closing brace are part of the search, which pins the instructions as
  // the last member of the result.
  EXPECT_NE(guided.initialize_result().find(R"(,"instructions":"Pick a voice."})"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwell::mcp
