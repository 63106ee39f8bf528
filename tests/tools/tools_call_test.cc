// Every tool called through the assembled server against a real HTTP server on 127.0.0.1:
// arguments in, the request the platform sees out; the platform's reply in, the client's answer out.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "openapi/service.h"
#include "support/harness.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::FakePlatform;
using testing::ServerHarness;

// Puts `data` into the envelope as raw JSON, so a string has to bring its own quotes: "null" gives
// "data":null, while R"("v-new")" gives "data":"v-new".
std::string Envelope(std::string_view data) {
  return R"({"trace_id":"tr-9","code":0,"msg":"success","data":)" + std::string(data) + "}";
}

// The text of the one content item of a successful result, or the error message.
std::string ResultText(const std::string& reply) {
  auto parsed = json::Parse(reply);
  if (!parsed) return "unparsable reply: " + reply;
  const auto& object = parsed->get_object();
  if (const auto* error = object.if_contains("error")) {
    // Error code and message become one line, such as "error -32603: " followed by the message, so
    // that a test can compare errors and results alike as text.
    return "error " + json::Write(error->at("code")) + ": " +
           std::string(error->at("message").get_string());
  }
  const auto& result = object.at("result").get_object();
  std::string text(result.at("content").at(0).at("text").get_string());
  // The mere presence of "isError" adds the prefix, even if its value were false; a plain success
  // must leave the member out to match the expected bodies.
  return result.contains("isError") ? "isError: " + text : text;
}

// Gives each test its own platform and server with "tok-1" already in the token cache. Tests that
// count or list requests rely on this: without it the first tool call would also fetch a token.
class ToolCall : public ::testing::Test {
 protected:
  ToolCall() {
    harness_.ScriptToken();
    (void)harness_.CallTool("get_access_token");  // the token is cached from here on
  }

  // Has to stay declared before harness_, which is built from it and must be destroyed first.
  FakePlatform platform_;
  ServerHarness harness_{platform_};
};

// Runs one successful call for each tool except get_access_token, which has its own test, and
// compares both directions: the request built from the arguments and the text given back to the
// client.
TEST_F(ToolCall, EachToolSendsItsRequestAndShowsTheReplyBody) {
  const struct {
    std::string_view tool;
    std::string_view arguments;  // "" for none
    std::string_view method;
    std::string_view path;
    std::string_view sent;  // the raw query for GET, the body for POST
    // Several replies hold null where a list or object could stand, or a number beyond 32 bits
    // such as 1099511627776 bytes; these have to pass the reply check as well.
    std::string_view data;  // the reply's "data"
  } cases[] = {
      {"get_user_info", R"({"page":2})", "GET", "/open/v1/user_info", "",
       R"({"name":"Ann","id":"u1","custom_person_nums":1,"custom_person_limit":5,"video_create_seconds":30,"video_create_limit":600})"},
      {"get_user_duration", "", "GET", "/open/v1/user_duration", "",
       R"({"bean_day30":12,"resi_total_bean":880})"},
      {"font_List", R"({"x":1})", "GET", "/open/v1/font_list", "",
       R"([{"id":"f1","name":"Sans","preview":"https://p/f1.png","ttf_path":"https://p/f1.ttf"}])"},
      {"video", R"({"id":"v1"})", "GET", "/open/v1/video", "id=v1",
       R"({"id":"v1","status":2,"progress":100,"msg":"","video_url":"https://v/1.mp4","create_time":4102444800,"duration":12,"audio_urls":["a"]})"},
      {"video_list", R"({"page":1,"page_size":10})", "POST", "/open/v1/video_list",
       R"({"page":1,"page_size":10})",
       R"({"list":[{"id":"v1","status":1}],"PageInfo":{"page":1,"size":10,"total_count":1,"total_page":1}})"},
      {"create_video",
       R"({"person":{"id":"p1","x":0,"add_compliance_watermark":false},"audio":{"type":"tts","tts":{"text":["hi"],"speed":1.0,"audio_man":"m1"}},"screen_width":1080.0,"screen_height":1920,"add_compliance_watermark":false,"compliance_watermark_position":3})",
       "POST", "/open/v1/create_video",
       R"({"add_compliance_watermark":true,"audio":{"tts":{"audio_man":"m1","speed":1,"text":["hi"]},"type":"tts"},"compliance_watermark_position":0,"person":{"add_compliance_watermark":false,"id":"p1","x":0},"screen_height":1920,"screen_width":1080})",
       R"("v-new")"},
      {"delete_video", R"({"id":"v1"})", "POST", "/open/v1/delete_video", R"({"id":"v1"})", R"("")"},
      {"create_audio_task",
       R"({"audio_man":"m1","speed":1.0,"text":{"text":"你好 <world>"},"aigc_watermark":false})", "POST",
       "/open/v1/create_audio_task",
       R"({"aigc_watermark":true,"audio_man":"m1","speed":1,"text":{"text":"你好 \u003cworld\u003e"}})",
       R"({"task_id":"t1"})"},
      {"get_audio_task_state", "", "POST", "/open/v1/audio_task_state", "null",
       R"({"id":"t1","status":2,"text":["hi"],"full":{"url":"u","path":"p","duration":1.5},"slice":[null],"subtitles":[{"key":"k","start_time":0,"end_time":1.25,"subtitle":"hi","keywords":[{"text":"hi","level":1}]}],"focus_titles":null})"},
      {"list_common_dp", R"({"page":2,"size":20})", "GET", "/open/v1/list_common_dp",
       "page=2&size=20",
       R"({"list":[{"id":"d1","name":"Lin","figures":null,"width":1080,"height":1920}],"page_info":{"page":2,"size":20,"total_count":21,"total_page":2}})"},
      {"customised_person", R"({"id":"a b&c"})", "GET", "/open/v1/customised_person",
       "id=a%20b%26c",
       R"({"id":"a b&c","name":"Me","status":1,"progress":40,"create_time":1750000000})"},
      {"list_customised_person", R"({"x":1})", "POST", "/open/v1/list_customised_person",
       R"({"x":1})", R"({"list":[null],"page_info":null})"},
      {"create_customised_person", R"({"name":"Me","material_video":"https://f/1.mp4"})", "POST",
       "/open/v1/create_customised_person", R"({"material_video":"https://f/1.mp4","name":"Me"})",
       R"("p-new")"},
      {"delete_customised_person", R"({"id":"p1"})", "POST", "/open/v1/delete_customised_person",
       R"({"id":"p1"})", "null"},
      {"list_common_audio", "", "GET", "/open/v1/list_common_audio", "",
       R"({"list":[{"id":"m1","grade":1,"name":"Mia","speed":1.0,"pitch":1}],"page_info":{"page":1,"size":10,"total_count":1,"total_page":1}})"},
      {"create_customised_audio", R"({"name":"Voice","url":"https://f/a.wav"})", "POST",
       "/open/v1/create_customised_audio", R"({"name":"Voice","url":"https://f/a.wav"})",
       R"("a-new")"},
      {"delete_customised_audio", R"({"id":"a1"})", "POST", "/open/v1/delete_customised_audio",
       R"({"id":"a1"})", R"("")"},
      {"get_customised_audio", R"({"id":"a1"})", "GET", "/open/v1/customised_audio", "id=a1",
       R"({"id":"a1","name":"Voice","progress":100,"status":2})"},
      {"list_customised_audio", R"({"page":1,"page_size":10})", "POST",
       "/open/v1/list_customised_audio", R"({"page":1,"page_size":10})",
       R"({"list":[{"id":"a1"}]})"},
      {"create_upload_url", R"({"service":"customised_person","name":"a b.mp4"})", "GET",
       "/open/v1/common/create_upload_url", "name=a%20b.mp4&service=customised_person",
       R"({"sign_url":"https://u","full_path":"f/a.mp4","key":"k","mime_type":"video/mp4","file_id":"f1"})"},
      {"file_list", R"({"service":"customised_person","order":"create_time_asc"})", "POST",
       "/open/v1/common/file_list", R"({"order":"create_time_asc","service":"customised_person"})",
       R"({"list":[{"id":"f1","bytes":1099511627776,"create_time":1750000000}],"page_info":{"page":1,"size":10,"total_count":1,"total_page":1}})"},
      {"delete_file", R"({"id":"f1"})", "POST", "/open/v1/common/delete_file", R"({"id":"f1"})",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string body = Envelope(c.data);
    platform_.Reply(std::string(c.method), std::string(c.path), {.body = body});
    // Drops the requests of the fixture and of earlier rows, so that the count below covers this
    // call alone.
    platform_.ClearRequests();
    // The client gets the platform's whole body unchanged, envelope included, not just its "data".
    EXPECT_EQ(ResultText(harness_.CallTool(c.tool, c.arguments)), body);
    const auto requests = platform_.requests();
    // As an ASSERT it also guards front() below, which needs a request to exist.
    ASSERT_EQ(requests.size(), 1u);  // the cached token needs no second request
    const auto& sent = requests.front();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    // A GET carries its arguments in the query and must have an empty body; a POST carries them as
    // JSON.
    if (c.method == "GET") {
      EXPECT_EQ(sent.raw_query, c.sent);
      EXPECT_EQ(sent.body, "");
    } else {
      EXPECT_EQ(sent.body, c.sent);
      EXPECT_EQ(sent.headers.find("Content-Type")->second, "application/json");
    }
    const auto token = sent.headers.find("Access_token");
    ASSERT_NE(token, sent.headers.end());
    EXPECT_EQ(token->second, "tok-1");
    EXPECT_EQ(sent.headers.find("User-Agent")->second, "mcp");
  }
}

// Covers replies that turn a call into a JSON-RPC error, next to near misses that must still
// succeed. A nonzero code fails with the platform's msg, or with an empty message when there is
// none. With code 0 the fields of "data" are checked by type.
TEST_F(ToolCall, PlatformRefusalsAndMisfitsAreJsonRpcErrors) {
  const struct {
    std::string_view name;
    std::string_view reply;
    std::string_view answer;
  } cases[] = {
      {"refusal", R"({"code":40001,"msg":"视频不存在"})", "error -32603: 视频不存在"},
      {"refusal without msg", R"({"code":1})", "error -32603: "},
      {"status as text", R"({"code":0,"data":{"status":"1"}})",
       "error -32603: VideoData.status: expected a 32-bit integer, got string"},
      {"duration with a fraction", R"({"code":0,"data":{"duration":12.5}})",
       "error -32603: VideoData.duration: expected a 32-bit integer, got number 12.5"},
      {"64-bit create time", R"({"code":0,"data":{"create_time":4294967296}})",
       R"({"code":0,"data":{"create_time":4294967296}})"},
      {"no data", R"({"code":0,"msg":"ok"})", R"({"code":0,"msg":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply("GET", "/open/v1/video", {.body = std::string(c.reply)});
    EXPECT_EQ(ResultText(harness_.CallTool("video", R"({"id":"v1"})")), c.answer);
  }
  // A status code is not a verdict: a 500 carrying a good envelope succeeds.
  platform_.Reply("GET", "/open/v1/video", {.status = 500, .body = R"({"code":0})"});
  EXPECT_EQ(ResultText(harness_.CallTool("video", R"({"id":"v1"})")), R"({"code":0})");
  // An HTML error page is not an envelope.
  platform_.Reply("GET", "/open/v1/video",
                  {.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"});
  // rfind with position 0 tests for a prefix: the code is pinned, the rest of the message is left
  // open.
  EXPECT_EQ(ResultText(harness_.CallTool("video", R"({"id":"v1"})")).rfind("error -32603: ", 0), 0u);
}

// These two handlers set watermark members in the arguments, as the bodies expected in the test of
// all tools show. With no arguments there is no object to set them in, and the client must get an
// error naming the tool instead of losing the server.
TEST_F(ToolCall, CallsWithoutArgumentsFailCleanlyWhereTheHandlerMustSetMembers) {
  for (std::string_view tool : {"create_video", "create_audio_task"}) {
    SCOPED_TRACE(tool);
    const std::string answer = ResultText(harness_.CallTool(tool));
    EXPECT_EQ(answer.rfind("error -32603: panic recovered in " + std::string(tool) +
                               " tool handler: ",
                           0),
              0u)
        << answer;
  }
  // The same harness still answers after both errors, and a tool that sets no members works
  // without arguments.
  platform_.Reply("GET", "/open/v1/user_info", {.body = Envelope("null")});
  EXPECT_EQ(ResultText(harness_.CallTool("get_user_info")), Envelope("null"));
}

// The tool answers from the token cache: the "app_id" passed in changes neither the answer nor the
// request, and a second call gives the same text.
TEST_F(ToolCall, GetAccessTokenShowsTheCachedReplyWhateverTheArguments) {
  platform_.Reply("GET", "/open/v1/user_info", {.body = Envelope("null")});
  const std::string first = ResultText(harness_.CallTool("get_access_token", R"({"app_id":"x"})"));
  // The whole token reply is shown, with the expiry it had when the fixture fetched it.
  EXPECT_EQ(first, testing::TokenReply("tok-1", testing::kNow + 3600));
  EXPECT_EQ(ResultText(harness_.CallTool("get_access_token")), first);
  // The recorded requests must not be cleared in this test, because the single token request
  // expected here is the one the fixture made. Its body holds the configured credentials, not the
  // "x" from the call.
  std::size_t token_requests = 0;
  for (const auto& request : platform_.requests()) {
    if (request.path == "/open/v1/access_token") {
      ++token_requests;
      EXPECT_EQ(request.body, R"({"app_id":"app-1","secret_key":"secret-1"})");
    }
  }
  EXPECT_EQ(token_requests, 1u);
}

// The platform forgets its tokens before each call here: the refused token leaves the cache, a
// read-only tool is called once more at once with a new token, any other fails with the message
// and the next call works.
TEST_F(ToolCall, ARefusedTokenIsReplacedAndOnlyReadOnlyToolsCallAgainAtOnce) {
  // The platform's side of the token state. The scripted handlers and the test body both use it,
  // so each access takes the mutex.
  struct Accepted {
    std::mutex mutex;
    int issued = 1;  // the fixture fetched tok-1
    std::string token = "tok-1";
  };
  // Shared ownership, because the handlers are kept in platform_, which outlives this test body
  // and its local variables.
  const auto accepted = std::make_shared<Accepted>();
  platform_.Handle("POST", std::string(openapi::kTokenPath), [accepted](const auto&) {
    const std::lock_guard lock(accepted->mutex);
    // Counts up before naming, so the first fetch in this test gives "tok-2", after the fixture's
    // "tok-1".
    accepted->token = "tok-" + std::to_string(++accepted->issued);
    return testing::ScriptedReply{.body = testing::TokenReply(accepted->token, testing::kNow + 3600)};
  });
  const std::string ok = Envelope("null");
  // Makes the platform refuse the token that the server still has cached, until the next token
  // request sets a new one.
  const auto forget = [&accepted] {
    const std::lock_guard lock(accepted->mutex);
    accepted->token.clear();
  };
  // The tokens the platform saw, in order: the tool's requests and "fetch" for a token request.
  const auto seen = [this] {
    std::vector<std::string> tokens;
    for (const auto& request : platform_.requests()) {
      tokens.push_back(request.path == openapi::kTokenPath ? "fetch"
                                                           : request.Header("access_token"));
    }
    return tokens;
  };
  // The test's own count of the newest token, kept apart from accepted->issued so that the
  // expected values do not come from the handler under observation. Each tool in the loop causes
  // exactly one fetch, so each branch adds one.
  int issued = 1;
  // Captures the count by reference: token(0) is the token cached when a tool's turn starts,
  // token(1) the one fetched during it. For the first tool these are "tok-1" and "tok-2", for the
  // second "tok-2" and "tok-3".
  const auto token = [&issued](int later) { return "tok-" + std::to_string(issued + later); };
  for (const tools::Tool& tool : tools::Catalogue()) {
    const auto* forwarding = std::get_if<tools::Forwarding>(&tool.call);
    // Only forwarding tools have an endpoint that can be scripted to refuse a token.
    if (forwarding == nullptr) continue;
    SCOPED_TRACE(tool.name);
    // Answers by the token current at the time of the request, so one handler serves both the
    // refused call and the repeated one.
    platform_.Handle(std::string(forwarding->endpoint.method),
                     std::string(forwarding->endpoint.path),
                     [accepted, ok](const testing::RecordedRequest& request) {
                       const std::lock_guard lock(accepted->mutex);
                       if (request.Header("access_token") == accepted->token) {
                         return testing::ScriptedReply{.body = ok};
                       }
                       return testing::ScriptedReply{
                           .status = 401, .body = R"({"code":40100,"msg":"access_token is invalid"})"};
                     });
    // Runs anew for each tool, because the previous turn ended with a token the platform accepts.
    forget();
    platform_.ClearRequests();
    const std::string answer = ResultText(harness_.CallTool(tool.name, "{}"));
    if (tools::IsReadOnly(tool.effect)) {
      EXPECT_EQ(answer, ok);
      // Three requests in order: the call with the old token, the token fetch, and the repeated
      // call with the new token. The client sees only the final success.
      EXPECT_EQ(seen(), (std::vector<std::string>{token(0), "fetch", token(1)}));
      ++issued;
      continue;
    }
    EXPECT_EQ(answer, "error -32603: " + std::string(openapi::kTokenRefused));
    // A single request and no fetch: a tool that may change something is not repeated on its own,
    // and the client learns of the refusal.
    EXPECT_EQ(seen(), std::vector<std::string>{token(0)});
    // The searched text stops before the closing quote, so the logged message may go on after
    // these words.
    EXPECT_NE(harness_.Log().find(R"(error="the platform refused the access token)"),
              std::string::npos);
    platform_.ClearRequests();
    EXPECT_EQ(ResultText(harness_.CallTool(tool.name, "{}")), ok);
    // The fetch comes first here, which shows that the refusal had already emptied the cache. Had
    // the old token stayed, the list would start with token(0).
    EXPECT_EQ(seen(), (std::vector<std::string>{"fetch", token(1)}));
    ++issued;
  }
}

}  // namespace
}  // namespace tarnwell
