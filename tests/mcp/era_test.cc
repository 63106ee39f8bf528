#include "mcp/era.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "mcp/session.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

constexpr std::string_view kIcons =
    R"([{"src":"data:image/svg+xml;base64,PHN2Zy8+","mimeType":"image/svg+xml","sizes":["any"]}])";
constexpr Era kEras[] = {Era::k2024_11_05, Era::k2025_06_18, Era::k2025_11_25, Era::k2026_07_28};

// The _meta a request of the stateless era carries.
std::string StatelessMeta(std::string_view version = "2026-07-28") {
  return R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(version) +
         R"(","io.modelcontextprotocol/clientCapabilities":{}})";
}

// A request line; in the stateless era its params carry the _meta (after `params`' own members).
std::string Request(Era era, std::string_view method, std::string_view params = {}) {
  std::string members(params);
  if (era == Era::k2026_07_28) members += (members.empty() ? "" : ",") + StatelessMeta();
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + '"';
  if (!members.empty()) line += R"(,"params":{)" + members + "}";
  return line + "}";
}

std::string InitializeLine(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{"elicitation":{}}}})";
}

// A server of every era, as the extended mode makes it, with local tools: "echo" answers its
// arguments' JSON (typed: that object is its structured content) and lists an output schema;
// "strict" gives the call up when it carries no arguments and refuses an empty object with an
// error-flagged result, as a tool that must write into its arguments does.
class EraTest : public testing::Test {
 protected:
  EraTest() : server_("Tarnwell MCP Server", "1.0.0", Options()) {
    ToolDefinition echo;
    echo.name = "echo";
    echo.description = "d";
    echo.output_schema = bj::object{{"type", "object"}};
    server_.AddTool(
        echo,
        [](const CallContext&, CallRequest& request) {
          return ToolOutcome::Success(request.arguments ? json::Write(*request.arguments) : "{}");
        },
        [](std::string_view) { return std::optional<TypedContent>(TypedContent{}); });
    ToolDefinition strict;
    strict.name = "strict";
    strict.required = {"person"};
    server_.AddTool(strict, [](const CallContext&, CallRequest& request) {
      if (!request.arguments) return ToolOutcome::Abandoned(Error("no arguments to write into"));
      return ToolOutcome::Failure(Error("\"person\" is required"));
    });
  }

  static ServerOptions Options() {
    ServerOptions options;
    options.newest_era = Era::k2026_07_28;
    options.failures_as_results = true;
    options.instructions = "Pick a voice.";
    options.title = "Tarnwell";
    options.description = "Videos.";
    options.icons_json = std::string(kIcons);
    return options;
  }

  // A session in `era`: the handshake eras opened by initialize, the stateless one not at all.
  std::unique_ptr<Session> SessionIn(Era era) {
    auto session = std::make_unique<Session>(server_);
    if (RulesOf(era).handshake) {
      const auto reply = json::Parse(session->HandleLine(InitializeLine(RulesOf(era).version), {}).Joined());
      EXPECT_EQ(reply->at("result").at("protocolVersion").as_string(), RulesOf(era).version);
    }
    return session;
  }

  static bj::object Parsed(const std::string& line) {
    auto parsed = json::Parse(line);
    EXPECT_TRUE(parsed && parsed->is_object()) << line;
    return parsed && parsed->is_object() ? parsed->get_object() : bj::object();
  }

  Server server_;
};

// Every method in every era: which are answered and with which error code, and what each result
// carries in its era (resultType and the server's identity from 2026-07-28, caching hints on its
// lists, output schemas from 2025-06-18, icons from 2025-11-25).
TEST_F(EraTest, EachMethodIsAnsweredAsItsEraSays) {
  constexpr int kResult = 0;
  const struct {
    std::string_view method;
    std::string_view params;
    int codes[kEraCount];  // by era, oldest first; kResult for a result
    bool cacheable = false;
  } rows[] = {
      {"ping", "", {kResult, kResult, kResult, kMethodNotFound}},
      {"logging/setLevel", R"("level":"info")", {kResult, kResult, kResult, kMethodNotFound}},
      {"tools/list", "", {kResult, kResult, kResult, kResult}, true},
      {"resources/list", "", {kResult, kResult, kResult, kResult}, true},
      {"resources/templates/list", "", {kResult, kResult, kResult, kResult}, true},
      {"server/discover", "", {kInvalidParams, kInvalidParams, kInvalidParams, kResult}, true},
      {"tools/call", R"("name":"echo","arguments":{"a":1})", {kResult, kResult, kResult, kResult}},
      // A fault of the input is an error-flagged result from 2025-11-25 on, never a protocol error.
      {"tools/call", R"("name":"strict")", {kInternalError, kInternalError, kResult, kResult}},
      {"tools/call", R"("name":"strict","arguments":{})", {kResult, kResult, kResult, kResult}},
      // Malformed requests and unknown tools stay protocol errors.
      {"tools/call", R"("name":"echo","arguments":[1])",
       {kInvalidRequest, kInvalidRequest, kInvalidParams, kInvalidParams}},
      {"tools/list", R"("cursor":7)", {kInvalidRequest, kInvalidRequest, kInvalidParams, kInvalidParams}},
      {"tools/call", R"("name":"nope")", {kInvalidParams, kInvalidParams, kInvalidParams, kInvalidParams}},
      {"resources/read", R"("uri":"file:///a")",
       {kResourceNotFound, kResourceNotFound, kResourceNotFound, kInvalidParams}},
      {"prompts/list", "", {kMethodNotFound, kMethodNotFound, kMethodNotFound, kMethodNotFound}},
      {"resources/subscribe", R"("uri":"file:///a")",
       {kMethodNotFound, kMethodNotFound, kMethodNotFound, kMethodNotFound}},
  };
  for (const auto& row : rows) {
    for (const Era era : kEras) {
      const EraRules& rules = RulesOf(era);
      SCOPED_TRACE(std::string(row.method) + " {" + std::string(row.params) + "} in " +
                   std::string(rules.version));
      const auto session = SessionIn(era);
      const std::string line = session->HandleLine(Request(era, row.method, row.params), {}).Joined();
      const bj::object reply = Parsed(line);
      const int code = row.codes[static_cast<std::size_t>(era)];
      if (code != kResult) {
        ASSERT_TRUE(reply.contains("error")) << line;
        EXPECT_EQ(reply.at("error").at("code"), code) << line;
        continue;
      }
      ASSERT_TRUE(reply.contains("result")) << line;
      const bj::object& result = reply.at("result").get_object();
      const bool stateless = !rules.handshake;
      EXPECT_EQ(result.contains("resultType"), stateless) << line;
      if (stateless) {
        EXPECT_EQ(result.at("resultType"), "complete");
        EXPECT_EQ(result.at("_meta").at(kServerInfoKey).at("name"), "Tarnwell MCP Server");
        EXPECT_EQ(result.at("_meta").at(kServerInfoKey).at("version"), "1.0.0");
      } else {
        EXPECT_FALSE(result.contains("_meta")) << line;
      }
      EXPECT_EQ(result.contains("ttlMs") && result.contains("cacheScope"), stateless && row.cacheable)
          << line;
      if (result.contains("tools")) {
        for (const auto& tool : result.at("tools").get_array()) {
          EXPECT_EQ(tool.get_object().contains("icons"), rules.icons) << line;
          if (rules.icons) {
            EXPECT_EQ(tool.at("icons"), *json::Parse(kIcons)) << line;
          }
          if (tool.at("name") == "echo") {
            EXPECT_EQ(tool.get_object().contains("outputSchema"), rules.typed) << line;
          }
        }
      }
      if (row.method == "tools/call") {
        EXPECT_EQ(result.contains("structuredContent"), rules.typed && row.params.find("echo") != std::string_view::npos) << line;
      }
    }
  }
}

TEST(HandshakeEraTest, AnswersTheNewestHandshakeVersionNotAfterTheOffered) {
  const struct {
    std::string_view offered;
    Era newest;
    Era answered;
  } cases[] = {
      {"2024-11-05", Era::k2026_07_28, Era::k2024_11_05},
      {"2025-03-26", Era::k2026_07_28, Era::k2024_11_05},
      {"2025-06-18", Era::k2026_07_28, Era::k2025_06_18},
      {"2025-10-01", Era::k2026_07_28, Era::k2025_06_18},
      {"2025-11-25", Era::k2026_07_28, Era::k2025_11_25},
      {"2026-07-28", Era::k2026_07_28, Era::k2025_11_25},  // no handshake opens the stateless era
      {"2099-01-01", Era::k2026_07_28, Era::k2025_11_25},
      {"2023-01-01", Era::k2026_07_28, Era::k2024_11_05},
      {"", Era::k2026_07_28, Era::k2024_11_05},
      {"2025-11-25", Era::k2025_06_18, Era::k2025_06_18},
      {"2025-11-25", Era::k2024_11_05, Era::k2024_11_05},  // the standard mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " to a server up to " +
                 std::string(RulesOf(c.newest).version));
    EXPECT_EQ(HandshakeEra(c.offered, c.newest), c.answered);
  }
  EXPECT_EQ(SupportedVersionsJson(Era::k2026_07_28),
            R"(["2026-07-28","2025-11-25","2025-06-18","2024-11-05"])");
  EXPECT_EQ(SupportedVersionsJson(Era::k2024_11_05), R"(["2024-11-05"])");
}

// The initialize result of each handshake era: the server's title, description and icons from
// 2025-11-25 on, the capabilities as before.
TEST_F(EraTest, TheHandshakeIdentifiesTheServerAsItsEraCan) {
  const std::string capabilities =
      R"("capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}})";
  const std::string plain = R"("serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"})";
  const std::string full =
      R"("serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0","title":"Tarnwell","description":"Videos.","icons":)" +
      std::string(kIcons) + "}";
  for (const auto& [offered, info] :
       {std::pair{"2024-11-05", plain}, {"2025-06-18", plain}, {"2025-11-25", full}}) {
    SCOPED_TRACE(offered);
    Session session(server_);
    EXPECT_EQ(session.HandleLine(InitializeLine(offered), {}).Joined(),
              R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + std::string(offered) +
                  R"(",)" + capabilities + "," + info + R"(,"instructions":"Pick a voice."}})" "\n");
  }
}

TEST_F(EraTest, DiscoverAnswersTheVersionsCapabilitiesAndIdentity) {
  Session session(server_);
  const std::string line =
      R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)" + StatelessMeta() + "}}";
  const std::string expected =
      R"({"jsonrpc":"2.0","id":"d","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0","title":"Tarnwell","description":"Videos.","icons":)" +
      std::string(kIcons) +
      R"(}},"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"],"capabilities":{"resources":{},"tools":{}},"instructions":"Pick a voice.","ttlMs":300000,"cacheScope":"public"}})" "\n";
  EXPECT_EQ(session.HandleLine(line, {}).Joined(), expected);
}

// What a request of the stateless era must carry, and the refusals of what it cannot be.
TEST_F(EraTest, AStatelessRequestCarriesASupportedVersionAndCapabilities) {
  const std::string unsupported =
      R"({"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"],"requested":)";
  const struct {
    std::string meta;
    std::string error;  // the reply's "error" object
  } cases[] = {
      {R"({"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}})",
       unsupported + R"("2099-01-01"}})"},
      // A handshake version is no version a request can carry.
      {R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})",
       unsupported + R"("2025-11-25"}})"},
      // The version is judged first.
      {R"({"io.modelcontextprotocol/protocolVersion":"1.0"})", unsupported + R"("1.0"}})"},
      {R"({"io.modelcontextprotocol/protocolVersion":7})",
       R"({"code":-32602,"message":"unparsable tools/list request: params._meta[\"io.modelcontextprotocol/protocolVersion\"]: expected string, got number"})"},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})",
       R"({"code":-32602,"message":"unparsable tools/list request: params._meta[\"io.modelcontextprotocol/clientCapabilities\"]: missing"})"},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]})",
       R"({"code":-32602,"message":"unparsable tools/list request: params._meta[\"io.modelcontextprotocol/clientCapabilities\"]: expected object, got array"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    Session session(server_);
    EXPECT_EQ(session
                  .HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":)" +
                                  c.meta + "}}",
                              {})
                  .Joined(),
              R"({"jsonrpc":"2.0","id":3,"error":)" + c.error + "}\n");
  }
}

// A server of the handshake eras alone (the standard mode) reads no _meta and knows no
// server/discover: its answers are those it always gave.
TEST(StandardEraTest, ReadsNoVersionInMetaAndKnowsNoDiscover) {
  Server server("n", "v", ServerOptions{});
  Session session(server);
  EXPECT_EQ(session.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + StatelessMeta() + "}}", {}).Joined(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_EQ(session.HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" + StatelessMeta() + "}}", {}).Joined(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method server/discover not found"}})" "\n");
  EXPECT_EQ(session.HandleLine(InitializeLine("2025-11-25"), {}).Joined(),
            R"({"jsonrpc":"2.0","id":0,"result":)" + server.initialize_result() + "}\n");
}

// Requests of the stateless era are served on their own: they neither read nor change what the
// session negotiated, a discover before the handshake does not stand in its way, and their calls
// are accepted and run at once beside the session's own.
TEST_F(EraTest, StatelessRequestsLeaveTheSessionAsItNegotiated) {
  Session session(server_);
  const auto result_of = [&](std::string line) {
    return Parsed(session.HandleLine(line, {}).Joined()).at("result").as_object();
  };
  // Discover first, then the handshake, as Claude Code opens; an initialize is a handshake
  // whatever its _meta says.
  EXPECT_EQ(result_of(Request(Era::k2026_07_28, "server/discover")).at("resultType"), "complete");
  EXPECT_EQ(result_of(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"elicitation":{}},)" +
                      StatelessMeta() + "}}")
                .at("protocolVersion"),
            "2024-11-05");
  const auto echo_listed = [](const bj::object& result) {
    for (const auto& tool : result.at("tools").get_array()) {
      if (tool.at("name") == "echo") return tool.as_object();
    }
    return bj::object();
  };
  const bj::object stateless = result_of(Request(Era::k2026_07_28, "tools/list"));
  EXPECT_TRUE(echo_listed(stateless).contains("outputSchema"));
  const bj::object legacy = result_of(Request(Era::k2024_11_05, "tools/list"));
  EXPECT_FALSE(legacy.contains("resultType"));
  EXPECT_FALSE(echo_listed(legacy).contains("outputSchema"));
  EXPECT_EQ(session.negotiated().era, Era::k2024_11_05);
  EXPECT_EQ(session.negotiated().client_capabilities, (bj::object{{"elicitation", bj::object()}}));

  // A stateless call and one of the session, accepted together and run on threads of their own.
  Session::Arrival modern = session.Accept(
      Request(Era::k2026_07_28, "tools/call", R"("name":"echo","arguments":{"m":1})"));
  Session::Arrival old = session.Accept(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"o":1}}})");
  ASSERT_NE(modern.call, nullptr);
  ASSERT_NE(old.call, nullptr);
  std::string modern_reply;
  std::string old_reply;
  std::thread first([&] { modern_reply = session.Run(*modern.call, {}).Joined(); });
  std::thread second([&] { old_reply = session.Run(*old.call, {}).Joined(); });
  first.join();
  second.join();
  const bj::object modern_result = Parsed(modern_reply).at("result").as_object();
  EXPECT_EQ(modern_result.at("resultType"), "complete") << modern_reply;
  EXPECT_EQ(modern_result.at("structuredContent"), (bj::object{{"m", 1}})) << modern_reply;
  EXPECT_EQ(old_reply,
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"o\":1}"}]}})" "\n");
  EXPECT_EQ(session.negotiated().era, Era::k2024_11_05);
}

// A subscriptions/listen of the stateless era is acknowledged at once, granting no notification
// (nothing the server lists ever changes); a cancellation ends it with nothing more, and serving's
// end with its result. In the handshake eras there is no such method.
TEST_F(EraTest, ASubscriptionIsAcknowledgedAndEndsByItsCancellationOrWithServing) {
  Session session(server_);
  const auto listen = [&](std::string_view id) {
    return session
        .Accept(R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                R"(,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
                StatelessMeta() + "}}")
        .reply.Joined();
  };
  EXPECT_EQ(listen("1"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":1},"notifications":{}}})" "\n");
  EXPECT_EQ(listen(R"("s")"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s"},"notifications":{}}})" "\n");
  EXPECT_EQ(session.Accept(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.0}})")
                .reply.Joined(),
            "");
  EXPECT_EQ(session.CloseSubscriptions(),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":"s","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"},"io.modelcontextprotocol/subscriptionId":"s"},"resultType":"complete"}})" "\n"});
  EXPECT_EQ(session.CloseSubscriptions(), std::vector<std::string>{});

  EXPECT_EQ(SessionIn(Era::k2025_11_25)->HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{"notifications":{}}})", {}).Joined(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method subscriptions/listen not found"}})" "\n");
  EXPECT_EQ(session.Accept(R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{"notifications":[],)" + StatelessMeta() + "}}").reply.Joined(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unparsable subscriptions/listen request: params.notifications: expected object, got array"}})" "\n");
  EXPECT_EQ(session.CloseSubscriptions(), std::vector<std::string>{});

  // What a session keeps open is bounded: one past the bound is refused, and a cancellation
  // makes room again.
  for (std::size_t id = 0; id < kMostSubscriptions; ++id) {
    ASSERT_NE(listen(std::to_string(id)).find("acknowledged"), std::string::npos) << id;
  }
  EXPECT_EQ(listen("99"), R"({"jsonrpc":"2.0","id":99,"error":{"code":-32600,"message":")" +
                              std::string(kTooManySubscriptions) + "\"}}\n");
  (void)session.Accept(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})");
  EXPECT_NE(listen("99").find("acknowledged"), std::string::npos);
  EXPECT_EQ(session.CloseSubscriptions().size(), kMostSubscriptions);
}

}  // namespace
}  // namespace tarnwell::mcp
