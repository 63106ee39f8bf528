#include "mcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

constexpr std::string_view kInitializeResult =
    R"({"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}},"serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"}})";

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
  ServerTest() : server_("Tarnwell MCP Server", "1.0.0", ServerOptions{}) {
    server_.AddTool(Definition("echo"), [](const CallContext&, CallRequest& request) {
      std::string text = request.arguments ? json::Write(*request.arguments) : "absent";
      return ToolOutcome::Success(text);
    });
    server_.AddTool(Definition("fail"), [](const CallContext&, CallRequest&) {
      return ToolOutcome::Failure(Error("platform said no"));
    });
    server_.AddTool(Definition("flagged"), [](const CallContext&, CallRequest&) {
      return ToolOutcome{CallResult{"token trouble", true}, std::nullopt};
    });
  }

  std::string Handle(std::string_view line) { return server_.HandleLine(line, {}).Joined(); }

  Server server_;
};

TEST_F(ServerTest, AnswersEachLineAsTheProtocolFixes) {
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
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Handle(c.in), c.out);
  }
}

TEST_F(ServerTest, ListsToolsSortedByName) {
  const std::string reply = Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const auto echo = reply.find("\"name\":\"echo\"");
  const auto fail = reply.find("\"name\":\"fail\"");
  const auto flagged = reply.find("\"name\":\"flagged\"");
  ASSERT_NE(echo, std::string::npos);
  EXPECT_LT(echo, fail);
  EXPECT_LT(fail, flagged);
  EXPECT_EQ(reply.find("nextCursor"), std::string::npos);
}

TEST_F(ServerTest, RunsTheChainWithTheFirstMiddlewareOutermost) {
  std::string trace;
  const auto tracer = [&trace](std::string tag) {
    return [&trace, tag](ToolHandler next) -> ToolHandler {
      return [&trace, tag, next](const CallContext& ctx, CallRequest& request) {
        trace += tag + "(";
        ToolOutcome outcome = next(ctx.WithValue(tag, "set"), request);
        trace += ")";
        return outcome;
      };
    };
  };
  server_.Use(tracer("recovery"));
  server_.Use(tracer("token"));
  server_.AddTool(Definition("probe"), [&trace](const CallContext& ctx, CallRequest&) {
    trace += ctx.Value("recovery") && ctx.Value("token") ? "tool" : "tool-without-context";
    return ToolOutcome::Success("ok");
  });
  (void)Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"probe"}})");
  EXPECT_EQ(trace, "recovery(token(tool))");
}

// While a call runs, a ping is answered and a cancellation naming that call (its id compared
// exactly) ends it without a reply; every other line waits its turn.
TEST_F(ServerTest, WhileACallRunsTakesPingsAndItsCancellationOnly) {
  std::string arriving;  // the line that comes while the call runs
  std::optional<LineReply> taken;
  bool cancelled = false;
  server_.AddTool(Definition("pause"), [&](const CallContext&, CallRequest&) {
    taken = server_.HandleDuringCall(arriving);
    cancelled = server_.call_cancelled();
    return ToolOutcome::Success("done");
  });
  const std::string kWaits = "(waits its turn)";
  const std::string kCancels = "(cancels the call)";
  const struct {
    std::string running_id;
    std::string line;
    std::string outcome;  // the reply sent at once, kWaits or kCancels
  } cases[] = {
      {"1", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n"},
      {"1", R"({"JSONRPC":"2.0","ID":2,"Method":"ping","params":{"_meta":{}}})", R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"1", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"unparsable ping request: params: expected object, got string"}})" "\n"},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"stop"}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.0}})", kCancels},
      {R"("a")", R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{"requestId":"a"}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})", kWaits},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740993}})", kWaits},
      {"9007199254740993", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740992.0}})", kWaits},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740992}})", kCancels},
      {"9007199254740992", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9.007199254740992e15}})", kCancels},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1}})", kWaits},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":18446744073709551615}})", kCancels},
      {"18446744073709551615", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.8446744073709552e19}})", kWaits},
      {"-3", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-3.0}})", kCancels},
      {"0", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-0.0}})", kCancels},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.5}})", kWaits},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})", kWaits},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", kWaits},
      {"7", R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":7}})", kWaits},
      {"7", R"({"jsonrpc":"1.0","method":"notifications/cancelled","params":{"requestId":7}})", kWaits},
      {"7", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kWaits},
      {"7", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", kWaits},
      {"7", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kWaits},
      {"7", "{", kWaits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    arriving = c.line;
    const std::string reply = Handle(R"({"jsonrpc":"2.0","id":)" + c.running_id +
                                     R"(,"method":"tools/call","params":{"name":"pause"}})");
    ASSERT_EQ(taken.has_value(), c.outcome != kWaits);
    if (c.outcome == kCancels) {
      EXPECT_EQ(taken->Joined(), "");
    } else if (taken) {
      EXPECT_EQ(taken->Joined(), c.outcome);
    }
    EXPECT_EQ(cancelled, c.outcome == kCancels);
    // A line that waits is handed back after the call, as it came.
    EXPECT_EQ(server_.TakeWaiting(), c.outcome == kWaits ? std::optional(c.line) : std::nullopt);
    // A cancelled call is answered with nothing; the next call with its result again, its id
    // echoed as ever (as a 64-bit float).
    const std::string result = R"({"jsonrpc":"2.0","id":)" + json::Write(*json::Parse(c.running_id)) +
                               R"(,"result":{"content":[{"type":"text","text":"done"}]}})" "\n";
    EXPECT_EQ(reply, c.outcome == kCancels ? "" : result);
  }
  // With no call running, nothing is taken out of turn.
  EXPECT_FALSE(server_.HandleDuringCall(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_FALSE(server_.call_cancelled());
  EXPECT_EQ(server_.TakeWaiting(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}

// A cancellation naming requests that wait behind the running call drops them: they run
// nothing and get no reply. What waits is counted until it is taken.
TEST_F(ServerTest, ACancelledWaitingRequestRunsNothing) {
  int spent = 0;
  server_.AddTool(Definition("spend"), [&spent](const CallContext&, CallRequest&) {
    ++spent;
    return ToolOutcome::Success("spent");
  });
  const auto spend = [](std::string_view id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"spend"}})";
  };
  const auto cancel = [](std::string_view id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::string(id) + "}}";
  };
  const struct {
    std::string line;
    bool taken;  // at once, with nothing to send
  } arriving[] = {
      {spend("2"), false},
      {spend(R"("2")"), false},
      {spend("3"), false},
      {spend("2"), false},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", false},
      {cancel("2.0"), true},     // both requests 2, not "2"
      {cancel(R"("3")"), false},  // names no waiting request: waits, and is then a no-op
      {cancel("5"), false},
  };
  std::size_t most_waiting = 0;
  server_.AddTool(Definition("pause"), [&](const CallContext&, CallRequest&) {
    for (const auto& line : arriving) {
      SCOPED_TRACE(line.line);
      const std::optional<LineReply> now = server_.HandleDuringCall(line.line);
      EXPECT_EQ(now.has_value(), line.taken);
      if (now) {
        EXPECT_EQ(now->Joined(), "");
      }
      most_waiting = std::max(most_waiting, server_.waiting_bytes());
    }
    return ToolOutcome::Success("done");
  });
  EXPECT_NE(Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pause"}})"),
            "");
  std::size_t line_bytes = 0;
  for (const auto& line : arriving) line_bytes += line.line.size();
  EXPECT_GT(most_waiting, line_bytes);

  std::vector<std::string> ids;
  while (auto line = server_.TakeWaiting()) {
    const std::string reply = Handle(*line);
    if (!reply.empty()) ids.push_back(json::Write(json::Parse(reply)->at("id")));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{R"("2")", "3", "4"}));
  EXPECT_EQ(spent, 2);
  EXPECT_EQ(server_.waiting_bytes(), 0u);
}

TEST(ServerOptionsTest, WritesInstructionsOnlyWhenGiven) {
  Server plain("n", "v", ServerOptions{});
  EXPECT_EQ(plain.initialize_result().find("tools"), std::string::npos);  // no tool registered
  EXPECT_EQ(plain.initialize_result().find("instructions"), std::string::npos);
  ServerOptions options;
  options.instructions = "Pick a voice.";
  Server guided("n", "v", options);
  EXPECT_NE(guided.initialize_result().find(R"(,"instructions":"Pick a voice."})"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwell::mcp
